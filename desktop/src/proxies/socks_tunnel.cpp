/*
 * Carries SOCKS5 clients over an SSH session. SshRelayCore::connect checks the host key,
 * authenticates and wraps the session in a tunnel; for each client the tunnel moves the socket to
 * the session's executor, reads the request, resolves the name here or leaves that to the bastion,
 * opens a forwarded channel and copies bytes both ways until one side ends or a byte budget runs
 * out. The greeting and credential check must already be done when a client arrives. Opening a
 * channel runs as a separate task that shares a small locked slot with its waiter, so a channel
 * confirmed after the time limit is still closed.
 */
#include "proxies/socks_tunnel.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/notify.hpp"
#include "runtime/race.hpp"

namespace quelmar::socks_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The reply codes of RFC 1928 that this relay sends; the values go onto the wire as they are.
enum class Reply : unsigned char {
  success = 0x00,
  general_failure = 0x01,
  host_unreachable = 0x04,
  connection_refused = 0x05,
  command_not_supported = 0x07,
  address_type_not_supported = 0x08,
};

/// Every reply after the request carries address type 1, address 0.0.0.0 and port 0.
asio::awaitable<boost::system::error_code> send_reply(tcp::socket& client, Reply code) {
  // Version, code, a reserved byte, address type 1, four address bytes and two port bytes. A
  // refused connection is thus 05 05 00 01 and six zeros. Callers that report a failure ignore the
  // returned error, since the connection ends anyway.
  const std::array<unsigned char, 10> bytes = {0x05, static_cast<unsigned char>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), runtime::use_nothrow);
  (void)n;
  co_return ec;
}

// Fills the whole buffer or returns an error; a peer that closes midway gives end of file, so
// callers never see a partly filled field as success. A size of 0, as for an empty domain name,
// succeeds without touching the socket.
asio::awaitable<boost::system::error_code> read_exactly(tcp::socket& client, void* data, std::size_t size) {
  if (size == 0) co_return boost::system::error_code{};
  auto [ec, n] = co_await asio::async_read(client, asio::buffer(data, size), runtime::use_nothrow);
  if (!ec && n != size) ec = asio::error::eof;
  co_return ec;
}

// `host` holds either the text of a numeric address or a name still to be resolved; `domain` tells
// which.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  bool domain = false;
};

QuelmarError socks_error(std::string message) {
  return QuelmarError::socks_proxy(std::move(message));
}

