/*
 * Runs SSH client sessions and their forwarded TCP channels over libssh in non-blocking mode. Each
 * session has a thread and a strand of its own; the Session calls that talk to the server run
 * their work there through on_strand() and wait for the result. The order is connect, where the
 * caller judges the host key, then authentication, then channels. Once authentication succeeds, a
 * driver coroutine polls the socket and moves bytes between libssh and the queues of each channel.
 * Channel methods work on those queues and wake the driver. When the connection ends, the channels
 * are marked ended and their waiters woken.
 */
#include "ssh/session.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/digest.hpp"
#include "runtime/asio.hpp"
#include "runtime/notify.hpp"
#include "runtime/race.hpp"
#include "runtime/stop.hpp"

namespace quelmar::ssh {
namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

/// Bytes a channel buffers from the server before the pump stops reading it (the SSH window
/// then closes and the server waits).
constexpr std::size_t inbound_cap = 4 << 20;
/// Bytes a writer may leave queued before write() waits for the pump.
constexpr std::size_t outbound_cap = 256 * 1024;
// The most that one write hands to libssh, and the size of the scratch buffer for data that is
// dropped.
constexpr std::size_t read_chunk = 64 * 1024;
constexpr const char* preferred_ciphers =
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
/// Passes of the pump per wake-up before it waits on the socket again.
constexpr int pump_rounds = 64;
/// Socket reads per pass; each takes at most a few kilobytes.
constexpr int socket_rounds = 512;

// --- the server-sig-algs extension -------------------------------------------------------
// libssh keeps the extension to itself and only logs it. While a session of this thread reads
// it, the log level goes up and the log callback copies the value for that thread.

thread_local std::optional<std::string>* t_sig_algs = nullptr;

// Copies what stands between the marker and the next closing bracket: from
// server-sig-algs=<ssh-ed25519,rsa-sha2-256> it keeps ssh-ed25519,rsa-sha2-256. A line without the
// closing bracket is passed over, and a later match replaces an earlier one.
void log_callback(int, const char*, const char* buffer, void*) {
  if (t_sig_algs == nullptr || buffer == nullptr) return;
  static constexpr std::string_view marker = "server-sig-algs=<";
  const std::string_view text(buffer);
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return;
  const auto start = at + marker.size();
  const auto end = text.find('>', start);
  if (end == std::string_view::npos) return;
  *t_sig_algs = std::string(text.substr(start, end - start));
}

// Lives for one libssh call. Its users put it in a block that closes before the next co_await,
// since the thread's pointer would otherwise stay set while other handlers run.
class SigAlgsCapture {
 public:
  explicit SigAlgsCapture(std::optional<std::string>& into) {
    // libssh's log callback and level belong to the calling thread.
    ssh_set_log_callback(log_callback);
    ssh_set_log_level(SSH_LOG_PACKET);
    t_sig_algs = &into;
  }
  // The callback stays installed; with the pointer cleared it ignores what it is given.
  ~SigAlgsCapture() {
    ssh_set_log_level(SSH_LOG_NOLOG);
    t_sig_algs = nullptr;
  }
  SigAlgsCapture(const SigAlgsCapture&) = delete;
  SigAlgsCapture& operator=(const SigAlgsCapture&) = delete;
};

// Splits at commas and drops empty items: a,,b, gives a and b.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// --- running work on the session's strand -------------------------------------------------

/// Runs `work` on `strand` and waits for it from the caller's executor. When the wait is
/// cancelled, `stop` is raised so the work winds down on its own.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> work, runtime::StopSource stop) {
  // Held by both sides, because a cancelled caller leaves while the work may still be running and
  // will report here later.
  struct Shared {
    std::optional<T> value;
    std::exception_ptr error;
    std::atomic<bool> finished{false};
    runtime::Notify done;
  };
  auto shared = std::make_shared<Shared>();
  asio::co_spawn(strand, std::move(work), [shared](std::exception_ptr error, T value) {
    shared->error = error;
    // After an exception co_spawn passes a default-made T, which must not be taken for a result.
    if (!error) shared->value.emplace(std::move(value));
    // Set after the result is stored. The waiter reads the result only once it has seen the flag,
    // so the two threads do not touch it at the same time.
    shared->finished.store(true);
    shared->done.notify_all();
  });
  try {
    for (;;) {
      // Taken before the flag is tested, so that a notify falling between the test and the wait
      // counts as a change and is not missed.
      const auto seen = shared->done.generation();
      if (shared->finished.load()) break;
      co_await shared->done.wait(seen);
    }
  } catch (...) {
    stop.request_stop();
    throw;
  }
  if (shared->error) std::rethrow_exception(shared->error);
  co_return std::move(*shared->value);
}

std::string session_error(ssh_session session, std::string_view fallback) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') return std::string(fallback);
  return text;
}

}  // namespace

