/*
 * Keeps a text store of SSH host keys the user has approved and lets a connection proceed only
 * with such a key. An inspection probes the server, compares its key with the store and returns
 * what the user has to confirm. An approval probes again and writes the store only if the server
 * still shows the confirmed key and the stored entry is still the one the user was shown.
 * SshHostKeyVerifier later reads the store on each check and refuses in every case but a match.
 * One mutex, shared by the copies of SshHostKeyTrust and their verifiers, covers each read and
 * each replacement of the store.
 */
#include "proxies/ssh_host_key_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "app/app_dirs.hpp"
#include "app/dispatcher.hpp"
#include "app/private_fs.hpp"
#include "base/digest.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "runtime/race.hpp"
#include "ssh/session.hpp"

namespace quelmar::ssh_host_key_trust {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Optional on input and always present in what is stored or returned; without_prefix and
// normalize_fingerprint keep the two forms interchangeable.
constexpr std::string_view prefix = "SHA256:";
// Applies to the trimmed host before brackets are taken off: 1024 bytes pass, 1025 are refused.
constexpr std::size_t host_byte_limit = 1024;

// Numbers the temporary and backup names within this process; the process id in the name separates
// processes.
std::atomic<std::uint64_t> TEMP_FILE_ID{0};

QuelmarError trust_error(std::string message) {
  return QuelmarError::socks_proxy(std::move(message));
}

std::string display(const fs::path& path) {
  return lossy_utf8(path.native());
}

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Returns a view into the argument, which must outlive it. White space is trimmed first, so "
// SHA256:abc" also loses its prefix.
std::string_view without_prefix(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Besides being invalid in a host, white space would split the host into several fields when its
// line in the store is read back by fields_of.
bool forbidden_host_char(std::uint32_t cp) {
  return cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_unicode_white_space(cp);
}

/// Full lower-case mapping as the C library's UTF-8 locale knows it.
std::string to_lower(std::string_view text) {
  // Created once and kept for the life of the process, independent of the global locale. If it
  // cannot be created, letters outside ASCII stay as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::uint32_t cp) {
    std::uint32_t lower = cp;
    // ASCII is mapped by hand, so it works without the locale: 'A' is 65 and becomes 97, 'a'.
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + 32;
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, lower);
  });
  return out;
}

/// Splits at runs of Unicode white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The fields are views into `line`. For "a  b" the start is 0, "a" is pushed at index 1, the
  // second blank does nothing, the start becomes 3, and "b" is added after the loop.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const auto seq = utf8_sequence_at(line, i);
    // A byte that starts no valid sequence counts as one non-blank byte, so the loop still moves
    // forward.
    const std::size_t len = seq.length == 0 ? 1 : seq.length;
    const bool blank = seq.length != 0 && is_unicode_white_space(seq.code_point);
    if (blank && start != std::string_view::npos) {
      fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// A rename is a change to the directory, so syncing the file alone does not make it survive a
// crash; replace_store needs this as its last step before success.
Result<void> sync_directory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(QuelmarError::io(errno_text(errno)));
  if (::fsync(fd.get()) != 0) return fail(QuelmarError::io(errno_text(errno)));
  return {};
}

// The name is placed in the store's own directory so that the renames stay on one file system. For
// a store named "hosts" and process 4321, the first two calls give ".hosts.tmp.4321.0" and
// ".hosts.backup.4321.1".
Result<fs::path> sibling_path(const fs::path& store, std::string_view kind) {
  const auto name = store.filename().native();
  if (name.empty() || !valid_utf8(name)) return fail(trust_error("SSH host key trust path has no valid filename"));
  const auto id = TEMP_FILE_ID.fetch_add(1);
  return store.parent_path() /
         ("." + name + "." + std::string(kind) + "." + std::to_string(::getpid()) + "." + std::to_string(id));
}

