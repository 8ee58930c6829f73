/*
 * Finds the pods behind a workload and reads their logs, either as one capped snapshot or as a
 * followed stream. Three commands registered at the end decode arguments, call the matching
 * coroutine and turn its result into JSON or a stream of events. Target lookup walks owner
 * references by uid from the requested object down to its pods, using label selectors only to
 * narrow the lists. The log calls share the same request check, query builder and error mapping. A
 * follow must register its stream id first, and it reports why it ended as text in a closing event
 * rather than as a command error.
 */
#include "resource_explorer/log_targets.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/utf8.hpp"
#include "kubernetes/client_factory.hpp"
#include "resource_explorer/logs.hpp"
#include "runtime/asio.hpp"
#include "runtime/race.hpp"

namespace quelmar::resource_explorer::logs {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using cluster_operation::RbacOperation;

namespace {

// Falls back to one shared null value, so lookups can be chained through missing or wrongly typed
// levels without checks in between. An explicit null and an absent key look the same to callers.
// The result refers into the given object, which must therefore outlive it.
const Json& at(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string text_at(const Json& object, std::string_view key) {
  const Json& v = at(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647. Anything that isn't an integer,
// including a missing key, reads as 0.
std::int32_t int32_at(const Json& object, std::string_view key) {
  const Json& v = at(object, key);
  if (!v.is_number_integer()) return 0;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v.get<std::int64_t>(), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Turns one matchExpressions entry into selector text: key "tier", operator "In" and values "a",
// "b" give "tier in (a,b)", while "DoesNotExist" gives "!tier". An empty result means the entry
// can't be expressed, and pod_selector then gives up the whole selector rather than send one that
// lacks a condition.
std::optional<std::string> requirement(const Json& expression) {
  const Json& key = at(expression, "key");
  const Json& op = at(expression, "operator");
  if (!key.is_string() || !op.is_string()) return std::nullopt;
  const std::string k = key.get<std::string>();
  const std::string o = op.get<std::string>();
  if (o == "Exists") return k;
  if (o == "DoesNotExist") return "!" + k;
  if (o != "In" && o != "NotIn") return std::nullopt;
  const Json& values = at(expression, "values");
  // In and NotIn need at least one value; an empty list is refused here instead of producing "in
  // ()".
  if (!values.is_array() || values.empty()) return std::nullopt;
  std::string list;
  for (const Json& v : values) {
    if (!v.is_string()) return std::nullopt;
    if (!list.empty()) list += ',';
    list += v.get<std::string>();
  }
  return k + (o == "In" ? " in (" : " notin (") + list + ")";
}

}  // namespace

// Group and kind must match together, so a custom resource that is also called "Deployment" but
// lives in another group is refused. log_targets relies on this gate: its last branch treats each
// kind without a branch of its own as the direct owner of its pods.
bool supports_logs(std::string_view group, std::string_view kind) {
  if (group.empty()) return kind == "Pod" || kind == "ReplicationController";
  if (group == "apps")
    return kind == "DaemonSet" || kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet";
  if (group == "batch") return kind == "Job" || kind == "CronJob";
  return false;
}

// Joins the conditions with commas, which Kubernetes reads as AND: label app=web plus the
// expression above gives "app=web,tier in (a,b)". No result covers a missing selector, an empty
// one and one that can't be expressed. Callers then list without a label filter, which costs more
// pages but not correctness, because list_owned still checks the owner uid of each item.
std::optional<std::string> pod_selector(const Json& object, const ExplorerKindRef& kind) {
  const Json& selector = at(at(object, "spec"), "selector");
  if (selector.is_null()) return std::nullopt;
  if (!selector.is_object()) return std::nullopt;
  std::vector<std::string> parts;
  auto labels = [&](const Json& map) {
    for (const auto& [k, v] : map.items()) {
      if (!v.is_string()) return false;
      parts.push_back(k + "=" + v.get<std::string>());
    }
    return true;
  };
  // A ReplicationController keeps its selector as a flat label map, while the other kinds nest it
  // under matchLabels and matchExpressions.
  if (kind.group.empty() && kind.kind == "ReplicationController") {
    if (!labels(selector)) return std::nullopt;
  } else {
    const Json& match = at(selector, "matchLabels");
    if (!match.is_null() && (!match.is_object() || !labels(match))) return std::nullopt;
    const Json& expressions = at(selector, "matchExpressions");
    if (!expressions.is_null()) {
      if (!expressions.is_array()) return std::nullopt;
      for (const Json& e : expressions) {
        auto r = requirement(e);
        if (!r) return std::nullopt;
        parts.push_back(std::move(*r));
      }
    }
  }
  // An empty selector would filter nothing, so it is reported as absent.
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// Objects without a string uid add nothing. With an empty set list_owned keeps no item, so a
// missing uid leads to no pods rather than to unrelated ones.
std::set<std::string> uids_of(const std::vector<Json>& objects) {
  std::set<std::string> out;
  for (const auto& o : objects) {
    const Json& uid = at(at(o, "metadata"), "uid");
    if (uid.is_string()) out.insert(uid.get<std::string>());
  }
  return out;
}

// Returns a pointer into the given vector, or null when it is empty, so the vector must stay alive
// and unchanged while the result is in use.
const Json* latest_job(const std::vector<Json>& jobs) {
  const Json* best = nullptr;
  std::optional<Instant> best_time;
  for (const auto& job : jobs) {
    const Json& created = at(at(job, "metadata"), "creationTimestamp");
    std::optional<Instant> time = created.is_string() ? parse_rfc3339(created.get<std::string>()) : std::nullopt;
    // later in the list wins a tie; a job without a time loses to every job with one
    if (best == nullptr || (time && (!best_time || *time >= *best_time)) || (!time && !best_time)) {
      best = &job;
      best_time = time;
    }
  }
  return best;
}

// A null status, or one whose state holds none of the three known keys, leaves the state at
// "unknown". A running container carries no reason.
LogContainer log_container_from(std::string name, bool init, const Json* status) {
  LogContainer out{std::move(name), init, "unknown", std::nullopt, 0, false};
  if (status == nullptr) return out;
  const Json& state = at(*status, "state");
  auto reason_of = [](const Json& s) -> std::optional<std::string> {
    const Json& r = at(s, "reason");
    return r.is_string() ? std::optional<std::string>(r.get<std::string>()) : std::nullopt;
  };
  if (!at(state, "waiting").is_null()) {
    out.state = "waiting";
    out.reason = reason_of(at(state, "waiting"));
  } else if (!at(state, "terminated").is_null()) {
    out.state = "terminated";
    out.reason = reason_of(at(state, "terminated"));
  } else if (!at(state, "running").is_null()) {
    out.state = "running";
  }
  out.restart_count = int32_at(*status, "restartCount");
  // Either sign is enough for an earlier run: a positive restart count or a recorded terminated
  // last state. The second still catches an earlier run when the count reads 0.
  out.has_previous = out.restart_count > 0 || !at(at(*status, "lastState"), "terminated").is_null();
  return out;
}

// The container list comes from the spec, not from the status, so a container the cluster hasn't
// reported on yet still shows up. Init containers come first, each group in spec order.
LogPod log_pod_from(const Json& pod) {
  LogPod out;
  const Json& meta = at(pod, "metadata");
  out.name = text_at(meta, "name");
  out.namespace_ = text_at(meta, "namespace");
  const Json& status = at(pod, "status");
  out.phase = text_at(status, "phase");
  // Only a phase that is absent or not a string becomes "Unknown"; a phase that is present but
  // empty stays empty.
  if (out.phase.empty() && !at(status, "phase").is_string()) out.phase = "Unknown";
  if (const Json& conditions = at(status, "conditions"); conditions.is_array()) {
    out.ready = std::any_of(conditions.begin(), conditions.end(), [&](const Json& c) {
      return text_at(c, "type") == "Ready" && text_at(c, "status") == "True";
    });
  }
  const Json& spec = at(pod, "spec");
  auto add = [&](std::string_view spec_key, std::string_view status_key, bool init) {
    const Json& list = at(spec, spec_key);
    if (!list.is_array()) return;
    const Json& statuses = at(status, status_key);
    for (const Json& c : list) {
      const std::string name = text_at(c, "name");
      // Statuses are matched by name because their order need not follow the spec. The first match
      // wins, and no match passes null on to log_container_from.
      const Json* found = nullptr;
      if (statuses.is_array()) {
        for (const Json& s : statuses) {
          if (text_at(s, "name") == name) {
            found = &s;
            break;
          }
        }
      }
      out.containers.push_back(log_container_from(name, init, found));
    }
  };
  add("initContainers", "initContainerStatuses", true);
  add("containers", "containerStatuses", false);
  // Sums in 64 bits so that the addition can't overflow before the clamp: two containers at
  // 2000000000 restarts add up to 4000000000 and are reported as 2147483647.
  std::int64_t restarts = 0;
  for (const auto& c : out.containers) restarts += c.restart_count;
  out.restarts = static_cast<std::int32_t>(std::clamp<std::int64_t>(restarts, std::numeric_limits<std::int32_t>::min(),
                                                                    std::numeric_limits<std::int32_t>::max()));
  const Json& annotation = at(at(meta, "annotations"), "kubectl.kubernetes.io/default-container");
  if (annotation.is_string()) out.default_container = annotation.get<std::string>();
  return out;
}

// Optional values are written as explicit nulls, so each key is present for each pod and
// container. The ordered JSON type keeps the keys in the order they are set here.
OJson to_json(const LogTargets& targets) {
  OJson pods = OJson::array();
  for (const auto& p : targets.pods) {
    OJson containers = OJson::array();
    for (const auto& c : p.containers) {
      OJson container = OJson::object();
      container["name"] = c.name;
      container["init"] = c.init;
      container["state"] = c.state;
      container["reason"] = c.reason ? OJson(*c.reason) : OJson(nullptr);
      container["restartCount"] = c.restart_count;
      container["hasPrevious"] = c.has_previous;
      containers.push_back(std::move(container));
    }
    OJson pod = OJson::object();
    pod["name"] = p.name;
    pod["namespace"] = p.namespace_;
    pod["phase"] = p.phase;
    pod["ready"] = p.ready;
    pod["restarts"] = p.restarts;
    pod["containers"] = std::move(containers);
    pod["defaultContainer"] = p.default_container ? OJson(*p.default_container) : OJson(nullptr);
    pods.push_back(std::move(pod));
  }
  OJson out = OJson::object();
  out["pods"] = std::move(pods);
  out["truncated"] = targets.truncated;
  return out;
}

// Pages through one kind in a namespace and keeps the items that have an owner reference to one of
// the given uids. The uid check is what decides ownership: labels may match another owner's
// objects, and the selector may be absent. An error on any page ends the walk and drops what
// earlier pages gave.
asio::awaitable<Result<OwnedList>> list_owned(kube::Client& client, const RbacOperation& operation,
                                              const ExplorerKindRef& kind, const std::string& ns,
                                              const std::optional<std::string>& selector,
                                              const std::set<std::string>& owners, bool metadata_only) {
  OwnedList out;
  std::optional<std::string> token;
  for (std::size_t page = 0; page < owned_max_pages; ++page) {
    const ApiResource resource = api_resource(kind);
    kube::ResourceRef ref{resource.group, resource.version, resource.plural, ns, {}, {}};
    kube::ListOptions options;
    // The selector and limit are set again for each page, since Kubernetes expects a continue
    // token to come with the query it was issued for.
    options.label_selector = selector;
    options.limit = owned_page_limit;
    options.continue_token = token;
    options.form = metadata_only ? kube::ListForm::metadata_only : kube::ListForm::full;
    auto step = client.list(std::move(ref), std::move(options));
    auto listed = settle(co_await operation.run(std::move(step)));
    if (!listed) co_return fail(listed.error());
    if (const Json& items = at(*listed, "items"); items.is_array()) {
      for (const Json& item : items) {
        const auto refs = owner_refs_from_metadata(at(item, "metadata"));
        if (std::any_of(refs.begin(), refs.end(), [&](const ExplorerOwnerRef& r) { return owners.contains(r.uid); })) {
          // Metadata-only items are rebuilt as an object with just that key, so uids_of,
          // latest_job and text_at can read them by the same path as full objects.
          out.items.push_back(metadata_only ? Json{{"metadata", at(item, "metadata")}} : item);
        }
      }
    }
    const Json& next = at(at(*listed, "metadata"), "continue");
    // A missing or empty continue token marks the last page. When that page is also the last one
    // allowed, the walk still ends here and isn't marked truncated.
    if (!next.is_string() || next.get<std::string>().empty()) co_return out;
    token = next.get<std::string>();
  }
  // Reached only when the page limit is used up while the server still offers more, so the items
  // are a part of the result and not an error.
  out.truncated = true;
  co_return out;
}

// Resolves an object to its pods in up to three levels: a Deployment goes through its ReplicaSets,
// a CronJob through its latest Job, and the other workloads own their pods directly. A Pod is its
// own target. The request is checked before a client is opened, so bad input costs no cluster
// call.
asio::awaitable<Result<LogTargets>> log_targets(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                const ExplorerObjectRequest& request,
                                                const std::optional<std::string>& context,
                                                const std::optional<settings::KubeconfigSourceRef>& source,
                                                const std::string& request_id) {
  const ExplorerKindRef& kind = request.kind;
  if (auto ok = validate_object_request(request); !ok) co_return fail(ok.error());
  if (!supports_logs(kind.group, kind.kind)) {
    co_return fail(QuelmarError::kubernetes("Logs are not available for " + kind.kind + "."));
  }
  if (!request.namespace_) co_return fail(QuelmarError::kubernetes(std::string(namespace_required_message)));
  const std::string& ns = *request.namespace_;

  auto opened = co_await open_request(kube, explorer, context, source, request_id);
  if (!opened) co_return fail(opened.error());
  // Both references point into the opened request, which has to stay in this coroutine's frame
  // until the last cluster call is done.
  const RbacOperation& operation = opened->operation();
  kube::Client& client = *opened->client;

  const ApiResource resource = api_resource(kind);
  kube::ResourceRef object_ref{resource.group, resource.version, resource.plural, ns, request.name, {}};
  auto object_step = client.get(std::move(object_ref));
  auto object = settle(co_await operation.run(std::move(object_step)));
  if (!object) co_return fail(object.error());
  if (!object->is_object()) co_return fail(QuelmarError::serialization("invalid type: expected struct Pod"));

  LogTargets out;
  if (kind.group.empty() && kind.kind == "Pod") {
    out.pods.push_back(log_pod_from(*object));
    co_return out;
  }

  std::vector<Json> owners;
  std::optional<std::string> selector;
  const std::set<std::string> self = uids_of({*object});
  if (kind.group == "apps" && kind.kind == "Deployment") {
    // The Deployment's selector is used twice, first for its ReplicaSets and then for the pods.
    // Metadata is enough for the ReplicaSets, as only their uids are needed.
    selector = pod_selector(*object, kind);
    auto sets = co_await list_owned(client, operation, builtin_kind("apps", "ReplicaSet", "replicasets"), ns, selector,
                                    self, true);
    if (!sets) co_return fail(sets.error());
    owners = std::move(sets->items);
    out.truncated = sets->truncated;
  } else if (kind.group == "batch" && kind.kind == "CronJob") {
    auto jobs =
        co_await list_owned(client, operation, builtin_kind("batch", "Job", "jobs"), ns, std::nullopt, self, true);
    if (!jobs) co_return fail(jobs.error());
    out.truncated = jobs->truncated;
    const Json* latest = latest_job(jobs->items);
    const std::string job_name = latest != nullptr ? text_at(at(*latest, "metadata"), "name") : std::string();
    if (!job_name.empty()) {
      // The Job is fetched again in full because its pod selector sits in the spec, which the
      // metadata-only list left out. If it disappears between the two calls, the whole request
      // fails with the error of this get.
      kube::ResourceRef job_ref{"batch", "v1", "jobs", ns, job_name, {}};
      auto job_step = client.get(std::move(job_ref));
      auto job = settle(co_await operation.run(std::move(job_step)));
      if (!job) co_return fail(job.error());
      selector = pod_selector(*job, builtin_kind("batch", "Job", "jobs"));
      owners.push_back(std::move(*job));
    }
  } else {
    selector = pod_selector(*object, kind);
    owners.push_back(*object);
  }
  // A Deployment without ReplicaSets or a CronJob without Jobs ends here with no pods and no
  // error. The truncated flag from the first list is kept, so the caller can tell that owners may
  // have been missed.
  if (owners.empty()) co_return out;

  auto pods =
      co_await list_owned(client, operation, builtin_kind("", "Pod", "pods"), ns, selector, uids_of(owners), false);
  if (!pods) co_return fail(pods.error());
  for (const Json& pod : pods->items) out.pods.push_back(log_pod_from(pod));
  std::stable_sort(out.pods.begin(), out.pods.end(), [](const LogPod& a, const LogPod& b) { return a.name < b.name; });
  // A cut at either level counts, because ReplicaSets or Jobs that were never seen can hide pods
  // just as a cut pod list does.
  out.truncated = out.truncated || pods->truncated;
  co_return out;
}

// ---- log requests and snapshots ----------------------------------------------------------

Result<void> validate_pod_log_request(const PodLogRequest& request) {
  if (auto ok = validate_namespace(request.namespace_); !ok) return ok;
  if (auto ok = validate_object_name(request.pod); !ok) return ok;
  // Both ends are inclusive: 1 and max_tail_lines pass, 0 is refused. The container is optional,
  // and its name is checked only when given.
  if (request.tail_lines < 1 || request.tail_lines > max_tail_lines) {
    return fail(QuelmarError::kubernetes(std::string(invalid_tail_lines_message)));
  }
  if (request.container) return validate_object_name(*request.container);
  return {};
}

// Both special cases arrive as a plain HTTP 400, so the message text is the only thing that tells
// them apart. They get their own codes and keep the server's wording; a 400 with other text, or
// without a status body, goes through cluster_error like the rest.
QuelmarError log_error(const kube::ClientError& error) {
  if (error.kind == kube::ClientError::Kind::http && error.http_status == 400 && error.status) {
    const std::string& message = error.status->message;
    for (std::string_view text : {"is waiting to start", "ContainerCreating", "does not have a host assigned"}) {
      if (message.find(text) != std::string::npos)
        return QuelmarError::coded(ErrorCode::container_not_started, message);
    }
    if (message.find("previous terminated container") != std::string::npos) {
      return QuelmarError::coded(ErrorCode::no_previous_run, message);
    }
  }
  return cluster_error(error);
}

// Splits at line feeds and drops one carriage return before each. "a\r\n\nb\n" gives "a", "" and
// "b": blank lines stay, but the final line feed starts no extra line. Text after the last line
// feed is kept exactly as it is, and empty input gives no lines.
std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The comparison with start keeps the look back inside the current line, and inside the text
    // when the very first character is a line feed.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// The line limit is sent for a follow too, so it begins with the last lines already written and
// then goes on with new ones. Without a container the choice is left to the server.
kube::Query log_query(const PodLogRequest& request, bool follow) {
  kube::Query query;
  if (request.container) query.emplace_back("container", *request.container);
  if (follow) query.emplace_back("follow", "true");
  if (request.previous) query.emplace_back("previous", "true");
  query.emplace_back("tailLines", std::to_string(request.tail_lines));
  query.emplace_back("timestamps", "true");
  return query;
}

// Cancellation outranks a failure, as a stream that is being stopped may also report an error. A
// null failure means a plain close.
std::string end_reason(const kube::ClientError* failure, bool cancelled) {
  if (cancelled) return "cancelled";
  if (failure == nullptr) return "stream closed";
  if (failure->kind == kube::ClientError::Kind::http && failure->http_status == 404) return "pod deleted";
  return log_error(*failure).message();
}

// Explains a stream that ended without an error, using the pod as it looks afterwards. The answer
// is "container exited" only when the status supports it; each doubtful case falls back to "stream
// closed". A pod already marked for deletion counts as deleted even though it can still be
// fetched.
std::string eof_reason(const Json* pod, const std::optional<std::string>& container, bool lookup_failed) {
  if (lookup_failed) return "stream closed";
  if (pod == nullptr || !at(at(*pod, "metadata"), "deletionTimestamp").is_null()) return "pod deleted";
  // Settles which container was being read when the request named none: first the
  // default-container annotation, then the only container in the spec. With several containers and
  // no annotation the choice is unclear, and no status is consulted.
  std::string name;
  if (container) {
    name = *container;
  } else if (const Json& d = at(at(at(*pod, "metadata"), "annotations"), "kubectl.kubernetes.io/default-container");
             d.is_string()) {
    name = d.get<std::string>();
  } else if (const Json& list = at(at(*pod, "spec"), "containers"); list.is_array() && list.size() == 1) {
    name = text_at(list[0], "name");
  } else {
    return "stream closed";
  }
  const Json& status = at(*pod, "status");
  if (status.is_null()) return "stream closed";
  const Json* entry = nullptr;
  for (std::string_view key : {"containerStatuses", "initContainerStatuses"}) {
    const Json& statuses = at(status, key);
    if (!statuses.is_array()) continue;
    for (const Json& s : statuses) {
      if (text_at(s, "name") == name) {
        entry = &s;
        break;
      }
    }
    if (entry != nullptr) break;
  }
  if (entry == nullptr) return "stream closed";
  const Json& state = at(*entry, "state");
  if (state.is_null()) return "stream closed";
  if (!at(state, "terminated").is_null()) return "container exited";
  // Past this point the container isn't terminated. Waiting after at least one restart means the
  // run that was followed has ended and the next hasn't begun, whereas waiting with a count of 0
  // says nothing about an exit.
  if (int32_at(*entry, "restartCount") <= 0) return "stream closed";
  if (!at(state, "waiting").is_null()) return "container exited";
  return "stream closed";
}

OJson to_json(const PodLogSnapshot& snapshot) {
  OJson out = OJson::object();
  out["lines"] = snapshot.lines;
  out["truncated"] = snapshot.truncated;
  return out;
}

namespace {

// Keeps the two failures apart, so that pod_log_snapshot can give the size cap its own message and
// send client errors through log_error.
struct BodyError {
  std::optional<kube::ClientError> client;  // none: the body passed the size cap
};

// Gathers the pieces of a log until the stream yields an empty one, which marks its end. On
// failure the text read so far is dropped. The client is held by reference and must outlive the
// coroutine.
asio::awaitable<tl::expected<std::string, BodyError>> read_capped(kube::Client& client, kube::ResourceRef ref,
                                                                  kube::Query query) {
  auto opened = co_await client.stream_text(std::move(ref), std::move(query), false);
  if (!opened) co_return tl::unexpected(BodyError{opened.error()});
  std::unique_ptr<kube::TextStream> stream = std::move(*opened);
  std::string body;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return tl::unexpected(BodyError{piece.error()});
    if (!*piece) break;
    // Checked before appending, so the body never grows past the cap; one of exactly
    // max_snapshot_bytes is still accepted.
    if (body.size() + (*piece)->size() > max_snapshot_bytes) co_return tl::unexpected(BodyError{});
    body += **piece;
  }
  co_return body;
}

}  // namespace

asio::awaitable<Result<PodLogSnapshot>> pod_log_snapshot(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                         const PodLogRequest& request,
                                                         const std::optional<std::string>& context,
                                                         const std::optional<settings::KubeconfigSourceRef>& source,
                                                         const std::string& request_id) {
  if (auto ok = validate_pod_log_request(request); !ok) co_return fail(ok.error());
  auto opened = co_await open_request(kube, explorer, context, source, request_id);
  if (!opened) co_return fail(opened.error());
  const RbacOperation& operation = opened->operation();
  kube::Client& client = *opened->client;

  kube::ResourceRef ref{"", "v1", "pods", request.namespace_, request.pod, "log"};
  // An asio awaitable does nothing until it is awaited, so opening the stream and reading all of
  // it both happen inside the one run call below and stop with the operation.
  auto step = read_capped(client, std::move(ref), log_query(request, false));
  auto raced = co_await operation.run(std::move(step));
  // Failures come in layers: the outer one means the operation was stopped, the inner one that the
  // read failed or passed the cap.
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) {
    if (!raced->error().client) {
      co_return fail(QuelmarError::kubernetes("The log is larger than 64 MiB; read fewer lines."));
    }
    co_return fail(log_error(*raced->error().client));
  }
  PodLogSnapshot out;
  out.lines = split_log_lines(lossy_utf8(**raced));
  // A full tail is taken as a sign of more lines before it. With a limit of 100, 99 lines give
  // false and 100 give true, even if the log holds exactly 100.
  out.truncated = out.lines.size() == request.tail_lines;
  co_return out;
}

// Runs a follow from connecting to its end and returns the reason as text; failures become reasons
// too, so the caller has one path to report. Each wait is tied to the stop token, either through
// run_until or inside pump, so a cancel takes effect at whichever step is under way.
asio::awaitable<std::string> follow_reason(kubernetes::KubeState& kube, const PodLogRequest& request,
                                           const std::optional<std::string>& context,
                                           const std::optional<settings::KubeconfigSourceRef>& source,
                                           runtime::StopToken cancel, dispatcher::Channel& channel) {
  auto client_step = kubernetes::long_lived_stream_client(kube, context, source);
  // run_until adds an outer layer that is empty when the token fired first, and the step's own
  // result sits inside it. The outer layer has to be tested before the inner one is read.
  auto built = co_await runtime::run_until(std::move(client_step), cancel);
  if (!built) co_return "cancelled";
  if (!*built) co_return built->error().message();
  const std::shared_ptr<kube::Client> client = std::move(**built);

  kube::ResourceRef log_ref{"", "v1", "pods", request.namespace_, request.pod, "log"};
  auto open_step = client->stream_text(std::move(log_ref), log_query(request, true), true);
  auto opened = co_await runtime::run_until(std::move(open_step), cancel);
  if (!opened) co_return "cancelled";
  if (!*opened) co_return end_reason(&opened->error(), false);
  std::shared_ptr<kube::TextStream> body(std::move(**opened));

  const PumpEnd end = co_await pump(std::move(body), cancel, channel);
  if (end.stopped) co_return "cancelled";
  if (end.read_error) co_return end_reason(&*end.read_error, false);

  // A clean end of the stream doesn't say why it ended, so the pod is fetched once more and
  // eof_reason judges from its state.
  kube::ResourceRef pod_ref{"", "v1", "pods", request.namespace_, request.pod, {}};
  auto lookup = runtime::with_timeout(client->get(std::move(pod_ref)), pod_lookup_timeout);
  auto looked = co_await runtime::run_until(std::move(lookup), cancel);
  if (!looked) co_return "cancelled";
  // Three layers are peeled off here: cancelled, then timed out, then the client's own result. A
  // timeout proves nothing about the pod, so it is passed on as a failed lookup and ends as
  // "stream closed".
  if (!*looked) co_return eof_reason(nullptr, request.container, true);
  const auto& pod = **looked;
  if (!pod) {
    // Only a 404 shows that the pod is gone and yields "pod deleted". Other errors count as a
    // failed lookup and yield "stream closed".
    const bool missing = pod.error().kind == kube::ClientError::Kind::http && pod.error().http_status == 404;
    co_return eof_reason(nullptr, request.container, !missing);
  }
  co_return eof_reason(&*pod, request.container, false);
}

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

// Errors found before the stream id is registered are returned as the command's answer, with no
// ended event. After that, the outcome travels only in the ended event, and the answer is null
// even when the connection failed.
asio::awaitable<Answer> follow_pod_logs_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                Invocation inv) {
  auto request = dispatcher::arg<PodLogRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  auto context = dispatcher::optional_arg<std::string>(inv, "context");
  if (!context) co_return Answer::error(context.error());
  auto source = settings::KubeconfigSourceRef::from_command(inv);
  if (!source) co_return Answer::error(source.error());
  auto stream_id = dispatcher::arg<std::string>(inv, "streamId");
  if (!stream_id) co_return Answer::error(stream_id.error());
  auto channel = dispatcher::channel_arg(inv, "onEvent");
  if (!channel) co_return Answer::error(channel.error());
  if (auto ok = validate_pod_log_request(*request); !ok) co_return Answer::error(ok.error());

  auto registered = explorer.log_streams.register_stream(*stream_id);
  if (!registered) co_return Answer::error(registered.error());
  // Registration can succeed without handing out a guard. The follow is then skipped, no client is
  // built, and the page is told "cancelled".
  std::optional<LogStreamGuard> guard = std::move(*registered);
  std::string reason = "cancelled";
  if (guard) {
    const runtime::StopToken cancel = guard->cancelled();
    reason = co_await follow_reason(kube, *request, *context, *source, cancel, **channel);
    // The id is free again before the page hears of the end.
    guard.reset();
  }
  (void)(*channel)->send_json(ended_event(reason));
  co_return Answer::null();
}

asio::awaitable<Answer> pod_logs_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer, Invocation inv) {
  auto request = dispatcher::arg<PodLogRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto snapshot = co_await pod_log_snapshot(kube, explorer, *request, call->context, call->source, call->request_id);
  if (!snapshot) co_return Answer::error(snapshot.error());
  co_return Answer::value(to_json(*snapshot));
}

asio::awaitable<Answer> log_targets_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                            Invocation inv) {
  auto request = dispatcher::arg<ExplorerObjectRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto targets = co_await log_targets(kube, explorer, *request, call->context, call->source, call->request_id);
  if (!targets) co_return Answer::error(targets.error());
  co_return Answer::value(to_json(*targets));
}

}  // namespace