// Reads the request field by field, because the address type in the fourth byte decides how long
// the rest is. For example 05 01 00 03, 0B, "example.com", 01 BB asks for example.com on port 443.
// It has no time limit of its own; the caller sets one around it.
asio::awaitable<Result<Target>> read_request(tcp::socket& client) {
  std::array<unsigned char, 4> head{};
  if (auto ec = co_await read_exactly(client, head.data(), head.size())) {
    co_return fail(QuelmarError::other("Failed to read SOCKS5 request header: " + ec.message()));
  }
  // Ends without a reply, as the reply's layout belongs to version 5, which this peer doesn't
  // speak.
  if (head[0] != 0x05) co_return fail(socks_error("Unsupported SOCKS request version: " + std::to_string(head[0])));
  // Only CONNECT is served; BIND (2) and UDP ASSOCIATE (3) are answered with 07.
  if (head[1] != 0x01) {
    co_await send_reply(client, Reply::command_not_supported);
    co_return fail(socks_error("Unsupported SOCKS5 command: " + std::to_string(head[1])));
  }
  Target target;
  switch (head[3]) {
    case 0x01: {
      asio::ip::address_v4::bytes_type bytes{};
      if (auto ec = co_await read_exactly(client, bytes.data(), bytes.size())) {
        co_return fail(QuelmarError::other("Failed to read IPv4: " + ec.message()));
      }
      target.host = asio::ip::address_v4(bytes).to_string();
      break;
    }
    case 0x04: {
      asio::ip::address_v6::bytes_type bytes{};
      if (auto ec = co_await read_exactly(client, bytes.data(), bytes.size())) {
        co_return fail(QuelmarError::other("Failed to read IPv6: " + ec.message()));
      }
      target.host = asio::ip::address_v6(bytes).to_string();
      break;
    }
    case 0x03: {
      // A single length byte limits the name to 255 bytes, so the allocation below needs no
      // further bound.
      unsigned char length = 0;
      if (auto ec = co_await read_exactly(client, &length, 1)) {
        co_return fail(QuelmarError::other("Failed to read domain length: " + ec.message()));
      }
      std::string name(length, '\0');
      if (auto ec = co_await read_exactly(client, name.data(), name.size())) {
        co_return fail(QuelmarError::other("Failed to read domain: " + ec.message()));
      }
      if (!valid_utf8(name)) co_return fail(QuelmarError::other("Invalid domain: invalid UTF-8"));
      // An empty name, or one with a NUL that a resolver or the bastion would cut short, names
      // no host: it would silently reach another one than the client asked for.
      if (name.empty() || name.find('\0') != std::string::npos) {
        co_await send_reply(client, Reply::general_failure);
        co_return fail(
            QuelmarError::other(name.empty() ? "Invalid domain: empty name" : "Invalid domain: contains NUL"));
      }
      target.host = std::move(name);
      target.domain = true;
      break;
    }
    default:
      // The length of an unknown address type isn't known either, so the port can't be found; the
      // refusal goes out without reading on.
      co_await send_reply(client, Reply::address_type_not_supported);
      co_return fail(socks_error("Unsupported address type: " + std::to_string(head[3])));
  }
  std::array<unsigned char, 2> port{};
  if (auto ec = co_await read_exactly(client, port.data(), port.size())) {
    co_return fail(QuelmarError::other("Failed to read port: " + ec.message()));
  }
  // The port arrives high byte first: 01 BB is 1 * 256 + 187 = 443.
  target.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return target;
}

// Turns the name into the text of one numeric address, the first the resolver returns; later ones
// aren't tried if the connection fails.
asio::awaitable<Result<std::string>> resolve_locally(const Target& target) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto resolving = resolver.async_resolve(target.host, std::to_string(target.port), runtime::use_nothrow);
  // An empty result means the limit passed; a failed lookup still gives a result, with its error
  // code inside, so the two are told apart below.
  auto resolved = co_await runtime::with_timeout(std::move(resolving), local_dns_limit);
  if (!resolved) {
    co_return fail(socks_error("Local DNS resolution for " + target.host + " timed out after " +
                               std::to_string(local_dns_limit.count()) + "s"));
  }
  auto& [ec, results] = *resolved;
  if (ec) co_return fail(socks_error("Local DNS resolution failed for " + target.host + ": " + ec.message()));
  if (results.empty()) co_return fail(socks_error("Local DNS resolution returned no addresses for " + target.host));
  co_return results.begin()->endpoint().address().to_string();
}

// How one direction of the copy ended. `error` counts only for `budget` and `failure`; `normal`
// covers an orderly end and also a client whose socket failed on reading.
struct ForwardEnd {
  enum class Kind { normal, budget, failure } kind = Kind::normal;
  QuelmarError error = QuelmarError::other("");
};

