/*
 * Runs a SOCKS5 proxy on loopback that serves its clients through a tunnel made by RelayCore, and
 * lets a setup be replaced or cancelled halfway. create_socks_proxy_core holds the slot's mutex,
 * stops the former relay, starts a new SocksProxy and stores it only at the end. SocksProxy::start
 * connects the tunnel before it binds listeners; an accepted connection then passes through
 * serve_connection and authenticate_then_serve to the tunnel's serve. The setup generation in
 * ProxyState ties setups together: raising it outdates a setup holding an older number, and
 * SetupRace watches for that during the long awaits.
 */
#include "proxies/socks_proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "app/dispatcher.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "proxies/relay_listener.hpp"
#include "runtime/asio.hpp"
#include "runtime/race.hpp"
#include "runtime/task_count.hpp"

namespace quelmar::socks_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view ipv4_label = "SOCKS5";
constexpr std::string_view ipv6_label = "SOCKS5 (IPv6 loopback)";

}  // namespace

struct SocksProxy::Loops : runtime::TaskCount {};

namespace {

// What the connections of one listener need, copied into each connection's coroutine. The shared
// pointers keep tunnel, credential and budget alive for running connections even after SocksProxy
// has let go of its own.
struct LoopShared {
  std::shared_ptr<RelayTunnel> tunnel;
  std::shared_ptr<const proxy_security::ProxyAccessCredential> credential;
  std::shared_ptr<proxy_security::ConnectionBudget> budget;
  runtime::StopToken stop;
  std::string label;
  bool use_proxy_dns = false;
};

asio::awaitable<void> authenticate_then_serve(tcp::socket socket, tcp::endpoint peer,
                                              proxy_security::PendingConnection pending, LoopShared shared) {
  // The request that follows the credential shares this deadline.
  const auto deadline = std::chrono::steady_clock::now() + socks_handshake_limit;
  std::optional<proxy_security::ConnectionPermit> permit;
  // authenticate_socks_client calls this once the password has matched and before it reports
  // success to the client. It returns success only if this returned true, which is why `*permit`
  // can be read further down without a check.
  auto admit = [&] {
    permit = pending.authenticated();
    if (!permit) {
      log::debug(log_target, "Rejected {} connection from {}:{}: connection budget exhausted", shared.label,
                 peer.address().to_string(), peer.port());
    }
    return permit.has_value();
  };
  auto authenticating = authenticate_socks_client(socket, *shared.credential, admit);
  auto authenticated = co_await relay_listener::until_authenticated(std::move(authenticating), pending);
  // The outer result is empty when the time limit passed or newer connections pushed this one out;
  // the inner one holds the handshake's own error. A refusal for lack of budget has already been
  // logged by `admit`, so it gets no warning here.
  if (!authenticated || !*authenticated) {
    // The reason stays here: a client's failure is never logged with its details.
    if (!authenticated || (*authenticated).error().message() != proxy_security::budget_exhausted_text) {
      log::warn(log_target, "{} connection error", shared.label);
    }
    co_return;
  }
  RelayConnection connection{std::move(socket),    peer,    std::move(*permit), shared.credential, shared.label,
                             shared.use_proxy_dns, deadline};
  co_await shared.tunnel->serve(std::move(connection));
}

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                       proxy_security::PendingConnection pending, LoopShared shared) {
  // Copied first because `shared` is moved into the task on the next line. The stop token covers
  // the whole connection, handshake and tunnel traffic alike.
  auto stop = shared.stop;
  auto served = authenticate_then_serve(std::move(socket), peer, std::move(pending), std::move(shared));
  co_await runtime::run_until(std::move(served), std::move(stop));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, LoopShared shared) {
  const std::string label = shared.label;
  relay_listener::Listener listener{log_target,
                                    label,
                                    shared.budget,
                                    shared.stop,
                                    [label] { log::warn(log_target, "Failed to accept {} connection", label); },
                                    [shared](tcp::socket socket, const tcp::endpoint& peer,
                                             proxy_security::PendingConnection pending, asio::any_io_executor strand) {
                                      // The SSH tunnel serves its connections on its session's strand.
                                      auto where = shared.tunnel->connection_executor().value_or(std::move(strand));
                                      // The coroutine owns its arguments from here on, but none of
                                      // its body runs until accept_loop spawns it on `where`. A
                                      // tunnel that names no executor leaves the connection on the
                                      // fresh strand.
                                      return relay_listener::Served{
                                          serve_connection(std::move(socket), peer, std::move(pending), shared),
                                          std::move(where)};
                                    }};
  co_await relay_listener::accept_loop(std::move(acceptor), std::move(listener));
}

}  // namespace

