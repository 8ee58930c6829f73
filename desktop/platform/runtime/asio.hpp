/// Asio spellings shared by every library: the `asio` namespace alias and the completion token
/// that turns a failed operation into a returned error code instead of an exception.
/// Asio 1.26 has no default completion token, so every asynchronous call names one.
/// Header-only; no thread of its own.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelmar {

namespace asio = boost::asio;

namespace runtime {

/// `auto [ec, n] = co_await sock.async_read_some(buf, use_nothrow);`
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace runtime
}  // namespace quelmar
