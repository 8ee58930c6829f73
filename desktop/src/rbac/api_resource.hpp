/// One API resource type of the cluster's catalogue with the RBAC verbs it supports: the
/// rows of the RBAC viewer's inventory and of the permission matrix. A plain record.
#pragma once

#include <string>
#include <vector>

namespace quelmar::rbac {

struct ApiResourceSummary {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
  std::string name;  // the plural, as in paths
  bool namespaced = false;
  std::vector<std::string> supported_verbs;
  friend bool operator==(const ApiResourceSummary&, const ApiResourceSummary&) = default;
};

}  // namespace quelmar::rbac
