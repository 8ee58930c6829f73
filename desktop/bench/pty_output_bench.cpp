// 100 MB of terminal output from a PTY child to the page's event FIFO: a real session
// (`head -c` of random bytes on a raw terminal), its reader thread, the pty-data events, and
// a main loop that drains the FIFO into delivery scripts as the window's main thread does.
// Prints MB/s of terminal bytes, the script bytes delivered, the largest backlog and the
// peak RSS of the process. Asserts nothing.
// Modes (second argument): "discard" builds the events but queues none (the session's own
// cost); "slow" has the page take 20 ms for every batch; "bare" is the same child on a bare
// pseudo-terminal read 64 KiB at a time with nothing else: what the kernel itself delivers.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pty/pty.hpp"
#include "shell/outbox.hpp"
#include "terminals/pty.hpp"

namespace {

using namespace quelmar;

/// The main thread's side: woken when the FIFO turns non-empty, drains it.
class MainLoop {
 public:
  void wake() {
    std::lock_guard g(m_lock);
    m_woken = true;
    m_ready.notify_one();
  }
  template <class Drain>
  void run(const std::atomic<bool>& done, Drain drain) {
    while (!done.load()) {
      std::unique_lock l(m_lock);
      m_ready.wait_for(l, std::chrono::milliseconds{50}, [this] { return m_woken; });
      m_woken = false;
      l.unlock();
      drain();
    }
    drain();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  bool m_woken = false;
};

class OutboxHandle final : public dispatcher::AppHandle {
 public:
  explicit OutboxHandle(shell::Outbox& outbox, bool discard) : m_outbox(outbox), m_discard(discard) {}
  void emit(std::string_view event, const nlohmann::json& payload) override { m_outbox.event(event, payload.dump()); }
  void emit_json(std::string_view event, std::string payload) override {
    if (event.rfind("pty-exit-", 0) == 0) {
      exited = true;
    } else {
      ++events;
    }
    if (!m_discard) m_outbox.event(event, payload);
  }
  [[nodiscard]] std::size_t event_backlog_bytes() const override { return m_outbox.queued_bytes(); }
  std::atomic<bool> exited{false};
  std::atomic<std::size_t> events{0};

 private:
  shell::Outbox& m_outbox;
  bool m_discard;
};

}  // namespace

std::string child_command(std::size_t megabytes) {
  return "stty raw -echo; head -c " + std::to_string(megabytes * 1024 * 1024) + " /dev/urandom";
}

/// The kernel's own rate: the child on a pseudo-terminal, its output read in a tight loop.
int bare(std::size_t megabytes) {
  auto pair = pty::open_pty({});
  if (!pair) {
    std::fprintf(stderr, "openpty failed: %s\n", pair.error().message.c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}};
  const auto began = std::chrono::steady_clock::now();
  auto child = pty::spawn(pair->slave, {"/bin/sh", {"-c", child_command(megabytes)}, env, std::nullopt});
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().message.c_str());
    return 1;
  }
  pair->slave.reset();
  std::vector<unsigned char> buffer(65536);
  std::size_t total = 0, reads = 0;
  for (;;) {
    struct pollfd p{pair->master.fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    const ssize_t n = ::read(pair->master.fd(), buffer.data(), buffer.size());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      ++reads;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  (void)child->wait();
  std::printf("bare pseudo-terminal: %.0f MB in %.2f s = %.1f MB/s (%.0f bytes a read)\n",
              static_cast<double>(total) / 1048576.0, seconds, static_cast<double>(total) / 1048576.0 / seconds,
              static_cast<double>(total) / static_cast<double>(std::max<std::size_t>(reads, 1)));
  return 0;
}

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  if (argc > 2 && std::string_view(argv[2]) == "bare") return bare(megabytes);
  MainLoop loop;
  shell::Outbox outbox([&] { loop.wake(); });
  // "discard": the events are built but not queued (the session's own cost); "slow": the
  // page takes 20 ms for every batch, far slower than the terminal.
  const std::string mode = argc > 2 ? argv[2] : "";
  OutboxHandle handle(outbox, mode == "discard");
  pty::PtyState state(pty::no_edit_terminals());
  state.resource_dir = [] { return std::optional<std::filesystem::path>{}; };

  pty::SpawnRequest request;
  request.file = "/bin/sh";
  request.args = {"-c", child_command(megabytes)};
  std::size_t script_bytes = 0;
  std::size_t largest_script = 0;
  std::size_t scripts = 0;

  const auto began = std::chrono::steady_clock::now();
  auto id = pty::pty_spawn(state, handle, request);
  if (!id) {
    std::fprintf(stderr, "spawn failed: %s\n", id.error().message().c_str());
    return 1;
  }
  loop.run(handle.exited, [&] {
    outbox.drain([&](std::string script) {
      script_bytes += script.size();
      largest_script = std::max(largest_script, script.size());
      ++scripts;
    });
    if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds{20});
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("terminal output: %zu MB in %.2f s = %.1f MB/s\n", megabytes, seconds,
              static_cast<double>(megabytes) / seconds);
  std::printf("delivered to the page: %.1f MB of script in %zu batches, largest batch %.1f MB\n",
              static_cast<double>(script_bytes) / 1048576.0, scripts, static_cast<double>(largest_script) / 1048576.0);
  std::printf("pty-data events: %zu (%.0f bytes a read on average)\n", handle.events.load(),
              static_cast<double>(megabytes) * 1048576.0 / static_cast<double>(handle.events.load()));
  std::printf("peak RSS: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
