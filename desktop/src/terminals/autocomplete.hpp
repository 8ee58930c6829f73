/// kubectl command-line completion for the terminals: the text before the cursor becomes the
/// arguments of kubectl's hidden `__complete` command, kubectl runs with the snapshot
/// kubeconfig (the built-in kubectl when PATH has none and the settings allow it), and its
/// answer becomes candidates plus the hint to let the shell complete a file name. Stateless;
/// each call is a task on the runtime that waits for its kubectl without holding a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "pty/process.hpp"

namespace quelmar::settings {
class SettingsState;
}

namespace quelmar::autocomplete {

inline constexpr std::string_view log_target = "quelmar_ide_lib::autocomplete";
/// A kubectl that has not answered by then is ended with its whole process group.
inline constexpr auto kubectl_complete_limit = std::chrono::seconds{10};
inline constexpr std::int32_t directive_no_file_completion = 4;
inline constexpr std::int32_t directive_filter_file_ext = 8;

struct CompletionItem {
  std::string option;
  std::optional<std::string> description;
  bool is_flag = false;
  friend bool operator==(const CompletionItem&, const CompletionItem&) = default;
};

struct CompletionResult {
  std::vector<CompletionItem> items;
  std::int32_t directive = 0;
  bool needs_file_completion = false;
};

/// "__complete" and the words before the cursor (a leading "kubectl" or "k" dropped), with
/// an empty last word when the text before the cursor ends in a space.
std::vector<std::string> completion_args(std::string_view command_line, std::size_t cursor_position);

/// kubectl's lines as candidates; a candidate holding a control character (C0, DEL, C1) is left
/// out, as typing it into the shell could run a command hidden in a name.
CompletionResult parse_completion_output(std::string_view output);

/// What a call reads of the application.
struct CompletionSources {
  /// The settings, for the built-in fallback; null counts as allowing it.
  settings::SettingsState* settings = nullptr;
  /// The resource directory holding tools/kubectl.
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  /// The snapshot kubeconfig; an error leaves KUBECONFIG as inherited.
  std::function<Result<std::filesystem::path>()> snapshot_path;
  std::chrono::milliseconds limit = kubectl_complete_limit;
};

/// Runs `program` with `args`, the snapshot as KUBECONFIG, and the application's other
/// variables.
boost::asio::awaitable<tl::expected<process::Captured, process::CapturedError>> run_kubectl_complete(
    std::string program, std::vector<std::string> args, const CompletionSources& sources);

boost::asio::awaitable<Result<CompletionResult>> kubectl_get_completions(const CompletionSources& sources,
                                                                         std::string command_line,
                                                                         std::size_t cursor_position);

nlohmann::ordered_json to_json(const CompletionResult& result);

/// kubectl_get_completions
std::vector<dispatcher::CommandDesc> commands(CompletionSources sources);

}  // namespace quelmar::autocomplete