// Copies from the client to the channel until the client ends, the budget is exceeded or the
// channel refuses a write. Each write is awaited before the next read, so a slow channel slows the
// client down instead of filling memory.
asio::awaitable<ForwardEnd> client_to_channel(tcp::socket& client, ForwardedChannel& channel, std::uint64_t budget) {
  std::array<char, client_read_buffer> buffer;
  std::uint64_t moved = 0;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), runtime::use_nothrow);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      log::debug(log_target, "Client closed connection");
      co_return ForwardEnd{};
    }
    // A read error is logged but counts as a normal end, so the channel is still closed in order
    // by forward_traffic_raw.
    if (ec) {
      log::warn(log_target, "Client read error: {}", ec.message());
      co_return ForwardEnd{};
    }
    // Adds without wrapping round: with moved at UINT64_MAX - 10 and n = 20 the sum would come out
    // as 9, which is below moved, so the total is pinned to UINT64_MAX. A wrapped total would slip
    // under the budget again.
    moved = moved + n < moved ? UINT64_MAX : moved + n;
    // Checked before the write, so the chunk that crosses the limit is dropped whole. With a
    // budget of 100 and 60 bytes moved, a chunk of 40 still passes, while one of 50 ends the
    // tunnel and none of it is sent.
    if (moved > budget) {
      co_return ForwardEnd{ForwardEnd::Kind::budget,
                           socks_error("SOCKS tunnel closed: client-to-server byte budget exceeded")};
    }
    auto written = co_await channel.write(std::string_view(buffer.data(), n));
    if (!written) {
      co_return ForwardEnd{ForwardEnd::Kind::failure,
                           QuelmarError::other("Failed to send to SSH channel: " + written.error())};
    }
  }
}

// The other direction, with a budget of its own: each way may move the full amount. `message` owns
// the bytes and stays in scope until the client has taken them.
asio::awaitable<ForwardEnd> channel_to_client(tcp::socket& client, ForwardedChannel& channel, std::uint64_t budget) {
  std::uint64_t moved = 0;
  for (;;) {
    auto message = co_await channel.next();
    if (auto* data = std::get_if<ssh::ChannelData>(&message)) {
      const auto n = data->bytes.size();
      moved = moved + n < moved ? UINT64_MAX : moved + n;
      if (moved > budget) {
        co_return ForwardEnd{ForwardEnd::Kind::budget,
                             socks_error("SOCKS tunnel closed: server-to-client byte budget exceeded")};
      }
      auto [ec, written] = co_await asio::async_write(client, asio::buffer(data->bytes), runtime::use_nothrow);
      (void)written;
      if (ec)
        co_return ForwardEnd{ForwardEnd::Kind::failure,
                             QuelmarError::other("Failed to write to client: " + ec.message())};
      continue;
    }
    if (std::holds_alternative<ssh::ChannelEof>(message)) {
      log::debug(log_target, "SSH channel EOF");
    } else {
      log::debug(log_target, "SSH channel closed");
    }
    // The server's end of data stops the relay just as a closed channel does; the client's
    // direction isn't kept open by itself.
    co_return ForwardEnd{};
  }
}

/// A channel of the SSH session; used on the session's strand only.
class SshForwardedChannel final : public ForwardedChannel {
 public:
  explicit SshForwardedChannel(std::unique_ptr<ssh::Channel> channel) : m_channel(std::move(channel)) {}
  asio::awaitable<ssh::ChannelMessage> next() override { return m_channel->next(); }
  asio::awaitable<ssh::Result<void>> write(std::string_view bytes) override { return m_channel->write(bytes); }
  void eof_and_close() override { m_channel->eof_and_close(); }

 private:
  std::unique_ptr<ssh::Channel> m_channel;
};

// Where open_task and SshChannelOpener::open meet. The mutex guards the two flags and the outcome,
// and whoever takes it first decides: either the task sets `done` and leaves the outcome, or the
// waiter sets `given_up` and the task has to dispose of the channel.
struct OpenSlot {
  std::mutex mutex;
  bool given_up = false;
  bool done = false;
  // Empty while `done` is set means that the attempt ended in an exception.
  std::optional<ssh::Result<std::unique_ptr<ssh::Channel>>> outcome;
  runtime::Notify ready;
};

