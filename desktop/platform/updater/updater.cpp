/*
 * Finds, fetches, verifies and installs application updates on Linux. A builder checks the
 * endpoints and the public key before an updater exists; check then picks a version and package
 * entry from a manifest, and download returns the bytes only after the domain, signature and
 * version rules have passed. The installer takes those bytes: an AppImage is replaced by a rename,
 * while deb and rpm packages go through a root step that checks the digest again. Expected
 * failures travel as texts in the result. The order matters, because the installer itself checks
 * no signature.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/digest.hpp"
#include "base/unique_fd.hpp"
#include "json/json.hpp"
#include "net/service_client.hpp"

// Handed to the spawned process, so that pkexec starts with this process's environment.
extern char** environ;

namespace quelmar::updater {
namespace {

// The character passes through unsigned char because tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty `pre` marks a release. Build metadata is dropped while parsing, so it can never affect
// the order.
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "0" is accepted but "01" is not. Eighteen digits always fit in 64 bits, so the conversion cannot
// overflow and throw.
std::optional<unsigned long long> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(std::string(s));
}

// Accepts exactly three numbers with an optional "v" in front and an optional pre-release.
// "v1.0.0-beta.2+5" loses the "v" and the "+5", then splits into the core "1.0.0" and the
// identifiers "beta" and "2".
std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Cut before the search for the dash, because build metadata may itself contain dashes.
  text = text.substr(0, text.find('+'));
  SemVer v;
  const auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    // "1.0.0-" promises a pre-release and names none; the check in the loop refuses an empty
    // identifier between dots in the same way.
    if (pre.empty()) return std::nullopt;
    while (true) {
      const auto dot = pre.find('.');
      auto id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::array<unsigned long long*, 3> parts{&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

// Linux kinds get their own entry in the manifest, such as "linux-x86_64-deb". The other kinds and
// an unknown one share the plain target.
std::string platform_key(const std::string& target, std::optional<PackageKind> kind) {
  if (!kind) return target;
  switch (*kind) {
    case PackageKind::deb: return target + "-deb";
    case PackageKind::rpm: return target + "-rpm";
    case PackageKind::app_image: return target + "-appimage";
    case PackageKind::msi:
    case PackageKind::nsis: return target;
  }
  return target;
}

// Accepts the domain itself and its subdomains. With the domain "example.org", "dl.example.org"
// passes, while "notexample.org" fails because the character before the match is not a dot. An
// empty domain accepts nothing, and neither does an address that yields no https host.
bool in_domain(std::string_view url, std::string_view domain) {
  auto host = net::https_host(url);
  if (!host || domain.empty()) return false;
  const std::string d = lower(domain);
  return *host == d || (host->size() > d.size() && host->compare(host->size() - d.size(), d.size(), d) == 0 &&
                        (*host)[host->size() - d.size() - 1] == '.');
}

// Used for manifests and packages alike, with different time and size limits. Callers must look at
// `over_limit` themselves, because an oversized body arrives as a response and not as an error.
net::Result<net::ServiceClient> client_for(const UpdaterEnvironment& env, std::chrono::milliseconds timeout,
                                           std::size_t limit, std::function<bool(std::string_view)> redirect_rule) {
  net::ServiceClientConfig c;
  c.total_timeout = timeout;
  c.max_redirects = 5;
  c.body_limit = limit;
  c.ca_pem = env.ca_pem;
  c.redirect_allowed = std::move(redirect_rule);
  return net::ServiceClient::build(std::move(c));
}

std::string without_v(std::string_view version) {
  if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
  return std::string(version);
}

/// Why a verified package may not replace the running version, if it may not.
std::optional<std::string> refuse_rollback(const std::optional<std::string>& signed_as, std::string_view offered,
                                           std::string_view running) {
  const std::string offered_version = without_v(offered);
  // A signed version that cannot be parsed gives no order, and no order is unequal to 0, so it is
  // refused as well. This stops an older, properly signed package from being offered under a
  // higher number: signed as 0.6.0 and offered as 0.8.0 ends here.
  if (signed_as && compare_versions(without_v(*signed_as), offered_version) != 0) {
    return std::string(texts::version_mismatch) + *signed_as + ", but the feed offers it as version " +
           offered_version + ".";
  }
  // A signed version, when there is one, is the offered one by now.
  const auto order = compare_versions(offered_version, running);
  // Versions that cannot be compared are treated as not newer.
  if (!order || *order <= 0) {
    return std::string(texts::not_newer) + offered_version + " is not newer than the running version " +
           std::string(running) + ".";
  }
  return std::nullopt;
}

}  // namespace

// Trailing white space is cut and case ignored, so "AppImage\n" matches. A marker of only white
// space becomes empty, since npos plus 1 is 0, and gives no kind.
std::optional<PackageKind> parse_package_kind(std::string_view marker) {
  const auto m = lower(marker.substr(0, marker.find_last_not_of(" \t\r\n") + 1));
  if (m == "deb") return PackageKind::deb;
  if (m == "rpm") return PackageKind::rpm;
  if (m == "appimage") return PackageKind::app_image;
  if (m == "msi") return PackageKind::msi;
  if (m == "nsis") return PackageKind::nsis;
  return std::nullopt;
}

// Only the first line counts. A missing or unreadable marker gives no kind, the same as an unknown
// name.
std::optional<PackageKind> detect_package_kind(const std::string& resource_dir) {
  std::ifstream in(std::filesystem::path(resource_dir) / "package-kind");
  if (!in) return std::nullopt;
  std::string marker;
  std::getline(in, marker);
  return parse_package_kind(marker);
}

// Fixed when the program is compiled, so it names the architecture of this build, whatever the
// machine is.
std::string build_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// Gives -1, 0 or 1 for a before, equal to or after b, and nothing when either side is not a full
// version. Callers must treat that last answer separately from "equal".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  for (auto [p, q] : {std::pair{x->major, y->major}, std::pair{x->minor, y->minor}, std::pair{x->patch, y->patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() && y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;  // a release outranks its pre-releases
  }
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto& p = x->pre[i];
    const auto& q = y->pre[i];
    if (p == q) continue;
    const bool pn = all_digits(p), qn = all_digits(q);
    if (pn && qn) {
      // For numbers without leading zeros the longer one is larger, and equal lengths compare as
      // text. That needs no conversion, so length is no problem: "2" is below "11" because it is
      // shorter.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      return p < q ? -1 : 1;
    }
    // A numeric identifier ranks below a word, so "1.0.0-1" comes before "1.0.0-alpha".
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  if (x->pre.size() == y->pre.size()) return 0;
  // All shared identifiers are equal, so the longer list wins: "alpha" is below "alpha.1".
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

// Every address is checked before any is stored, so a refused list leaves the earlier
// configuration untouched.
Outcome<void> UpdaterBuilder::endpoints(std::vector<std::string> endpoints) {
  for (const auto& e : endpoints) {
    if (!net::https_host(e)) return tl::unexpected("the update endpoint " + e + " is not an https address");
  }
  m_config.endpoints = std::move(endpoints);
  return {};
}

// The key is parsed here, so a bad one is reported at setup and not after a package has been
// downloaded.
Outcome<Updater> UpdaterBuilder::build() const {
  if (m_config.endpoints.empty()) return tl::unexpected(std::string("no update endpoint is configured"));
  auto key = PublicKey::parse(m_config.pubkey);
  if (!key) return tl::unexpected(key.error());
  return Updater(m_config.endpoints, *key, m_env);
}

// Endpoints are tried in order. A failed request or an unexpected status moves on to the next one,
// but the first 204 or 200 settles the result: an unusable manifest is an error even if further
// endpoints remain. An empty optional means there is nothing newer.
boost::asio::awaitable<Outcome<std::optional<Update>>> Updater::check() const {
  auto client = client_for(m_env, m_env.manifest_timeout, manifest_limit_bytes, {});
  if (!client) co_return tl::unexpected(client.error().to_string());
  // Overwritten by each failure, so the caller learns the reason of the last endpoint tried.
  std::string last_error = "no update endpoint answered";
  for (const auto& endpoint : m_endpoints) {
    net::ServiceRequest request;
    request.url = endpoint;
    request.headers.push_back({"Accept", "application/json"});
    auto response = co_await client->send(std::move(request));
    if (!response) {
      last_error = "could not fetch the update manifest: " + response.error().to_string();
      continue;
    }
    if (response->status == 204) co_return std::optional<Update>{};
    if (response->status != 200) {
      last_error = "could not fetch the update manifest: " + net::status_error_text(response->status, response->url);
      continue;
    }
    if (response->over_limit) co_return tl::unexpected(std::string("the update manifest is too large"));
    auto manifest = json::parse(response->body);
    if (!manifest || !manifest->is_object()) {
      co_return tl::unexpected("the update manifest is not valid JSON" +
                               (manifest ? std::string() : ": " + manifest.error().message));
    }
    auto version = manifest->find("version");
    if (version == manifest->end() || !version->is_string()) {
      co_return tl::unexpected(std::string("the update manifest names no version"));
    }
    // Stored without the "v", so that later comparisons and messages use one spelling.
    const std::string offered = without_v(version->get<std::string>());
    auto order = compare_versions(offered, m_env.current_version);
    if (!order) co_return tl::unexpected("the update manifest's version is not a semantic version: " + offered);
    if (*order <= 0) co_return std::optional<Update>{};
    Update update;
    update.version = offered;
    update.manifest = *manifest;
    auto platforms = manifest->find("platforms");
    if (platforms != manifest->end() && platforms->is_object()) {
      // The entry for the package kind is preferred and the plain target is the fallback. An entry
      // without both a url and a signature is passed over. When neither key fits, the update is
      // still returned, without a package, and download then refuses it.
      for (const auto& key : {platform_key(m_env.target, m_env.kind), m_env.target}) {
        auto entry = platforms->find(key);
        if (entry == platforms->end() || !entry->is_object()) continue;
        auto url = entry->find("url");
        auto sig = entry->find("signature");
        if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string()) continue;
        update.download_url = url->get<std::string>();
        update.signature = sig->get<std::string>();
        break;
      }
    }
    co_return std::optional<Update>{std::move(update)};
  }
  co_return tl::unexpected(last_error);
}

boost::asio::awaitable<Outcome<std::string>> Updater::download(
    const Update& update, std::function<void(std::size_t, std::optional<std::size_t>)> on_chunk,
    std::function<void()> on_finish) const {
  // Both refusals come before any request is made.
  if (!update.download_url || !update.signature) co_return tl::unexpected(std::string(texts::no_package));
  const std::string domain = m_env.package_domain;
  if (!in_domain(*update.download_url, domain)) co_return tl::unexpected(std::string(texts::outside_domain));
  // The rule holds its own copy of the domain and applies the same test to redirects, so an
  // allowed address cannot lead the download to another host.
  auto client = client_for(m_env, m_env.download_timeout, package_limit_bytes,
                           [domain](std::string_view url) { return in_domain(url, domain); });
  if (!client) co_return tl::unexpected(client.error().to_string());
  net::ServiceRequest request;
  request.url = *update.download_url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  auto response = co_await client->send(std::move(request));
  if (!response) {
    // A redirect out of the domain gets the same answer as a package address that was outside it
    // from the start.
    if (response.error().text() == net::service_texts::redirect_refused) {
      co_return tl::unexpected(std::string(texts::outside_domain));
    }
    co_return tl::unexpected("could not download the update: " + response.error().to_string());
  }
  if (response->status != 200) {
    co_return tl::unexpected("could not download the update: " +
                             net::status_error_text(response->status, response->url));
  }
  if (response->over_limit) co_return tl::unexpected(std::string("the update package is too large"));
  // The body is complete by now, so the callback runs once, with the full size as both amount and
  // total.
  if (on_chunk) on_chunk(response->body.size(), response->body.size());
  // Marks the end of the transfer only; the package may still be refused by the checks below.
  if (on_finish) on_finish();
  auto verified = verify_signature(m_key, response->body, *update.signature);
  if (!verified) co_return tl::unexpected(std::string(texts::signature_refused) + " (" + verified.error() + ").");
  // The version comes from the verified comment and not from the manifest, so this has to follow
  // the signature check. A comment without a version leaves only the test that the offer is newer.
  if (auto refused = refuse_rollback(signed_version(*verified), update.version, m_env.current_version)) {
    co_return tl::unexpected(std::move(*refused));
  }
  // Moved because the body can be large; a member of `response` would otherwise be copied.
  co_return std::move(response->body);
}

namespace {

// Returns the first match as a path, which posix_spawn needs because it does not search PATH.
// Without PATH the two standard directories are used, and empty entries are skipped instead of
// meaning the current directory.
std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Runs the program without a shell, so the arguments reach it exactly as given. The result is its
// exit code, or 128 plus the signal number when a signal ended it, so that signal 9 gives 137.
// Only a failure to start or to wait is an error.
Outcome<int> run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until the process has
  // started.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, so `rc` is what gets translated.
  if (int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return tl::unexpected("could not start " + argv[0] + ": " + std::strerror(rc));
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running; then it is simply repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(std::string("could not wait for the installer"));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A fresh owner-only directory (0700) holding one package file created with O_EXCL: no other
/// user can read, replace or plant anything in it. Both go when it does.
class PrivatePackage {
 public:
  // Any early return destroys `out`, which removes whatever exists by then. `mode` is applied only
  // after the last byte, and through fchmod, so the umask does not narrow it.
  static Outcome<PrivatePackage> write(const std::string& parent, const std::string& name, std::string_view bytes,
                                       mode_t mode) {
    // Reads errno, so it has to be called directly after the call that failed.
    const auto failed = [](std::string what) {
      return tl::unexpected("could not write the update package: " + what + ": " + std::strerror(errno));
    };
    PrivatePackage out;
    std::string pattern = parent + "/.quelmar-update-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
    // `m_dir` is set only on success; otherwise the destructor would act on a folder that was
    // never made.
    if (::mkdtemp(pattern.data()) == nullptr) return failed(parent);
    out.m_dir = pattern;
    out.m_file = pattern + "/" + name;
    UniqueFd fd(::open(out.m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return failed(out.m_file);
    // A write may take fewer bytes than asked, so the loop continues at `done`. Of 10 bytes, a
    // first write of 4 leaves 6 for the next round.
    for (std::size_t done = 0; done < bytes.size();) {
      const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(out.m_file);
      }
      done += static_cast<std::size_t>(n);
    }
    // The content is flushed to disk before anyone uses the file. For an AppImage this means that
    // the rename never puts an unsaved file in place of the old one.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return failed(out.m_file);
    return out;
  }

  // Empties the source, so that its destructor does not delete the files the new object now owns.
  // Returning from `write` relies on this.
  PrivatePackage(PrivatePackage&& other) noexcept
      : m_dir(std::exchange(other.m_dir, {})), m_file(std::exchange(other.m_file, {})) {}
  PrivatePackage& operator=(PrivatePackage&&) = delete;
  // The file goes first, because rmdir removes only empty directories.
  ~PrivatePackage() {
    if (!m_file.empty()) ::unlink(m_file.c_str());
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
  }

  [[nodiscard]] const std::string& file() const noexcept { return m_file; }
  /// The file was renamed away: only the directory is left to remove.
  void moved_away() noexcept { m_file.clear(); }

 private:
  PrivatePackage() = default;
  std::string m_dir;
  std::string m_file;
};

// An empty TMPDIR counts as unset; it would otherwise put the folder at the file system root.
std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

/// Runs as root under pkexec: copies the package into a root-owned temporary directory, so
/// that nothing the user's processes can reach is installed, checks the copy against the
/// digest of the verified bytes, installs the copy and removes it. Arguments: kind, the
/// user's package file, the SHA-256 in hexadecimal.
constexpr std::string_view privileged_install_script = R"(set -eu
kind=$1 package=$2 digest=$3
dir=$(mktemp -d)
trap 'rm -rf -- "$dir"' EXIT
copy="$dir/package.$kind"
cp -- "$package" "$copy"
sum=$(sha256sum < "$copy")
[ "${sum%% *}" = "$digest" ] || exit 97
case $kind in
  deb) dpkg -i "$copy" ;;
  rpm) rpm -U --replacepkgs "$copy" ;;
  *) exit 98 ;;
esac
)";
// Must equal the exit code that the script uses for a digest mismatch. The script's other code,
// 98, has no message of its own and is reported as a general failure.
constexpr int changed_after_verification = 97;

// Has two ways to install. An AppImage is a single file that is replaced with the user's own
// rights, while deb and rpm need root and go through pkexec. It keeps no state between calls.
class SystemInstaller final : public Installer {
 public:
  Outcome<void> install(const std::string& package, std::optional<PackageKind> kind) override {
    if (kind == PackageKind::app_image) return replace_app_image(package);
    // An absent kind is unequal to both values, so it is refused here too.
    if (kind != PackageKind::deb && kind != PackageKind::rpm) {
      return tl::unexpected(std::string(
          "This installation cannot install updates itself: its package kind is unknown. Download the new version "
          "from the download page."));
    }
    auto pkexec = find_in_path("pkexec");
    if (!pkexec) {
      return tl::unexpected(std::string(
          "Installing the update needs pkexec (PolicyKit), which is not available on this system. Download the new "
          "package from the download page and install it yourself."));
    }
    const std::string kind_text = kind == PackageKind::deb ? "deb" : "rpm";
    // `file` must live until the process has ended, because the privileged step reads the package
    // from it. Leaving the function removes it on every path.
    auto file = PrivatePackage::write(temp_dir(), "package." + kind_text, package, 0600);
    if (!file) return tl::unexpected(file.error());
    // With `sh -c` the word after the script becomes $0, and the next three become $1 to $3: kind,
    // file and digest. Passing them as arguments keeps a path with blanks or quotes from being
    // read as shell code. The digest is taken from the bytes in memory, not from the file, so a
    // change to the file shows up.
    const std::vector<std::string> argv = {*pkexec,
                                           "/bin/sh",
                                           "-c",
                                           std::string(privileged_install_script),
                                           "quelmar-update-install",
                                           kind_text,
                                           file->file(),
                                           digest::sha256_hex(package)};
    auto code = run_and_wait(argv);
    if (!code) return tl::unexpected(code.error());
    // Tested before the general failure, which would otherwise report only the number.
    if (*code == changed_after_verification) {
      return tl::unexpected(std::string(texts::package_changed));
    }
    if (*code != 0) {
      return tl::unexpected("The package installer failed (exit code " + std::to_string(*code) +
                            "). The application was not changed.");
    }
    return {};
  }

  // Replaces this process with a new run of the program under the same arguments and process id.
  // It does not return: a successful execv never comes back, and a failed one leads to the exit
  // below.
  void restart() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // The kernel separates the arguments with NUL. Empty arguments are kept, so the positions do
    // not shift.
    while (start < all.size()) {
      auto end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      parts.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    std::string exe = "/proc/self/exe";
    // The path of the image is where an update was renamed to, so the new version is what starts.
    if (const char* app_image = std::getenv("APPIMAGE")) exe = app_image;
    std::vector<char*> argv;
    // These pointers refer into `parts`, which must not change before execv.
    for (auto& p : parts) argv.push_back(p.data());
    if (argv.empty()) argv.push_back(exe.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    // Ends the process at once, without running destructors or exit handlers.
    std::_Exit(0);
  }

 private:
  static Outcome<void> replace_app_image(const std::string& package) {
    const char* target = std::getenv("APPIMAGE");
    if (target == nullptr || *target == '\0') {
      return tl::unexpected(
          std::string("The running AppImage could not be found; download the new version from the download page."));
    }
    const std::filesystem::path path(target);
    // A bare file name has no parent, and the staging folder then goes into the current directory.
    const auto parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    // Written beside the image, so that the rename stays on its file system.
    auto image = PrivatePackage::write(parent, "image", package, 0755);
    if (!image) return tl::unexpected("could not write the new AppImage next to " + path.string());
    // The rename swaps the file in one step, so the path names either the old image or the
    // complete new one. If it fails, the old image stays and the staged file is removed on return.
    if (::rename(image->file().c_str(), path.c_str()) != 0) {
      return tl::unexpected("could not replace " + path.string() + ": " + std::strerror(errno));
    }
    image->moved_away();
    return {};
  }
};

}  // namespace

std::shared_ptr<Installer> system_installer() {
  return std::make_shared<SystemInstaller>();
}

}  // namespace quelmar::updater
