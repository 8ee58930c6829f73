// Entry point of quelmar-ide: the desktop application, or kubectl's editor hand-off.
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/lib.hpp"
#include "application.hpp"
#include "base/allocator.hpp"
#include "log/timeline.hpp"
#include "runtime/runtime.hpp"
#include "terminals/editor.hpp"
#include "updates/updater.hpp"

namespace quelmar {
#ifdef QUELMAR_FAKE_SERVICES
// The window tests' build: the maker's services are fakes this process starts.
namespace fake_services {
updates::UpdateServices update_services(const std::vector<std::string>& args);
}
#endif
}  // namespace quelmar

int main(int argc, char** argv) {
  quelmar::log::timeline::mark("main entered");
  // Before any thread starts: glibc's default of eight arenas a core keeps what each of our
  // threads ever used (the listing threads most of all).
  quelmar::allocator::limit_arenas(2);
  quelmar::entry::prepare_environment();
  const std::vector<std::string> args(argv, argv + argc);
  if (quelmar::entry::is_kubectl_edit_invocation(args)) return quelmar::editor::run_kubectl_edit_handoff(args);
  // The runtime outlives the states: their tasks end first, their sockets go before it.
  quelmar::runtime::Runtime async_runtime;
#ifdef QUELMAR_FAKE_SERVICES
  quelmar::application::Application application(quelmar::fake_services::update_services(args));
#else
  quelmar::application::Application application(quelmar::application::production_update_services());
#endif
  quelmar::log::timeline::mark("states built");
  return quelmar::run(application, async_runtime);
}