// Runs detached and holds the session and slot by shared pointer, so it can finish after the
// waiter has gone. It must reach the slot on every path.
asio::awaitable<void> open_task(std::shared_ptr<ssh::Session> session, std::string host, std::uint16_t port,
                                std::shared_ptr<OpenSlot> slot) {
  std::optional<ssh::Result<std::unique_ptr<ssh::Channel>>> outcome;
  try {
    // The last two arguments are the originator that a direct-tcpip request carries; it is a fixed
    // loopback value, so the client's real address and port aren't passed on.
    outcome.emplace(co_await session->open_direct_tcpip(host, port, "127.0.0.1", 0));
  } catch (...) {
    // An exception becomes an empty outcome; if it escaped, `done` would stay false and the waiter
    // would sit out the whole limit.
    outcome.reset();
  }
  // Takes a channel nobody waits for out of the locked block, so that closing it happens without
  // the mutex held.
  std::unique_ptr<ssh::Channel> late;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->given_up) {
      slot->outcome = std::move(outcome);
      slot->done = true;
    } else if (outcome && *outcome) {
      late = std::move(**outcome);
    }
  }
  if (late) {
    // The bastion has opened this channel, so it is closed explicitly; otherwise each open that
    // timed out could leave one behind in the session.
    late->eof_and_close();
    late.reset();
    log::debug(log_target, "Closed late-confirmed SSH channel to {}:{} after open timeout", host, port);
  }
  slot->ready.notify_all();
}

asio::awaitable<void> wait_ready(std::shared_ptr<OpenSlot> slot) {
  for (;;) {
    // The generation is read before `done` is checked. If the task finishes between the check and
    // the wait, the generation has already moved and the wait returns at once; in the other order
    // that wake-up would be lost.
    const auto seen = slot->ready.generation();
    {
      // The lock ends with this block, before the wait: a std::mutex must not be held across a
      // suspension, since the coroutine may resume on another thread.
      std::lock_guard lock(slot->mutex);
      if (slot->done) co_return;
    }
    co_await slot->ready.wait(seen);
  }
}

class SshTunnel final : public RelayTunnel {
 public:
  // `m_session` is declared first and so copies the pointer before the opener's initialiser moves
  // it away. Swapping the two members would leave `m_session` null.
  explicit SshTunnel(std::shared_ptr<ssh::Session> session) : m_session(session), m_opener(std::move(session)) {}

  asio::awaitable<void> serve(RelayConnection connection) override {
    // The client's socket moves to the session's thread, with the rest of its connection.
    boost::system::error_code ec;
    // Asked before release(), because the socket has no local endpoint once its handle is gone,
    // and the new socket needs the protocol.
    const auto protocol = connection.socket.local_endpoint(ec).protocol();
    if (ec) co_return;
    tcp::socket client(m_session->executor(), protocol, connection.socket.release(ec));
    if (ec) co_return;
    // `connection` stays in this frame until the client is done, and with it the permit, so the
    // connection counts against the budget for as long as it is served.
    auto served =
        co_await handle_socks_connection(client, m_opener, connection.use_proxy_dns, connection.handshake_deadline);
    if (!served) log::warn(log_target, "{} connection error", connection.label);
  }
  asio::awaitable<Result<void>> disconnect() override {
    // The session reports no outcome for its disconnect, so this returns success in every case.
    co_await m_session->disconnect();
    co_return Result<void>{};
  }
  std::optional<asio::any_io_executor> connection_executor() override { return m_session->executor(); }

 private:
  std::shared_ptr<ssh::Session> m_session;
  SshChannelOpener m_opener;
};

