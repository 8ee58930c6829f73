/// The fixture cluster behind the standalone fake API server: objects loaded from a
/// folder of JSON files, answered the way an API server does (discovery, lists with
/// paging, label and field selectors, the Table and metadata-only forms, watches, pod
/// logs, access reviews evaluated from the RBAC objects, RBAC enforcement, impersonation
/// through the Impersonate-User and Impersonate-Group headers) and merge patches of single
/// objects (what `kubectl edit` sends). One request is answered at a time, so its handler may
/// run on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server.hpp"

namespace quelmar::fake_apiserver {

struct FixtureUser {
  std::string name;
  std::vector<std::string> groups;
};

class FixtureCluster {
 public:
  /// Reads every *.json file under `dir` (a single object, or a List of them; a
  /// {"kind":"FixtureUsers","users":[...]} file names the users a kubeconfig gets) and
  /// the pod logs under dir/logs/NAMESPACE/POD/CONTAINER.log (CONTAINER.previous.log for
  /// the previous run; each line begins with its RFC 3339 time stamp). A
  /// {"kind":"FixtureUnavailableGroupVersions","groupVersions":[{"group","version"}]} file
  /// adds aggregated group versions whose backend is down (listed, answered with 503). A
  /// {"kind":"FixtureResourceTypes","resources":[{"group","plural","singular","kind","namespaced"}]}
  /// file adds kinds of version v1 with every read and write verb, served empty. A
  /// {"kind":"FixtureChattyLogs","logs":[{"namespace","pod","container","lines",
  /// "linesPerChunk","intervalMs"}]} file makes those containers' followed logs write their
  /// numbered lines while they are read, then end the body. A
  /// {"kind":"FixtureLogs","logs":[{"namespace","pod","container","previous","lines"}]} file
  /// gives logs inline, for pods whose names cannot be folder names. A
  /// continue token that is the Base64 of "expired" is answered with 410 Expired. Throws
  /// std::runtime_error naming the file on bad input.
  static std::shared_ptr<FixtureCluster> load(const std::filesystem::path& dir);

  [[nodiscard]] const std::vector<FixtureUser>& users() const noexcept;
  Reply handle(const RecordedRequest& request) const;
  /// A handler for FakeApiServer::set_fallback that keeps the cluster alive.
  static Handler handler(std::shared_ptr<const FixtureCluster> cluster);

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

/// A kubeconfig (JSON, which kubectl reads as YAML) with one cluster "fake", one user
/// and context per (name, token) pair, named "fake" for the first and "fake-NAME" for
/// the others; the first is current.
std::string kubeconfig_json(const std::string& server_url, const std::string& ca_pem,
                            const std::vector<std::pair<std::string, std::string>>& user_tokens,
                            const std::string& default_namespace = "default");

}  // namespace quelmar::fake_apiserver