/// Writes the new store beside the old one and moves it into place; on failure the old store
/// is as it was.
Result<void> replace_store(const fs::path& path, const std::string& text) {
  const std::string shown = display(path);
  const auto parent = path.parent_path();
  // A bare file name has an empty parent path, which could be neither created nor synced below.
  if (parent.empty()) return fail(trust_error("SSH host key trust path has no parent directory"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return fail(
        trust_error("Failed to create SSH host key trust directory '" + display(parent) + "': " + ec.message()));
  }
  auto temp = sibling_path(path, "tmp");
  if (!temp) return fail(temp.error());
  auto backup = sibling_path(path, "backup");
  if (!backup) return fail(backup.error());
  // Overwrites ec, which is why the callers that report ec copy its message into `why` first.
  const auto drop_temp = [&] { fs::remove(*temp, ec); };
  {
    // O_EXCL makes the open fail if the name already exists, so no existing file is written to.
    // Mode 0600 gives access to the owner only, and the rename carries that mode over to the
    // store.
    UniqueFd fd(::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
      return fail(
          trust_error("Failed to durably write SSH host key trust store '" + shown + "': " + errno_text(errno)));
    if (auto written = private_fs::write_all_synced(fd.get(), text); !written) {
      fd.reset();
      drop_temp();
      return fail(trust_error("Failed to durably write SSH host key trust store '" + shown +
                              "': " + errno_text(written.error().os_errno)));
    }
  }
  const bool existed = fs::exists(path, ec);
  if (ec) {
    const auto why = ec.message();
    drop_temp();
    return fail(trust_error("Failed to inspect SSH host key trust store '" + shown + "': " + why));
  }
  if (existed) {
    // The old store is moved aside rather than overwritten, so that the later steps can bring it
    // back. Until the next rename there is no file at `path`, and readers in this process are kept
    // out by the store mutex that approve_observed holds.
    fs::rename(path, *backup, ec);
    if (ec) {
      const auto why = ec.message();
      drop_temp();
      return fail(trust_error("Failed to prepare SSH host key trust store replacement '" + shown + "': " + why));
    }
  }
  fs::rename(*temp, path, ec);
  if (ec) {
    const auto why = ec.message();
    // Puts the old store back before reporting. This also writes to ec, hence the copy in `why`.
    if (existed) fs::rename(*backup, path, ec);
    drop_temp();
    return fail(trust_error("Failed to replace SSH host key trust store '" + shown + "': " + why));
  }
  // Until the directory is synced the new store may be lost in a crash, so a failure here takes it
  // back: the caller is told that nothing was saved, and the old store, or no store, must match
  // that.
  if (auto synced = sync_directory(parent); !synced) {
    fs::remove(path, ec);
    if (existed) {
      fs::rename(*backup, path, ec);
      (void)sync_directory(parent);
    }
    return fail(
        trust_error("Failed to durably save SSH host key trust store '" + shown + "': " + synced.error().message()));
  }
  // The backup goes only after the sync has succeeded. A failure to delete it is ignored, since
  // the new store is already in place.
  if (existed) fs::remove(*backup, ec);
  return {};
}

}  // namespace

// SHA-256 gives 32 bytes, which is 44 base64 characters with one '=' at the end. Dropping it
// leaves 43, the form OpenSSH prints, and the prefix makes 50.
std::string compute_fingerprint(std::string_view key_blob) {
  const auto digest = digest::sha256(key_blob);
  auto text = digest::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return std::string(prefix) + text;
}

// Brings "abc", " abc " and "SHA256:abc" to the same "SHA256:abc", so stored fingerprints can be
// compared as plain strings.
std::string normalize_fingerprint(std::string_view text) {
  return std::string(prefix) + std::string(without_prefix(text));
}

// Ignores outer white space and the prefix but not letter case, which carries meaning in base64.
bool fingerprints_equal(std::string_view a, std::string_view b) {
  return without_prefix(a) == without_prefix(b);
}

// Turns user input into the one spelling used for store entries and lookups. "Bastion" with port
// 22 gives host "bastion", pattern "[bastion]:22" and address "bastion:22"; "[::1]" with port 2222
// gives host "::1" and "[::1]:2222" for both pattern and address.
Result<SshEndpoint> SshEndpoint::parse(std::string_view given, std::uint16_t port) {
  std::string_view host = trim_unicode_whitespace(given);
  if (port == 0 || host.empty()) return fail(trust_error("SSH host and port must identify a valid endpoint"));
  const auto whitespace = [] { return trust_error("SSH host contains invalid whitespace or control characters"); };
  // An overlong host gets the same message as one with bad characters.
  if (host.size() > host_byte_limit) return fail(whitespace());
  bool bad = false;
  for_each_code_point(host, [&](std::uint32_t cp) { bad = bad || forbidden_host_char(cp); });
  if (bad) return fail(whitespace());
  const auto brackets = [] { return trust_error("SSH host has invalid bracket syntax"); };
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return fail(brackets());
  }
  // Runs after one outer pair has been removed, so "[[::1]]", "a]b" and "[host" are refused here
  // and the brackets of the pattern stay unambiguous.
  if (host.find_first_of("[]") != std::string_view::npos) return fail(brackets());
  SshEndpoint endpoint;
  // Lower case makes "Bastion" and "bastion" share one entry; confirmed_fingerprint compares
  // patterns byte by byte.
  endpoint.host = to_lower(host);
  endpoint.port = port;
  const std::string port_text = std::to_string(port);
  // Brackets and port are written for every host, also on port 22.
  endpoint.known_hosts_pattern = "[" + endpoint.host + "]:" + port_text;
  endpoint.address =
      endpoint.host.find(':') != std::string::npos ? endpoint.known_hosts_pattern : endpoint.host + ":" + port_text;
  return endpoint;
}

