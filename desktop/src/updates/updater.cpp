/*
 * Builds the two update commands and the checks behind them. Each invocation creates a new updater
 * from the configured feed and the environment, so a changed pre-release variable takes effect on
 * the next call without a restart. The check stops after asking the feed; the install goes on
 * through policy, package kind, download, installation and restart, and the first step that fails
 * ends it with an error text. The cheap refusals come before the download, so a refused offer
 * costs no package transfer.
 */
#include "updates/updater.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "runtime/blocking.hpp"
#include "updates/version_policy.hpp"

namespace quelmar::updates {
namespace {

// Encodes the text as a JSON string first, because the answer carries raw JSON: a message reaches
// the caller with quotes and escapes in place.
dispatcher::Answer error_text(std::string_view text) {
  return dispatcher::Answer::raw_error(json::dump_compact(nlohmann::json(std::string(text))));
}

updater::UpdaterEnvironment environment_of(const UpdateServices& s) {
  updater::UpdaterEnvironment env;
  env.current_version = s.maker.app_version;
  env.target = s.target;
  env.kind = s.kind;
  env.package_domain = s.maker.update_domain;
  env.ca_pem = s.maker.ca_pem;
  return env;
}

// Fails with a text when the pre-release address or the assembled settings are rejected; both
// commands pass that text on unchanged.
updater::Outcome<updater::Updater> build_updater(const UpdateServices& s) {
  updater::UpdaterBuilder builder(s.config, environment_of(s));
  // The pre-release feed takes the place of the configured endpoints instead of joining them, so
  // the stable feed is not asked as well.
  if (auto prerelease = pre_release_update_endpoint(s.maker)) {
    if (auto replaced = builder.endpoints({*prerelease}); !replaced) return tl::unexpected(replaced.error());
  }
  return builder.build();
}

// Takes the services by value so that the coroutine owns them across its suspensions. Answers null
// when nothing is offered, otherwise the version as a JSON string.
boost::asio::awaitable<dispatcher::Answer> check(UpdateServices s) {
  auto updater = build_updater(s);
  if (!updater) co_return error_text(updater.error());
  auto found = co_await updater->check();
  if (!found) co_return error_text(found.error());
  if (!*found) co_return dispatcher::Answer::null();
  co_return dispatcher::Answer::value(nlohmann::json((*found)->version));
}

boost::asio::awaitable<dispatcher::Answer> install(UpdateServices s) {
  auto updater = build_updater(s);
  if (!updater) co_return error_text(updater.error());
  auto found = co_await updater->check();
  if (!found) co_return error_text(found.error());
  // Having no offer is a normal answer for the check but an error here, since the caller asked for
  // an installation.
  if (!*found) co_return error_text(no_update_text);
  const updater::Update update = std::move(**found);
  auto supported = co_await version_policy::ensure_update_supported(s.maker, update.version);
  if (!supported) co_return error_text(supported.error());
  if (auto problem = linux_update_package_problem(s.kind, update.manifest, s.target)) co_return error_text(*problem);
  auto on_chunk = [](std::size_t, std::optional<std::size_t>) {};
  auto on_finish = [] {};
  auto package = co_await updater->download(update, on_chunk, on_finish);
  if (!package) co_return error_text(package.error());
  auto installer = s.installer;
  if (!installer) co_return error_text("no installer is available in this build");
  const auto kind = s.kind;
  // The closure owns the package bytes and a share of the installer, so the blocking call needs
  // nothing from this coroutine's frame.
  auto run_install = [installer, kind, bytes = std::move(*package)] { return installer->install(bytes, kind); };
  auto installed = co_await runtime::blocking(std::move(run_install));
  if (!installed) co_return error_text(installed.error());
  installer->restart();
  // Only an installer that does not restart the process gets here.
  co_return dispatcher::Answer::null();
}

}  // namespace

std::optional<std::string> pre_release_update_endpoint(const MakerServices& maker) {
  const char* raw = std::getenv(std::string(prerelease_variable).c_str());
  // An unset variable and one that is not valid UTF-8 both leave the stable feed in place.
  if (raw == nullptr || !valid_utf8(raw)) return std::nullopt;
  std::string value(trim_unicode_whitespace(raw));
  // Lowers ASCII letters and leaves bytes from 0x80 up alone, so multi-byte characters stay whole
  // whatever the locale. For example, " No " is trimmed and lowered to "no", which selects
  // nothing.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  if (value.empty() || value == "false" || value == "no" || value == "0") return std::nullopt;
  return maker.prerelease_feed;
}

std::optional<std::string> linux_update_package_problem(std::optional<updater::PackageKind> kind,
                                                        const nlohmann::json& manifest, const std::string& target) {
  std::string kind_text;
  std::string_view message;
  if (kind == updater::PackageKind::deb) {
    kind_text = "deb";
    message = deb_problem_text;
  } else if (kind == updater::PackageKind::rpm) {
    kind_text = "rpm";
    message = rpm_problem_text;
  } else {
    // Other kinds, and an unknown kind, have no package entry of their own to insist on.
    return std::nullopt;
  }
  const std::string key = target + "-" + kind_text;
  const nlohmann::json* at = &manifest;
  // Walks down one level per step, for example "platforms", "linux-x86_64-deb", "url". A missing
  // key or a level that is not an object gives the refusal.
  for (const std::string& step : {std::string("platforms"), key, std::string("url")}) {
    if (!at->is_object()) return std::string(message);
    auto it = at->find(step);
    if (it == at->end()) return std::string(message);
    at = &*it;
  }
  // A null or numeric url counts as no package; the address itself is not judged here.
  if (at->is_string()) return std::nullopt;
  return std::string(message);
}

std::vector<dispatcher::CommandDesc> commands(UpdateServices services) {
  using namespace dispatcher;
  return {
      async_command("updater_check",
                    [services](Invocation) -> boost::asio::awaitable<Answer> {
                      // The captured services serve later invocations too, so each run moves from
                      // its own copy.
                      UpdateServices copy = services;
                      co_return co_await check(std::move(copy));
                    }),
      async_command("updater_install",
                    [services](Invocation) -> boost::asio::awaitable<Answer> {
                      UpdateServices copy = services;
                      co_return co_await install(std::move(copy));
                    }),
  };
}

}  // namespace quelmar::updates
