/*
 * Answers Kubernetes API requests from JSON fixtures held in memory. Loading turns the fixture
 * folder into one State of objects, users, logs and resource types; each request then passes
 * through identity and impersonation, path parsing, type lookup and an RBAC check before it
 * reaches a patch, an access review, a single object, a log or a collection. The State's mutex is
 * held for the whole of a request, because patches change the objects that other requests read
 * through plain pointers. A reply carries a finished body, a feed that may stay open after the
 * lock is released, or both.
 */
#include "cluster.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/digest.hpp"
#include "json/nlohmann.hpp"

namespace quelmar::fake_apiserver {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// One row of the resource table, which drives discovery documents, routing, verb checks and error
// texts alike. An empty group means the core group, served under /api instead of /apis.
struct ResourceType {
  std::string group;
  std::string version;
  std::string plural;
  std::string singular;
  std::string kind;
  bool namespaced;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> subresources;  // "log": get

  // Gives the apiVersion form: "v1" for the core group, "apps/v1" for a named one.
  [[nodiscard]] std::string group_version() const { return group.empty() ? version : group + "/" + version; }
  // The key of State::objects. The slash stays even for the core group, so pods are under "/pods"
  // and deployments under "apps/deployments"; a lookup written as a literal must use the same
  // form.
  [[nodiscard]] std::string key() const { return group + "/" + plural; }
  // The name used in error messages: "pods" in the core group, "deployments.apps" elsewhere.
  [[nodiscard]] std::string qualified() const { return group.empty() ? plural : plural + "." + group; }
};

// The list holds write verbs as well as reads. Discovery reports it as it stands, and handle
// checks the verb of each resource request against it.
const std::vector<std::string> read_verbs{"create", "delete", "deletecollection", "get",
                                          "list",   "patch",  "update",           "watch"};

// Rows are filled by position: group, version, plural, singular, kind, namespaced, verbs, short
// names, subresources. Each State copies the table, so types added by one fixture folder do not
// reach another cluster. Row order is also the order of groups and resources in discovery. The
// review kinds list only "create", which makes a GET on them fail the verb check.
const std::vector<ResourceType>& resource_types() {
  static const std::vector<ResourceType> types{
      {"", "v1", "namespaces", "namespace", "Namespace", false, read_verbs, {"ns"}, {}},
      {"", "v1", "nodes", "node", "Node", false, read_verbs, {"no"}, {}},
      {"", "v1", "pods", "pod", "Pod", true, read_verbs, {"po"}, {"log"}},
      {"", "v1", "secrets", "secret", "Secret", true, read_verbs, {}, {}},
      {"", "v1", "configmaps", "configmap", "ConfigMap", true, read_verbs, {"cm"}, {}},
      {"", "v1", "events", "event", "Event", true, read_verbs, {"ev"}, {}},
      {"", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, read_verbs, {"sa"}, {}},
      {"", "v1", "services", "service", "Service", true, read_verbs, {"svc"}, {}},
      {"apps", "v1", "deployments", "deployment", "Deployment", true, read_verbs, {"deploy"}, {}},
      {"apps", "v1", "replicasets", "replicaset", "ReplicaSet", true, read_verbs, {"rs"}, {}},
      {"apps", "v1", "statefulsets", "statefulset", "StatefulSet", true, read_verbs, {"sts"}, {}},
      {"apps", "v1", "daemonsets", "daemonset", "DaemonSet", true, read_verbs, {"ds"}, {}},
      {"batch", "v1", "jobs", "job", "Job", true, read_verbs, {}, {}},
      {"batch", "v1", "cronjobs", "cronjob", "CronJob", true, read_verbs, {"cj"}, {}},
      {"rbac.authorization.k8s.io", "v1", "roles", "role", "Role", true, read_verbs, {}, {}},
      {"rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", true, read_verbs, {}, {}},
      {"rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", false, read_verbs, {}, {}},
      {"rbac.authorization.k8s.io",
       "v1",
       "clusterrolebindings",
       "clusterrolebinding",
       "ClusterRoleBinding",
       false,
       read_verbs,
       {},
       {}},
      {"authorization.k8s.io",
       "v1",
       "selfsubjectaccessreviews",
       "selfsubjectaccessreview",
       "SelfSubjectAccessReview",
       false,
       {"create"},
       {},
       {}},
      {"authorization.k8s.io",
       "v1",
       "selfsubjectrulesreviews",
       "selfsubjectrulesreview",
       "SelfSubjectRulesReview",
       false,
       {"create"},
       {},
       {}},
      {"authorization.k8s.io",
       "v1",
       "subjectaccessreviews",
       "subjectaccessreview",
       "SubjectAccessReview",
       false,
       {"create"},
       {},
       {}},
      {"authorization.k8s.io",
       "v1",
       "localsubjectaccessreviews",
       "localsubjectaccessreview",
       "LocalSubjectAccessReview",
       true,
       {"create"},
       {},
       {}},
  };
  return types;
}

using ResourceTypes = std::vector<ResourceType>;

// The result points into the vector passed in, so it must not be kept across a push_back to that
// vector, which load does when a fixture adds types.
const ResourceType* find_type(const ResourceTypes& types, std::string_view group, std::string_view version,
                              std::string_view plural) {
  for (const auto& t : types)
    if (t.group == group && t.version == version && t.plural == plural) return &t;
  return nullptr;
}

// Compares the whole apiVersion text of an object, such as "apps/v1", with the one built from the
// row, so the caller need not split it.
const ResourceType* find_type_by_kind(const ResourceTypes& types, std::string_view api_version, std::string_view kind) {
  for (const auto& t : types)
    if (t.group_version() == api_version && t.kind == kind) return &t;
  return nullptr;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns a shared static null instead of throwing when j is no object or lacks the key. The
// reference stays valid, and contains() on null is false, so calls can be chained without checks:
// field(field(o, "status"), "phase") is null for an object with no status.
const json& field(const json& j, const char* key) {
  static const json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

// find() on a value that is no object gives end(), so this accepts the null that field and at_path
// return. A value of another type, such as the number 5, also gives the fallback.
std::string str(const json& j, const char* key, std::string fallback = {}) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Follows one object key per dot: "spec.replicas" first takes "spec", leaving "replicas", then
// takes that and stops. A missing step gives the static null, over which a range loop runs zero
// times. Keys that contain dots cannot be reached this way, which is why label values are looked
// up directly.
const json& at_path(const json& j, std::string_view dotted) {
  static const json null_value;
  const json* cur = &j;
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    std::string key(dotted.substr(0, dot));
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    if (!cur->is_object()) return null_value;
    auto it = cur->find(key);
    if (it == cur->end()) return null_value;
    cur = &*it;
  }
  return *cur;
}

// Reads the first six numbers as UTC and ignores a fraction or zone after them; text without all
// six gives 0. For "2025-04-22T00:00:00Z" the year becomes 125 and the month 3, as struct tm
// counts from 1900 and from zero. timegm is used because mktime would shift the result by the
// local time zone.
std::time_t parse_time(const std::string& text) {
  std::tm tm{};
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
             &tm.tm_sec) != 6)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

std::string format_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

/// The API server's short age form: 45s, 3m12s, 5h, 12d, 2y10d...
std::string human_duration(long long seconds) {
  // One second in the future is put down to clock rounding and shown as 0s; anything further ahead
  // is reported as invalid.
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  // The second unit is left out when it is zero, so 18000 seconds read "5h" and not "5h0m".
  auto fmt = [](long long a, const char* ua, long long b = 0, const char* ub = nullptr) {
    std::string s = std::to_string(a) + ua;
    if (ub && b != 0) s += std::to_string(b) + ub;
    return s;
  };
  // Each step gets coarser as the age grows: 119 gives "119s", 120 gives "2m" and 192 gives
  // "3m12s". The tests must stay in ascending order, since each one relies on the smaller ranges
  // having returned.
  if (seconds < 120) return fmt(seconds, "s");
  long long minutes = seconds / 60;
  if (minutes < 10) return fmt(minutes, "m", seconds % 60, "s");
  if (minutes < 180) return fmt(minutes, "m");
  long long hours = seconds / 3600;
  if (hours < 8) return fmt(hours, "h", minutes % 60, "m");
  if (hours < 48) return fmt(hours, "h");
  if (hours < 24 * 8) return fmt(hours / 24, "d", hours % 24, "h");
  if (hours < 24 * 365 * 2) return fmt(hours / 24, "d");
  // Years are counted as 365 days, with no leap days: 740 days give 740 / 365 = 2 and 740 % 365 =
  // 10, so "2y10d".
  if (hours < 24 * 365 * 8) return fmt(hours / 24 / 365, "y", (hours / 24) % 365, "d");
  return fmt(hours / 24 / 365, "y");
}

// Measured against the wall clock at the time of the request, so the same object shows a growing
// age. An object with no creation time at all reads "<unknown>", though load gives one to the
// objects it stores.
std::string age_of(const json& obj) {
  std::string created = str(field(obj, "metadata"), "creationTimestamp");
  if (created.empty()) return "<unknown>";
  return human_duration(static_cast<long long>(std::time(nullptr) - parse_time(created)));
}

// ---- selectors -------------------------------------------------------------------------

struct Requirement {
  std::string key;
  enum class Op { eq, ne, exists, not_exists, in, notin } op;
  // Holds exactly one value for eq and ne, the list for in and notin, and nothing for the two
  // existence tests. matches reads values[0] for eq and ne without looking at the size, so the
  // parser must always push one there.
  std::vector<std::string> values;
};

// The casts matter: isspace is undefined for a negative char, which a byte of UTF-8 text can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Splits the text at commas and turns each part into one requirement. "app in (a, b),!old" gives
// an in test on app with a and b, and a not_exists test on old. Blank parts are skipped, so an
// empty selector gives an empty list, which matches everything; nullopt means that a part could
// not be read.
std::optional<std::vector<Requirement>> parse_selector(std::string_view text) {
  std::vector<Requirement> out;
  std::vector<std::string> parts;
  // Commas inside parentheses separate the values of a set, not the requirements, so the text is
  // cut only at depth 0.
  int depth = 0;
  std::string cur;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  for (auto& raw : parts) {
    std::string p = trim(raw);
    if (p.empty()) continue;
    Requirement r;
    auto in_pos = p.find(" in ");
    auto notin_pos = p.find(" notin ");
    // The set forms are tried before the operators with an equals sign. The spaces around the
    // words keep a key such as "index" from being taken for an in test.
    if (notin_pos != std::string::npos || in_pos != std::string::npos) {
      bool notin = notin_pos != std::string::npos;
      auto pos = notin ? notin_pos : in_pos;
      r.key = trim(std::string_view(p).substr(0, pos));
      r.op = notin ? Requirement::Op::notin : Requirement::Op::in;
      auto open = p.find('(', pos);
      auto close = p.rfind(')');
      // Both parentheses are needed, in the right order; without this check the substr below would
      // be given a wrong length.
      if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
      std::string list = p.substr(open + 1, close - open - 1);
      std::stringstream ss(list);
      std::string v;
      while (std::getline(ss, v, ',')) r.values.push_back(trim(v));
    } else if (auto ne = p.find("!="); ne != std::string::npos) {
      // This has to be tried before the plain equals sign: "a!=b" also contains "=", and would
      // otherwise be read as key "a!" with value "b".
      r.key = trim(std::string_view(p).substr(0, ne));
      r.op = Requirement::Op::ne;
      r.values.push_back(trim(std::string_view(p).substr(ne + 2)));
    } else if (auto eq2 = p.find("=="); eq2 != std::string::npos) {
      // Tried before the single equals sign for the same reason: "a==b" would otherwise give the
      // value "=b".
      r.key = trim(std::string_view(p).substr(0, eq2));
      r.op = Requirement::Op::eq;
      r.values.push_back(trim(std::string_view(p).substr(eq2 + 2)));
    } else if (auto eq = p.find('='); eq != std::string::npos) {
      r.key = trim(std::string_view(p).substr(0, eq));
      r.op = Requirement::Op::eq;
      r.values.push_back(trim(std::string_view(p).substr(eq + 1)));
    } else if (p.front() == '!') {
      // Reached only when the part holds no equals sign, so a leading exclamation mark can only
      // mean that the key must be absent.
      r.key = trim(std::string_view(p).substr(1));
      r.op = Requirement::Op::not_exists;
    } else {
      r.key = p;
      r.op = Requirement::Op::exists;
    }
    if (r.key.empty()) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

// All requirements must hold. The getter decides what a key means, so one function serves both
// label and field selectors; nullopt from it stands for an absent key, which differs from an empty
// value.
bool matches(const std::vector<Requirement>& reqs,
             const std::function<std::optional<std::string>(const std::string&)>& get) {
  for (const auto& r : reqs) {
    auto v = get(r.key);
    switch (r.op) {
      case Requirement::Op::eq:
        if (!v || *v != r.values[0]) return false;
        break;
      case Requirement::Op::ne:
        // An absent key passes both this test and notin, as in Kubernetes: "env!=prod" also
        // selects objects that have no env label.
        if (v && *v == r.values[0]) return false;
        break;
      case Requirement::Op::exists:
        if (!v) return false;
        break;
      case Requirement::Op::not_exists:
        if (v) return false;
        break;
      case Requirement::Op::in:
        if (!v || std::find(r.values.begin(), r.values.end(), *v) == r.values.end()) return false;
        break;
      case Requirement::Op::notin:
        if (v && std::find(r.values.begin(), r.values.end(), *v) != r.values.end()) return false;
        break;
    }
  }
  return true;
}

// ---- tables --------------------------------------------------------------------------

struct Column {
  const char* name;
  const char* type;
  // Clients show columns of priority 0 by default and those above it only in wide output.
  int priority;
  const char* format = "";
};

// The columns here and the values in cells_for are matched by position alone, so a change in one
// needs the same change in the other. For pods both give nine entries, the last four of them for
// wide output.
std::vector<Column> columns_for(const ResourceType& t) {
  const std::string& p = t.plural;
  if (p == "pods")
    return {{"Name", "string", 0, "name"},
            {"Ready", "string", 0},
            {"Status", "string", 0},
            {"Restarts", "string", 0},
            {"Age", "string", 0},
            {"IP", "string", 1},
            {"Node", "string", 1},
            {"Nominated Node", "string", 1},
            {"Readiness Gates", "string", 1}};
  if (p == "deployments")
    return {{"Name", "string", 0, "name"}, {"Ready", "string", 0},   {"Up-to-date", "integer", 0},
            {"Available", "integer", 0},   {"Age", "string", 0},     {"Containers", "string", 1},
            {"Images", "string", 1},       {"Selector", "string", 1}};
  if (p == "replicasets")
    return {{"Name", "string", 0, "name"},
            {"Desired", "integer", 0},
            {"Current", "integer", 0},
            {"Ready", "integer", 0},
            {"Age", "string", 0}};
  if (p == "namespaces") return {{"Name", "string", 0, "name"}, {"Status", "string", 0}, {"Age", "string", 0}};
  if (p == "secrets")
    return {{"Name", "string", 0, "name"}, {"Type", "string", 0}, {"Data", "string", 0}, {"Age", "string", 0}};
  if (p == "configmaps") return {{"Name", "string", 0, "name"}, {"Data", "string", 0}, {"Age", "string", 0}};
  if (p == "serviceaccounts") return {{"Name", "string", 0, "name"}, {"Secrets", "string", 0}, {"Age", "string", 0}};
  if (p == "events")
    return {{"Last Seen", "string", 0}, {"Type", "string", 0},    {"Reason", "string", 0},
            {"Object", "string", 0},    {"Message", "string", 0}, {"Name", "string", 1, "name"}};
  if (p == "services")
    return {{"Name", "string", 0, "name"}, {"Type", "string", 0},    {"Cluster-IP", "string", 0},
            {"External-IP", "string", 0},  {"Port(s)", "string", 0}, {"Age", "string", 0}};
  if (p == "nodes")
    return {{"Name", "string", 0, "name"},
            {"Status", "string", 0},
            {"Roles", "string", 0},
            {"Age", "string", 0},
            {"Version", "string", 0}};
  if (p == "roles" || p == "clusterroles") return {{"Name", "string", 0, "name"}, {"Created At", "date", 0}};
  if (p == "rolebindings" || p == "clusterrolebindings")
    return {{"Name", "string", 0, "name"}, {"Role", "string", 0},   {"Age", "string", 0},
            {"Users", "string", 1},        {"Groups", "string", 1}, {"ServiceAccounts", "string", 1}};
  // Kinds without a branch of their own, including those a fixture adds, get these two columns,
  // and cells_for ends with the matching pair.
  return {{"Name", "string", 0, "name"}, {"Age", "string", 0}};
}

std::string join(const std::vector<std::string>& v, const char* sep = ",") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

std::string or_none(const std::string& s) {
  return s.empty() ? "<none>" : s;
}

json cells_for(const ResourceType& t, const json& o) {
  const std::string& p = t.plural;
  const json& md = field(o, "metadata");
  std::string name = str(md, "name");
  if (p == "pods") {
    const json& spec = field(o, "spec");
    const json& status = field(o, "status");
    std::size_t total = spec.contains("containers") ? field(spec, "containers").size() : 0;
    std::size_t ready = 0;
    long long restarts = 0;
    // The status starts as the pod's phase and is then replaced by the reason of a waiting or
    // terminated container. A running pod with a container waiting on CrashLoopBackOff therefore
    // shows that reason; when several containers have one, the last in the list wins.
    std::string reason = str(status, "phase", "Unknown");
    if (status.contains("containerStatuses")) {
      for (const auto& cs : field(status, "containerStatuses")) {
        // Restarts are summed over all the containers, while ready is counted against the number
        // in the spec. Two containers in the spec with one of them ready show "1/2".
        if (cs.value("ready", false)) ++ready;
        restarts += cs.value("restartCount", 0LL);
        const json& state = field(cs, "state");
        if (state.contains("waiting") && !str(field(state, "waiting"), "reason").empty())
          reason = str(field(state, "waiting"), "reason");
        else if (state.contains("terminated") && !str(field(state, "terminated"), "reason").empty())
          reason = str(field(state, "terminated"), "reason");
      }
    }
    return json::array({name, std::to_string(ready) + "/" + std::to_string(total), reason, std::to_string(restarts),
                        age_of(o), or_none(str(status, "podIP")), or_none(str(spec, "nodeName")), "<none>", "<none>"});
  }
  if (p == "deployments") {
    const json& spec = field(o, "spec");
    const json& status = field(o, "status");
    std::vector<std::string> names, images;
    for (const auto& c : at_path(o, "spec.template.spec.containers")) {
      names.push_back(str(c, "name"));
      images.push_back(str(c, "image"));
    }
    std::vector<std::string> sel;
    // items() on a missing selector gives nothing to loop over. The values must be strings, as get
    // throws for other types.
    for (const auto& [k, v] : at_path(o, "spec.selector.matchLabels").items())
      sel.push_back(k + "=" + v.get<std::string>());
    // A deployment that does not state its replicas counts as wanting one, the Kubernetes default,
    // so without a status it reads "0/1".
    return json::array(
        {name, std::to_string(status.value("readyReplicas", 0)) + "/" + std::to_string(spec.value("replicas", 1)),
         status.value("updatedReplicas", 0), status.value("availableReplicas", 0), age_of(o), join(names), join(images),
         join(sel)});
  }
  if (p == "replicasets")
    return json::array({name, at_path(o, "spec.replicas").is_number() ? at_path(o, "spec.replicas") : json(0),
                        field(o, "status").value("replicas", 0), field(o, "status").value("readyReplicas", 0),
                        age_of(o)});
  if (p == "namespaces") return json::array({name, str(field(o, "status"), "phase", "Active"), age_of(o)});
  // Only the type and the number of keys go into the row; the values of a secret do not appear in
  // the cells.
  if (p == "secrets")
    return json::array(
        {name, str(o, "type", "Opaque"), std::to_string(o.contains("data") ? field(o, "data").size() : 0), age_of(o)});
  if (p == "configmaps")
    return json::array({name, std::to_string(o.contains("data") ? field(o, "data").size() : 0), age_of(o)});
  if (p == "serviceaccounts")
    return json::array({name, std::to_string(o.contains("secrets") ? field(o, "secrets").size() : 0), age_of(o)});
  if (p == "events") {
    std::string last = str(o, "lastTimestamp");
    // The last occurrence is preferred because an event may repeat long after it was created;
    // creation time is the fallback.
    std::string seen =
        last.empty() ? age_of(o) : human_duration(static_cast<long long>(std::time(nullptr) - parse_time(last)));
    std::string object = str(field(o, "involvedObject"), "kind");
    // The object column uses the lower-case kind, so an event on Pod web reads "pod/web".
    std::transform(object.begin(), object.end(), object.begin(), [](unsigned char c) { return std::tolower(c); });
    object += "/" + str(field(o, "involvedObject"), "name");
    return json::array({seen, str(o, "type"), str(o, "reason"), object, str(o, "message"), name});
  }
  if (p == "services") {
    std::vector<std::string> ports;
    for (const auto& port : at_path(o, "spec.ports"))
      ports.push_back(std::to_string(port.value("port", 0)) + "/" + str(port, "protocol", "TCP"));
    return json::array({name, str(field(o, "spec"), "type", "ClusterIP"), or_none(str(field(o, "spec"), "clusterIP")),
                        "<none>", or_none(join(ports)), age_of(o)});
  }
  if (p == "nodes") {
    std::string ready = "Unknown";
    // Without a Ready condition the node stays "Unknown". With one, any status other than "True"
    // counts as NotReady, including a status of "Unknown".
    for (const auto& c : at_path(o, "status.conditions"))
      if (str(c, "type") == "Ready") ready = str(c, "status") == "True" ? "Ready" : "NotReady";
    std::vector<std::string> roles;
    const json& node_labels = field(md, "labels");
    // A role is the part of the label key after its prefix, which is 24 characters long:
    // "node-role.kubernetes.io/worker" gives "worker". The label's value plays no part.
    if (node_labels.is_object())
      for (const auto& [k, v] : node_labels.items())
        if (k.rfind("node-role.kubernetes.io/", 0) == 0) roles.push_back(k.substr(24));
    return json::array(
        {name, ready, or_none(join(roles)), age_of(o), str(at_path(o, "status.nodeInfo"), "kubeletVersion")});
  }
  // The time is passed on unformatted because the column is declared as a date, which leaves the
  // formatting to the client.
  if (p == "roles" || p == "clusterroles") return json::array({name, str(md, "creationTimestamp")});
  if (p == "rolebindings" || p == "clusterrolebindings") {
    std::vector<std::string> users, groups, sas;
    // Subjects are sorted into three cells by kind. Service accounts carry their namespace, since
    // the same name can exist in several.
    for (const auto& s : o.value("subjects", json::array())) {
      std::string kind = str(s, "kind");
      if (kind == "User") users.push_back(str(s, "name"));
      if (kind == "Group") groups.push_back(str(s, "name"));
      if (kind == "ServiceAccount") sas.push_back(str(s, "namespace") + "/" + str(s, "name"));
    }
    return json::array({name, str(field(o, "roleRef"), "kind") + "/" + str(field(o, "roleRef"), "name"), age_of(o),
                        join(users), join(groups), join(sas)});
  }
  return json::array({name, age_of(o)});
}

// The reduced form for clients that ask for metadata only, also placed in table rows unless the
// request asks for full objects or none.
json partial_metadata(const json& o) {
  return json{{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", field(o, "metadata")}};
}

json column_definitions(const ResourceType& t) {
  json defs = json::array();
  for (const auto& c : columns_for(t)) {
    defs.push_back({{"name", c.name},
                    {"type", c.type},
                    {"format", c.format},
                    {"description", std::string(c.name) + " of the object"},
                    {"priority", c.priority}});
  }
  return defs;
}

// ---- RBAC ----------------------------------------------------------------------------

struct Attributes {
  // Describes one action to be judged. handle fills these fields by position in braces, so adding
  // or moving one changes what those initialisers mean.
  std::string user;
  std::vector<std::string> groups;
  std::string verb;
  // Selects which fields count: group, resource, subresource, name and ns when true, only path
  // when false. The user, groups and verb are used in both cases.
  bool resource_request = true;
  // An empty ns means cluster scope or all namespaces, and an empty name means the collection as a
  // whole.
  std::string group, resource, subresource, name, ns;
  std::string path;  // non-resource requests
};

// Serves the verbs and apiGroups of a rule, where "*" stands for everything. The core group is the
// empty string, so a rule must list "" or "*" to cover pods.
bool has(const json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v.is_string() && (v == value || v == "*")) return true;
  return false;
}

// Every part of a rule has to fit: the verb, then either the URL or the group, resource and name.
// Rules only grant; nothing in one can deny, so callers may stop at the first match.
bool rule_matches(const json& rule, const Attributes& a) {
  if (!has(rule.value("verbs", json::array()), a.verb)) return false;
  if (!a.resource_request) {
    for (const auto& u : rule.value("nonResourceURLs", json::array())) {
      std::string url = u.get<std::string>();
      if (url == "*" || url == a.path) return true;
      if (!url.empty() && url.back() == '*' && a.path.rfind(url.substr(0, url.size() - 1), 0) == 0) return true;
    }
    return false;
  }
  if (!has(rule.value("apiGroups", json::array()), a.group)) return false;
  // A subresource needs a grant of its own. For the log of a pod this is "pods/log", so a rule
  // that names only "pods" does not open the logs.
  std::string combined = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  bool resource_ok = false;
  for (const auto& r : rule.value("resources", json::array())) {
    std::string res = r.get<std::string>();
    if (res == "*" || res == combined) resource_ok = true;
    if (!a.subresource.empty() && (res == "*/" + a.subresource || res == a.resource + "/*")) resource_ok = true;
  }
  if (!resource_ok) return false;
  const json names = rule.value("resourceNames", json::array());
  if (!names.empty()) {
    // A rule limited to certain names cannot cover a request without a name, so it grants a get of
    // one of those objects but no plain list of them.
    if (a.name.empty()) return false;
    bool found = false;
    for (const auto& n : names)
      if (n == a.name) found = true;
    if (!found) return false;
  }
  return true;
}

// Rules every authenticated user has (discovery and self reviews).
const json& implicit_rules() {
  // Base paths are listed next to their starred forms because the starred form does not match the
  // base path. authorize applies these rules only to members of system:authenticated, and the
  // rules review reports them first.
  static const json rules = json::array({
      {{"verbs", {"get"}},
       {"nonResourceURLs",
        {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/livez", "/readyz", "/version", "/version/", "/openapi",
         "/openapi/*"}}},
      {{"verbs", {"create"}},
       {"apiGroups", {"authorization.k8s.io"}},
       {"resources", {"selfsubjectaccessreviews", "selfsubjectrulesreviews"}}},
  });
  return rules;
}

}  // namespace

// Everything a cluster knows, filled by load and shared through a pointer. That pointer is what
// lets the const handle change objects and the version counter, always under the lock.
struct FixtureCluster::State {
  // Patches change objects; every request holds this while it is answered.
  std::mutex lock;
  // Root of the fixture folder, kept because log files are read from its logs folder at the time
  // of the request and not at load.
  std::filesystem::path dir;
  std::vector<FixtureUser> users;
  // type key -> (namespace/name -> object), ordered for stable listing
  std::map<std::string, std::map<std::pair<std::string, std::string>, json>> objects;
  // One counter for all objects. load and each patch raise it before use, so the first object
  // loaded gets 101, and lists report its current value as their version.
  long long resource_version = 100;
  // Aggregated group versions whose backend is down: listed in /apis, answered with 503.
  std::vector<std::pair<std::string, std::string>> unavailable;
  // Containers whose followed log is written while it is read: `lines` numbered lines,
  // `first_chunk` of them at once (when not 0), then `per_chunk` at a time every `interval`,
  // each padded to at least `line_bytes`; then the body ends.
  struct ChattyLog {
    std::string ns, pod, container;
    std::size_t lines = 0;
    std::size_t per_chunk = 1;
    std::chrono::milliseconds interval{0};
    std::size_t first_chunk = 0;
    std::size_t line_bytes = 0;
  };
  std::vector<ChattyLog> chatty;
  // Logs given inline (for pods whose names make no folder name): (namespace, pod,
  // container + ".log" or ".previous.log") -> lines, each beginning with its time stamp.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> inline_logs;
  // The built-in kinds, then those a FixtureResourceTypes file adds (served empty).
  ResourceTypes types = resource_types();

  // Compares all three names, as two containers of one pod may log differently. The result points
  // into the vector, so a writer thread has to be given a copy.
  const ChattyLog* chatty_log(const std::string& ns, const std::string& pod, const std::string& container) const {
    for (const auto& c : chatty)
      if (c.ns == ns && c.pod == pod && c.container == container) return &c;
    return nullptr;
  }

  // Cluster-scoped objects are stored under an empty namespace, so ns is ignored for them. The
  // pointer leads into the map and is good only while the lock is held.
  const json* find(const ResourceType& t, const std::string& ns, const std::string& name) const {
    auto it = objects.find(t.key());
    if (it == objects.end()) return nullptr;
    auto jt = it->second.find({t.namespaced ? ns : std::string(), name});
    return jt == it->second.end() ? nullptr : &jt->second;
  }

  // The map is ordered by namespace and then name, so repeated calls give the same order. The page
  // offsets in continue tokens depend on that.
  std::vector<const json*> all(const std::string& key) const {
    std::vector<const json*> out;
    auto it = objects.find(key);
    if (it == objects.end()) return out;
    for (const auto& [k, v] : it->second) out.push_back(&v);
    return out;
  }

  // A service account is matched through its user name: account bot in namespace ci must be
  // "system:serviceaccount:ci:bot". When the subject states no namespace, that of the binding is
  // used, which is empty for a cluster binding.
  static bool subject_matches(const json& s, const Attributes& a, const std::string& binding_ns) {
    std::string kind = str(s, "kind");
    std::string name = str(s, "name");
    if (kind == "User") return name == a.user;
    if (kind == "Group") return std::find(a.groups.begin(), a.groups.end(), name) != a.groups.end();
    if (kind == "ServiceAccount")
      return a.user == "system:serviceaccount:" + str(s, "namespace", binding_ns) + ":" + name;
    return false;
  }

  static std::string describe_subject(const json& s) { return str(s, "kind") + " \"" + str(s, "name") + "\""; }

  // A RoleBinding may refer to a ClusterRole, for which ns is ignored, or to a Role in its own
  // namespace. Dereferencing find_type relies on both role kinds being in the built-in table, to
  // which load only adds. A reference to a role that does not exist gives nullptr, and the binding
  // then grants nothing.
  const json* role_for(const json& binding, const std::string& ns) const {
    const json& ref = field(binding, "roleRef");
    std::string kind = str(ref, "kind");
    std::string name = str(ref, "name");
    const std::string rbac_group = "rbac.authorization.k8s.io";
    if (kind == "ClusterRole") return find(*find_type(types, rbac_group, "v1", "clusterroles"), "", name);
    if (kind == "Role") return find(*find_type(types, rbac_group, "v1", "roles"), ns, name);
    return nullptr;
  }

  /// Calls fn(binding description, rules) for every binding that applies to the subject in
  /// `ns` (cluster bindings always; role bindings of `ns` when it is not empty).
  void for_each_rule_set(const Attributes& a, const std::string& ns,
                         const std::function<bool(const std::string&, const json&)>& fn) const {
    // Cluster bindings are visited before those of the namespace, so when both would allow a
    // request, the reason names the cluster binding.
    for (const json* b : all("rbac.authorization.k8s.io/clusterrolebindings")) {
      for (const auto& s : b->value("subjects", json::array())) {
        if (!subject_matches(s, a, "")) continue;
        const json* role = role_for(*b, "");
        if (!role) continue;
        std::string why = "RBAC: allowed by ClusterRoleBinding \"" + str(field((*b), "metadata"), "name") + "\" of " +
                          str(field((*b), "roleRef"), "kind") + " \"" + str(field((*b), "roleRef"), "name") + "\" to " +
                          describe_subject(s);
        // True from fn ends the whole walk, which authorize uses at its first match. Otherwise the
        // break moves on to the next binding, so one that names the user and also one of the
        // user's groups is reported only once.
        if (fn(why, role->value("rules", json::array()))) return;
        break;
      }
    }
    // A request without a namespace can be allowed by cluster bindings only, so role bindings do
    // not open lists across namespaces.
    if (ns.empty()) return;
    for (const json* b : all("rbac.authorization.k8s.io/rolebindings")) {
      if (str(field((*b), "metadata"), "namespace") != ns) continue;
      for (const auto& s : b->value("subjects", json::array())) {
        if (!subject_matches(s, a, ns)) continue;
        const json* role = role_for(*b, ns);
        if (!role) continue;
        std::string why = "RBAC: allowed by RoleBinding \"" + str(field((*b), "metadata"), "name") + "/" + ns +
                          "\" of " + str(field((*b), "roleRef"), "kind") + " \"" + str(field((*b), "roleRef"), "name") +
                          "\" to " + describe_subject(s);
        if (fn(why, role->value("rules", json::array()))) return;
        break;
      }
    }
  }

  // Returns whether the action is allowed and, if a binding allowed it, which one. The reason is
  // empty for a refusal, for a member of system:masters and for the implicit rules.
  std::pair<bool, std::string> authorize(const Attributes& a) const {
    // Members of this group pass before any rule is read, so they need no bindings in the
    // fixtures.
    if (std::find(a.groups.begin(), a.groups.end(), "system:masters") != a.groups.end()) return {true, ""};
    if (std::find(a.groups.begin(), a.groups.end(), "system:authenticated") != a.groups.end())
      for (const auto& rule : implicit_rules())
        if (rule_matches(rule, a)) return {true, ""};
    bool allowed = false;
    std::string reason;
    // Returning true at the first fitting rule stops the search, so the reason names the binding
    // that granted access and is not overwritten by later ones.
    for_each_rule_set(a, a.ns, [&](const std::string& why, const json& rules) {
      for (const auto& r : rules) {
        if (rule_matches(r, a)) {
          allowed = true;
          reason = why;
          return true;
        }
      }
      return false;
    });
    return {allowed, reason};
  }
};

namespace {

// Follows the wording of the Kubernetes server, for instance: pods "web" is forbidden: User "dev"
// cannot get resource "pods" in API group "" in the namespace "default". The type may be null,
// which is how refusals of plain paths are built.
Reply forbidden(const Attributes& a, const ResourceType* t) {
  std::string who = "User \"" + a.user + "\"";
  if (!a.resource_request)
    return Reply::status_error(403, "Forbidden",
                               "forbidden: " + who + " cannot " + a.verb + " path \"" + a.path + "\"");
  std::string res = t ? t->qualified() : a.resource;
  std::string lead = res + (a.name.empty() ? "" : " \"" + a.name + "\"");
  std::string combined = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  std::string scope = a.ns.empty() ? " at the cluster scope" : " in the namespace \"" + a.ns + "\"";
  return Reply::status_error(403, "Forbidden",
                             lead + " is forbidden: " + who + " cannot " + a.verb + " resource \"" + combined +
                                 "\" in API group \"" + a.group + "\"" + scope);
}

// Names the missing object in the details too, so a client need not read the message. The details'
// kind holds the plural, as Kubernetes does it. The ordered JSON type keeps the keys in the order
// they are set here.
Reply not_found(const ResourceType& t, const std::string& name) {
  ojson j;
  j["kind"] = "Status";
  j["apiVersion"] = "v1";
  j["metadata"] = json::object();
  j["status"] = "Failure";
  j["message"] = t.qualified() + " \"" + name + "\" not found";
  j["reason"] = "NotFound";
  j["details"] = {{"name", name}, {"group", t.group}, {"kind", t.plural}};
  j["code"] = 404;
  return Reply::json(j.dump(), 404);
}

Reply bad_request(std::string message) {
  return Reply::status_error(400, "BadRequest", std::move(message));
}

// For a path or type that is not served at all; an object missing from a known type goes through
// not_found.
Reply not_found_path() {
  return Reply::status_error(404, "NotFound", "the server could not find the requested resource");
}

// A substring search over the whole header, with no regard to preference order or quality values.
// The first form tested by the caller wins.
bool accept_has(const RecordedRequest& r, std::string_view what) {
  auto accept = r.header("Accept");
  return accept && accept->find(what) != std::string::npos;
}

// Short names are left out when there are none, so the document does not carry an empty list.
json api_resource(const ResourceType& t) {
  json j = {{"name", t.plural},
            {"singularName", t.singular},
            {"namespaced", t.namespaced},
            {"kind", t.kind},
            {"verbs", t.verbs}};
  if (!t.short_names.empty()) j["shortNames"] = t.short_names;
  return j;
}

}  // namespace

namespace {

// Writes a chatty container's numbered lines into its followed log, then ends the body.
void write_chatty_log(std::shared_ptr<ChunkFeed> feed, FixtureCluster::State::ChattyLog log, bool timestamps) {
  // Runs on a detached thread after the request has been answered. The feed and the settings are
  // therefore taken by value, and no cluster state is touched here.
  const std::string filler = "the quick brown fox jumps over the lazy dog";
  std::size_t written = 0;
  while (written < log.lines) {
    std::string chunk;
    // The larger first chunk stands for what the log already held when the client connected. With
    // 10 lines, a first chunk of 4 and 5 per chunk, the pushes carry 4, 5 and 1 lines.
    const std::size_t count = written == 0 && log.first_chunk > 0 ? log.first_chunk : log.per_chunk;
    for (std::size_t i = 0; i < count && written < log.lines; ++i) {
      ++written;
      if (timestamps) {
        // the time the line is written, so a reader can tell how late it arrives
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        // The remainder keeps only the part below one second, which the stamp prints as six
        // digits.
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
        chunk += stamp;
      }
      // Padding is measured from here, after the time stamp, so lines have the same minimum length
      // with and without stamps. The newline is added after the padding and is not counted.
      const std::size_t start = chunk.size();
      chunk += "line " + std::to_string(written) + " of " + std::to_string(log.lines) + ": " + filler;
      if (chunk.size() - start < log.line_bytes) chunk.append(log.line_bytes - (chunk.size() - start), 'x');
      chunk += "\n";
    }
    feed->push(std::move(chunk));
    if (log.interval.count() > 0) std::this_thread::sleep_for(log.interval);
  }
  // Without this a reader would wait for more lines after the last one.
  feed->close();
}

}  // namespace

std::shared_ptr<FixtureCluster> FixtureCluster::load(const std::filesystem::path& dir) {
  auto cluster = std::make_shared<FixtureCluster>();
  // The State is filled through st while nothing else can see the cluster, so loading takes no
  // lock.
  cluster->m_state = std::make_shared<State>();
  State& st = *cluster->m_state;
  st.dir = dir;
  if (!std::filesystem::is_directory(dir)) throw std::runtime_error("fixture folder not found: " + dir.string());
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  // Directory iteration has no defined order. Sorting makes versions and overrides repeatable, and
  // it decides what may depend on what: a file that adds resource types must sort before the files
  // with objects of those kinds.
  std::sort(files.begin(), files.end());
  auto add = [&](json obj, const std::filesystem::path& file) {
    // An object of an unknown kind stops the load, so a spelling mistake in a fixture shows up at
    // the start and not as an empty list later.
    const ResourceType* t = find_type_by_kind(st.types, str(obj, "apiVersion"), str(obj, "kind"));
    if (!t)
      throw std::runtime_error(file.string() + ": unknown kind " + str(obj, "apiVersion") + "/" + str(obj, "kind"));
    // Refers into obj, and obj is moved at the end of this function, so all changes to the
    // metadata have to come before that.
    json& md = obj["metadata"];
    std::string name = str(md, "name");
    if (name.empty()) throw std::runtime_error(file.string() + ": object without metadata.name");
    // Namespaced objects without a namespace go to "default", and the value is written back so
    // that filters on metadata.namespace find it. Cluster-scoped ones use an empty namespace as
    // their key.
    std::string ns = t->namespaced ? str(md, "namespace", "default") : "";
    if (t->namespaced) md["namespace"] = ns;
    // The identifier is made from the object's own kind, namespace and name, so it is the same on
    // every load. "Pod/default/web" gives 30 hex digits, is doubled to reach 32, and becomes
    // 506f642f-6465-6661-756c-742f77656250.
    if (!md.contains("uid")) {
      std::string seed = t->kind + "/" + ns + "/" + name;
      std::string hex;
      for (unsigned char c : seed) {
        static constexpr char digits[] = "0123456789abcdef";
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0xF]);
      }
      while (hex.size() < 32) hex += hex;
      md["uid"] = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
                  hex.substr(20, 12);
    }
    // An hour ago by default, so right after loading such an object shows an age of "60m".
    if (!md.contains("creationTimestamp")) md["creationTimestamp"] = format_time(std::time(nullptr) - 3600);
    md["resourceVersion"] = std::to_string(++st.resource_version);
    // The key uses the local ns and name, not the object that is being moved. A later object with
    // the same type, namespace and name replaces the earlier one.
    st.objects[t->key()][{ns, name}] = std::move(obj);
  };
  for (const auto& file : files) {
    json doc;
    try {
      doc = json::parse(read_file(file));
    } catch (const json::exception& e) {
      // The parser's message knows only a position in the text, so the file's path is put in front
      // of it.
      throw std::runtime_error(file.string() + ": " + e.what());
    }
    std::string kind = str(doc, "kind");
    // Kinds beginning with Fixture that are handled below configure the cluster itself and are not
    // stored as objects; every other document goes through add.
    if (kind == "FixtureUnavailableGroupVersions") {
      for (const auto& gv : doc.value("groupVersions", json::array()))
        st.unavailable.emplace_back(str(gv, "group"), str(gv, "version"));
    } else if (kind == "FixtureChattyLogs") {
      for (const auto& c : doc.value("logs", json::array())) {
        // Filled in the order of the struct's fields. Lines per chunk are raised to at least one,
        // because the writer would push empty chunks forever if a round added no line.
        State::ChattyLog log{str(c, "namespace"),
                             str(c, "pod"),
                             str(c, "container"),
                             c.value("lines", std::size_t{0}),
                             std::max<std::size_t>(1, c.value("linesPerChunk", std::size_t{1})),
                             std::chrono::milliseconds{c.value("intervalMs", 0)},
                             c.value("firstChunkLines", std::size_t{0}),
                             c.value("lineBytes", std::size_t{0})};
        st.chatty.push_back(std::move(log));
      }
    } else if (kind == "FixtureLogs") {
      for (const auto& l : doc.value("logs", json::array())) {
        // The same name as a log file would have on disk, such as "app.log" or "app.previous.log",
        // so handle can look in both places with one name.
        const std::string log_name = str(l, "container") + (l.value("previous", false) ? ".previous.log" : ".log");
        st.inline_logs[{str(l, "namespace"), str(l, "pod"), log_name}] = l.value("lines", std::vector<std::string>{});
      }
    } else if (kind == "FixtureResourceTypes") {
      for (const auto& r : doc.value("resources", json::array())) {
        // The version is fixed to v1, the only one handle routes and api_group announces. Types
        // are namespaced unless the fixture says otherwise, and they start without objects.
        ResourceType t{str(r, "group"),
                       "v1",
                       str(r, "plural"),
                       str(r, "singular"),
                       str(r, "kind"),
                       r.value("namespaced", true),
                       read_verbs,
                       {},
                       {}};
        // A second type with the same plural in the same group would never be found, since
        // find_type returns the first, so it is refused here.
        if (t.plural.empty() || t.kind.empty() || find_type(st.types, t.group, t.version, t.plural))
          throw std::runtime_error(file.string() + ": a resource type needs a new plural and a kind");
        st.types.push_back(std::move(t));
      }
    } else if (kind == "FixtureUsers") {
      for (const auto& u : doc.value("users", json::array()))
        st.users.push_back(FixtureUser{str(u, "name"), u.value("groups", std::vector<std::string>{})});
    } else if (kind == "List") {
      // A missing items key reads as null, over which the loop does nothing, so an empty List is
      // accepted.
      for (auto& item : doc["items"]) add(item, file);
    } else {
      add(std::move(doc), file);
    }
  }
  // Without any users in the fixtures one administrator is supplied, whose group passes every
  // permission check.
  if (st.users.empty()) st.users.push_back(FixtureUser{"admin", {"system:masters"}});
  return cluster;
}

const std::vector<FixtureUser>& FixtureCluster::users() const noexcept {
  return m_state->users;
}

// The returned function owns a share of the cluster, which keeps it alive for as long as the
// server holds the handler.
Handler FixtureCluster::handler(std::shared_ptr<const FixtureCluster> cluster) {
  return [cluster](const RecordedRequest& r) { return cluster->handle(r); };
}

namespace {

json version_doc() {
  return {{"major", "1"},
          {"minor", "32"},
          {"gitVersion", "v1.32.4"},
          {"gitCommit", "fake"},
          {"gitTreeState", "clean"},
          {"buildDate", "2025-04-22T00:00:00Z"},
          {"goVersion", "go1.23.6"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

// Keeps the order in which groups first appear in the table. The core group has no name and is
// left out, as clients find it under /api.
std::vector<std::string> group_names(const ResourceTypes& types) {
  std::vector<std::string> out;
  for (const auto& t : types)
    if (!t.group.empty() && std::find(out.begin(), out.end(), t.group) == out.end()) out.push_back(t.group);
  return out;
}

// Each group has the single version v1, which is therefore also the preferred one.
json api_group(const std::string& name) {
  json gv = {{"groupVersion", name + "/v1"}, {"version", "v1"}};
  return {{"kind", "APIGroup"},
          {"apiVersion", "v1"},
          {"name", name},
          {"versions", json::array({gv})},
          {"preferredVersion", gv}};
}

/// The OpenAPI v3 index: one entry per group version ("api/v1", "apis/apps/v1").
json openapi_v3_index(const ResourceTypes& types) {
  json paths = json::object();
  for (const auto& t : types) {
    const std::string key = t.group.empty() ? "api/" + t.version : "apis/" + t.group + "/" + t.version;
    // Several types share a group version, so this assignment repeats with the same value and the
    // index ends up with one entry for each.
    paths[key] = {{"serverRelativeURL", "/openapi/v3/" + key + "?hash=fake"}};
  }
  return {{"paths", paths}};
}

/// What kubectl reads of a group version's OpenAPI v3 document before it patches: the patch
/// operation of each kind and its query parameters (server-side field validation).
std::optional<json> openapi_v3_group_version(const ResourceTypes& types, const std::string& key) {
  json paths = json::object();
  for (const auto& t : types) {
    const std::string gv_key = t.group.empty() ? "api/" + t.version : "apis/" + t.group + "/" + t.version;
    // Kinds that cannot be patched are skipped. If that leaves nothing, the result is nullopt and
    // the caller answers 404, the same as for an unknown key.
    if (gv_key != key || std::find(t.verbs.begin(), t.verbs.end(), "patch") == t.verbs.end()) continue;
    // For deployments this builds "/apis/apps/v1/namespaces/{namespace}/deployments/{name}"; the
    // braces are part of the document's path template and are not filled in.
    const std::string path = "/" + gv_key + (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.plural + "/{name}";
    json params = json::array();
    for (const char* name : {"dryRun", "fieldManager", "fieldValidation", "force"}) {
      params.push_back({{"name", name}, {"in", "query"}, {"schema", {{"type", "string"}}}});
    }
    paths[path] = {
        {"patch",
         {{"operationId", "patch" + t.kind},
          {"parameters", params},
          {"responses", {{"200", {{"description", "OK"}}}}},
          {"x-kubernetes-action", "patch"},
          {"x-kubernetes-group-version-kind", {{"group", t.group}, {"version", t.version}, {"kind", t.kind}}}}}};
  }
  if (paths.empty()) return std::nullopt;
  return json{{"openapi", "3.0.0"}, {"info", {{"title", "Kubernetes"}, {"version", "v1.32.4"}}}, {"paths", paths}};
}

json resource_list(const ResourceTypes& types, const std::string& group, const std::string& version) {
  json resources = json::array();
  for (const auto& t : types) {
    if (t.group != group || t.version != version) continue;
    resources.push_back(api_resource(t));
    // Subresources are listed as entries of their own, "pods/log" for example, with get as their
    // only verb and the kind of their parent.
    for (const auto& sub : t.subresources)
      resources.push_back({{"name", t.plural + "/" + sub},
                           {"singularName", ""},
                           {"namespaced", t.namespaced},
                           {"kind", t.kind},
                           {"verbs", {"get"}}});
  }
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group.empty() ? version : group + "/" + version},
          {"resources", resources}};
}

// ---- the protobuf form of the review requests ------------------------------------------
// kubectl sends access reviews as Kubernetes protobuf: "k8s\0", then a runtime.Unknown
// whose field 2 holds the object. Only the fields the reviews use are read.

struct ProtoReader {
  // The part not yet read; reading moves its start forward. The views handed out point into the
  // original bytes, so those have to outlive them.
  std::string_view data;
  // Once false it stays false and ends all reading. next() gives nullopt both at the end and after
  // an error, so a caller has to look here to tell them apart.
  bool ok = true;

  bool done() const { return data.empty() || !ok; }
  // Seven bits per byte, lowest first, with the top bit set while more follow: AC 02 gives 0x2C +
  // (2 << 7) = 44 + 256 = 300. The tenth byte is the last one read; if it still asks for more, the
  // number is invalid.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (data.empty()) {
        ok = false;
        return 0;
      }
      auto b = static_cast<unsigned char>(data.front());
      data.remove_prefix(1);
      v |= std::uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  /// Next field: number and, for length-delimited fields, the bytes (others are skipped).
  std::optional<std::pair<std::uint64_t, std::string_view>> next() {
    while (!done()) {
      std::uint64_t key = varint();
      if (!ok) return std::nullopt;
      // The low three bits give the wire type and the rest the field number: 0x12 is field 2 with
      // wire type 2, a length followed by that many bytes.
      std::uint64_t wire = key & 7;
      if (wire == 2) {
        std::uint64_t len = varint();
        // The length comes from the input, so it is compared with what is left before any bytes
        // are taken.
        if (!ok || len > data.size()) {
          ok = false;
          return std::nullopt;
        }
        auto bytes = data.substr(0, len);
        data.remove_prefix(len);
        return std::pair{key >> 3, bytes};
      }
      // Fields of the other types are stepped over by their size: a varint, eight bytes or four
      // bytes. For an unknown type or one cut short the size is not known, so reading stops with
      // an error.
      if (wire == 0)
        varint();
      else if (wire == 1 && data.size() >= 8)
        data.remove_prefix(8);
      else if (wire == 5 && data.size() >= 4)
        data.remove_prefix(4);
      else
        ok = false;
    }
    return std::nullopt;
  }
};

// Copies the named fields out as strings and ignores other numbers. When a field is repeated the
// last one counts, as protobuf defines for single values.
json proto_fields(std::string_view bytes, const std::vector<std::pair<std::uint64_t, const char*>>& names) {
  json out = json::object();
  ProtoReader r{bytes};
  while (auto f = r.next())
    for (const auto& [num, name] : names)
      if (num == f->first) out[name] = std::string(f->second);
  return out;
}

std::optional<json> review_from_protobuf(std::string_view body, const std::string& kind) {
  // The prefix contains a zero byte, so its length is given; built from the plain literal, the
  // view would end after "k8s".
  if (body.substr(0, 4) != std::string_view("k8s\0", 4)) return std::nullopt;
  ProtoReader unknown{body.substr(4)};
  // Unwraps two layers by their field 2: first the object inside the envelope, then the spec
  // inside the object. The views refer to body throughout, so nothing is copied until the strings
  // are made.
  std::string_view raw;
  while (auto f = unknown.next())
    if (f->first == 2) raw = f->second;
  if (!unknown.ok) return std::nullopt;
  ProtoReader object{raw};
  std::string_view spec_bytes;
  while (auto f = object.next())
    if (f->first == 2) spec_bytes = f->second;
  if (!object.ok) return std::nullopt;
  json spec = json::object();
  ProtoReader sr{spec_bytes};
  while (auto f = sr.next()) {
    // The spec of a rules review has another layout: its field 1 is the namespace, whereas in the
    // access reviews it is the resource attributes.
    if (kind == "SelfSubjectRulesReview") {
      if (f->first == 1) spec["namespace"] = std::string(f->second);
      continue;
    }
    // Groups arrive as one field 4 each, and push_back on the still missing key turns it into an
    // array first.
    if (f->first == 1)
      spec["resourceAttributes"] = proto_fields(f->second, {{1, "namespace"},
                                                            {2, "verb"},
                                                            {3, "group"},
                                                            {4, "version"},
                                                            {5, "resource"},
                                                            {6, "subresource"},
                                                            {7, "name"}});
    else if (f->first == 2)
      spec["nonResourceAttributes"] = proto_fields(f->second, {{1, "path"}, {2, "verb"}});
    else if (f->first == 3)
      spec["user"] = std::string(f->second);
    else if (f->first == 4)
      spec["groups"].push_back(std::string(f->second));
  }
  if (!sr.ok) return std::nullopt;
  // The result has the shape of a parsed JSON body, so the review code need not know which
  // encoding the client used.
  return json{{"kind", kind}, {"apiVersion", "authorization.k8s.io/v1"}, {"spec", spec}};
}

struct Continue {
  std::size_t offset = 0;
};

// Reverses the token made by a list: the decoded text "offset:500" has a prefix of seven
// characters, and the rest gives 500. Bad base64, another prefix and a number that does not parse
// all give nullopt.
std::optional<Continue> decode_continue(const std::string& token) {
  const std::string raw = digest::base64_decode(token).value_or(std::string());
  if (raw.rfind("offset:", 0) != 0) return std::nullopt;
  try {
    return Continue{static_cast<std::size_t>(std::stoull(raw.substr(7)))};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

/// A JSON merge patch (RFC 7386). The strategic form is read the same way: its "$" directives
/// are dropped and lists are replaced whole, which is what the fixture's objects need.
void merge_patch(json& target, const json& patch) {
  // A patch that is no object replaces the target outright, which is also how lists and plain
  // values end the recursion.
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  for (const auto& [key, value] : patch.items()) {
    if (!key.empty() && key.front() == '$') continue;
    // Null means removal. Patching {"a":{"x":1,"y":2}} with {"a":{"x":null,"z":3}} therefore
    // leaves {"a":{"y":2,"z":3}}. For a new key, target[key] starts as null and the recursion
    // fills it.
    if (value.is_null()) {
      target.erase(key);
    } else {
      merge_patch(target[key], value);
    }
  }
}

}  // namespace

Reply FixtureCluster::handle(const RecordedRequest& req) const {
  // Held until the reply is built, so requests are answered one at a time and the object pointers
  // used below stay valid. Feeds returned in a reply go on without it.
  std::lock_guard held(m_state->lock);
  State& st = *m_state;
  const std::string& path = req.path;
  // A caller without an identity is not in system:authenticated, so the implicit discovery rules
  // do not apply and even /version needs a binding.
  Identity who = req.identity ? *req.identity : Identity{"system:anonymous", {"system:unauthenticated"}};

  // Impersonation (kubectl --as/--as-group): the caller must be allowed to impersonate, and
  // the request then runs as the named user with the groups the server adds.
  if (auto as_user = req.header("Impersonate-User")) {
    // The group header may occur several times, so all headers are walked. Names are lowered first
    // because HTTP header names ignore case.
    std::vector<std::string> as_groups;
    for (const auto& h : req.headers) {
      std::string name = h.name;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "impersonate-group") as_groups.push_back(h.value);
    }
    // Judged as the original caller, whose identity is still in who; it is replaced only after
    // every check has passed.
    auto may = [&](const char* resource, const std::string& name, const std::string& ns) {
      Attributes a{who.user, who.groups, "impersonate", true, "", resource, "", name, ns, {}};
      return st.authorize(a).first;
    };
    const std::string sa_prefix = "system:serviceaccount:";
    std::optional<std::pair<std::string, std::string>> sa;  // namespace, name
    // A service account has its own resource to be checked against: "system:serviceaccount:ci:bot"
    // leaves "ci:bot", split into namespace ci and name bot. Without the second colon the name is
    // treated as an ordinary user.
    if (as_user->rfind(sa_prefix, 0) == 0) {
      const std::string rest = as_user->substr(sa_prefix.size());
      if (auto colon = rest.find(':'); colon != std::string::npos)
        sa.emplace(rest.substr(0, colon), rest.substr(colon + 1));
    }
    const bool user_ok = sa ? may("serviceaccounts", sa->second, sa->first) : may("users", *as_user, "");
    bool groups_ok = user_ok;
    // Each requested group needs its own permission; one refusal rejects the whole request, so
    // nobody gains a group by naming it next to a permitted user.
    for (const auto& g : as_groups) groups_ok = groups_ok && may("groups", g, "");
    if (!groups_ok) {
      return Reply::status_error(403, "Forbidden",
                                 "users \"" + *as_user + "\" is forbidden: User \"" + who.user +
                                     "\" cannot impersonate resource \"users\" in API group \"\" at the cluster scope");
    }
    Identity as{*as_user, as_groups};
    auto add_group = [&](const std::string& g) {
      if (std::find(as.groups.begin(), as.groups.end(), g) == as.groups.end()) as.groups.push_back(g);
    };
    // Service accounts also belong to a group for all accounts and one for their namespace.
    // add_group skips groups that the caller already named.
    if (sa) {
      add_group("system:serviceaccounts");
      add_group("system:serviceaccounts:" + sa->first);
    }
    if (*as_user != "system:anonymous") add_group("system:authenticated");
    who = std::move(as);
  }

  // Split the path.
  std::vector<std::string> segs;
  {
    // Empty pieces are dropped, so a trailing or doubled slash does not change how a resource path
    // is read.
    std::stringstream ss(path);
    std::string s;
    while (std::getline(ss, s, '/'))
      if (!s.empty()) segs.push_back(s);
  }

  // Common path for answers that are no resources. Permission is always checked for the verb get
  // and comes before the method check, so a caller without access sees 403 whatever the method;
  // the answer is built only after both.
  auto non_resource = [&](const std::function<Reply()>& answer) {
    Attributes a{who.user, who.groups, "get", false, {}, {}, {}, {}, {}, path};
    if (!st.authorize(a).first) return forbidden(a, nullptr);
    if (req.method != "GET")
      return Reply::status_error(405, "MethodNotAllowed",
                                 "the server does not allow this method on the requested resource");
    return answer();
  };

  if (path == "/version" || path == "/version/") return non_resource([] { return Reply::json(version_doc().dump()); });
  if (path == "/healthz" || path == "/livez" || path == "/readyz")
    return non_resource([] { return Reply::text("ok"); });
  if (path == "/openapi/v3" || path == "/openapi/v3/")
    return non_resource([&] { return Reply::json(openapi_v3_index(st.types).dump()); });
  if (path.rfind("/openapi/v3/", 0) == 0) {
    auto doc = openapi_v3_group_version(st.types, path.substr(std::string("/openapi/v3/").size()));
    if (!doc) return not_found_path();
    return non_resource([&] { return Reply::json(doc->dump()); });
  }
  if (path == "/api" || path == "/api/") {
    return non_resource([&] {
      // The client is told the address it already used, which keeps it right whatever port the
      // server listens on.
      std::string host = req.header("Host").value_or("127.0.0.1");
      return Reply::json(json{{"kind", "APIVersions"},
                              {"versions", {"v1"}},
                              {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", host}}}}}
                             .dump());
    });
  }
  if (path == "/apis" || path == "/apis/") {
    return non_resource([&] {
      json groups = json::array();
      for (const auto& g : group_names(st.types)) {
        json doc = api_group(g);
        // Inside the group list the entries carry no kind or apiVersion of their own, unlike the
        // same document served alone.
        doc.erase("kind");
        doc.erase("apiVersion");
        groups.push_back(doc);
      }
      // Groups whose backend is down are still listed, so a client discovers them and then meets
      // the error when it asks for their resources.
      for (const auto& [g, v] : st.unavailable) {
        json gv = {{"groupVersion", g + "/" + v}, {"version", v}};
        groups.push_back({{"name", g}, {"versions", json::array({gv})}, {"preferredVersion", gv}});
      }
      return Reply::json(json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}}.dump());
    });
  }

  // /api/v1/... or /apis/GROUP/VERSION/...
  std::string group, version;
  // Index of the first segment after the version. For
  // /apis/apps/v1/namespaces/default/deployments/web the group is "apps", the version "v1" and
  // rest is 3, while core paths have no group segment and use 2.
  std::size_t rest = 0;
  if (segs.size() >= 2 && segs[0] == "api") {
    version = segs[1];
    rest = 2;
  } else if (segs.size() >= 2 && segs[0] == "apis") {
    group = segs[1];
    for (const auto& [g, v] : st.unavailable) {
      // Checked before the known groups, because these have no types and would otherwise get 404.
      // The group's own document is still served; a path that goes on to the listed version gets
      // 503.
      if (g != group || (segs.size() >= 3 && segs[2] != v)) continue;
      if (segs.size() == 2) {
        json gv = {{"groupVersion", g + "/" + v}, {"version", v}};
        return Reply::json(json{
            {"kind", "APIGroup"},
            {"apiVersion", "v1"},
            {"name", g},
            {"versions", json::array({gv})},
            {"preferredVersion",
             gv}}.dump());
      }
      return Reply::status_error(503, "ServiceUnavailable", "the server is currently unable to handle the request");
    }
    auto names = group_names(st.types);
    if (std::find(names.begin(), names.end(), group) == names.end()) return not_found_path();
    if (segs.size() == 2) return non_resource([&] { return Reply::json(api_group(group).dump()); });
    version = segs[2];
    rest = 3;
  } else {
    return not_found_path();
  }
  if (version != "v1") return not_found_path();
  if (segs.size() == rest)
    return non_resource([&] { return Reply::json(resource_list(st.types, group, version).dump()); });

  std::vector<std::string> r(segs.begin() + static_cast<long>(rest), segs.end());
  std::string ns, plural, name, sub;
  // At least three segments are needed here because namespaces are resources too:
  // "namespaces/default" is the Namespace object itself, while "namespaces/default/pods" is a
  // collection inside it.
  if (r[0] == "namespaces" && r.size() >= 3) {
    ns = r[1];
    plural = r[2];
    if (r.size() >= 4) name = r[3];
    if (r.size() >= 5) sub = r[4];
    if (r.size() > 5) return not_found_path();
  } else {
    plural = r[0];
    if (r.size() >= 2) name = r[1];
    if (r.size() >= 3) sub = r[2];
    if (r.size() > 3) return not_found_path();
  }
  const ResourceType* t = find_type(st.types, group, version, plural);
  // A cluster-scoped type under a namespace is no valid path. The reverse is allowed: a namespaced
  // type without a namespace means all namespaces.
  if (!t || (t->namespaced == false && !ns.empty())) return not_found_path();
  if (!sub.empty() && std::find(t->subresources.begin(), t->subresources.end(), sub) == t->subresources.end())
    return not_found_path();

  const bool watch = req.query_value("watch") == "true" || req.query_value("watch") == "1";
  Attributes a{who.user, who.groups, "", true, group, plural, sub, name, ns, {}};
  // The method and the shape of the path give the RBAC verb: GET is get with a name, and list or
  // watch without one. PATCH needs a named object and no subresource.
  if (req.method == "GET")
    a.verb = name.empty() ? (watch ? "watch" : "list") : "get";
  else if (req.method == "POST")
    a.verb = "create";
  else if (req.method == "PATCH" && !name.empty() && sub.empty())
    a.verb = "patch";
  else
    return Reply::status_error(405, "MethodNotAllowed",
                               "the server does not allow this method on the requested resource");

  // The exception lets a get of a subresource through whatever the parent's verbs are; that the
  // subresource exists was checked above.
  if (std::find(t->verbs.begin(), t->verbs.end(), a.verb) == t->verbs.end() && !(a.verb == "get" && !sub.empty()))
    return Reply::status_error(405, "MethodNotAllowed",
                               "the server does not allow this method on the requested resource");
  // Permission is settled before the object is looked up, so a caller without access gets 403 and
  // does not learn whether the object exists.
  if (auto [ok, why] = st.authorize(a); !ok) return forbidden(a, t);

  if (req.method == "PATCH") {
    auto& stored = st.objects[t->key()];
    auto it = stored.find({t->namespaced ? ns : std::string(), name});
    if (it == stored.end()) return not_found(*t, name);
    const std::string type = req.header("Content-Type").value_or("");
    // The substring also fits "strategic-merge-patch+json", so both merge forms are taken. JSON
    // Patch and server-side apply have other types and get 415.
    if (type.find("merge-patch+json") == std::string::npos) {
      return Reply::status_error(415, "UnsupportedMediaType", "the body of the request was in an unknown format");
    }
    json patch;
    try {
      patch = json::parse(req.body);
    } catch (const json::exception&) {
      return bad_request("the request body is not a valid JSON object");
    }
    // The merge works on a copy, which replaces the stored object only when it is complete.
    json changed = it->second;
    merge_patch(changed, patch);
    // Set after the merge, so a version sent in the patch cannot override the counter.
    changed["metadata"]["resourceVersion"] = std::to_string(++st.resource_version);
    it->second = changed;
    return Reply::json(changed.dump());
  }

  // Access reviews.
  if (req.method == "POST") {
    // Reviews are the only things that can be created. They are computed and returned, and nothing
    // is stored.
    if (group != "authorization.k8s.io" || !name.empty())
      return Reply::status_error(405, "MethodNotAllowed",
                                 "the server does not allow this method on the requested resource");
    json body;
    if (req.header("Content-Type").value_or("").find("protobuf") != std::string::npos) {
      // The kind comes from the path's type, since it decides how the fields of the spec are
      // numbered.
      auto decoded = review_from_protobuf(req.body, t->kind);
      if (!decoded) return bad_request("the request body is not a valid protobuf object");
      body = std::move(*decoded);
    } else {
      try {
        body = json::parse(req.body);
      } catch (const json::exception&) {
        return bad_request("the request body is not a valid JSON object");
      }
    }
    const json& spec = body["spec"];
    Attributes q;
    // A self review asks about the caller, after any impersonation; the other two take the subject
    // from the spec. There only the listed groups count, so the implicit rules apply only if
    // system:authenticated is among them.
    if (plural == "selfsubjectaccessreviews") {
      q.user = who.user;
      q.groups = who.groups;
    } else if (plural == "subjectaccessreviews" || plural == "localsubjectaccessreviews") {
      q.user = str(spec, "user");
      q.groups = spec.value("groups", std::vector<std::string>{});
    }
    if (plural == "selfsubjectrulesreviews") {
      std::string rns = str(spec, "namespace");
      Attributes subject{who.user, who.groups, "", true, {}, {}, {}, {}, rns, {}};
      json resource_rules = json::array();
      json non_resource_rules = json::array();
      // Kubernetes reports URL rules and resource rules in separate lists. Resource names are
      // copied only when present, because an absent list means no restriction.
      auto collect = [&](const json& rules) {
        for (const auto& rule : rules) {
          if (rule.contains("nonResourceURLs")) {
            non_resource_rules.push_back(
                {{"verbs", rule.value("verbs", json::array())}, {"nonResourceURLs", field(rule, "nonResourceURLs")}});
          } else {
            json rr = {{"verbs", rule.value("verbs", json::array())},
                       {"apiGroups", rule.value("apiGroups", json::array())},
                       {"resources", rule.value("resources", json::array())}};
            if (rule.contains("resourceNames")) rr["resourceNames"] = field(rule, "resourceNames");
            resource_rules.push_back(rr);
          }
        }
      };
      collect(implicit_rules());
      // Returning false keeps the walk going, so the rules of every binding that applies are
      // gathered. With an empty namespace only the cluster bindings contribute.
      st.for_each_rule_set(subject, rns, [&](const std::string&, const json& rules) {
        collect(rules);
        return false;
      });
      body["status"] = {
          {"resourceRules", resource_rules}, {"nonResourceRules", non_resource_rules}, {"incomplete", false}};
    } else {
      if (spec.contains("resourceAttributes")) {
        const json& ra = field(spec, "resourceAttributes");
        q.verb = str(ra, "verb");
        q.group = str(ra, "group");
        q.resource = str(ra, "resource");
        q.subresource = str(ra, "subresource");
        q.name = str(ra, "name");
        // A local review is tied to the namespace in its path, so the one in the body is not
        // consulted.
        q.ns = plural == "localsubjectaccessreviews" ? ns : str(ra, "namespace");
      } else if (spec.contains("nonResourceAttributes")) {
        q.resource_request = false;
        q.verb = str(field(spec, "nonResourceAttributes"), "verb");
        q.path = str(field(spec, "nonResourceAttributes"), "path");
      } else {
        return Reply::status_error(422, "Invalid",
                                   "spec: Invalid value: resourceAttributes or nonResourceAttributes is required");
      }
      // A refusal is a normal result: the review itself succeeds with status 201 and carries
      // allowed as false.
      auto [allowed, why] = st.authorize(q);
      body["status"] = {{"allowed", allowed}};
      if (!why.empty()) body["status"]["reason"] = why;
    }
    body["metadata"] = {{"creationTimestamp", nullptr}};
    body["apiVersion"] = "authorization.k8s.io/v1";
    body["kind"] = t->kind;
    return Reply::json(body.dump(), 201);
  }

  const bool as_table = accept_has(req, "as=Table");
  const bool as_meta_list = accept_has(req, "as=PartialObjectMetadataList");
  // Also true for the list form, whose name begins with the same text. That does no harm here, as
  // single objects test only this flag and collections only the other one.
  const bool as_meta = accept_has(req, "as=PartialObjectMetadata");
  std::string include = req.query_value("includeObject").value_or("Metadata");

  // Shared by single objects, lists and watch events. The includeObject parameter decides whether
  // a row carries the full object, its metadata or nothing; cells are computed in each case.
  auto table_of = [&](const std::vector<const json*>& items) {
    json rows = json::array();
    for (const json* o : items) {
      json row = {{"cells", cells_for(*t, *o)}};
      if (include == "Object")
        row["object"] = *o;
      else if (include != "None")
        row["object"] = partial_metadata(*o);
      rows.push_back(row);
    }
    return json{{"kind", "Table"},
                {"apiVersion", "meta.k8s.io/v1"},
                {"metadata", {{"resourceVersion", std::to_string(st.resource_version)}}},
                {"columnDefinitions", column_definitions(*t)},
                {"rows", rows}};
  };

  // Single object (and pod logs).
  if (!name.empty()) {
    const json* obj = st.find(*t, ns, name);
    if (!obj) return not_found(*t, name);
    if (sub == "log") {
      const json& spec = field((*obj), "spec");
      std::vector<std::string> containers;
      for (const auto& c : spec.value("containers", json::array())) containers.push_back(str(c, "name"));
      std::string container = req.query_value("container").value_or("");
      // The container may be left out only when the pod has exactly one; otherwise the error lists
      // the choices.
      if (container.empty()) {
        if (containers.size() != 1)
          return bad_request("a container name must be specified for pod " + name + ", choose one of: [" +
                             join(containers, " ") + "]");
        container = containers[0];
      }
      if (std::find(containers.begin(), containers.end(), container) == containers.end())
        return bad_request("container " + container + " is not valid for pod " + name);
      if (str(spec, "nodeName").empty()) return bad_request("pod " + name + " does not have a host assigned");
      bool running = false;
      // A waiting container has no log yet, so the request fails with the reason for the wait.
      // running stays false for a container without a status, which later ends a followed log at
      // once.
      for (const auto& cs : at_path(*obj, "status.containerStatuses")) {
        if (str(cs, "name") != container) continue;
        const json& state = field(cs, "state");
        if (state.contains("waiting"))
          return bad_request("container \"" + container + "\" in pod \"" + name +
                             "\" is waiting to start: " + str(field(state, "waiting"), "reason", "ContainerCreating"));
        running = state.contains("running");
      }
      const bool previous = req.query_value("previous") == "true";
      const State::ChattyLog* chatty = st.chatty_log(ns, name, container);
      // Generated logs apply only to following the current container. Plain reads and the previous
      // log fall through to the stored lines.
      if (chatty && !previous && req.query_value("follow") == "true") {
        Reply reply;
        reply.headers.push_back({"Content-Type", "text/plain"});
        reply.stream = std::make_shared<ChunkFeed>();
        // std::thread copies its arguments, so the writer owns its settings and a share of the
        // feed, and may outlast this request.
        std::thread(write_chatty_log, reply.stream, *chatty, req.query_value("timestamps") == "true").detach();
        return reply;
      }
      const std::string log_name = container + (previous ? ".previous.log" : ".log");
      auto file = st.dir / "logs" / ns / name / log_name;
      const auto given = st.inline_logs.find({ns, name, log_name});
      // Lines given inline take precedence over a file. A missing previous log is an error,
      // because no earlier container is known, while a missing current log simply reads as empty.
      if (previous && given == st.inline_logs.end() && !std::filesystem::exists(file))
        return bad_request("previous terminated container \"" + container + "\" in pod \"" + name + "\" not found");
      std::vector<std::string> lines;
      if (given != st.inline_logs.end()) {
        lines = given->second;
      } else if (std::filesystem::exists(file)) {
        std::stringstream ss(read_file(file));
        std::string line;
        while (std::getline(ss, line)) lines.push_back(line);
      }
      if (auto tail = req.query_value("tailLines")) {
        std::size_t n = 0;
        try {
          n = static_cast<std::size_t>(std::stoull(*tail));
        } catch (...) {
          return bad_request("tailLines: Invalid value");
        }
        // Drops lines from the front: with 5 lines and a tail of 2 the first 3 go. A tail of 0
        // removes them all.
        if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
      }
      const bool timestamps = req.query_value("timestamps") == "true";
      std::string text;
      for (auto& line : lines) {
        // Stored lines begin with their time stamp, which is cut off up to the first space unless
        // the client asked for it. A line without a space is taken as a stamp alone and becomes
        // empty.
        if (!timestamps) {
          auto sp = line.find(' ');
          line = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        }
        text += line + "\n";
      }
      // Applied last, after the tail and the removal of stamps, so it counts the bytes actually
      // sent and may cut a line in the middle.
      if (auto limit = req.query_value("limitBytes")) {
        try {
          auto n = static_cast<std::size_t>(std::stoull(*limit));
          if (text.size() > n) text.resize(n);
        } catch (...) {
          return bad_request("limitBytes: Invalid value");
        }
      }
      if (req.query_value("follow") == "true") {
        Reply reply;
        reply.headers.push_back({"Content-Type", "text/plain"});
        reply.body = text;
        reply.stream = std::make_shared<ChunkFeed>();
        // A stopped container writes nothing more, so its feed is closed at once and the client
        // sees the end. For a running one the feed stays open behind the lines already in the
        // body.
        if (!running) reply.stream->close();
        return reply;
      }
      return Reply::text(text);
    }
    if (as_table) return Reply::json(table_of({obj}).dump());
    if (as_meta) return Reply::json(partial_metadata(*obj).dump());
    return Reply::json(obj->dump());
  }

  // Collections: filter, then page or watch.
  std::vector<const json*> items;
  // Empty means that no selector was given. A selector that was given but could not be read is
  // answered with 400 and never treated as matching everything.
  std::optional<std::vector<Requirement>> labels, fields;
  if (auto ls = req.query_value("labelSelector")) {
    labels = parse_selector(*ls);
    if (!labels) return bad_request("unable to parse requirement: invalid label selector \"" + *ls + "\"");
  }
  if (auto fs = req.query_value("fieldSelector")) {
    fields = parse_selector(*fs);
    if (!fields) return bad_request("invalid field selector \"" + *fs + "\"");
  }
  for (const json* o : st.all(t->key())) {
    if (!ns.empty() && str(field((*o), "metadata"), "namespace") != ns) continue;
    if (labels) {
      // Label keys often contain dots, as "app.kubernetes.io/name" does, so the map is fetched by
      // path but each key is looked up whole.
      const json& lab = at_path(*o, "metadata.labels");
      if (!matches(*labels, [&](const std::string& k) -> std::optional<std::string> {
            if (lab.is_object() && lab.contains(k) && lab[k].is_string()) return lab[k].get<std::string>();
            return std::nullopt;
          }))
        continue;
    }
    if (fields) {
      if (!matches(*fields, [&](const std::string& k) -> std::optional<std::string> {
            // Any dotted path works as a field selector. A missing field counts as an empty
            // string, so "spec.nodeName=" finds pods without a node; numbers and booleans are
            // compared in their JSON text.
            const json& v = at_path(*o, k);
            if (v.is_string()) return v.get<std::string>();
            if (v.is_null()) return std::string();
            return v.dump();
          }))
        continue;
    }
    items.push_back(o);
  }

  if (watch) {
    Reply reply;
    reply.headers.push_back({"Content-Type", "application/json"});
    reply.stream = std::make_shared<ChunkFeed>();
    std::string rv = req.query_value("resourceVersion").value_or("");
    // Existing objects are sent first only to a client that names no version or "0". One that has
    // just listed passes that list's version and already holds them. The feed is not closed here,
    // so the watch stays open.
    if (rv.empty() || rv == "0") {
      for (const json* o : items) {
        json object = as_table ? table_of({o}) : *o;
        // One JSON document per line, the framing that Kubernetes clients expect of a watch. With
        // tables each event carries a table of a single row.
        reply.stream->push(json{{"type", "ADDED"}, {"object", object}}.dump() + "\n");
      }
    }
    return reply;
  }

  std::size_t offset = 0;
  if (auto token = req.query_value("continue"); token && !token->empty()) {
    // A token whose text is "expired" stands for one older than the server keeps.
    if (digest::base64_decode(*token).value_or(std::string()) == "expired") {
      return Reply::status_error(410, "Expired",
                                 "The provided continue parameter is too old to display a consistent list result. "
                                 "You can start a new list without the continue parameter.");
    }
    auto c = decode_continue(*token);
    if (!c) return bad_request("continue key is not valid: illegal base64 data");
    // The offset counts items after filtering, so following pages must repeat the same selectors.
    // Limiting it to the size keeps the iterator below in range when the token points past the
    // end.
    offset = std::min(c->offset, items.size());
  }
  // Zero, whether by default or from the request, means no limit.
  std::size_t limit = 0;
  if (auto l = req.query_value("limit")) {
    try {
      limit = static_cast<std::size_t>(std::stoull(*l));
    } catch (...) {
      return bad_request("limit: Invalid value");
    }
  }
  std::vector<const json*> page(items.begin() + static_cast<long>(offset), items.end());
  json list_meta = {{"resourceVersion", std::to_string(st.resource_version)}};
  if (limit > 0 && page.size() > limit) {
    // With 5 items and a limit of 2, the first page leaves 3 and points to offset 2, the second
    // leaves 1 and points to 4, and the third holds the last item with no token, which tells the
    // client to stop.
    std::size_t remaining = page.size() - limit;
    page.resize(limit);
    list_meta["continue"] = digest::base64_encode("offset:" + std::to_string(offset + limit));
    list_meta["remainingItemCount"] = remaining;
  }
  if (as_table) {
    json table = table_of(page);
    // Replaces the metadata set by table_of, which lacks the continue token and the remaining
    // count.
    table["metadata"] = list_meta;
    return Reply::json(table.dump());
  }
  // Written out item by item, in the sorted key order of a dumped object, without copying the
  // items into a tree of their own: a list of thousands would cost the fake more than a real
  // server takes to serve it.
  const std::string kind = as_meta_list ? std::string("PartialObjectMetadataList") : t->kind + "List";
  const std::string api_version = as_meta_list ? std::string("meta.k8s.io/v1") : t->group_version();
  // The kind and version go through the JSON writer so that they are quoted and escaped like any
  // other string.
  std::string text = "{\"apiVersion\":" + json(api_version).dump() + ",\"items\":[";
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (i > 0) text += ',';
    if (as_meta_list) {
      text += R"({"apiVersion":"meta.k8s.io/v1","kind":"PartialObjectMetadata","metadata":)";
      text += field(*page[i], "metadata").dump();
      text += '}';
    } else {
      text += page[i]->dump();
    }
  }
  text += "],\"kind\":" + json(kind).dump() + ",\"metadata\":" + list_meta.dump() + "}";
  return Reply::json(std::move(text));
}

// Writes a client configuration as JSON, which kubectl can read because JSON is also valid YAML.
// The authority's PEM text is base64-encoded, as the -data form of that field requires.
std::string kubeconfig_json(const std::string& server_url, const std::string& ca_pem,
                            const std::vector<std::pair<std::string, std::string>>& user_tokens,
                            const std::string& default_namespace) {
  ojson cfg;
  cfg["apiVersion"] = "v1";
  cfg["kind"] = "Config";
  cfg["clusters"] = ojson::array(
      {{{"name", "fake"},
        {"cluster", {{"server", server_url}, {"certificate-authority-data", digest::base64_encode(ca_pem)}}}}});
  ojson users = ojson::array();
  ojson contexts = ojson::array();
  bool first = true;
  for (const auto& [user, token] : user_tokens) {
    // The first user gets the plain name "fake", which current-context selects below; the others
    // are told apart by name. Users alice and bob give the contexts "fake" and "fake-bob", each
    // with a user entry of the same name.
    std::string ctx = first ? "fake" : "fake-" + user;
    users.push_back({{"name", ctx}, {"user", {{"token", token}}}});
    contexts.push_back(
        {{"name", ctx}, {"context", {{"cluster", "fake"}, {"user", ctx}, {"namespace", default_namespace}}}});
    first = false;
  }
  cfg["users"] = users;
  cfg["contexts"] = contexts;
  cfg["current-context"] = "fake";
  cfg["preferences"] = ojson::object();
  return cfg.dump(2) + "\n";
}

}  // namespace quelmar::fake_apiserver
