/// API discovery: the core group's v1 and every API group at its preferred version, each
/// with its resources (subresources left out). A group version whose resource list cannot
/// be had (an aggregated API whose backend is down answers 503) is skipped and reported to
/// the caller, as kubectl does; only a failed /api or /apis fails the whole discovery.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kube/client.hpp"

namespace quelmar::kube {

struct DiscoveredResource {
  std::string plural;  // the resource name in paths
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
};

struct DiscoveredGroupVersion {
  std::string group;  // empty for the core group
  std::string version;
  std::vector<DiscoveredResource> resources;
};

struct SkippedGroupVersion {
  std::string group_version;  // "metrics.k8s.io/v1beta1"
  ClientError error;
};

struct Discovery {
  std::vector<DiscoveredGroupVersion> groups;  // in the server's order, core first
  std::vector<SkippedGroupVersion> skipped;
};

boost::asio::awaitable<KubeCallResult<Discovery>> discover_preferred_resources(Client& client);

}  // namespace quelmar::kube