// Takes the client through method choice and password check, one reply per stage. It reads exactly
// the bytes each length field announces, so whatever the client sends after its password stays in
// the socket for the tunnel to read. `admit` is called at most once, and only after the credential
// matched.
asio::awaitable<Result<void>> authenticate_socks_client(tcp::socket& client,
                                                        const proxy_security::ProxyAccessCredential& credential,
                                                        std::function<bool()> admit) {
  // The same error serves a malformed auth header, an empty user name and a wrong credential, so
  // the caller cannot tell these cases apart.
  const auto rejected = [] { return QuelmarError::socks_proxy("SOCKS5 authentication rejected"); };
  const auto broken = [](std::string_view what, const boost::system::error_code& ec) {
    return QuelmarError::other(std::string(what) + ec.message());
  };
  // A length of zero succeeds without touching the socket, as with an empty method list or
  // password. The checks after the read then turn the client down.
  auto read_exactly = [&client](unsigned char* data, std::size_t size) -> asio::awaitable<boost::system::error_code> {
    if (size == 0) co_return boost::system::error_code{};
    auto [ec, n] = co_await asio::async_read(client, asio::buffer(data, size), runtime::use_nothrow);
    if (!ec && n != size) ec = asio::error::eof;
    co_return ec;
  };
  auto reply = [&client](unsigned char first, unsigned char second) -> asio::awaitable<boost::system::error_code> {
    const std::array<unsigned char, 2> bytes = {first, second};
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), runtime::use_nothrow);
    (void)n;
    co_return ec;
  };
  // Lengths are sent as one byte, so 255 bytes hold any field. The buffer is reused for each read,
  // which is why a length is copied out before the next one. For a greeting of 05 02 00 02,
  // `methods` is 2, the next read leaves 00 02 here, the search finds 02 and the reply is 05 02.
  std::array<unsigned char, 255> buffer{};
  if (auto ec = co_await read_exactly(buffer.data(), 2)) co_return fail(broken("Failed to read SOCKS5 greeting: ", ec));
  if (buffer[0] != 0x05) {
    co_return fail(QuelmarError::socks_proxy("Unsupported SOCKS version: " + std::to_string(buffer[0])));
  }
  const std::size_t methods = buffer[1];
  if (auto ec = co_await read_exactly(buffer.data(), methods)) {
    co_return fail(broken("Failed to read SOCKS5 methods: ", ec));
  }
  // Only user name and password: "no authentication" (00) is never chosen, even when offered.
  const bool offers_password = std::find(buffer.begin(), buffer.begin() + methods, 0x02) != buffer.begin() + methods;
  // A greeting of 05 01 00 ends up here: its only method is 00, so the client gets 05 ff, meaning
  // that no method is acceptable, and the handshake ends.
  if (!offers_password) {
    co_await reply(0x05, 0xff);
    co_return fail(QuelmarError::socks_proxy("SOCKS5 client did not offer required username/password authentication"));
  }
  if (auto ec = co_await reply(0x05, 0x02)) co_return fail(broken("Failed to send SOCKS5 method reply: ", ec));
  if (auto ec = co_await read_exactly(buffer.data(), 2)) {
    co_return fail(broken("Failed to read SOCKS5 auth header: ", ec));
  }
  const std::size_t user_length = buffer[1];
  if (buffer[0] != 0x01 || user_length == 0) {
    co_await reply(0x01, 0x01);
    co_return fail(rejected());
  }
  // The name needs an array of its own because `buffer` takes the password while the name is still
  // waiting to be compared.
  std::array<unsigned char, 255> user{};
  if (auto ec = co_await read_exactly(user.data(), user_length)) {
    co_return fail(broken("Failed to read SOCKS5 username: ", ec));
  }
  if (auto ec = co_await read_exactly(buffer.data(), 1)) {
    co_return fail(broken("Failed to read SOCKS5 password length: ", ec));
  }
  const std::size_t password_length = buffer[0];
  if (auto ec = co_await read_exactly(buffer.data(), password_length)) {
    // A read that failed halfway may have left part of the password in the buffer.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    co_return fail(broken("Failed to read SOCKS5 password: ", ec));
  }
  const std::string_view user_name(reinterpret_cast<const char*>(user.data()), user_length);
  const std::string_view password(reinterpret_cast<const char*>(buffer.data()), password_length);
  // This has to be settled before the wipe below, since `password` is only a view into `buffer`
  // and would see zeros afterwards. An empty password is refused by its length and never reaches
  // matches_token.
  const bool accepted = user_name == proxy_security::ProxyAccessCredential::USER_NAME && password_length > 0 &&
                        credential.matches_token(password);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!accepted) {
    co_await reply(0x01, 0x01);
    co_return fail(rejected());
  }
  // The permit is obtained before the success reply, so a client is never told it is in and then
  // dropped for lack of budget. When it is refused, no reply is sent at all.
  if (!admit()) co_return fail(QuelmarError::socks_proxy(std::string(proxy_security::budget_exhausted_text)));
  if (auto ec = co_await reply(0x01, 0x00)) co_return fail(broken("Failed to send SOCKS5 auth reply: ", ec));
  co_return Result<void>{};
}

