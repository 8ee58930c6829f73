/// Log target names of the platform layers. The application caps each of them (see the
/// logging set-up), so every platform library logs under one of these.
#pragma once

#include <string_view>

namespace quelmar::log::targets {

inline constexpr std::string_view ssh = "ssh";
inline constexpr std::string_view ssh_keys = "ssh::keys";
inline constexpr std::string_view http_middleware = "net::http";
inline constexpr std::string_view http_connection = "net::conn";
inline constexpr std::string_view tls = "net::tls";
inline constexpr std::string_view kube_client = "kube";
inline constexpr std::string_view windowing = "shell::window";

}  // namespace quelmar::log::targets
