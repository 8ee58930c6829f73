// 100 MB of terminal output from a PTY child to the page's event FIFO: a real session
// (`head -c` of random bytes on a raw terminal), its reader thread, the pty-data events, and
// a main loop that drains the FIFO into delivery scripts as the window's main thread does.
// Prints MB/s of terminal bytes, the script bytes delivered, the largest backlog and the
// peak RSS of the process. Asserts nothing.
// Modes (second argument): "discard" builds the events but queues none (the session's own
// cost); "slow" has the page take 20 ms for every batch; "bare" is the same child on a bare
// pseudo-terminal read 64 KiB at a time with nothing else: what the kernel itself delivers;
// "compare" runs the session and the bare terminal in alternating rounds (third argument,
// default 9; the first of each pair alternates too) and prints the session's rate as a ratio
// of the bare one with its spread. QUELMAR_PTY_BENCH_BASE64=1 makes the child print Base64
// text, as a terminal usually shows, instead of raw bytes; QUELMAR_PTY_BENCH_COMMAND replaces
// the child's shell command altogether (the size is then the command's own).
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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
  void emit_with_bytes(std::string_view event, std::string_view fields_json, std::string_view key,
                       std::span<const unsigned char> data) override {
    ++events;
    bytes += data.size();
    if (!m_discard) m_outbox.bytes_event(event, fields_json, key, data);
  }
  [[nodiscard]] std::size_t event_backlog_bytes() const override { return m_outbox.queued_bytes(); }
  std::atomic<bool> exited{false};
  std::atomic<std::size_t> events{0};
  std::atomic<std::size_t> bytes{0};

 private:
  shell::Outbox& m_outbox;
  bool m_discard;
};

}  // namespace

bool base64_output() {
  const char* v = std::getenv("QUELMAR_PTY_BENCH_BASE64");
  return v != nullptr && std::string_view(v) == "1";
}

/// About `megabytes` MiB of output.
std::string child_command(std::size_t megabytes) {
  if (const char* command = std::getenv("QUELMAR_PTY_BENCH_COMMAND"); command != nullptr && *command != '\0') {
    return command;
  }
  const std::size_t bytes = megabytes * 1024 * 1024;
  if (base64_output()) return "stty raw -echo; head -c " + std::to_string(bytes / 4 * 3) + " /dev/urandom | base64";
  return "stty raw -echo; head -c " + std::to_string(bytes) + " /dev/urandom";
}

struct Rate {
  double bytes = 0;
  double seconds = 0;
  [[nodiscard]] double mb_per_s() const { return bytes / 1048576.0 / seconds; }
};

/// The kernel's own rate: the child on a pseudo-terminal, its output read in a tight loop.
std::optional<Rate> bare_rate(std::size_t megabytes, std::size_t* reads_out = nullptr) {
  auto pair = pty::open_pty({});
  if (!pair) {
    std::fprintf(stderr, "openpty failed: %s\n", pair.error().message.c_str());
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}};
  const auto began = std::chrono::steady_clock::now();
  auto child = pty::spawn(pair->slave, {"/bin/sh", {"-c", child_command(megabytes)}, env, std::nullopt});
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().message.c_str());
    return std::nullopt;
  }
  pair->slave.reset();
  std::vector<unsigned char> buffer(65536);
  std::size_t total = 0, reads = 0;
  for (;;) {
    struct pollfd p {
      pair->master.fd(), POLLIN, 0
    };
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
  if (reads_out != nullptr) *reads_out = reads;
  return Rate{static_cast<double>(total), seconds};
}

int bare(std::size_t megabytes) {
  std::size_t reads = 0;
  const auto r = bare_rate(megabytes, &reads);
  if (!r) return 1;
  std::printf("bare pseudo-terminal: %.0f bytes in %.3f s = %.1f MB/s (%.0f bytes a read)\n", r->bytes, r->seconds,
              r->mb_per_s(), r->bytes / static_cast<double>(std::max<std::size_t>(reads, 1)));
  return 0;
}