// Only builds the path. The directory is created by replace_store on the first approval.
Result<fs::path> known_hosts_path() {
  auto dir = app_dirs::local_data_dir();
  if (!dir) return fail(trust_error("Failed to get app local data dir: " + dir.error().message()));
  return *dir / store_file_name;
}

// One malformed line fails the whole parse instead of being skipped, so a damaged store leads to a
// refusal in check and not to an entry quietly going missing.
Result<std::vector<KnownHostRecord>> parse_known_host_records(std::string_view text, const fs::path& path) {
  std::vector<KnownHostRecord> records;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Counted before blank lines are skipped, so the number in the error matches what an editor
    // shows.
    ++line_number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the last line takes the rest of the text, and the loop then ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty()) continue;
    const auto fields = fields_of(trimmed);
    // Two fields are a valid entry without the marker. It is kept and written back, but
    // confirmed_fingerprint passes over it, so it grants no trust.
    const bool unconfirmed = fields.size() == 2;
    const bool confirmed = fields.size() == 3 && fields[2] == confirmed_marker;
    if (!unconfirmed && !confirmed) {
      return fail(trust_error("SSH host key trust store '" + display(path) + "' is malformed at line " +
                              std::to_string(line_number)));
    }
    records.push_back({std::string(fields[0]), normalize_fingerprint(fields[1]), confirmed});
  }
  return records;
}

Result<std::vector<KnownHostRecord>> read_known_host_records(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first because the exists call below may change errno.
    const int code = errno;
    std::error_code ec;
    // Only a file that is certainly absent counts as an empty store, which is what lets a first
    // approval start. If even the existence check fails, the read is an error.
    if (!fs::exists(path, ec) && !ec) return std::vector<KnownHostRecord>{};
    return fail(trust_error("Failed to read SSH host key trust store '" + display(path) + "': " + errno_text(code)));
  }
  std::ostringstream content;
  // An empty file inserts no characters, which sets failbit on `content`; its text is then empty
  // and the parser returns no records.
  content << in.rdbuf();
  if (in.bad()) {
    return fail(trust_error("Failed to read SSH host key trust store '" + display(path) + "': " + errno_text(EIO)));
  }
  const std::string text = content.str();
  if (!valid_utf8(text)) {
    return fail(trust_error("Failed to read SSH host key trust store '" + display(path) +
                            "': stream did not contain valid UTF-8"));
  }
  return parse_known_host_records(text, path);
}

// Has three outcomes: an error when confirmed entries disagree, an empty optional when there is
// none, and otherwise the fingerprint. Repeated entries with the same fingerprint are accepted.
Result<std::optional<std::string>> confirmed_fingerprint(const std::vector<KnownHostRecord>& records,
                                                         std::string_view pattern) {
  std::optional<std::string> found;
  for (const auto& record : records) {
    if (!record.confirmed || record.host_pattern != pattern) continue;
    if (found && !fingerprints_equal(*found, record.fingerprint)) {
      return fail(trust_error("SSH host key trust store contains conflicting entries for " + std::string(pattern)));
    }
    found = record.fingerprint;
  }
  return found;
}

// The inverse of parse_known_host_records: one line per record, with the marker as third field
// only for confirmed ones. Dropping it would turn every approval into an unconfirmed entry on the
// next read.
std::string render_known_host_records(const std::vector<KnownHostRecord>& records) {
  std::string out;
  for (const auto& record : records) {
    out += record.host_pattern + " " + normalize_fingerprint(record.fingerprint);
    if (record.confirmed) out += " " + std::string(confirmed_marker);
    out += "\n";
  }
  return out;
}

