/// The kubeconfig model: clusters, users and contexts with every field kubectl knows, plus
/// every unknown key kept in order so that reading and writing loses nothing. Reading
/// (UTF-8 or UTF-16 with a byte-order mark; several documents merged), merging the way
/// kubectl merges a KUBECONFIG list, resolving relative paths, and writing through our YAML
/// emitter. Client configuration lives in client_config.hpp. Pure data and blocking file
/// reads; any thread (an instance is not shared without a lock).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/io_error.hpp"
#include "base/secret_string.hpp"
#include "yaml/value.hpp"

namespace quelmar::kube {

struct KubeconfigError {
  /// The whole text, naming the file: "failed to parse kubeconfig '/p': ... at line 3,
  /// column 1". Never carries a token, password or key.
  std::string message;
  /// The innermost cause alone: the parser's or the operating system's text, or the field
  /// and what was wrong with it.
  std::string detail;
};

template <class T>
using KubeResult = tl::expected<T, KubeconfigError>;

/// Key/value pairs in file order (auth-provider config, one exec env entry).
using StringPairs = std::vector<std::pair<std::string, std::string>>;

struct Cluster {
  std::optional<std::string> server;
  std::optional<std::string> tls_server_name;             // tls-server-name
  std::optional<bool> insecure_skip_tls_verify;           // insecure-skip-tls-verify
  std::optional<std::string> certificate_authority;       // a path, as written
  std::optional<std::string> certificate_authority_data;  // base64, as written
  std::optional<std::string> proxy_url;                   // proxy-url (may carry credentials)
  std::optional<bool> disable_compression;                // disable-compression
  std::optional<yaml::Value> extensions;
  yaml::Mapping unknown;
  bool operator==(const Cluster&) const = default;
};

enum class ExecInteractiveMode { never, if_available, always };

struct ExecConfig {
  std::optional<std::string> api_version;  // apiVersion
  std::optional<std::string> command;      // as written; see with_absolute_paths
  std::optional<std::vector<std::string>> args;
  /// Each entry a mapping, normally {name, value}; keys kept in file order.
  std::optional<std::vector<StringPairs>> env;
  /// Inherited variables not passed to the plugin. No kubeconfig key fills it; it is set in
  /// memory only and never written.
  std::optional<std::vector<std::string>> drop_env;
  std::optional<std::string> install_hint;   // installHint
  std::optional<bool> provide_cluster_info;  // provideClusterInfo
  std::optional<ExecInteractiveMode> interactive_mode;
  yaml::Mapping unknown;
  bool operator==(const ExecConfig&) const = default;
};

struct AuthProviderConfig {
  std::string name;
  StringPairs config;
  yaml::Mapping unknown;
  bool operator==(const AuthProviderConfig&) const = default;
};

struct AuthInfo {
  std::optional<std::string> client_certificate;       // client-certificate (path)
  std::optional<std::string> client_certificate_data;  // client-certificate-data (base64)
  std::optional<std::string> client_key;               // client-key (path)
  std::optional<SecretString> client_key_data;         // client-key-data (base64)
  std::optional<SecretString> token;
  std::optional<std::string> token_file;                                                                // tokenFile
  std::optional<std::string> impersonate;                                                               // as
  std::optional<std::string> impersonate_uid;                                                           // as-uid
  std::optional<std::vector<std::string>> impersonate_groups;                                           // as-groups
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> impersonate_user_extra;  // as-user-extra
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<AuthProviderConfig> auth_provider;  // auth-provider
  std::optional<ExecConfig> exec;
  std::optional<yaml::Value> extensions;
  yaml::Mapping unknown;
  bool operator==(const AuthInfo&) const = default;
};

struct Context {
  std::optional<std::string> cluster;
  std::optional<std::string> user;
  std::optional<std::string> namespace_;  // namespace
  std::optional<yaml::Value> extensions;
  yaml::Mapping unknown;
  bool operator==(const Context&) const = default;
};

/// The folder of the file an entry was read from (absolute; empty when read from text
/// without one): relative paths of the entry resolve against it.
struct NamedCluster {
  std::string name;
  std::optional<Cluster> cluster;
  yaml::Mapping unknown;
  std::string origin_dir;
  bool operator==(const NamedCluster&) const = default;
};

struct NamedAuthInfo {
  std::string name;
  std::optional<AuthInfo> user;
  yaml::Mapping unknown;
  std::string origin_dir;
  bool operator==(const NamedAuthInfo&) const = default;
};

struct NamedContext {
  std::string name;
  std::optional<Context> context;
  yaml::Mapping unknown;
  bool operator==(const NamedContext&) const = default;
};

struct Kubeconfig {
  std::optional<std::string> api_version;  // apiVersion
  std::optional<std::string> kind;
  std::optional<yaml::Value> preferences;
  std::vector<NamedCluster> clusters;
  std::vector<NamedAuthInfo> users;
  std::vector<NamedContext> contexts;
  std::optional<std::string> current_context;  // current-context
  std::optional<yaml::Value> extensions;
  yaml::Mapping unknown;
  bool operator==(const Kubeconfig&) const = default;

