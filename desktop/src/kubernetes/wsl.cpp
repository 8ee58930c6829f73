/*
 * Checks distribution names, builds UNC paths and rewrites exec plugins as pure functions over
 * their arguments. The lookups that would need WSL are stubs, and the command only reads its
 * arguments and returns what the path conversion gives.
 */
#include "kubernetes/wsl.hpp"

#include <re2/re2.h>

#include "base/utf8.hpp"

namespace quelmar::wsl {
namespace {

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of "é" count
  // as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool allowed_characters(std::string_view name) {
  // The pattern also matches an empty name, which the caller has already refused.
  static const RE2 re(R"(^[\p{L}\p{N} ._-]*$)");
  return valid_utf8(name) && RE2::FullMatch(name, re);
}

}  // namespace

Result<void> validate_wsl_distribution(std::string_view name) {
  const std::string n(name);
  if (name.empty()) return fail(QuelmarError::other("WSL distribution name must not be empty"));
  // The order decides which error is reported: length, then characters, then "..", so "a..b/" is
  // refused for its slash.
  if (count_chars(name) > max_distribution_name_chars) {
    return fail(QuelmarError::wsl("WSL distribution name '" + n + "' exceeds 100 characters"));
  }
  if (!allowed_characters(name)) {
    return fail(QuelmarError::wsl("Invalid WSL distribution name '" + n +
                                  "': only alphanumeric, hyphen, underscore, dot, and space are allowed"));
  }
  if (name.find("..") != std::string_view::npos) {
    return fail(QuelmarError::wsl("Invalid WSL distribution name '" + n + "': must not contain '..'"));
  }
  return {};
}

std::string wsl_linux_path_to_unc(std::string_view distribution, std::string_view linux_path) {
  std::string path(linux_path);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // No separator is added before the path, so it must start with "/" itself.
  return "\\\\" + std::string(unc_share_host) + "\\" + std::string(distribution) + path;
}

kube::Kubeconfig rewrite_exec_for_wsl(const kube::Kubeconfig& config, std::string_view distribution) {
  kube::Kubeconfig out = config;
  for (auto& named : out.users) {
    if (!named.user || !named.user->exec || !named.user->exec->command) continue;
    auto& exec = *named.user->exec;
    // Reads the original command before it is overwritten with "wsl" below.
    std::vector<std::string> args{"-d", std::string(distribution), "--", *exec.command};
    if (exec.args) args.insert(args.end(), exec.args->begin(), exec.args->end());
    exec.command = "wsl";
    exec.args = std::move(args);
  }
  return out;
}

Result<std::string> get_wsl_kubeconfig_path(std::string_view) {
  return fail(QuelmarError::other("WSL is not available on this platform"));
}

std::string convert_windows_path_to_wsl_path(std::string_view windows_path) {
  return std::string(windows_path);
}

std::vector<dispatcher::CommandDesc> commands() {
  using namespace dispatcher;
  return {async_command("resolve_kubeconfig_for_wsl", [](Invocation inv) -> boost::asio::awaitable<Answer> {
    auto path = arg<std::string>(inv, "windowsPath");
    if (!path) co_return Answer::error(path.error());
    // Required although the answer does not depend on it; a missing windowsPath is reported first.
    auto distro = arg<std::string>(inv, "targetWslDistro");
    if (!distro) co_return Answer::error(distro.error());
    co_return Answer::value(nlohmann::json(convert_windows_path_to_wsl_path(*path)));
  })};
}

}  // namespace quelmar::wsl
