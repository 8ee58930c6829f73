/// The desktop application's builder: process-wide TLS set-up, the two log files, the
/// generated application context (built on its own start-up thread), the webview shell with
/// its window and plugins, the async runtime, the hooks and the command dispatcher. The
/// subsystems above the application shell come in through `Subsystems` (main puts them
/// together). `run` is called once from main on the main thread and returns when the app
/// has exited and shut down in order: no more commands, no more events, the subsystems'
/// threads and relays stopped, the runtime's tasks ended, then the shell.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/app_logging.hpp"
#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "app/startup.hpp"
#include "runtime/runtime.hpp"

namespace quelmar {

/// What the subsystems above the application shell give the builder: their command tables
/// bound to their states, what the start-up hook and the application commands call in them,
/// and their part of the shutdown. `app` carries their events to the page; it stops carrying
/// them before `shutdown` and stays valid until `run` returns. Main thread.
class Subsystems {
 public:
  virtual ~Subsystems() = default;
  virtual std::vector<std::vector<dispatcher::CommandDesc>> command_tables(dispatcher::AppHandle& app) = 0;
  virtual startup::Services services(dispatcher::AppHandle& app) = 0;
  /// Once the event loop has ended, after the last command was taken and before the shell
  /// goes: stops and joins every thread of the subsystems and stops the relays (tasks on
  /// `runtime`, whose workers still run). The runtime's tasks left after it are then
  /// destroyed; the states go after `run` returned.
  virtual void shutdown(runtime::Runtime& runtime) = 0;
};

/// Every command table the application binds: the application commands (on `shell`) and the
/// subsystems'. Together they bind each catalogued command once.
std::vector<std::vector<dispatcher::CommandDesc>> command_tables(shell::App& shell, const startup::Services& services,
                                                                 Subsystems& subsystems, dispatcher::AppHandle& app);

/// Builds the desktop application and runs its event loop on the calling (main) thread;
/// returns the process exit code when the application has exited and its threads and tasks
/// have ended. `runtime` (not started) runs the asynchronous commands; it is built before the
/// subsystems' states and destroyed after them, as the tasks and the states' sockets need.
int run(Subsystems& subsystems, runtime::Runtime& runtime);

}  // namespace quelmar