// Uses one method only: a password if there is one, else the private key. A rejected password
// doesn't fall back to the key. Errors in the exchange and a plain rejection by the bastion get
// separate messages, since only the latter points to the user's credentials.
asio::awaitable<Result<void>> authenticate(ssh::Session& session, const SocksProxyConfig& config) {
  const std::string& user = config.ssh_username;
  if (config.ssh_password) {
    auto outcome = co_await session.authenticate_password(user, *config.ssh_password);
    if (!outcome) co_return fail(QuelmarError::other("SSH password auth failed: " + outcome.error()));
    if (*outcome != ssh::AuthOutcome::accepted) {
      co_return fail(socks_error("The SSH bastion rejected the password for user '" + user +
                                 "'. Check the username (it is case-sensitive) and the password."));
    }
    co_return Result<void>{};
  }
  if (!config.ssh_private_key_path) co_return fail(socks_error("No SSH authentication method provided"));
  auto key = ssh::PrivateKey::load(*config.ssh_private_key_path);
  if (!key) co_return fail(QuelmarError::other("Failed to load private key: " + key.error()));
  if (!key->is_rsa()) {
    // Other key types get no algorithm name; only RSA keys leave a choice of signature hash.
    auto outcome = co_await session.authenticate_key(user, *key, std::nullopt);
    if (!outcome) co_return fail(QuelmarError::other("SSH key auth failed: " + outcome.error()));
    if (*outcome != ssh::AuthOutcome::accepted) {
      co_return fail(socks_error("The SSH bastion rejected the key for user '" + user +
                                 "'. Check the username (it is case-sensitive) and that this key is authorised on "
                                 "the bastion."));
    }
    co_return Result<void>{};
  }
  // An RSA key can sign with SHA-1 or SHA-2, so the server's list is fetched first. A server that
  // sends no list isn't an error; it gives an empty optional, which rsa_sha2_attempts handles.
  auto advertised = co_await session.server_signature_algorithms();
  if (!advertised) {
    co_return fail(
        QuelmarError::other("Failed to negotiate a secure SSH RSA signature algorithm: " + advertised.error()));
  }
  auto attempts = rsa_sha2_attempts(*advertised);
  if (!attempts) co_return fail(attempts.error());
  for (const auto& algorithm : *attempts) {
    // A rejection moves on to the next algorithm, while an error ends the loop, as the session
    // can't be relied on for another try.
    auto outcome = co_await session.authenticate_key(user, *key, algorithm);
    if (!outcome) co_return fail(QuelmarError::other("SSH key auth failed: " + outcome.error()));
    if (*outcome == ssh::AuthOutcome::accepted) co_return Result<void>{};
  }
  co_return fail(socks_error(std::string(rsa_refused_message)));
}

}  // namespace