nlohmann::ordered_json to_json(const SshHostKeyPreflight& preflight) {
  nlohmann::ordered_json key;
  key["host"] = preflight.host;
  key["port"] = preflight.port;
  key["algorithm"] = preflight.algorithm;
  key["fingerprint"] = preflight.fingerprint;
  // The key is present even without a value, as an explicit null.
  key["previousFingerprint"] =
      preflight.previous_fingerprint ? nlohmann::ordered_json(*preflight.previous_fingerprint) : nullptr;
  key["reason"] = preflight.reason;
  key["knownHostsFile"] = preflight.known_hosts_file;
  nlohmann::ordered_json out;
  out["requiresConfirmation"] = preflight.requires_confirmation;
  out["hostKey"] = std::move(key);
  return out;
}

SshHostKeyVerifier::SshHostKeyVerifier(std::string pattern, fs::path path, std::shared_ptr<std::mutex> store_lock,
                                       std::shared_ptr<HostKeyRejection> rejection)
    : m_pattern(std::move(pattern)),
      m_path(std::move(path)),
      m_store_lock(std::move(store_lock)),
      m_rejection(std::move(rejection)) {}

// Without a rejection object the reason is dropped and check still refuses. A later refusal
// overwrites an earlier one, and a reader has to hold the same mutex.
void SshHostKeyVerifier::reject(std::string message) const {
  if (!m_rejection) return;
  std::lock_guard lock(m_rejection->mutex);
  m_rejection->reason = std::move(message);
}

// Reads the store afresh on each call, so an approval made after this verifier was built takes
// effect without building another.
bool SshHostKeyVerifier::check(std::string_view key_blob) const {
  const std::string fingerprint = compute_fingerprint(key_blob);
  Result<std::optional<std::string>> confirmed = std::optional<std::string>{};
  {
    // Without the lock this read could fall between the two renames in replace_store, find no
    // file, and report a trusted host as never approved. The lock is released before the
    // comparison.
    std::lock_guard lock(*m_store_lock);
    auto records = read_known_host_records(m_path);
    confirmed = records ? confirmed_fingerprint(*records, m_pattern) : fail(records.error());
  }
  // An unreadable, malformed or contradictory store refuses the key, as treating it as empty would
  // hide the cause from the user.
  if (!confirmed) {
    reject("SSH host key trust store could not be read, so authentication was refused: " + confirmed.error().message());
    return false;
  }
  if (!*confirmed) {
    reject("SSH host key for " + m_pattern +
           " has not been explicitly trusted. Review its SHA-256 fingerprint before connecting");
    return false;
  }
  if (fingerprints_equal(**confirmed, fingerprint)) return true;
  // The log line names neither host nor key; the details go into the rejection.
  log::error(log_target, "SSH host key changed since it was explicitly trusted");
  reject("SSH host key for " + m_pattern +
         " has changed. This may indicate a man-in-the-middle attack. Review and explicitly approve the new SHA-256 "
         "fingerprint before reconnecting. Trust store: " +
         display(m_path));
  return false;
}

// Goes through SshEndpoint::parse like the approval does, so both use the same pattern. The
// verifier gets the shared mutex, not one of its own.
Result<SshHostKeyVerifier> SshHostKeyTrust::verifier(std::string_view host, std::uint16_t port, const fs::path& path,
                                                     std::shared_ptr<HostKeyRejection> rejection) const {
  auto endpoint = SshEndpoint::parse(host, port);
  if (!endpoint) return fail(endpoint.error());
  return SshHostKeyVerifier(endpoint->known_hosts_pattern, path, lock, std::move(rejection));
}

