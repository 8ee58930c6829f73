#include "terminals/tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_dirs.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "pty/process.hpp"

namespace quelmar::tools {
namespace {

// The kubectl release the application is pinned to. Its published digests are only read
// where the application downloads kubectl, which it does not on Linux.
constexpr std::string_view pin_text = R"({
  "version": "v1.37.4",
  "sha256": {}
})";

constexpr std::string_view wsl_folder = "linux";
constexpr std::string_view wsl_executable = "kubectl";
constexpr std::string_view wsl_display_name = "kubectl for WSL";
constexpr std::string_view wsl_tool_name = "wslKubectl";

// How long the built-in kubectl may take to tell its version, and how long a status waits
// for that answer (a later status asks again while the read still runs).
constexpr auto kubectl_version_limit = std::chrono::seconds{5};
constexpr auto kubectl_version_wait = std::chrono::seconds{2};
constexpr std::size_t max_version_length = 64;

// A release name as kubectl prints one ("v1.32.4", "v1.33.0-rc.1+abc"); anything else is
// not shown.
bool plausible_version(std::string_view v) {
  if (v.size() < 2 || v.size() > max_version_length || v.front() != 'v') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

// clientVersion.gitVersion of `kubectl version --client -o json`, or none.
std::optional<std::string> read_kubectl_version(const std::filesystem::path& kubectl) {
  process::CapturedSpec spec;
  spec.argv = {kubectl.string(), "version", "--client", "-o", "json"};
  for (const char* name : {"HOME", "PATH"}) {
    if (const char* value = std::getenv(name)) spec.env.emplace_back(name, value);
  }
  std::optional<std::string> version;
  boost::asio::io_context io;
  auto read = [&]() -> boost::asio::awaitable<void> {
    auto ran = co_await process::run_captured(std::move(spec), kubectl_version_limit);
    if (!ran || ran->exit_code != 0) co_return;
    auto parsed = json::parse(ran->out);
    if (!parsed || !parsed->is_object()) co_return;
    auto client = parsed->find("clientVersion");
    if (client == parsed->end() || !client->is_object()) co_return;
    auto git = client->find("gitVersion");
    if (git == client->end() || !git->is_string()) co_return;
    if (auto text = git->get<std::string>(); plausible_version(text)) version = std::move(text);
  };
  boost::asio::co_spawn(io, read(), boost::asio::detached);
  io.run();
  if (!version) log::debug(log_target, "Could not read the built-in kubectl's version");
  return version;
}

// One read per executable path and run.
std::shared_future<std::optional<std::string>> kubectl_version_read(const std::filesystem::path& kubectl) {
  static std::mutex lock;
  static std::map<std::filesystem::path, std::shared_future<std::optional<std::string>>> reads;
  std::lock_guard g(lock);
  auto it = reads.find(kubectl);
  if (it == reads.end()) {
    it = reads.emplace(kubectl, std::async(std::launch::async, read_kubectl_version, kubectl).share()).first;
  }
  return it->second;
}

bool executable_regular_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i : {8U, 13U, 18U, 23U}) {
    if (s[i] != '-') return false;
  }
  return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) && is_hex(s.substr(19, 4)) &&
         is_hex(s.substr(24));
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

/// The simple, hyphenated, braced and urn forms.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (hyphenated_uuid(s)) return true;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  if (iequals_prefix(s, "urn:uuid:")) return hyphenated_uuid(s.substr(9));
  return false;
}

std::optional<ToolError> remove_if_present(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return ToolError{ToolErrorKind::remove, ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
  }
  return std::nullopt;
}

void remove_stale_parts(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string prefix = std::string(wsl_executable) + ".";
  constexpr std::string_view suffix = ".part";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!parses_as_uuid(middle)) continue;
    std::error_code sec;
    if (std::filesystem::symlink_status(it->path(), sec).type() != std::filesystem::file_type::regular) continue;
    std::filesystem::remove(it->path(), sec);
  }
}

std::mutex busy_lock;
std::vector<std::string> busy;  // the tools whose action runs

class BusyGuard {
 public:
  static std::optional<BusyGuard> acquire(std::string tool) {
    std::lock_guard g(busy_lock);
    if (std::find(busy.begin(), busy.end(), tool) != busy.end()) return std::nullopt;
    busy.push_back(tool);
    return BusyGuard(std::move(tool));
  }
  BusyGuard(BusyGuard&& other) noexcept : m_tool(std::exchange(other.m_tool, std::string())) {}
  BusyGuard& operator=(BusyGuard&&) = delete;
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() {
    if (m_tool.empty()) return;
    std::lock_guard g(busy_lock);
    busy.erase(std::remove(busy.begin(), busy.end(), m_tool), busy.end());
  }

 private:
  explicit BusyGuard(std::string tool) : m_tool(std::move(tool)) {}
  std::string m_tool;
};

std::string format_template(std::string_view text) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, wsl_display_name);
  return out;
}

dispatcher::Answer tool_action(const dispatcher::Invocation& inv, bool remove, const std::function<Places()>& places) {
  auto tool = dispatcher::arg<std::string>(inv, "tool");
  if (!tool) return dispatcher::Answer::error(tool.error());
  if (*tool != wsl_tool_name) {
    const std::array<std::string_view, 1> variants{wsl_tool_name};
    return dispatcher::Answer::error(QuelmarError::other(
        dispatcher::invalid_args_message("tool", inv.command, json::unknown_variant_message(*tool, variants))));
  }
  return dispatcher::Answer::value(remove ? tools_remove(places()) : tools_download(places()));
}

}  // namespace