// Turns the SSH library's raw text into one sentence for the user; the raw text goes to the debug
// log only. Causes are tried from top to bottom and the first match wins, so the order matters:
// "connection closed during kex" is reported as an algorithm mismatch because "kex" is tested
// before "closed".
std::string ssh_connect_failure_message(std::string_view raw, std::string_view host, std::uint16_t port) {
  const std::string endpoint =
      (host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
      std::to_string(port);
  log::debug(log_target, "SSH connection to {} failed: {}", endpoint, raw);
  std::string lower(raw);
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  // The words below have to be lower case to match.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto says = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  std::string cause;
  if (says({"host not found", "not known", "name or service", "service not found", "no address"})) {
    cause = "the bastion's host name '" + std::string(host) + "' could not be resolved";
  } else if (says({"refused"})) {
    cause = endpoint + " refused the connection, so no SSH server is listening there";
  } else if (says({"timed out", "timeout"})) {
    cause = endpoint + " did not answer in time";
  } else if (says({"unreachable", "no route"})) {
    cause = endpoint + " cannot be reached from this machine";
  } else if (says({"packet len", "protocol mismatch", "banner", "invalid packet", "bad packet"})) {
    cause = "the server at " + endpoint + " does not speak SSH, so this is probably not the bastion's SSH port";
  } else if (says({"kex", "no match for method", "algorithm"})) {
    cause =
        "the server at " + endpoint + " offers no key exchange, cipher or host-key algorithm in common with Quelmar";
  } else if (says({"disconnect", "closed", "reset", "eof", "broken pipe"})) {
    cause = "the server at " + endpoint + " closed the connection during the SSH handshake";
  } else {
    cause = "the SSH handshake with " + endpoint + " failed";
  }
  return "SSH connection failed: " + cause + ".";
}

// Chooses the signature algorithms to try, strongest first. A list with "ssh-rsa" and
// "rsa-sha2-256" gives just "rsa-sha2-256"; one with "ssh-rsa" as its only RSA entry fails, so
// SHA-1 is never used. No list, or one naming no RSA algorithm, gives both SHA-2 variants, because
// the server may accept them without saying so.
Result<std::vector<std::string>> rsa_sha2_attempts(const std::optional<std::vector<std::string>>& advertised) {
  const auto has = [&](std::string_view name) {
    return advertised && std::find(advertised->begin(), advertised->end(), name) != advertised->end();
  };
  if (has("rsa-sha2-512")) return std::vector<std::string>{"rsa-sha2-512"};
  if (has("rsa-sha2-256")) return std::vector<std::string>{"rsa-sha2-256"};
  if (has("ssh-rsa")) return fail(socks_error(std::string(rsa_sha1_only_message)));
  return std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"};
}

asio::awaitable<Result<void>> forward_traffic_raw(tcp::socket& client, ForwardedChannel& channel,
                                                  std::uint64_t byte_budget) {
  auto up = client_to_channel(client, channel, byte_budget);
  auto down = channel_to_client(client, channel, byte_budget);
  // Neither direction has started before this point. They run side by side, and the first to
  // finish decides the result for the whole connection.
  auto first = co_await runtime::first_of(std::move(up), std::move(down));
  ForwardEnd end = first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  if (end.kind == ForwardEnd::Kind::failure) co_return fail(std::move(end.error));
  // Reached for a normal end and for a used-up budget: the channel is closed in both cases before
  // the budget error is reported.
  channel.eof_and_close();
  if (end.kind == ForwardEnd::Kind::budget) co_return fail(std::move(end.error));
  co_return Result<void>{};
}

// Takes a client from its request to the end of its traffic. The order is fixed by the protocol:
// exactly one reply, sent once the outcome of the open is known, and tunnel bytes only after a
// success reply. The deadline covers the request alone; name resolution and channel opening have
// limits of their own.
asio::awaitable<Result<void>> handle_socks_connection(tcp::socket& client, ChannelOpener& opener, bool use_proxy_dns,
                                                      std::chrono::steady_clock::time_point handshake_deadline,
                                                      std::uint64_t byte_budget) {
  // What the greeting and credential check left of the shared deadline: with 3 of 5 seconds spent,
  // the request has 2. A deadline already past gives zero, not a negative duration.
  const auto left =
      std::max(handshake_deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  auto reading = read_request(client);
  auto read = co_await runtime::with_timeout(std::move(reading), left);
  if (!read) {
    co_return fail(
        socks_error("SOCKS5 handshake timed out after " + std::to_string(socks_handshake_limit.count()) + "s"));
  }
  // Two layers: the outer one is empty on a timeout, the inner one carries the request or the
  // reason it was refused. read_request has already sent whatever reply was due.
  if (!*read) co_return fail(read->error());
  Target target = std::move(**read);
  // With proxy DNS on, the name goes to the bastion unresolved, so no lookup for it leaves this
  // machine. Numeric addresses skip this step either way.
  if (target.domain && !use_proxy_dns) {
    auto address = co_await resolve_locally(target);
    if (!address) {
      co_await send_reply(client, Reply::host_unreachable);
      co_return fail(address.error());
    }
    target.host = std::move(*address);
  }
  auto opened = co_await opener.open(target.host, target.port);
  if (!opened) {
    // Any failed open, a timeout included, is reported to the client as a refused connection; the
    // precise reason stays in the returned error.
    co_await send_reply(client, Reply::connection_refused);
    co_return fail(socks_error(opened.error()));
  }
  if (auto ec = co_await send_reply(client, Reply::success)) {
    co_return fail(QuelmarError::other("Failed to send SOCKS5 success reply: " + ec.message()));
  }
  // `opened` owns the channel and lives in this frame, so the channel outlasts both copy
  // directions, which hold it by reference only.
  co_return co_await forward_traffic_raw(client, **opened, byte_budget);
}

asio::awaitable<OpenedChannel> SshChannelOpener::open(std::string host, std::uint16_t port) {
  auto slot = std::make_shared<OpenSlot>();
  // Spawned on the session's executor, where channels have to be used, and detached so that a
  // timeout here doesn't cut off an open the bastion may still confirm.
  asio::co_spawn(m_session->executor(), open_task(m_session, host, port, slot), asio::detached);
  auto waiting = wait_ready(slot);
  auto waited = co_await runtime::with_timeout(std::move(waiting), channel_open_limit);
  std::optional<ssh::Result<std::unique_ptr<ssh::Channel>>> outcome;
  {
    // Looking at `done` and setting `given_up` under one lock leaves no gap: a channel confirmed
    // right at the limit is either taken here or closed by open_task.
    std::lock_guard lock(slot->mutex);
    if (!slot->done) {
      slot->given_up = true;
    } else {
      outcome = std::move(slot->outcome);
    }
  }
  // The timeout alone isn't enough to fail: a result that came in between the timeout and the lock
  // is still used.
  if (!waited && !outcome) {
    co_return tl::unexpected("SSH channel open to " + host + ":" + std::to_string(port) + " timed out after " +
                             std::to_string(channel_open_limit.count()) + "s");
  }
  // The task finished but left no outcome, which is how open_task reports an exception.
  if (!outcome) co_return tl::unexpected(std::string("Failed to open SSH channel: open task ended"));
  if (!*outcome) co_return tl::unexpected("Failed to open SSH channel: " + outcome->error());
  co_return std::unique_ptr<ForwardedChannel>(new SshForwardedChannel(std::move(**outcome)));
}

// Brings the session up in three steps: build the verifier, connect with the host-key check
// inside, authenticate. Each step returns its own error, and a tunnel exists only after all three.
asio::awaitable<Result<std::shared_ptr<RelayTunnel>>> SshRelayCore::connect(
    const SocksProxyConfig& config, std::shared_ptr<HostKeyRejection> rejection) {
  // Comes before any network traffic, so a verifier that can't be built ends the attempt without
  // contacting the bastion.
  auto verifier = config.host_key_trust.verifier(config.ssh_host, config.ssh_port, config.known_hosts_path, rejection);
  if (!verifier) co_return fail(verifier.error());
  ssh::ConnectOptions options;
  options.host = config.ssh_host;
  options.port = config.ssh_port;
  // The callback owns the verifier, as it runs during the connect. A refused key leaves its reason
  // in `rejection`, which is read below.
  options.check_host_key = [verifier = std::move(*verifier)](const ssh::HostKey& key) {
    return verifier.check(key.blob);
  };
  auto connecting = ssh::Session::connect(co_await asio::this_coro::executor, std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    std::optional<std::string> reason;
    {
      std::lock_guard lock(rejection->mutex);
      // Copied under the lock. A recorded reason takes precedence, because a refused host key
      // otherwise shows up only as a failed handshake, and the general message would hide the real
      // cause.
      reason = rejection->reason;
    }
    if (reason) co_return fail(QuelmarError::other(std::move(*reason)));
    co_return fail(
        QuelmarError::other(ssh_connect_failure_message(connected.error(), config.ssh_host, config.ssh_port)));
  }
  auto session = std::move(*connected);
  if (auto authenticated = co_await authenticate(*session, config); !authenticated) {
    // The connection is already up at this point, so it is closed in order before the
    // authentication error is returned.
    co_await session->disconnect();
    co_return fail(authenticated.error());
  }
  log::info(log_target, "SSH connection established");
  co_return std::shared_ptr<RelayTunnel>(std::make_shared<SshTunnel>(std::move(session)));
}

}  // namespace quelmar::socks_proxy