// The handlers capture both states by reference, so these must outlive the returned descriptors
// and any call still running. Each invocation is moved into its coroutine, which owns it across
// suspensions.
std::vector<dispatcher::CommandDesc> pod_log_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer) {
  return {dispatcher::async_command(
              "resource_explorer_log_targets",
              [&kube, &explorer](Invocation inv) { return log_targets_command(kube, explorer, std::move(inv)); }),
          dispatcher::async_command(
              "resource_explorer_pod_logs",
              [&kube, &explorer](Invocation inv) { return pod_logs_command(kube, explorer, std::move(inv)); }),
          dispatcher::async_command("resource_explorer_follow_pod_logs", [&kube, &explorer](Invocation inv) {
            return follow_pod_logs_command(kube, explorer, std::move(inv));
          })};
}

}  // namespace quelmar::resource_explorer::logs

namespace quelmar::json {

using resource_explorer::logs::PodLogRequest;

// The first failure, in opening the record or reading its fields, ends the decoding. The limits on
// tailLines and the name rules aren't applied here; validate_pod_log_request does that before any
// cluster call.
Decoded<PodLogRequest> Decoder<PodLogRequest>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 5> keys = {"namespace", "pod", "container", "previous", "tailLines"};
  auto reader = RecordReader::open(v, "struct PodLogRequest", keys);
  if (!reader) return tl::unexpected(reader.error());
  PodLogRequest out;
  auto read = reader->read(Field{"namespace", out.namespace_}, Field{"pod", out.pod}, Field{"container", out.container},
                           Field{"previous", out.previous}, Field{"tailLines", out.tail_lines});
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace quelmar::json
