/// Which SSH host keys the tunnels accept: the trust store file `ssh_known_hosts` (reading, its
/// record grammar, its atomic and verified replacement), endpoint normalization, fingerprints,
/// recording an approval, the verifier the tunnel consults after key exchange, and the host-key
/// probe with the two commands that inspect and approve a bastion's key. Every store access
/// runs under the one SshHostKeyTrust lock, only around synchronous file work; the probe's
/// network traffic runs on the command's task without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/error.hpp"
#include "json/nlohmann.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}

namespace quelmar::ssh_host_key_trust {

inline constexpr std::string_view log_target = "quelmar_ide_lib::ssh_host_key_trust";
inline constexpr std::string_view confirmed_marker = "quelmar-confirmed-v1";
inline constexpr std::string_view store_file_name = "ssh_known_hosts";
inline constexpr auto probe_limit = std::chrono::seconds{30};
inline constexpr auto probe_disconnect_limit = std::chrono::seconds{1};

struct KnownHostRecord {
  std::string host_pattern;
  std::string fingerprint;  // normalized: "SHA256:..."
  bool confirmed = false;
  friend bool operator==(const KnownHostRecord&, const KnownHostRecord&) = default;
};

struct SshEndpoint {
  std::string host;                 // trimmed, without brackets, lower case
  std::string address;              // "[host]:port" when the host has a colon, else "host:port"
  std::string known_hosts_pattern;  // "[host]:port"
  std::uint16_t port = 0;

  static Result<SshEndpoint> parse(std::string_view host, std::uint16_t port);
};

/// Why a verifier refused the bastion's key; read by the tunnel when its connection fails.
struct HostKeyRejection {
  std::mutex mutex;
  std::optional<std::string> reason;
};

/// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key blob.
std::string compute_fingerprint(std::string_view key_blob);
/// "SHA256:" + the text trimmed and without a leading "SHA256:".
std::string normalize_fingerprint(std::string_view text);
bool fingerprints_equal(std::string_view a, std::string_view b);

/// The store's place in the application's local data directory.
Result<std::filesystem::path> known_hosts_path();

/// The records of `text`, in order; `path` only names the store in messages.
Result<std::vector<KnownHostRecord>> parse_known_host_records(std::string_view text, const std::filesystem::path& path);
/// The store's records; a missing file is an empty store.
Result<std::vector<KnownHostRecord>> read_known_host_records(const std::filesystem::path& path);
/// The fingerprint confirmed for `pattern` (the last confirmed record), or none.
Result<std::optional<std::string>> confirmed_fingerprint(const std::vector<KnownHostRecord>& records,
                                                         std::string_view pattern);
/// The written form: one "pattern fingerprint [marker]" line per record.
std::string render_known_host_records(const std::vector<KnownHostRecord>& records);

struct ObservedHostKey {
  std::string algorithm;
  std::string fingerprint;
};

struct SshHostKeyPreflight {
  bool requires_confirmation = true;
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::optional<std::string> previous_fingerprint;
  std::string reason;  // "firstUse" or "changed"
  std::string known_hosts_file;
};
/// {"requiresConfirmation","hostKey":{"host","port","algorithm","fingerprint",
/// "previousFingerprint","reason","knownHostsFile"}}, in that order.
nlohmann::ordered_json to_json(const SshHostKeyPreflight& preflight);

class SshHostKeyVerifier {
 public:
  SshHostKeyVerifier(std::string pattern, std::filesystem::path path, std::shared_ptr<std::mutex> store_lock,
                     std::shared_ptr<HostKeyRejection> rejection);
  /// Accepts the key only when the store confirms its fingerprint for this endpoint; a refusal
  /// leaves its reason in the rejection slot.
  bool check(std::string_view key_blob) const;
  void reject(std::string message) const;
  [[nodiscard]] const std::string& pattern() const noexcept { return m_pattern; }

 private:
  std::string m_pattern;
  std::filesystem::path m_path;
  std::shared_ptr<std::mutex> m_store_lock;
  std::shared_ptr<HostKeyRejection> m_rejection;
};

/// The one lock around every use of the trust store; a cheap shared handle.
struct SshHostKeyTrust {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

  /// Records `fingerprint` as confirmed for the endpoint, provided the store still confirms
  /// `previous` (or nothing, when absent); saves atomically and reads the result back.
  Result<void> approve_observed(const std::filesystem::path& path, const SshEndpoint& endpoint,
                                const std::string& fingerprint, const std::optional<std::string>& previous) const;
  Result<SshHostKeyVerifier> verifier(std::string_view host, std::uint16_t port, const std::filesystem::path& path,
                                      std::shared_ptr<HostKeyRejection> rejection) const;
  Result<SshHostKeyPreflight> inspect_observed(const std::filesystem::path& path, const SshEndpoint& endpoint,
                                               const ObservedHostKey& observed) const;
};

/// Connects to the endpoint up to key exchange, reads its host key, and disconnects; never
/// authenticates.
boost::asio::awaitable<Result<ObservedHostKey>> probe_host_key(boost::asio::any_io_executor executor,
                                                               const SshEndpoint& endpoint);

/// The command bodies, with the store at `path`.
boost::asio::awaitable<Result<SshHostKeyPreflight>> inspect_ssh_host_key(const SshHostKeyTrust& trust,
                                                                         std::filesystem::path path, std::string host,
                                                                         std::uint16_t port);
boost::asio::awaitable<Result<void>> trust_ssh_host_key(const SshHostKeyTrust& trust, std::filesystem::path path,
                                                        std::string host, std::uint16_t port, std::string fingerprint,
                                                        std::optional<std::string> previous_fingerprint);

/// inspect_ssh_host_key and trust_ssh_host_key.
std::vector<dispatcher::CommandDesc> commands(const SshHostKeyTrust& trust);

}  // namespace quelmar::ssh_host_key_trust