struct SessionRun {
  Rate rate;
  std::size_t script_bytes = 0;
  std::size_t largest_script = 0;
  std::size_t scripts = 0;
  std::size_t events = 0;
};

/// One session's output through its reader and the FIFO; `mode` "discard" or "slow" as above.
std::optional<SessionRun> session_rate(std::size_t megabytes, const std::string& mode) {
  MainLoop loop;
  shell::Outbox outbox([&] { loop.wake(); });
  OutboxHandle handle(outbox, mode == "discard");
  pty::PtyState state(pty::no_edit_terminals());
  state.resource_dir = [] { return std::optional<std::filesystem::path>{}; };

  pty::SpawnRequest request;
  request.file = "/bin/sh";
  request.args = {"-c", child_command(megabytes)};
  SessionRun run;
  const auto began = std::chrono::steady_clock::now();
  auto id = pty::pty_spawn(state, handle, request);
  if (!id) {
    std::fprintf(stderr, "spawn failed: %s\n", id.error().message().c_str());
    return std::nullopt;
  }
  loop.run(handle.exited, [&] {
    outbox.drain([&](std::string script) {
      run.script_bytes += script.size();
      run.largest_script = std::max(run.largest_script, script.size());
      ++run.scripts;
    });
    if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds{20});
  });
  run.rate.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  run.rate.bytes = static_cast<double>(handle.bytes.load());
  run.events = handle.events.load();
  return run;
}

/// The value at fraction `q` of the sorted values, read between neighbours.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

int compare(std::size_t megabytes, std::size_t rounds) {
  std::vector<double> ratios, session_rates, bare_rates;
  std::printf("%-6s %14s %14s %8s\n", "round", "session MB/s", "bare MB/s", "ratio");
  for (std::size_t i = 0; i < rounds; ++i) {
    std::optional<SessionRun> s;
    std::optional<Rate> b;
    if (i % 2 == 0) {
      s = session_rate(megabytes, "");
      b = bare_rate(megabytes);
    } else {
      b = bare_rate(megabytes);
      s = session_rate(megabytes, "");
    }
    if (!s || !b) return 1;
    session_rates.push_back(s->rate.mb_per_s());
    bare_rates.push_back(b->mb_per_s());
    ratios.push_back(s->rate.mb_per_s() / b->mb_per_s());
    std::printf("%-6zu %14.1f %14.1f %8.2f\n", i + 1, session_rates.back(), bare_rates.back(), ratios.back());
  }
  std::printf(
      "session / bare over %zu alternating rounds of %zu MB%s: median %.2fx, middle half %.2f-%.2f, "
      "range %.2f-%.2f (session median %.1f MB/s, bare %.1f MB/s)\n",
      rounds, megabytes, base64_output() ? " of Base64" : "", quantile(ratios, 0.5), quantile(ratios, 0.25),
      quantile(ratios, 0.75), quantile(ratios, 0), quantile(ratios, 1), quantile(session_rates, 0.5),
      quantile(bare_rates, 0.5));
  return 0;
}

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "bare") return bare(megabytes);
  if (mode == "compare") return compare(megabytes, argc > 3 ? std::stoul(argv[3]) : 9);
  const auto run = session_rate(megabytes, mode);
  if (!run) return 1;
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("terminal output: %.0f MB in %.2f s = %.1f MB/s\n", run->rate.bytes / 1048576.0, run->rate.seconds,
              run->rate.mb_per_s());
  std::printf("delivered to the page: %.1f MB of script in %zu batches, largest batch %.1f MB\n",
              static_cast<double>(run->script_bytes) / 1048576.0, run->scripts,
              static_cast<double>(run->largest_script) / 1048576.0);
  std::printf("pty-data events: %zu (%.0f bytes a read on average)\n", run->events,
              run->rate.bytes / static_cast<double>(std::max<std::size_t>(run->events, 1)));
  std::printf("peak RSS: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