// `previous` is the stored key the user was shown, or empty if there was none. The lock is held
// from the first read to the read after saving, so no other approval in this process can come
// between the decision and the write.
Result<void> SshHostKeyTrust::approve_observed(const fs::path& path, const SshEndpoint& endpoint,
                                               const std::string& fingerprint,
                                               const std::optional<std::string>& previous) const {
  std::lock_guard guard(*lock);
  const std::string& pattern = endpoint.known_hosts_pattern;
  auto records = read_known_host_records(path);
  if (!records) return fail(records.error());
  auto confirmed = confirmed_fingerprint(*records, pattern);
  if (!confirmed) return fail(confirmed.error());
  // Approving the key that is already stored succeeds without a write, whatever `previous` says,
  // so a repeated request does no harm.
  if (*confirmed && **confirmed == normalize_fingerprint(fingerprint)) return {};
  // With A stored and A shown to the user, a new key B may replace it. If C is stored by now, or
  // the entry has gone although A was shown, neither condition holds and the user has to look
  // again.
  const bool replacing = *confirmed && previous && normalize_fingerprint(*previous) == **confirmed;
  const bool first_use = !*confirmed && !previous;
  if (!replacing && !first_use) {
    return fail(trust_error("The trusted SSH host key for " + pattern +
                            " changed while confirmation was open. Review it again"));
  }
  // Removes unconfirmed entries for the endpoint too. A confirmed one left behind would conflict
  // with the new record and make later reads fail.
  std::erase_if(*records, [&](const KnownHostRecord& r) { return r.host_pattern == pattern; });
  records->push_back({pattern, normalize_fingerprint(fingerprint), true});
  // A stable sort keeps entries with equal patterns in their existing order.
  std::stable_sort(records->begin(), records->end(),
                   [](const KnownHostRecord& a, const KnownHostRecord& b) { return a.host_pattern < b.host_pattern; });
  if (auto replaced = replace_store(path, render_known_host_records(*records)); !replaced) return replaced;
  // Success is reported only after the file has been read back and yields the new key for this
  // endpoint.
  auto saved = read_known_host_records(path);
  if (!saved) return fail(saved.error());
  auto now = confirmed_fingerprint(*saved, pattern);
  if (!now) return fail(now.error());
  if (!*now || **now != normalize_fingerprint(fingerprint)) {
    return fail(trust_error("The SSH host key approval could not be verified after saving"));
  }
  return {};
}

// Only reads the store; nothing is approved here. The lock covers the read and not the building of
// the answer.
Result<SshHostKeyPreflight> SshHostKeyTrust::inspect_observed(const fs::path& path, const SshEndpoint& endpoint,
                                                              const ObservedHostKey& observed) const {
  Result<std::optional<std::string>> confirmed = std::optional<std::string>{};
  {
    std::lock_guard guard(*lock);
    auto records = read_known_host_records(path);
    confirmed = records ? confirmed_fingerprint(*records, endpoint.known_hosts_pattern) : fail(records.error());
  }
  if (!confirmed) return fail(confirmed.error());
  SshHostKeyPreflight preflight;
  preflight.host = endpoint.host;
  preflight.port = endpoint.port;
  preflight.algorithm = observed.algorithm;
  preflight.fingerprint = observed.fingerprint;
  preflight.known_hosts_file = display(path);
  if (!*confirmed) {
    preflight.reason = "firstUse";
    preflight.requires_confirmation = true;
  } else {
    preflight.reason = "changed";
    preflight.previous_fingerprint = normalize_fingerprint(**confirmed);
    // Both sides carry the prefix, so plain comparison is enough. This is false when the stored
    // key equals the observed one; reason and previous_fingerprint are filled in either way.
    preflight.requires_confirmation = *preflight.previous_fingerprint != observed.fingerprint;
  }
  return preflight;
}

// Learns the server's key by running a real connect, then disconnects. It takes no lock, so a slow
// server does not hold up readers of the store.
asio::awaitable<Result<ObservedHostKey>> probe_host_key(asio::any_io_executor executor, const SshEndpoint& endpoint) {
  // Shared with the callback, which therefore has a valid place to write even if it runs after
  // this coroutine has given up on the connect.
  auto observed = std::make_shared<std::optional<ObservedHostKey>>();
  ssh::ConnectOptions options;
  options.host = endpoint.host;
  options.port = endpoint.port;
  // Accepts whatever key is shown so that the connect can complete. This records the key and
  // trusts nothing; the decision is left to the callers.
  options.check_host_key = [observed](const ssh::HostKey& key) {
    *observed = ObservedHostKey{key.algorithm, compute_fingerprint(key.blob)};
    return true;
  };
  auto connecting = ssh::Session::connect(executor, std::move(options));
  auto connected = co_await runtime::with_timeout(std::move(connecting), probe_limit);
  const std::string& pattern = endpoint.known_hosts_pattern;
  // There are two layers: an empty outer value means the time limit passed, and the inner result
  // tells whether the connect itself failed.
  if (!connected) co_return fail(trust_error("Timed out while inspecting the SSH host key for " + pattern));
  if (!*connected) {
    co_return fail(trust_error("Failed to inspect SSH host key for " + pattern + ": " + connected->error()));
  }
  auto session = std::move(**connected);
  // The key is already known, so the disconnect has its own limit and its outcome is ignored.
  auto disconnecting = session->disconnect();
  (void)co_await runtime::with_timeout(std::move(disconnecting), probe_disconnect_limit);
  // The callback ran on the session's strand before connect completed.
  if (!*observed) co_return fail(trust_error("SSH server " + pattern + " completed without presenting a host key"));
  co_return std::move(**observed);
}

