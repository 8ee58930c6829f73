/*
 * Runs each terminal's program on a pseudo-terminal and carries bytes both ways. pty_spawn starts
 * the child, files a session under a fresh number and launches a detached reader, which forwards
 * output as events, reaps the child and removes the session; InputWriter sends input directly or
 * through its own thread. Sessions are held by shared pointers, so a command or reader can keep
 * using one already taken out of the table. Separate locks guard the session map, the event target
 * and the reader count. Quitting must cut off events first, then end the sessions, wake the
 * readers and wait for them for a limited time.
 */
#include "terminals/pty.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log/log.hpp"
#include "terminals/kvelm.hpp"
#include "terminals/tools.hpp"

namespace quelmar::pty {
namespace {

// Bounds the wait at exit, since a reader may still be waiting for a child that has not ended.
constexpr auto reader_shutdown_wait = std::chrono::seconds{2};

class NoEditTerminals final : public EditTerminals {
 public:
  void start_watcher(dispatcher::AppHandle&, const std::string&) override {}
  void unregister(const std::string&) override {}
};

QuelmarError layer_error(const IoError& e) {
  return QuelmarError::other(e.message);
}

// The pid field carries the session number from next_id, not the process id of the system. Both
// values are plain numbers, so nothing needs escaping.
std::string exit_payload(std::uint32_t id, std::uint32_t code) {
  return "{\"pid\":" + std::to_string(id) + ",\"exit_code\":" + std::to_string(code) + "}";
}

// Owns its duplicate of the master and shares the session and table, so it can finish after the
// command that started it and after the session left the map. One thread sends both data and exit
// events, so the exit event comes after the last output.
void reader_loop(UniqueFd reader, std::shared_ptr<PtySession> session, std::shared_ptr<SessionTable> table,
                 std::uint32_t id) {
  const std::string data_event = "pty-data-" + std::to_string(id);
  const std::string data_fields = "{\"pid\":" + std::to_string(id) + "}";
  std::array<unsigned char, read_chunk> buffer{};
  while (true) {
    // Both gates come before poll and read. A pause that arrives while the thread already sits in
    // poll therefore still lets one chunk through, at most read_chunk bytes.
    table->wait_for_page();
    session->wait_while_output_paused();
    // There is no timeout, so the second descriptor is what wakes a reader whose terminal is
    // silent when the application quits.
    std::array<struct pollfd, 2> p{{{reader.get(), POLLIN, 0}, {table->quitting.get(), POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;  // quitting: a program that outlives its kill keeps no reader
    // Reads whatever woke poll: a hangup also comes here, and the result of read tells remaining
    // output from the end.
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n > 0) {
      table->emit_data(data_event, data_fields, std::span(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;  // 0 or EIO: every holder of the slave side has closed it
  }
  // Wait for the end without the child's lock, so a kill can still reach a child that
  // closed its terminal but keeps running; reap under the lock.
  std::optional<std::uint32_t> code;
  // Repeats until try_reap yields a code, so the code is set when the exit event is built.
  while (!code) {
    session->child.wait_ended();
    std::lock_guard g(session->child_lock);
    code = session->child.try_reap();
  }
  table->emit("pty-exit-" + std::to_string(id), exit_payload(id, *code));
  // The pointer is loaded at the moment of use because exit may have swapped it. After a kill,
  // end_session has already unregistered this id, so unregister must accept the same id twice.
  if (session->terminal_id) table->edit.load()->unregister(*session->terminal_id);
  {
    std::lock_guard g(table->lock);
    auto it = table->sessions.find(id);
    // A kill or a general shutdown may have taken the entry out already; only an entry that still
    // holds this very session is erased.
    if (it != table->sessions.end() && it->second == session) table->sessions.erase(it);
  }
  // Let go of the descriptor and the session before counting down. If this was the last reference,
  // the session's destructor joins the writer thread here, and the waiter at exit sees the count
  // fall only after that.
  reader.reset();
  session.reset();
  std::lock_guard g(table->readers_lock);
  --table->readers;
  table->readers_done.notify_all();
}

}  // namespace

// The lock is held during the call into app. Once exit has cleared app under the same lock, no
// event is still on its way through the old pointer.
void SessionTable::emit(std::string_view event, std::string payload) {
  std::lock_guard g(emit_lock);
  if (app != nullptr) app->emit_json(event, std::move(payload));
}

void SessionTable::emit_data(std::string_view event, std::string_view fields_json,
                             std::span<const unsigned char> bytes) {
  std::lock_guard g(emit_lock);
  if (app != nullptr) app->emit_with_bytes(event, fields_json, "data", bytes);
}

// Polls every event_backlog_pause and gives up the lock before it sleeps; otherwise other readers
// could not emit and exit could not clear app. A null app returns at once, so quitting releases a
// reader held up here.
void SessionTable::wait_for_page() {
  while (true) {
    {
      std::lock_guard g(emit_lock);
      if (app == nullptr || app->event_backlog_bytes() < event_backlog_limit) return;
    }
    std::this_thread::sleep_for(event_backlog_pause);
  }
}

// The instance has static storage, so the table can keep its plain pointer without owning it.
EditTerminals& no_edit_terminals() {
  static NoEditTerminals none;
  return none;
}

// ---------------------------------------------------------------------------------------

InputWriter::InputWriter(UniqueFd master) : m_fd(std::move(master)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, when the lock, queue and descriptors that run() uses are all initialised.
  m_thread = std::thread([this] { run(); });
}

// close() has to come before join: without it the thread could wait for input, or for room in the
// terminal, without end.
InputWriter::~InputWriter() {
  close();
  if (m_thread.joinable()) m_thread.join();
}

// Writes directly while nothing is ahead of these bytes and queues whatever the terminal does not
// take. With 10 bytes of which 6 are accepted before EAGAIN, the last 4 are queued and m_queued
// grows by 4. The descriptor must be non-blocking, because the lock is held during the write. A
// failure stored by the thread answers every later call, while input after close() is dropped and
// reported as success.
Result<void> InputWriter::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::lock_guard g(m_lock);
  if (m_failure) return fail(QuelmarError::other(*m_failure));
  if (m_closed) return {};
  std::size_t done = 0;
  // An empty queue is not enough: the thread may have taken the last chunk and still be writing
  // it, and a direct write would overtake it.
  if (m_queue.empty() && !m_in_flight) {
    while (done < bytes.size()) {
      const ssize_t n = ::write(m_fd.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        // Returned to this caller but not stored, so the next call tries the terminal again.
        return fail(QuelmarError::other(IoError::last().message));
      }
    }
  }
  if (done < bytes.size()) {
    m_queue.emplace_back(bytes.substr(done));
    m_queued += bytes.size() - done;
    m_ready.notify_one();
  }
  return {};
}

// The thread can be waiting in two places, so it is woken in two ways: the eventfd ends a poll on
// a full terminal, the condition variable ends the wait for input. A second call returns early.
void InputWriter::close() {
  {
    std::lock_guard g(m_lock);
    if (m_closed) return;
    m_closed = true;
    m_queue.clear();
    m_queued = 0;
  }
  const std::uint64_t one = 1;
  (void)!::write(m_wake.get(), &one, sizeof one);
  m_ready.notify_all();
}

// Leaves out the chunk the thread is writing just now, since that was subtracted when it was taken
// from the queue.
std::size_t InputWriter::queued_bytes() const {
  std::lock_guard g(m_lock);
  return m_queued;
}

// Takes one chunk at a time under the lock and writes it without the lock, so write() and close()
// do not have to wait for a program that is slow to read.
void InputWriter::run() {
  while (true) {
    std::string chunk;
    {
      std::unique_lock l(m_lock);
      m_ready.wait(l, [this] { return m_closed || !m_queue.empty(); });
      // Closing wins over queued input; close() has emptied the queue anyway.
      if (m_closed) return;
      chunk = std::move(m_queue.front());
      m_queue.erase(m_queue.begin());
      m_queued -= chunk.size();
      // Set in the same locked step that empties the slot, so write() never sees an empty queue
      // while this chunk is still unaccounted for.
      m_in_flight = true;
    }
    std::optional<std::string> failure;
    std::size_t done = 0;
    bool closed = false;
    while (done < chunk.size() && !closed) {
      const ssize_t n = ::write(m_fd.get(), chunk.data() + done, chunk.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Waits for room or for close(). After a partial write the loop goes on at done, so no
        // byte is sent twice.
        std::array<struct pollfd, 2> p{{{m_fd.get(), POLLOUT, 0}, {m_wake.get(), POLLIN, 0}}};
        (void)::poll(p.data(), p.size(), -1);
        if (p[1].revents != 0) closed = true;
        continue;
      }
      failure = IoError::last().message;
      break;
    }
    std::lock_guard g(m_lock);
    // The flag falls and a failure is stored under one hold of the lock, so no direct write can
    // slip in between and go out after lost bytes.
    m_in_flight = false;
    if (m_closed) return;
    if (failure) {
      // What is still queued would follow a gap in the input, so it is dropped. The thread stays
      // in its loop until close().
      m_failure = std::move(failure);
      m_queue.clear();
      m_queued = 0;
    }
  }
}

// The process id is read from c before c is moved into child. That holds because pid is declared
// ahead of child in the class, and members are initialised in declaration order.
PtySession::PtySession(std::optional<std::string> id, Master m, UniqueFd write_fd, Child c)
    : terminal_id(std::move(id)),
      pid(static_cast<std::uint32_t>(c.pid())),
      master(std::move(m)),
      writer(std::move(write_fd)),
      child(std::move(c)) {}

// Keeps only a pointer to edit, which must stay alive until end_all_sessions_at_exit has put the
// empty one in its place.
PtyState::PtyState(EditTerminals& edit) : m_table(std::make_shared<SessionTable>()) {
  m_table->edit = &edit;
  m_table->quitting = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  resource_dir = [] { return tools::app_places().resource_dir; };
  executable = &current_executable;
}

// Also works after an explicit call at exit: the map is then empty, and no session is ended twice.
PtyState::~PtyState() {
  end_all_sessions_at_exit(*this);
}

// ---------------------------------------------------------------------------------------

Result<std::uint32_t> pty_spawn(PtyState& state, dispatcher::AppHandle& app, const SpawnRequest& request) {
  // The size goes in as rows, then cols, the reverse of the order in pty_resize's parameters.
  auto pair = open_pty({request.rows, request.cols});
  if (!pair) return fail(layer_error(pair.error()));

  const auto resources = state.resource_dir ? state.resource_dir() : std::nullopt;
  EnvironmentInputs inputs{process_environment(), kvelm::find_kvelm_bin_dir(resources),
                           tools::find_bundled_kubectl_dir(resources),
                           state.executable ? state.executable() : current_executable()};
  ComposedEnvironment composed = compose_environment(request, inputs);
  const auto& table = state.table();
  // The watcher starts before the program does, so an edit made right away finds it. editor_set is
  // only true when the request has a terminal id, which makes the dereference valid.
  if (composed.editor_set) table->edit.load()->start_watcher(app, *request.terminal_id);

  CommandSpec spec{request.file, request.args, std::move(composed.env), composed.cwd};
  auto child = spawn(pair->slave, spec);
  if (!child) return fail(layer_error(child.error()));
  // Reading the master reports the end only when the last slave descriptor is closed; a copy kept
  // here would leave the reader waiting after the program is gone.
  pair->slave.reset();  // only the child keeps the slave side open

  // Reader and writer each get a descriptor of their own, so end_session can drop the session's
  // master while they still hold theirs.
  auto reader = pair->master.duplicate();
  if (!reader) return fail(layer_error(reader.error()));
  auto writer = pair->master.duplicate();
  if (!writer) return fail(layer_error(writer.error()));

  const std::uint32_t id = table->next_id.fetch_add(1);
  auto session =
      std::make_shared<PtySession>(request.terminal_id, std::move(pair->master), std::move(*writer), std::move(*child));
  {
    // The session is filed and the reader counted before the thread starts. A program that ends at
    // once could otherwise have its reader erase an entry not yet there, leaving a dead session
    // behind, or count down from zero.
    std::lock_guard g(table->lock);
    table->sessions[id] = session;
  }
  {
    std::lock_guard g(table->readers_lock);
    ++table->readers;
  }
  {
    std::lock_guard g(table->emit_lock);
    // Once exit has detached the table, a late spawn must not bring the event target back.
    if (!table->detached) table->app = &app;
  }
  // Nobody joins this thread; exit follows it through the readers count instead.
  std::thread(reader_loop, std::move(*reader), session, table, id).detach();
  log::info(log_target, "PTY session spawned");
  return id;
}

// Hands out a shared pointer and releases the table lock, so the caller may find that the session
// has been ended meanwhile. A number that is unknown or already removed gives the invalid_pid
// error.
Result<std::shared_ptr<PtySession>> session_for(PtyState& state, std::uint32_t pid) {
  const auto& table = state.table();
  std::lock_guard g(table->lock);
  auto it = table->sessions.find(pid);
  if (it == table->sessions.end()) return fail(QuelmarError::other(std::string(invalid_pid)));
  return it->second;
}

Result<void> pty_write(PtyState& state, std::uint32_t pid, std::string_view data) {
  auto session = session_for(state, pid);
  if (!session) return fail(session.error());
  return (*session)->writer.write(data);
}

Result<void> pty_resize(PtyState& state, std::uint32_t pid, std::uint16_t cols, std::uint16_t rows) {
  auto session = session_for(state, pid);
  if (!session) return fail(session.error());
  std::lock_guard g((*session)->master_lock);
  // end_session may have dropped the master since the lookup; resizing a session that is ending
  // counts as done.
  if (!(*session)->master) return {};
  if (auto r = (*session)->master->resize({rows, cols}); !r) return fail(layer_error(r.error()));
  return {};
}

// An unknown number is a success here, unlike in the other commands, because the program may have
// ended by itself and its reader removed the entry. The entry goes first, so later writes get
// invalid_pid, and the session is ended without the table lock.
Result<void> pty_kill(PtyState& state, std::uint32_t pid) {
  std::shared_ptr<PtySession> session;
  {
    const auto& table = state.table();
    std::lock_guard g(table->lock);
    auto it = table->sessions.find(pid);
    if (it == table->sessions.end()) return {};
    session = std::move(it->second);
    table->sessions.erase(it);
  }
  return end_session(*session, *state.table()->edit.load());
}

void PtySession::set_output_paused(bool paused) {
  {
    std::lock_guard g(output_lock);
    output_paused = paused;
  }
  output_resumed.notify_all();
}

// Returns at once when not paused. The flag changes under the same lock, so a resume cannot fall
// between the check and the wait.
void PtySession::wait_while_output_paused() {
  std::unique_lock l(output_lock);
  output_resumed.wait(l, [this] { return !output_paused; });
}

Result<void> pty_set_output_paused(PtyState& state, std::uint32_t pid, bool paused) {
  auto session = session_for(state, pid);
  if (!session) return fail(session.error());
  (*session)->set_output_paused(paused);
  return {};
}

// A failed kill does not stop the clean-up: its error is kept while the writer is closed and the
// master dropped, and returned at the end. Reaping and the exit event are left to the reader.
Result<void> end_session(PtySession& session, EditTerminals& edit) {
  // The reader must see the end, whatever the page asked for.
  session.set_output_paused(false);
  if (session.terminal_id) edit.unregister(*session.terminal_id);
  Result<void> result;
  {
    std::lock_guard g(session.child_lock);
    // The lock keeps the kill from overlapping the reader's try_reap.
    if (auto killed = session.child.kill(); !killed) result = fail(layer_error(killed.error()));
  }
  session.writer.close();
  {
    std::lock_guard g(session.master_lock);
    session.master.reset();
  }
  return result;
}

std::size_t end_all_sessions(PtyState& state) {
  std::map<std::uint32_t, std::shared_ptr<PtySession>> taken;
  const auto& table = state.table();
  {
    std::lock_guard g(table->lock);
    // Swapping empties the table in one step, so the sessions are ended without holding the lock
    // that the finishing readers need.
    taken.swap(table->sessions);
  }
  for (auto& [id, session] : taken) (void)end_session(*session, *table->edit.load());
  return taken.size();
}

std::size_t end_all_sessions_at_exit(PtyState& state) {
  {
    const auto& table = state.table();
    std::lock_guard g(table->emit_lock);
    table->app = nullptr;
    table->detached = true;
  }
  const std::size_t ended = end_all_sessions(state);
  const auto& table = state.table();
  // No reader drains the eventfd, so it stays readable and this one write stops them all.
  const std::uint64_t one = 1;
  (void)!::write(table->quitting.get(), &one, sizeof one);
  {
    std::unique_lock l(table->readers_lock);
    // After a timeout the remaining readers keep the table alive through their own shared
    // pointers.
    table->readers_done.wait_for(l, reader_shutdown_wait, [&table] { return table->readers == 0; });
  }
  // Swapped only after the wait, so readers that finish in time still unregister with the real
  // hand-off.
  table->edit = &no_edit_terminals();
  return ended;
}

// A terminal is busy when something other than its own program is in the foreground. For a shell
// with process id 500, foreground group 500 means it sits at its prompt, while group 612 means it
// runs a job.
std::size_t busy_terminal_count(PtyState& state) {
  const auto& table = state.table();
  std::lock_guard g(table->lock);
  std::size_t busy = 0;
  for (const auto& [id, session] : table->sessions) {
    // Taken inside the table lock. No code may take the two the other way round, or both threads
    // could wait for each other.
    std::lock_guard m(session->master_lock);
    if (!session->master) continue;
    const auto group = session->master->foreground_process_group();
    if (group && *group >= 0 && session->pid && static_cast<std::uint32_t>(*group) != *session->pid) ++busy;
  }
  return busy;
}

// ---------------------------------------------------------------------------------------

namespace {

// Reads the arguments in a fixed order and stops at the first bad one, so the answer carries that
// argument's error alone. file, args, cols and rows are required; the others may be absent.
Result<SpawnRequest> spawn_request(const dispatcher::Invocation& inv) {
  using dispatcher::arg;
  using dispatcher::optional_arg;
  SpawnRequest r;
  auto file = arg<std::string>(inv, "file");
  if (!file) return fail(file.error());
  r.file = std::move(*file);
  auto args = arg<std::vector<std::string>>(inv, "args");
  if (!args) return fail(args.error());
  r.args = std::move(*args);
  auto cols = arg<std::uint16_t>(inv, "cols");
  if (!cols) return fail(cols.error());
  r.cols = *cols;
  auto rows = arg<std::uint16_t>(inv, "rows");
  if (!rows) return fail(rows.error());
  r.rows = *rows;
  auto name = optional_arg<std::string>(inv, "name");
  if (!name) return fail(name.error());
  r.name = std::move(*name);
  auto cwd = optional_arg<std::string>(inv, "cwd");
  if (!cwd) return fail(cwd.error());
  r.cwd = std::move(*cwd);
  auto env = optional_arg<std::map<std::string, std::string>>(inv, "env");
  if (!env) return fail(env.error());
  r.env = std::move(*env);
  auto terminal_id = optional_arg<std::string>(inv, "terminalId");
  if (!terminal_id) return fail(terminal_id.error());
  r.terminal_id = std::move(*terminal_id);
  auto editor = optional_arg<bool>(inv, "enableBuiltInEditor");
  if (!editor) return fail(editor.error());
  r.enable_built_in_editor = *editor;
  auto bundled = optional_arg<bool>(inv, "useBundledKubectl");
  if (!bundled) return fail(bundled.error());
  r.use_bundled_kubectl = *bundled;
  auto distribution = optional_arg<std::string>(inv, "distribution");
  if (!distribution) return fail(distribution.error());
  r.distribution = std::move(*distribution);
  return r;
}

}  // namespace

// The handlers hold state by reference, so it must outlive whatever registry they are added to.
std::vector<dispatcher::CommandDesc> commands(PtyState& state) {
  using namespace dispatcher;
  return {
      sync_command("pty_spawn",
                   [&state](const Invocation& inv) {
                     auto request = spawn_request(inv);
                     if (!request) return Answer::error(request.error());
                     auto id = pty_spawn(state, *inv.app, *request);
                     if (!id) return Answer::error(id.error());
                     // The page passes this number back as pid in the other commands and finds it
                     // in the event names.
                     return Answer::value(nlohmann::json(*id));
                   }),
      sync_command("pty_write",
                   [&state](const Invocation& inv) {
                     auto pid = arg<std::uint32_t>(inv, "pid");
                     if (!pid) return Answer::error(pid.error());
                     auto data = arg<std::string>(inv, "data");
                     if (!data) return Answer::error(data.error());
                     return answer(pty_write(state, *pid, *data));
                   }),
      sync_command("pty_resize",
                   [&state](const Invocation& inv) {
                     auto pid = arg<std::uint32_t>(inv, "pid");
                     if (!pid) return Answer::error(pid.error());
                     auto cols = arg<std::uint16_t>(inv, "cols");
                     if (!cols) return Answer::error(cols.error());
                     auto rows = arg<std::uint16_t>(inv, "rows");
                     if (!rows) return Answer::error(rows.error());
                     return answer(pty_resize(state, *pid, *cols, *rows));
                   }),
      sync_command("pty_kill",
                   [&state](const Invocation& inv) {
                     auto pid = arg<std::uint32_t>(inv, "pid");
                     if (!pid) return Answer::error(pid.error());
                     return answer(pty_kill(state, *pid));
                   }),
      sync_command("pty_set_output_paused",
                   [&state](const Invocation& inv) {
                     auto pid = arg<std::uint32_t>(inv, "pid");
                     if (!pid) return Answer::error(pid.error());
                     auto paused = arg<bool>(inv, "paused");
                     if (!paused) return Answer::error(paused.error());
                     return answer(pty_set_output_paused(state, *pid, *paused));
                   }),
  };
}

}  // namespace quelmar::pty
