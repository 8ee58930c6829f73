/*
 * Asks a Kubernetes API server which resources it serves and gathers them into one Discovery.
 * Control runs in two stages: /api and /apis give a list of group and version pairs, then one
 * request per pair, awaited one after another, fills either the groups or the skipped list.
 * Answers are read leniently, so a missing or wrongly typed name, kind or version reads as empty
 * text.
 */
#include "kube/discovery.hpp"

#include <utility>

#include "json/nlohmann.hpp"

namespace quelmar::kube {
namespace {

using Json = nlohmann::json;

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A list without a usable "resources" array gives an empty vector, so its group version still
// appears in the result, just with no resources.
std::vector<DiscoveredResource> resources_of(const Json& list) {
  std::vector<DiscoveredResource> out;
  if (!list.is_object() || !list.contains("resources") || !list["resources"].is_array()) return out;
  for (const Json& r : list["resources"]) {
    DiscoveredResource resource;
    resource.plural = text_at(r, "name");
    // A name such as "pods/log" is dropped here. This check also drops entries that are not
    // objects, which the value() call below would throw on.
    if (resource.plural.empty() || resource.plural.find('/') != std::string::npos) continue;  // subresource
    resource.kind = text_at(r, "kind");
    resource.namespaced = r.value("namespaced", false);
    if (auto verbs = r.find("verbs"); verbs != r.end() && verbs->is_array()) {
      for (const Json& v : *verbs)
        if (v.is_string()) resource.verbs.push_back(v.get<std::string>());
    }
    out.push_back(std::move(resource));
  }
  return out;
}

}  // namespace

// The coroutine keeps only a reference to the client, which must outlive every suspension.
boost::asio::awaitable<KubeCallResult<Discovery>> discover_preferred_resources(Client& client) {
  Discovery discovery;
  auto core = co_await client.get_path("/api");
  if (!core) co_return tl::unexpected(std::move(core.error()));
  std::vector<std::string> core_versions;
  if (auto v = core->find("versions"); v != core->end() && v->is_array()) {
    for (const Json& version : *v)
      if (version.is_string()) core_versions.push_back(version.get<std::string>());
  }
  auto groups = co_await client.get_path("/apis");
  if (!groups) co_return tl::unexpected(std::move(groups.error()));

  // (group, version) in the order they are fetched: core first.
  std::vector<std::pair<std::string, std::string>> wanted;
  if (!core_versions.empty()) {
    // With versions "v1beta1" and "v1" the choice is "v1"; without "v1" it is the first one
    // listed.
    const bool has_v1 = std::find(core_versions.begin(), core_versions.end(), "v1") != core_versions.end();
    wanted.emplace_back("", has_v1 ? std::string("v1") : core_versions.front());
  }
  if (auto list = groups->find("groups"); list != groups->end() && list->is_array()) {
    for (const Json& g : *list) {
      const std::string name = text_at(g, "name");
      if (name.empty()) continue;
      std::string version = text_at(g.value("preferredVersion", Json::object()), "version");
      // No preferred version was given, so the first listed one stands in; a group with neither is
      // left out.
      if (version.empty()) {
        if (auto versions = g.find("versions"); versions != g.end() && versions->is_array() && !versions->empty())
          version = text_at(versions->front(), "version");
      }
      if (!version.empty()) wanted.emplace_back(name, version);
    }
  }

  for (auto& [group, version] : wanted) {
    // Group "apps" at "v1" gives "apps/v1" and "/apis/apps/v1"; the core group gives "v1" and
    // "/api/v1".
    const std::string group_version = group.empty() ? version : group + "/" + version;
    const std::string path = group.empty() ? "/api/" + version : "/apis/" + group_version;
    auto list = co_await client.get_path(path);
    if (!list) {
      discovery.skipped.push_back(SkippedGroupVersion{group_version, std::move(list.error())});
      continue;
    }
    discovery.groups.push_back(DiscoveredGroupVersion{group, version, resources_of(*list)});
  }
  co_return discovery;
}

}  // namespace quelmar::kube