  /// The first entry of that name, or nullptr.
  [[nodiscard]] const NamedCluster* find_cluster(std::string_view name) const;
  [[nodiscard]] const NamedAuthInfo* find_user(std::string_view name) const;
  [[nodiscard]] const NamedContext* find_context(std::string_view name) const;
  [[nodiscard]] NamedCluster* find_cluster(std::string_view name);
  [[nodiscard]] NamedAuthInfo* find_user(std::string_view name);
  [[nodiscard]] NamedContext* find_context(std::string_view name);
};

/// The largest kubeconfig file that is read: far above any real one (100,000 contexts take
/// about 6 MB), and low enough that a huge file cannot swell the process.
inline constexpr std::size_t max_kubeconfig_bytes = 16 * 1024 * 1024;

/// The bytes of a kubeconfig file (blocking), unparsed: only a regular file of at most
/// `max_kubeconfig_bytes` is read. It is opened without blocking, so a FIFO, a device or a
/// directory is refused at once, by its type, without waiting for a writer.
tl::expected<std::string, IoError> read_kubeconfig_bytes(const std::string& path);

/// Reads and parses one kubeconfig file (blocking). Relative paths stay as written; the
/// entries remember the file's folder. The file is read by `read_kubeconfig_bytes`.
KubeResult<Kubeconfig> read_kubeconfig_file(const std::string& path);

/// Reads the files of a KUBECONFIG list and merges them: missing files and empty entries
/// are skipped as kubectl skips them; any other failure is an error.
KubeResult<Kubeconfig> read_kubeconfig_files(std::span<const std::string> paths);

/// Parses kubeconfig text. `origin_dir` is what relative paths resolve against; `label`
/// names the text in error messages (the file path, or empty for "kubeconfig").
KubeResult<Kubeconfig> parse_kubeconfig(std::string_view text, std::string_view origin_dir = {},
                                        std::string_view label = {});

/// kubectl's merge: named clusters, users and contexts of `next` are added when `first`
/// has none of that name; current-context, apiVersion, kind, preferences, extensions and
/// unknown top-level keys are taken from `next` only when `first` has none (an empty
/// current-context counts as none).
void merge_into(Kubeconfig& first, Kubeconfig next);

/// A copy whose relative certificate-authority, client-certificate, client-key and
/// tokenFile paths, and exec commands that contain a "/", are joined to the folder of the
/// file each entry came from. Entries without a folder are left as they are.
Kubeconfig with_absolute_paths(const Kubeconfig& config);

/// The document as a YAML tree: known keys in kubectl's order, then unknown keys in the
/// order they were read.
yaml::Value to_yaml(const Kubeconfig& config);

/// The document as YAML text, written by our emitter (and read back before it is returned).
KubeResult<std::string> write_kubeconfig(const Kubeconfig& config);

}  // namespace quelmar::kube
