// Entry point of quelmar-ide: the desktop application, or kubectl's editor hand-off.
#include <string>
#include <vector>

#include "entry.hpp"
#include "lib.hpp"

int main(int argc, char** argv) {
  quelmar::entry::prepare_environment();
  const std::vector<std::string> args(argv, argv + argc);
  if (quelmar::entry::is_kubectl_edit_invocation(args)) return quelmar::entry::run_kubectl_edit_handoff(args);
  return quelmar::run();
}