std::string_view pin_document() {
  return pin_text;
}

Places app_places() {
  Places p;
  if (auto r = app_dirs::resource_dir()) p.resource_dir = *r;
  if (auto d = app_dirs::local_data_dir()) p.local_data_dir = *d;
  return p;
}

std::optional<std::filesystem::path> find_bundled_kubectl_dir(
    const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  auto candidate = *resource_dir / "tools";
  if (executable_regular_file(candidate / "kubectl")) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_bundled_kubectl_dir() {
  return find_bundled_kubectl_dir(app_places().resource_dir);
}

std::optional<std::filesystem::path> downloads_root(const Places& places) {
  if (!places.local_data_dir) return std::nullopt;
  return *places.local_data_dir / "tools";
}

std::optional<std::string> bundled_kubectl_version(const std::filesystem::path& dir) {
  auto read = kubectl_version_read(dir / "kubectl");
  if (read.wait_for(kubectl_version_wait) != std::future_status::ready) return std::nullopt;
  return read.get();
}

nlohmann::ordered_json bundled_kubectl(const Places& places) {
  nlohmann::ordered_json out;
  const auto dir = find_bundled_kubectl_dir(places.resource_dir);
  // The version of the executable that is there, not the one the application is pinned to.
  const auto version = dir ? bundled_kubectl_version(*dir) : std::nullopt;
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  out["available"] = dir.has_value();
  return out;
}

nlohmann::ordered_json tools_status_for(const Places& places) {
  nlohmann::ordered_json out;
  out["bundledKubectl"] = bundled_kubectl(places);
  out["wslKubectl"] = nullptr;
  return out;
}

std::string report_failure(std::string_view action, const ToolError& error) {
  std::string detail;
  std::string message;
  switch (error.kind) {
    case ToolErrorKind::unsupported:
      detail = "Unsupported";
      message = format_template("{} is not available on this system.");
      break;
    case ToolErrorKind::busy:
      detail = "Busy";
      message = format_template("{} is already being downloaded or removed.");
      break;
    case ToolErrorKind::no_data_dir:
      detail = "NoDataDir";
      message = "Quelmar could not find its local data folder, so nothing was downloaded.";
      break;
    case ToolErrorKind::remove:
      detail = error.os_error;
      message =
          format_template("Could not replace or remove {}. Close WSL terminals that are running it and try again.");
      break;
  }
  log::warn(log_target, "{} {} failed: {}", action, wsl_display_name, detail);
  return message;
}

nlohmann::ordered_json outcome_for(const Places& places, std::string_view action,
                                   const std::optional<ToolError>& error) {
  nlohmann::ordered_json out;
  nlohmann::ordered_json message = nullptr;
  if (error) message = report_failure(action, *error);
  out["status"] = tools_status_for(places);
  out["error"] = message;
  return out;
}

std::optional<ToolError> remove_from(const std::filesystem::path& root) {
  const auto folder = root / wsl_folder;
  if (auto e = remove_if_present(folder / (std::string(wsl_executable) + ".installed.json"))) return e;
  if (auto e = remove_if_present(folder / wsl_executable)) return e;
  remove_stale_parts(folder);
  std::error_code ec;
  if (std::filesystem::is_empty(folder, ec) && !ec) std::filesystem::remove(folder, ec);
  return std::nullopt;
}

nlohmann::ordered_json tools_remove(const Places& places) {
  std::optional<ToolError> error;
  {
    auto guard = BusyGuard::acquire(std::string(wsl_tool_name));
    if (!guard) {
      error = ToolError{ToolErrorKind::busy, {}};
    } else if (auto root = downloads_root(places); !root) {
      error = ToolError{ToolErrorKind::no_data_dir, {}};
    } else {
      error = remove_from(*root);
    }
  }
  return outcome_for(places, "Removing", error);
}

nlohmann::ordered_json tools_download(const Places& places) {
  return outcome_for(places, "Downloading", ToolError{ToolErrorKind::unsupported, {}});
}

std::vector<dispatcher::CommandDesc> commands(std::function<Places()> places) {
  using namespace dispatcher;
  return {
      sync_command("tools_get_bundled_kubectl",
                   [places](const Invocation&) { return Answer::value(bundled_kubectl(places())); }),
      sync_command("tools_status", [places](const Invocation&) { return Answer::value(tools_status_for(places())); }),
      async_command("tools_wsl_kubectl_check",
                    [](Invocation inv) -> boost::asio::awaitable<Answer> {
                      auto start_stopped = arg<bool>(inv, "startStopped");
                      if (!start_stopped) co_return Answer::error(start_stopped.error());
                      co_return Answer::value(nlohmann::json::array());
                    }),
      async_command("tools_download",
                    [places](Invocation inv) -> boost::asio::awaitable<Answer> {
                      // The progress channel is accepted; nothing is ever sent on it here.
                      if (auto channel = channel_arg(inv, "onProgress"); !channel)
                        co_return Answer::error(channel.error());
                      co_return tool_action(inv, false, places);
                    }),
      async_command(
          "tools_remove",
          [places](Invocation inv) -> boost::asio::awaitable<Answer> { co_return tool_action(inv, true, places); }),
  };
}

}  // namespace quelmar::tools