QuelmarError setup_cancelled_error() {
  return QuelmarError::socks_proxy(std::string(setup_cancelled_message));
}

// Credential and budget are made once per object and shared by both listeners, so a client can use
// the same password on either and the budget counts their connections together.
SocksProxy::SocksProxy(SocksProxyConfig config, std::shared_ptr<RelayCore> core)
    : m_config(std::move(config)),
      m_core(std::move(core)),
      m_credential(proxy_security::ProxyAccessCredential::generate()),
      m_budget(proxy_security::ConnectionBudget::production()) {}

// Only asks the loops to stop and does not wait for them. They can outlive this object because
// they hold copies of what they use; stop() is the call that waits.
SocksProxy::~SocksProxy() {
  if (m_shutdown) m_shutdown->request_stop();
}

asio::awaitable<Result<void>> SocksProxy::start(bool /*enable_wsl_listener: no second listener on Linux*/) {
  auto connecting = m_core->connect(m_config, m_host_key_rejection);
  auto connected = co_await runtime::with_timeout(std::move(connecting), ssh_connect_limit);
  if (!connected) {
    co_return fail(QuelmarError::other("SSH connection timed out after " + std::to_string(ssh_connect_limit.count()) +
                                       " seconds"));
  }
  if (!*connected) co_return fail(connected->error());
  m_tunnel = std::move(**connected);
  // The password is wiped as soon as the tunnel stands, so m_config no longer holds one for a
  // later connect.
  if (m_config.ssh_password) {
    m_config.ssh_password->wipe();
    m_config.ssh_password.reset();
  }
  // Loops left from an earlier start() are told to stop before the new stop source replaces
  // theirs.
  if (m_shutdown) m_shutdown->request_stop();
  m_shutdown.emplace();
  m_loops = std::make_shared<Loops>();

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(m_config.listen_host, ec);
  if (ec) co_return fail(QuelmarError::other("Invalid local address: " + ec.message()));
  // An IPv4 address passes when its first byte is 127, whatever the other three are. An IPv6
  // address must be exactly the loopback address, so an IPv4-mapped one is refused.
  const bool loopback =
      address.is_v4() ? address.to_v4().to_bytes()[0] == 127 : address.to_v6() == asio::ip::address_v6::loopback();
  if (!loopback) {
    co_return fail(
        QuelmarError::socks_proxy("Refusing to bind SOCKS proxy to non-loopback address " + address.to_string()));
  }
  const auto executor = co_await asio::this_coro::executor;
  // Binds the configured address, which can be the IPv6 loopback too, despite the variable's name.
  // Each listener gets its own strand, as relay_listener::accept_loop requires.
  auto v4 = relay_listener::bind_listener(relay_listener::fresh_strand(executor),
                                          tcp::endpoint(address, m_config.local_port), true, ec);
  if (!v4) co_return fail(QuelmarError::other("Failed to bind SOCKS server: " + ec.message()));
  // With port 0 the system picks one; the second listener and the proxy-url use that one.
  m_bound_port = v4->local_endpoint(ec).port();
  log::info(log_target, "SOCKS5 proxy started");

  // The count goes up before co_spawn, so that stop() cannot see zero while a loop has yet to
  // begin. The completion handler holds its own `loops` pointer because stop() moves m_loops away.
  // The acceptor is passed on as a copy since its executor is still needed to spawn the loop.
  auto spawn = [&](std::shared_ptr<tcp::acceptor> acceptor, std::string_view label) {
    LoopShared shared{m_tunnel,           m_credential,          m_budget, m_shutdown->token(),
                      std::string(label), m_config.use_proxy_dns};
    m_loops->running.fetch_add(1);
    auto loop = accept_loop(acceptor, std::move(shared));
    auto loops = m_loops;
    asio::co_spawn(acceptor->get_executor(), std::move(loop), [loops](std::exception_ptr) { loops->finished(); });
    ++m_listeners;
  };
  spawn(std::move(v4), ipv4_label);

  auto v6 = relay_listener::bind_listener(relay_listener::fresh_strand(executor),
                                          tcp::endpoint(asio::ip::address_v6::loopback(), m_bound_port), true, ec);
  // The second listener is optional: if it cannot be bound, start() still succeeds with the first
  // one alone.
  if (!v6) {
    log::debug(log_target, "Could not bind IPv6 loopback for SOCKS proxy (IPv6 likely disabled): {}", ec.message());
  } else {
    spawn(std::move(v6), ipv6_label);
  }
  co_return Result<void>{};
}