// --- private keys ------------------------------------------------------------------------

struct PrivateKey::Impl {
  ssh_key key = nullptr;
  ~Impl() {
    if (key != nullptr) ssh_key_free(key);
  }
};

namespace {
// A passphrase is never given: asked for one, the load fails instead of prompting.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) {
  return -1;
}
}  // namespace

Result<PrivateKey> PrivateKey::load(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  const int rc = ssh_pki_import_privkey_file(path.c_str(), nullptr, refuse_passphrase, nullptr, &impl->key);
  if (rc != SSH_OK || impl->key == nullptr) {
    // Cleared so that the destructor of Impl does not free anything after a failed import.
    impl->key = nullptr;
    return tl::unexpected(
        std::string(rc == SSH_EOF ? "the key file cannot be read" : "the key cannot be decoded, or it is encrypted"));
  }
  return PrivateKey(std::move(impl));
}

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The moves and the destructor are defined here, below Impl, because unique_ptr needs the complete
// type to delete it.
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

// False for a key that has been moved from, since its m_impl is null.
bool PrivateKey::is_rsa() const noexcept {
  return m_impl && m_impl->key != nullptr && ssh_key_type(m_impl->key) == SSH_KEYTYPE_RSA;
}

// --- channels ----------------------------------------------------------------------------

struct Channel::State {
  // Moves forwards only: from opening to open or ended, and from open to ended.
  enum class Phase { opening, open, ended };
  ssh_channel channel = nullptr;
  Phase phase = Phase::opening;
  std::string host;
  std::uint16_t port = 0;
  std::string originator;
  std::uint16_t originator_port = 0;
  // Set only for a channel that ended without having been open; open_channel() returns it to the
  // caller.
  std::optional<std::string> open_error;
  // Bytes that write() accepted and libssh has not taken yet.
  std::string out;
  std::deque<ChannelMessage> in;
  // The sizes of the ChannelData in `in` added up; the end markers count for nothing.
  std::size_t in_bytes = 0;
  bool eof_seen = false;
  bool close_requested = false;
  /// No owner any more: close it once its open is answered, and free it.
  bool released = false;
  runtime::Notify changed;
};

/// The thread that drives one session: its own io_context, so the SSH socket, the pump and
/// the connections it serves never hop between threads.
struct SessionThread {
  SessionThread() : io(std::make_shared<asio::io_context>(1)), guard(io->get_executor()) {
    // The thread holds the io_context itself, so it can finish its run even when detached from
    // this object. The guard keeps run() from returning while there is nothing to do.
    thread = std::thread([io = io, done = std::move(done_promise)]() mutable {
      io->run();
      done.set_value();
    });
  }
  ~SessionThread() {
    // The thread ends by itself once the work left behind has run; it is waited for, so
    // nothing of the session runs on after its owner (at exit, after the program's objects).
    guard.reset();
    // Impl owns this object and the driver holds Impl, so the last reference may go on this very
    // thread, and a thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the last owner let go from a handler of its own
      return;
    }
    // The future gives the join a time limit. After five seconds stop() makes run() return as soon
    // as the handler in progress is done, and the join then succeeds.
    if (done.wait_for(leftover_work_limit) != std::future_status::ready) io->stop();
    thread.join();
  }
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  // How long the work left behind may run before it is abandoned.
  static constexpr auto leftover_work_limit = std::chrono::seconds{5};

  std::shared_ptr<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::promise<void> done_promise;
  // Taken while the members are initialised, before the constructor body moves the promise into
  // the thread.
  std::future<void> done = done_promise.get_future();
  std::thread thread;
};

