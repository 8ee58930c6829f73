// kvelm: the terminal menu that drives the workbench from inside one of its terminals.

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "command/command.hpp"
#include "state/text.hpp"
#include "tui/menu.hpp"

namespace {

constexpr char usage[] =
    "kvelm takes no arguments - run it with none to open the menu.\n"
    "It works only inside an Quelmar terminal, where the menu drives the GUI.";

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "kvelm: no terminal to show the menu in (stdin or stdout is not a tty).\n%s\n", usage);
    return 2;
  }
  kvelm::text::use_utf8_ctype();
  try {
    auto result = kvelm::tui::run();
    if (result.start_error) {
      std::fprintf(stderr, "kvelm: could not start the menu: %s\n", result.start_error->c_str());
      return 2;
    }
    if (result.command) kvelm::command::emit(*result.command);
    return 0;
  } catch (const std::exception& e) {
    // The guard has restored the terminal while unwinding.
    std::fprintf(stderr, "kvelm: %s\n", e.what());
    return 2;
  }
}