// Signals the loops and connections first, then disconnects the tunnel, then waits for the loops.
// Both waits have a limit and a timeout is only logged, so the call takes at most about the sum of
// the two. Each member is moved out or reset before it is awaited, so a second call finds nothing
// left to stop.
asio::awaitable<void> SocksProxy::stop() {
  if (m_shutdown) {
    m_shutdown->request_stop();
    m_shutdown.reset();
  }
  if (auto tunnel = std::move(m_tunnel)) {
    auto disconnecting = tunnel->disconnect();
    auto disconnected = co_await runtime::with_timeout(std::move(disconnecting), ssh_disconnect_limit);
    if (!disconnected) {
      log::warn(log_target, "SSH disconnect timed out after {}s, dropping the connection",
                ssh_disconnect_limit.count());
    } else if (!*disconnected) {
      log::warn(log_target, "Failed to disconnect SSH cleanly, dropping the connection");
    }
  }
  if (auto loops = std::move(m_loops)) {
    auto finishing = loops->all_finished();
    auto finished = co_await runtime::with_timeout(std::move(finishing), listener_stop_limit);
    if (!finished) log::warn(log_target, "Proxy stop timed out waiting for listener tasks to finish");
  }
  m_listeners = 0;
}

// Returns the new number, which belongs to the caller if it is a setup. If the count was 4, this
// returns 5, and a setup still holding 4 sees the mismatch. The number is raised before the
// notification so that a woken waiter reads the new value.
std::uint64_t ProxyState::supersede_setups() {
  const auto value = m_setup_generation.fetch_add(1) + 1;
  m_setup_changed.notify_all();
  return value;
}