// Everything libssh holds for one session. A libssh session must not be used by two threads at
// once, so the work on it is run on the strand.
struct Session::Impl {
  explicit Impl(std::shared_ptr<SessionThread> t)
      : Impl(asio::make_strand(asio::any_io_executor(t->io->get_executor()))) {
    owner = std::move(t);
  }
  explicit Impl(Strand s)
      : strand(std::move(s)), descriptor(strand), wake_timer(strand, std::chrono::steady_clock::time_point::max()) {}
  // The order matters: the descriptor lets go of the socket without closing it, since the session
  // owns it, and the event must drop the session before the session is freed.
  ~Impl() {
    if (descriptor.is_open()) descriptor.release();
    if (event != nullptr) {
      if (session != nullptr) ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
    if (session != nullptr) ssh_free(session);  // frees its channels too
  }

  std::shared_ptr<SessionThread> owner;  // declared first: destroyed last
  Strand strand;
  ssh_session session = nullptr;
  asio::posix::stream_descriptor descriptor;
  // The server's list as it was sent, with commas; no value until one has been captured.
  std::optional<std::string> sig_algs;
  bool service_requested = false;
  bool driver_running = false;
  bool ended = false;
  // The channels the pump looks after. Each state is shared with its Channel, so either side may
  // let go first.
  std::vector<std::shared_ptr<Channel::State>> channels;
  /// The pump's wake-up, raised on the strand: a flag and a timer that never expires.
  asio::steady_timer wake_timer;
  bool wake_pending = false;
  /// Polls the session's socket on behalf of the pump.
  ssh_event event = nullptr;

  // Waits until libssh can make progress on the socket, or `stop`.
  asio::awaitable<bool> wait_socket(const runtime::StopToken& stop) {
    // With output still queued in libssh the server may have nothing to answer yet, so waiting for
    // input alone could wait for ever.
    const bool wants_write = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    auto waiting = descriptor.async_wait(
        wants_write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
        runtime::use_nothrow);
    auto waited = co_await runtime::run_until(std::move(waiting), stop);
    // False stands for a stop and for a failed wait alike.
    co_return waited.has_value() && !std::get<0>(*waited);
  }

  // Marks the session and its channels as ended and wakes their waiters. It frees nothing, and
  // messages already in a channel's queue can still be read. A channel that was still opening also
  // gets `why` as its error.
  void end_all(const std::string& why) {
    ended = true;
    for (auto& state : channels) {
      if (state->phase == Channel::State::Phase::opening) state->open_error = why;
      state->phase = Channel::State::Phase::ended;
      state->changed.notify_all();
    }
  }

  // A second call does nothing, because the pointer is cleared. The close message goes out only
  // while the phase is still open, so a caller that wants it sent must call this before setting
  // the phase to ended.
  void free_channel(Channel::State& state) {
    if (state.channel == nullptr) return;
    if (state.phase == Channel::State::Phase::open && ssh_channel_is_open(state.channel) != 0) {
      ssh_channel_close(state.channel);
    }
    ssh_channel_free(state.channel);
    state.channel = nullptr;
  }

  // Moves whatever can move without waiting; true when something moved.
  bool pump_channel(Channel::State& state, std::array<char, read_chunk>& buffer) {
    using Phase = Channel::State::Phase;
    bool moved = false;
    if (state.phase == Phase::opening) {
      // libssh remembers an open in progress, so the same call is repeated on later passes until
      // it answers something other than SSH_AGAIN.
      const int rc = ssh_channel_open_forward(state.channel, state.host.c_str(), state.port, state.originator.c_str(),
                                              state.originator_port);
      if (rc == SSH_AGAIN) return false;
      if (rc == SSH_OK) {
        state.phase = Phase::open;
      } else {
        state.open_error = session_error(session, "the channel was refused");
        state.phase = Phase::ended;
      }
      state.changed.notify_all();
      moved = true;
    }
    // A channel confirmed just now goes on from here and can move data in the same pass.
    if (state.phase != Phase::open) return moved;
    if (state.released) {
      // Nobody reads it: a late confirmation or a dropped channel goes away.
      free_channel(state);
      state.phase = Phase::ended;
      return true;
    }
    const std::size_t queued_before = state.out.size();
    while (!state.out.empty()) {
      const std::uint32_t window = ssh_channel_window_size(state.channel);
      // The server has granted no more room. The rest stays in `out` for a later pass, after the
      // server has widened the window.
      if (window == 0) break;
      // With 200,000 bytes queued and a window of 100,000, the first write offers 65,536 bytes. If
      // libssh takes them all, the next offers the remaining 34,464 of the window, and the other
      // 100,000 bytes wait.
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>({state.out.size(), window, read_chunk}));
      const int n = ssh_channel_write(state.channel, state.out.data(), size);
      if (n < 0) {
        state.phase = Phase::ended;
        state.changed.notify_all();
        return true;
      }
      if (n == 0) break;
      state.out.erase(0, static_cast<std::size_t>(n));
      moved = true;
    }
    // The queue got shorter, so a write() held back by outbound_cap can test it again.
    if (state.out.size() != queued_before) state.changed.notify_all();
    // A close waits for an empty queue, so that bytes accepted before eof_and_close() go out ahead
    // of the end marker.
    if (state.close_requested && state.out.empty()) {
      ssh_channel_send_eof(state.channel);
      free_channel(state);
      state.phase = Phase::ended;
      state.changed.notify_all();
      return true;
    }
    // Everything libssh holds is taken at once: each read grants the server a full window
    // again, so a partial read would let libssh's buffer grow without bound.
    bool delivered = false;
    // The cap is tested between reads and does not cut one short: with one byte less than 4 MiB
    // queued, the next read still takes all that libssh holds, and the queue ends up above the
    // cap.
    while (state.in_bytes < inbound_cap && !state.eof_seen) {
      const int available = ssh_channel_poll(state.channel, 0);
      // Starts as the poll's own answer, so that an end or an error reported by the poll goes
      // through the same branches below as one from the read.
      int n = available;
      std::string chunk;
      if (available > 0) {
        chunk.resize(static_cast<std::size_t>(available));
        n = ssh_channel_read_nonblocking(state.channel, chunk.data(), static_cast<std::uint32_t>(available), 0);
      }
      if (n > 0) {
        chunk.resize(static_cast<std::size_t>(n));
        state.in_bytes += chunk.size();
        state.in.emplace_back(ChannelData{std::move(chunk)});
        delivered = true;
        continue;
      }
      // Zero bytes can mean nothing yet or nothing more, so the channel is asked which it is.
      if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(state.channel) != 0)) {
        // Keeps later passes out of this loop, so ChannelEof is queued once.
        state.eof_seen = true;
        state.in.emplace_back(ChannelEof{});
        delivered = true;
      } else if (n == SSH_ERROR) {
        state.in.emplace_back(ChannelClosed{});
        state.phase = Phase::ended;
        delivered = true;
      }
      break;
    }
    // Extended data (a standard-error stream) is read and dropped.
    while (state.phase == Phase::open &&
           ssh_channel_read_nonblocking(state.channel, buffer.data(), buffer.size(), 1) > 0) {
      moved = true;
    }
    // Waits for an empty queue, so the reader gets the last data and the end marker before it is
    // told of the close.
    if (state.phase == Phase::open && state.in.empty() && ssh_channel_is_closed(state.channel) != 0) {
      state.in.emplace_back(ChannelClosed{});
      state.phase = Phase::ended;
      delivered = true;
    }
    if (delivered) state.changed.notify_all();
    return moved || delivered;
  }

  // Goes over the channels until a pass moves nothing. Repeating matters because one pass can make
  // room or free a window for the next, and the limit on passes returns control to drive(), which
  // reads the socket again.
  void pump() {
    std::array<char, read_chunk> buffer;
    for (int round = 0; round < pump_rounds && !ended; ++round) {
      bool moved = false;
      // The call stands to the left of the || so that it runs for every channel, even after an
      // earlier one has moved something.
      for (auto& state : channels) moved = pump_channel(*state, buffer) || moved;
      // An ended channel stays listed while it has both an owner and a libssh channel. Once the
      // owner lets go, the libssh channel is freed here and the entry leaves the list.
      std::erase_if(channels, [this](const std::shared_ptr<Channel::State>& state) {
        if (state->phase != Channel::State::Phase::ended) return false;
        if (state->released) free_channel(*state);
        return state->released || state->channel == nullptr;
      });
      // A timeout of zero sends what the socket takes now and leaves the rest for the next wait on
      // a writable socket.
      if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ssh_blocking_flush(session, 0);
      if (ssh_is_connected(session) == 0) {
        end_all("the SSH connection ended");
        return;
      }
      if (!moved) break;
    }
  }

  // Reads what the socket holds (libssh takes a few kilobytes per poll) and sends what libssh
  // queued, without waiting.
  void poll_session() {
    for (int round = 0; round < socket_rounds; ++round) {
      const int rc = ssh_event_dopoll(event, 0);
      if (rc == SSH_AGAIN) break;  // nothing more to read now
      if (rc == SSH_ERROR) {
        end_all(session_error(session, "the SSH connection ended"));
        return;
      }
    }
    if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0 && ssh_blocking_flush(session, 0) == SSH_ERROR) {
      end_all(session_error(session, "the SSH connection ended"));
      return;
    }
    if (ssh_is_connected(session) == 0) end_all(session_error(session, "the SSH connection ended"));
  }

  // The driver of the session: read the socket, pump the channels, then sleep until the socket is
  // ready or wake_up() is called. It holds Impl through `self`, so it keeps the session's state
  // alive until `ended` is set, which close_now() does when the Session goes away.
  static asio::awaitable<void> drive(std::shared_ptr<Impl> self) {
    while (!self->ended) {
      // Cleared before the pass and not after it: what was queued up to here is handled by this
      // pass, and a wake-up raised during it sends the loop round again.
      self->wake_pending = false;
      self->poll_session();
      if (self->ended) break;
      self->pump();
      if (self->ended) break;
      if (self->wake_pending) continue;
      // Waiting for a writable socket with nothing to send would return at once each time and keep
      // the thread busy.
      const bool wants_write = (ssh_get_poll_flags(self->session) & SSH_WRITE_PENDING) != 0;
      auto readable = self->descriptor.async_wait(asio::posix::descriptor_base::wait_read, runtime::use_nothrow);
      auto woken = self->wake_timer.async_wait(runtime::use_nothrow);
      if (wants_write) {
        auto writable = self->descriptor.async_wait(asio::posix::descriptor_base::wait_write, runtime::use_nothrow);
        auto ready = runtime::first_of(std::move(readable), std::move(writable));
        co_await runtime::first_of(std::move(ready), std::move(woken));
      } else {
        co_await runtime::first_of(std::move(readable), std::move(woken));
      }
    }
    self->driver_running = false;
  }

  /// Runs the pump again soon; call on the strand.
  void wake_up() {
    // Both steps are needed: the cancel ends a wait in progress, while the flag covers a driver
    // that is not waiting on the timer at that moment.
    wake_pending = true;
    wake_timer.cancel();
  }

  // Does nothing when the driver runs already or the session has ended, so both kinds of
  // authentication and open_channel() can each call it. Until it runs, connecting and
  // authenticating wait on the socket themselves through wait_socket().
  void start_driver(const std::shared_ptr<Impl>& self) {
    if (driver_running || ended) return;
    if (event == nullptr) {
      event = ssh_event_new();
      if (event == nullptr || ssh_event_add_session(event, session) != SSH_OK) {
        end_all("the SSH connection could not be driven");
        return;
      }
    }
    driver_running = true;
    asio::co_spawn(strand, drive(self), asio::detached);
  }

  // Resolves the name, tries the addresses in turn, hands the connected socket to libssh, runs the
  // handshake and shows the host key to the caller. `self` is passed by value so that Impl
  // outlives each suspension. After a failure Session::connect() does the closing.
  static asio::awaitable<Result<std::shared_ptr<Impl>>> connect(std::shared_ptr<Impl> self, ConnectOptions options,
                                                                runtime::StopToken stop) {
    tcp::resolver resolver(self->strand);
    auto resolving = resolver.async_resolve(options.host, std::to_string(options.port), runtime::use_nothrow);
    auto resolved = co_await runtime::run_until(std::move(resolving), stop);
    if (!resolved) co_return tl::unexpected(std::string("cancelled"));
    auto [resolve_error, results] = std::move(*resolved);
    if (resolve_error) co_return tl::unexpected(resolve_error.message());
    tcp::socket socket(self->strand);
    // Stands for a lookup that gave no addresses. Each attempt overwrites it, so otherwise the
    // last address tried supplies the message.
    boost::system::error_code connect_error = asio::error::host_not_found;
    for (const auto& entry : results) {
      boost::system::error_code ignored;
      // async_connect opens a closed socket with the protocol of its address, so closing first
      // lets an IPv4 address follow an IPv6 one.
      socket.close(ignored);
      auto connecting = socket.async_connect(entry.endpoint(), runtime::use_nothrow);
      auto connected = co_await runtime::run_until(std::move(connecting), stop);
      if (!connected) co_return tl::unexpected(std::string("cancelled"));
      connect_error = std::get<0>(*connected);
      if (!connect_error) break;
    }
    if (connect_error) co_return tl::unexpected(connect_error.message());

    self->session = ssh_new();
    if (self->session == nullptr) co_return tl::unexpected(std::string("out of memory"));
    const int fd = socket.release();
    // The session owns the socket from here; the descriptor only waits on it.
    socket_t session_fd = fd;
    ssh_options_set(self->session, SSH_OPTIONS_FD, &session_fd);
    self->descriptor.assign(fd);
    // Keeps libssh from reading ssh configuration files, which could change the options set here.
    const bool no = false;
    ssh_options_set(self->session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(self->session, SSH_OPTIONS_HOST, options.host.c_str());
    const unsigned int port = options.port;
    ssh_options_set(self->session, SSH_OPTIONS_PORT, &port);
    // Host keys are checked by the caller, never against the user's known_hosts files.
    ssh_options_set(self->session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(self->session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // libssh reads this option through a pointer to a 64-bit integer and the time below through
    // one to a 32-bit integer, so the types of these two variables must stay as they are.
    const std::uint64_t rekey_bytes = options.settings.rekey_bytes;
    ssh_options_set(self->session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    const auto rekey_seconds = static_cast<std::uint32_t>(options.settings.rekey_time.count());
    ssh_options_set(self->session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    // From here on a libssh call that would block gives SSH_AGAIN instead, which the loops below
    // answer by waiting on the socket and calling again.
    ssh_set_blocking(self->session, 0);
    // libssh's own ciphers, AES-GCM first: with the processor's AES instructions it costs a
    // fraction of ChaCha20-Poly1305 per byte, and the session's one thread decrypts everything.
    ssh_options_set(self->session, SSH_OPTIONS_CIPHERS_C_S, preferred_ciphers);
    ssh_options_set(self->session, SSH_OPTIONS_CIPHERS_S_C, preferred_ciphers);

    for (;;) {
      int rc = 0;
      {
        SigAlgsCapture capture(self->sig_algs);
        rc = ssh_connect(self->session);
      }
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) co_return tl::unexpected(session_error(self->session, "the SSH handshake failed"));
      if (!co_await self->wait_socket(stop)) co_return tl::unexpected(std::string("cancelled"));
    }

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(self->session, &key) != SSH_OK || key == nullptr) {
      co_return tl::unexpected(std::string("the server presented no host key"));
    }
    HostKey host_key;
    host_key.algorithm = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "";
    // For an ECDSA key the name is taken from the key itself, so that it carries the curve, as in
    // ecdsa-sha2-nistp256.
    if (ssh_key_type(key) == SSH_KEYTYPE_ECDSA_P256 || ssh_key_type(key) == SSH_KEYTYPE_ECDSA_P384 ||
        ssh_key_type(key) == SSH_KEYTYPE_ECDSA_P521) {
      if (const char* name = ssh_pki_key_ecdsa_name(key)) host_key.algorithm = name;
    }
    char* base64 = nullptr;
    const int exported = ssh_pki_export_pubkey_base64(key, &base64);
    // Freed before the result is tested, so that the failing path releases it too.
    ssh_key_free(key);
    if (exported != SSH_OK || base64 == nullptr) co_return tl::unexpected(std::string("the host key cannot be read"));
    auto blob = digest::base64_decode(base64);
    ssh_string_free_char(base64);
    if (!blob) co_return tl::unexpected(std::string("the host key cannot be read"));
    host_key.blob = std::move(*blob);
    // Comes before any user name or password is sent. A caller that gives no check gets a refusal,
    // not a connection.
    if (!options.check_host_key || !options.check_host_key(host_key)) {
      self->close_now();
      co_return tl::unexpected(std::string("Host key refused"));
    }
    co_return self;
  }

  // Requests the user-authentication service once; the extension arrives before its answer.
  asio::awaitable<Result<void>> request_service(const runtime::StopToken& stop) {
    // Reading the signature list and both kinds of authentication pass through here, and only the
    // first to succeed sends the request.
    if (service_requested) co_return Result<void>{};
    for (;;) {
      int rc = 0;
      {
        SigAlgsCapture capture(sig_algs);
        rc = ssh_service_request(session, "ssh-userauth");
      }
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) co_return tl::unexpected(session_error(session, "the server refused authentication"));
      if (!co_await wait_socket(stop)) co_return tl::unexpected(std::string("cancelled"));
    }
    service_requested = true;
    co_return Result<void>{};
  }

  // Repeats `attempt` until libssh has a final answer, so what the attempt refers to must stay
  // unchanged and alive throughout. A partial success counts as refused, because the server still
  // asks for another method.
  template <class Attempt>
  asio::awaitable<Result<AuthOutcome>> authenticate(Attempt attempt, runtime::StopToken stop) {
    if (ended) co_return tl::unexpected(std::string("the SSH connection ended"));
    for (;;) {
      const int rc = attempt();
      switch (rc) {
        case SSH_AUTH_SUCCESS: co_return AuthOutcome::accepted;
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL: co_return AuthOutcome::refused;
        // Leaves the switch and not the loop: the code goes on to wait for the socket and then
        // calls `attempt` again.
        case SSH_AUTH_AGAIN: break;
        default: {
          std::string why = session_error(session, "authentication failed");
          // A signature the accepted types forbid is never sent: the attempt did not happen.
          if (why.find("PUBLICKEY_ACCEPTED_TYPES") != std::string::npos) co_return AuthOutcome::refused;
          co_return tl::unexpected(std::move(why));
        }
      }
      if (!co_await wait_socket(stop)) co_return tl::unexpected(std::string("cancelled"));
    }
  }

  // Ends the channels first, so that their waiters learn of it, and releases the descriptor before
  // ssh_disconnect() closes the socket, so that asio is not left watching a closed one. The
  // wake-up at the end lets a sleeping driver see `ended` and return.
  void close_now() {
    end_all("the SSH connection ended");
    if (session == nullptr) return;
    if (descriptor.is_open()) descriptor.release();
    if (ssh_is_connected(session) != 0) {
      ssh_disconnect(session);
      // The disconnect freed every channel of the session.
      for (auto& state : channels) state->channel = nullptr;
    }
    wake_up();
  }
};

Channel::Channel(std::shared_ptr<Session> session, std::shared_ptr<State> state)
    : m_session(std::move(session)), m_state(std::move(state)) {}

// May run on any thread, so it only posts to the strand; the copies keep the session and the
// channel state alive until the handler has run. A channel that has not ended is left to the pump,
// which closes it on its next pass.
Channel::~Channel() {
  auto impl = m_session->m_impl;
  auto state = m_state;
  asio::post(impl->strand, [impl, state] {
    state->released = true;
    if (state->phase == State::Phase::ended) impl->free_channel(*state);
    impl->wake_up();
  });
}

// Hands out messages in the order they arrived. Once the channel has ended and the queue is empty,
// each further call gives ChannelClosed at once.
asio::awaitable<ChannelMessage> Channel::next() {
  auto& state = *m_state;
  for (;;) {
    const auto seen = state.changed.generation();
    if (!state.in.empty()) {
      ChannelMessage message = std::move(state.in.front());
      state.in.pop_front();
      if (auto* data = std::get_if<ChannelData>(&message)) {
        const bool was_full = state.in_bytes >= inbound_cap;
        state.in_bytes -= data->bytes.size();
        // The pump does not read into a full queue, and data already inside libssh raises no event
        // on the socket, so the pump has to be told that there may be room.
        if (was_full) m_session->m_impl->wake_up();
      }
      co_return message;
    }
    if (state.phase == State::Phase::ended) co_return ChannelClosed{};
    co_await state.changed.wait(seen);
  }
}

// Queues all the bytes and then waits until at most outbound_cap are left. A call with 1 MiB
// queues it whole and returns once 262,144 bytes or fewer remain, so success means accepted and
// not yet sent.
asio::awaitable<Result<void>> Channel::write(std::string_view bytes) {
  auto& state = *m_state;
  if (state.phase != State::Phase::open || state.close_requested) {
    co_return tl::unexpected(std::string("the channel is closed"));
  }
  state.out.append(bytes);
  m_session->m_impl->wake_up();
  for (;;) {
    const auto seen = state.changed.generation();
    if (state.phase != State::Phase::open) co_return tl::unexpected(std::string("the channel is closed"));
    if (state.out.size() <= outbound_cap) co_return Result<void>{};
    co_await state.changed.wait(seen);
  }
}

// Only raises the flag: the pump sends what is queued, then the end marker and the close. From
// here on write() refuses new bytes.
void Channel::eof_and_close() {
  m_state->close_requested = true;
  m_session->m_impl->wake_up();
}

// --- sessions ----------------------------------------------------------------------------

Session::Session(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Posts the close so that it runs on the strand, with the copy keeping Impl alive until then. Each
// Channel holds its Session, so this does not run while a channel is still owned.
Session::~Session() {
  auto impl = m_impl;
  asio::post(impl->strand, [impl] { impl->close_now(); });
}

// Channel methods use the queues and the wake-up without a lock, so they are to be run on this
// executor.
asio::any_io_executor Session::executor() const {
  return m_impl->strand;
}

// Tells what the session has noticed so far: a broken link counts as connected until a poll or a
// flush reports it.
bool Session::is_connected() const noexcept {
  return !m_impl->ended;
}

asio::awaitable<Result<std::shared_ptr<Session>>> Session::connect(asio::any_io_executor executor,
                                                                   ConnectOptions options) {
  (void)executor;  // the session runs on a thread of its own
  auto impl = std::make_shared<Impl>(std::make_shared<SessionThread>());
  runtime::StopSource stop;
  auto work = Impl::connect(impl, std::move(options), stop.token());
  auto connected = co_await on_strand(impl->strand, std::move(work), stop);
  if (!connected) {
    // Posted and not called, because this coroutine is back on the caller's executor here.
    asio::post(impl->strand, [impl] { impl->close_now(); });
    co_return tl::unexpected(connected.error());
  }
  co_return std::shared_ptr<Session>(new Session(std::move(impl)));
}

namespace {

// No value means that the server sent no list, which is not the same as a list without names.
asio::awaitable<Result<std::optional<std::vector<std::string>>>> read_sig_algs(std::shared_ptr<Session::Impl> impl,
                                                                               runtime::StopToken stop) {
  if (auto requested = co_await impl->request_service(stop); !requested) co_return tl::unexpected(requested.error());
  if (!impl->sig_algs) co_return std::optional<std::vector<std::string>>{};
  co_return std::optional<std::vector<std::string>>{split_list(*impl->sig_algs)};
}

asio::awaitable<Result<AuthOutcome>> password_auth(std::shared_ptr<Session::Impl> impl, std::string user,
                                                   SecretString password, runtime::StopToken stop) {
  if (auto requested = co_await impl->request_service(stop); !requested) co_return tl::unexpected(requested.error());
  ssh_options_set(impl->session, SSH_OPTIONS_USER, user.c_str());
  auto outcome = co_await impl->authenticate(
      [&] { return ssh_userauth_password(impl->session, nullptr, password.expose().data()); }, stop);
  // Wiped only after the last attempt, since each repeat reads the text again.
  password.wipe();
  if (outcome && *outcome == AuthOutcome::accepted) impl->start_driver(impl);
  co_return outcome;
}

// On RSA keys the accepted types are narrowed to one name before the attempt: given rsa-sha2-256
// only that may sign, and without a choice it is rsa-sha2-512. authenticate() turns a signature
// ruled out this way into a refusal.
asio::awaitable<Result<AuthOutcome>> key_auth(std::shared_ptr<Session::Impl> impl, std::string user, ssh_key key,
                                              std::optional<std::string> rsa_algorithm, runtime::StopToken stop) {
  if (auto requested = co_await impl->request_service(stop); !requested) co_return tl::unexpected(requested.error());
  ssh_options_set(impl->session, SSH_OPTIONS_USER, user.c_str());
  if (ssh_key_type(key) == SSH_KEYTYPE_RSA) {
    // The only signature this attempt may make; libssh never falls back to another.
    const std::string allowed = rsa_algorithm.value_or("rsa-sha2-512");
    ssh_options_set(impl->session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, allowed.c_str());
  }
  auto outcome = co_await impl->authenticate([&] { return ssh_userauth_publickey(impl->session, nullptr, key); }, stop);
  if (outcome && *outcome == AuthOutcome::accepted) impl->start_driver(impl);
  co_return outcome;
}

// Leaves the opening itself to the pump: it lists the channel, wakes the driver and waits for the
// phase to change.
asio::awaitable<Result<std::shared_ptr<Channel::State>>> open_channel(std::shared_ptr<Session::Impl> impl,
                                                                      std::shared_ptr<Channel::State> state,
                                                                      runtime::StopToken stop) {
  if (impl->ended) co_return tl::unexpected(std::string("the SSH connection ended"));
  state->channel = ssh_channel_new(impl->session);
  if (state->channel == nullptr) co_return tl::unexpected(session_error(impl->session, "no channel"));
  // Listed before the wake-up, so that the pass it sets off already finds the channel.
  impl->channels.push_back(state);
  impl->start_driver(impl);
  impl->wake_up();
  for (;;) {
    const auto seen = state->changed.generation();
    if (state->phase == Channel::State::Phase::open) co_return state;
    if (state->phase == Channel::State::Phase::ended) {
      co_return tl::unexpected(state->open_error.value_or("the channel was refused"));
    }
    auto waiting = state->changed.wait(seen);
    auto waited = co_await runtime::run_until(std::move(waiting), stop);
    if (!waited) {
      state->released = true;  // the pump closes it if the server confirms it later
      impl->wake_up();
      co_return tl::unexpected(std::string("cancelled"));
    }
  }
}

// Nothing in here waits, so there is nothing for the stop token to interrupt.
asio::awaitable<Result<void>> disconnect_on_strand(std::shared_ptr<Session::Impl> impl, runtime::StopToken) {
  if (impl->session != nullptr && !impl->ended) {
    ssh_session_set_disconnect_message(impl->session, "");
  }
  impl->close_now();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::optional<std::vector<std::string>>>> Session::server_signature_algorithms() {
  runtime::StopSource stop;
  // The coroutine does not start here. on_strand() runs it on the session's strand and raises
  // `stop` if the caller is cancelled; the calls below work the same way.
  auto work = read_sig_algs(m_impl, stop.token());
  co_return co_await on_strand(m_impl->strand, std::move(work), stop);
}

asio::awaitable<Result<AuthOutcome>> Session::authenticate_password(std::string user, SecretString password) {
  runtime::StopSource stop;
  auto work = password_auth(m_impl, std::move(user), std::move(password), stop.token());
  co_return co_await on_strand(m_impl->strand, std::move(work), stop);
}

// The work borrows the libssh key and does not copy it, so the PrivateKey must stay alive until
// the work has ended.
asio::awaitable<Result<AuthOutcome>> Session::authenticate_key(std::string user, const PrivateKey& key,
                                                               std::optional<std::string> rsa_algorithm) {
  runtime::StopSource stop;
  auto work = key_auth(m_impl, std::move(user), key.m_impl->key, std::move(rsa_algorithm), stop.token());
  co_return co_await on_strand(m_impl->strand, std::move(work), stop);
}

asio::awaitable<Result<std::unique_ptr<Channel>>> Session::open_direct_tcpip(std::string host, std::uint16_t port,
                                                                             std::string originator,
                                                                             std::uint16_t originator_port) {
  // Filled in before the work is spawned, so the strand sees the state complete.
  auto state = std::make_shared<Channel::State>();
  state->host = std::move(host);
  state->port = port;
  state->originator = std::move(originator);
  state->originator_port = originator_port;
  runtime::StopSource stop;
  auto work = open_channel(m_impl, state, stop.token());
  auto opened = co_await on_strand(m_impl->strand, std::move(work), stop);
  if (!opened) co_return tl::unexpected(opened.error());
  // The channel takes a share of the session and so keeps it alive. This needs a Session owned by
  // a shared_ptr, as connect() makes it.
  co_return std::unique_ptr<Channel>(new Channel(shared_from_this(), std::move(*opened)));
}

// Does the same close as the destructor but returns only when it is done. Readers of open channels
// still get what was queued, and then ChannelClosed.
asio::awaitable<void> Session::disconnect() {
  runtime::StopSource stop;
  auto work = disconnect_on_strand(m_impl, stop.token());
  co_await on_strand(m_impl->strand, std::move(work), stop);
}

}  // namespace quelmar::ssh