// Host and path are taken by value and live in the coroutine frame, but `trust` is a reference and
// has to outlive the whole run, including the probe.
asio::awaitable<Result<SshHostKeyPreflight>> inspect_ssh_host_key(const SshHostKeyTrust& trust, fs::path path,
                                                                  std::string host, std::uint16_t port) {
  auto endpoint = SshEndpoint::parse(host, port);
  if (!endpoint) co_return fail(endpoint.error());
  auto observed = co_await probe_host_key(co_await asio::this_coro::executor, *endpoint);
  if (!observed) co_return fail(observed.error());
  co_return trust.inspect_observed(path, *endpoint, *observed);
}

// Probes the server again instead of storing the fingerprint it was given, so an approval counts
// only for a key the server presents now.
asio::awaitable<Result<void>> trust_ssh_host_key(const SshHostKeyTrust& trust, fs::path path, std::string host,
                                                 std::uint16_t port, std::string fingerprint,
                                                 std::optional<std::string> previous_fingerprint) {
  auto endpoint = SshEndpoint::parse(host, port);
  if (!endpoint) co_return fail(endpoint.error());
  auto observed = co_await probe_host_key(co_await asio::this_coro::executor, *endpoint);
  if (!observed) co_return fail(observed.error());
  if (!fingerprints_equal(fingerprint, observed->fingerprint)) {
    co_return fail(trust_error("The SSH host key changed before approval. Review it again"));
  }
  // Stores the observed fingerprint; the one passed in served only for the comparison. The
  // previous one is checked against the store under the lock.
  co_return trust.approve_observed(path, *endpoint, observed->fingerprint, previous_fingerprint);
}

namespace {

// Takes `trust` by value, so the copy in this coroutine's frame satisfies the reference that
// inspect_ssh_host_key keeps while it is suspended.
asio::awaitable<dispatcher::Answer> inspect_command(dispatcher::Invocation inv, SshHostKeyTrust trust) {
  auto host = dispatcher::arg<std::string>(inv, "sshHost");
  if (!host) co_return dispatcher::Answer::error(host.error());
  auto port = dispatcher::arg<std::uint16_t>(inv, "sshPort");
  if (!port) co_return dispatcher::Answer::error(port.error());
  auto path = known_hosts_path();
  if (!path) co_return dispatcher::Answer::error(path.error());
  auto preflight = co_await inspect_ssh_host_key(trust, *path, std::move(*host), *port);
  if (!preflight) co_return dispatcher::Answer::error(preflight.error());
  co_return dispatcher::Answer::value(to_json(*preflight));
}

asio::awaitable<dispatcher::Answer> trust_command(dispatcher::Invocation inv, SshHostKeyTrust trust) {
  auto host = dispatcher::arg<std::string>(inv, "sshHost");
  if (!host) co_return dispatcher::Answer::error(host.error());
  auto port = dispatcher::arg<std::uint16_t>(inv, "sshPort");
  if (!port) co_return dispatcher::Answer::error(port.error());
  auto fingerprint = dispatcher::arg<std::string>(inv, "fingerprint");
  if (!fingerprint) co_return dispatcher::Answer::error(fingerprint.error());
  // Absent on a first approval. It has to be the previousFingerprint from the inspection, or
  // approve_observed refuses a key that replaces another.
  auto previous = dispatcher::optional_arg<std::string>(inv, "previousFingerprint");
  if (!previous) co_return dispatcher::Answer::error(previous.error());
  auto path = known_hosts_path();
  if (!path) co_return dispatcher::Answer::error(path.error());
  co_return dispatcher::answer(co_await trust_ssh_host_key(trust, *path, std::move(*host), *port,
                                                           std::move(*fingerprint), std::move(*previous)));
}

}  // namespace

// Each handler captures its own copy of `trust`, so the returned descriptions do not depend on the
// argument's lifetime, while the copies still lock the same mutex.
std::vector<dispatcher::CommandDesc> commands(const SshHostKeyTrust& trust) {
  return {
      dispatcher::async_command("inspect_ssh_host_key",
                                [trust](dispatcher::Invocation inv) { return inspect_command(std::move(inv), trust); }),
      dispatcher::async_command("trust_ssh_host_key",
                                [trust](dispatcher::Invocation inv) { return trust_command(std::move(inv), trust); }),
  };
}

}  // namespace quelmar::ssh_host_key_trust