asio::awaitable<void> ProxyState::wait_for_setup_cancellation(std::uint64_t generation) {
  for (;;) {
    // Taken before the number is compared, so that a supersede arriving between the comparison and
    // the wait is measured against the older value and not missed.
    const auto seen = m_setup_changed.generation();
    if (m_setup_generation.load() != generation) co_return;
    co_await m_setup_changed.wait(seen);
  }
}

asio::awaitable<Result<void>> remove_socks_proxy_core(ProxyState& state) {
  // Done before the lock is requested: a setup in progress holds that mutex across its long
  // awaits, and outdating it makes it give up and release the slot.
  state.supersede_setups();
  auto slot = state.relay;
  log::debug(log_target, "Removing SOCKS proxy");
  auto guard = co_await slot->mutex.lock();
  if (auto relay = std::move(slot->relay)) co_await relay->stop();
  log::debug(log_target, "SOCKS proxy removed");
  co_return Result<void>{};
}

// A given name wins if anything is left after trimming; otherwise the first usable environment
// variable does. With "  " given, USER unset and LOGNAME set to " ana ", the result is "ana". A
// value that is not valid UTF-8 is passed over, and an empty result means no name was found.
std::string resolve_ssh_username(std::string_view given) {
  if (const auto trimmed = trim_unicode_whitespace(given); !trimmed.empty()) return std::string(trimmed);
  for (const char* name : {"USER", "LOGNAME", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) continue;
    const auto trimmed = trim_unicode_whitespace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

namespace {

enum class SetupStop { setup, transaction };

// Ties one setup's awaits to both ways it can be called off: a newer setup generation, or the end
// of its transaction. `transactions` may be null, and then only the generation counts. It holds a
// reference to `state`, and run() captures `this`, so it must stay in place until the awaits are
// over.
struct SetupRace {
  ProxyState& state;
  std::uint64_t generation;
  context_transaction::ContextTransactionState* transactions;
  std::uint64_t id;

  // The generation is looked at first, so a setup that was superseded and whose transaction ended
  // as well reports the setup as the cause.
  [[nodiscard]] std::optional<SetupStop> stopped_now() const {
    if (state.setup_generation() != generation) return SetupStop::setup;
    if (transactions != nullptr && !transactions->is_live(id)) return SetupStop::transaction;
    return std::nullopt;
  }

  asio::awaitable<SetupStop> wait() const {
    if (transactions == nullptr) {
      co_await state.wait_for_setup_cancellation(generation);
      co_return SetupStop::setup;
    }
    auto setup_wait = state.wait_for_setup_cancellation(generation);
    auto transaction_wait = transactions->wait_for_cancellation(id);
    auto first = co_await runtime::first_of(std::move(setup_wait), std::move(transaction_wait));
    // The index follows the order of the arguments to first_of, so swapping them would report the
    // wrong cause.
    co_return first.index() == 0 ? SetupStop::setup : SetupStop::transaction;
  }

  template <class T>
  asio::awaitable<runtime::Raced<T, SetupStop>> run(asio::awaitable<T> step) const {
    auto stop_wait = wait();
    auto recheck = [this]() { return stopped_now(); };
    co_return co_await runtime::race_with_stop(std::move(step), std::move(stop_wait), std::move(recheck));
  }
};

QuelmarError stop_error(SetupStop why) {
  return why == SetupStop::setup ? setup_cancelled_error() : context_transaction::superseded_error();
}

}  // namespace

asio::awaitable<Result<void>> create_socks_proxy_core(ProxyState& state, std::shared_ptr<RelayCore> core,
                                                      TunnelRequest request,
                                                      context_transaction::ContextTransactionState* transactions,
                                                      std::uint64_t id) {
  // Checked before supersede_setups() is called, so that a request whose transaction is already
  // out of date does not cancel a newer setup.
  if (transactions != nullptr) {
    if (auto current = transactions->ensure_current(id); !current) co_return fail(current.error());
  }
  // The one call both outdates any earlier setup, which may be holding the mutex awaited below,
  // and gives this setup its own number.
  const SetupRace race{state, state.supersede_setups(), transactions, id};
  auto slot = state.relay;
  auto locking = slot->mutex.lock();
  auto locked = co_await race.run(std::move(locking));
  if (!locked) co_return fail(stop_error(locked.error()));
  auto relay_guard = std::move(*locked);
  // The former relay stays in the slot while it stops. If this setup is called off meanwhile, the
  // next setup or removal finds it there and calls stop() on it again.
  if (slot->relay) {
    auto stopping = slot->relay->stop();
    auto stopped = co_await race.run(std::move(stopping));
    if (!stopped) co_return fail(stop_error(stopped.error()));
  }
  std::string user = resolve_ssh_username(request.ssh_username);
  if (user.empty()) co_return fail(QuelmarError::socks_proxy(std::string(no_username_message)));
  log::info(log_target, "Creating SOCKS proxy");
  auto store = ssh_host_key_trust::known_hosts_path();
  if (!store) co_return fail(store.error());
  SocksProxyConfig config;
  config.listen_host = std::move(request.listen_host);
  config.ssh_host = std::move(request.ssh_host);
  config.ssh_username = std::move(user);
  config.known_hosts_path = std::move(*store);
  config.ssh_password = std::move(request.ssh_password);
  config.ssh_private_key_path = std::move(request.ssh_private_key_path);
  config.host_key_trust = state.host_key_trust;
  config.local_port = request.local_port;
  config.ssh_port = request.ssh_port;
  config.use_proxy_dns = request.use_proxy_dns;
  auto relay = std::make_unique<SocksProxy>(std::move(config), std::move(core));

  auto starting = relay->start(request.enable_wsl_listener);
  auto started = co_await race.run(std::move(starting));
  // Called off in the middle of start(), the new relay may already have a tunnel and running
  // listeners. It was never put in the slot, so it has to be stopped here.
  if (!started) {
    co_await relay->stop();
    co_return fail(stop_error(started.error()));
  }
  if (!*started) {
    log::warn(log_target, "SSH tunnel setup failed");
    co_return fail(started->error());
  }
  // The race ended with start(), so a cancellation that came in just afterwards is caught here,
  // before the relay becomes visible in the slot.
  if (state.setup_generation() != race.generation) co_return fail(setup_cancelled_error());
  // Declared outside the `if` so that the guard is still held when the relay is stored, and
  // released only when the function returns.
  std::optional<runtime::ReadGuard> commit;
  if (transactions != nullptr) {
    auto guard = co_await transactions->commit_guard(id);
    if (!guard) co_return fail(guard.error());
    commit.emplace(std::move(*guard));
  }
  slot->relay = std::move(relay);
  co_return Result<void>{};
}

// The handlers keep a reference to `state`, which must outlive the returned commands. Cancelling
// takes no lock, so it gets through while a setup holds the slot's mutex.
std::vector<dispatcher::CommandDesc> commands(ProxyState& state) {
  return {
      dispatcher::sync_command("cancel_socks_proxy_setup",
                               [&state](const dispatcher::Invocation&) {
                                 state.supersede_setups();
                                 return dispatcher::Answer::null();
                               }),
      dispatcher::async_command("remove_socks_proxy",
                                [&state](dispatcher::Invocation) -> asio::awaitable<dispatcher::Answer> {
                                  auto removed = co_await remove_socks_proxy_core(state);
                                  co_return dispatcher::answer(removed);
                                }),
  };
}

}  // namespace quelmar::socks_proxy
