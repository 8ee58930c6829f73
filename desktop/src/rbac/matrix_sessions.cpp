/*
 * Keeps the matrix sessions and turns requests and results from and to JSON. MatrixSession::create
 * expands a resource list into a flat list of checks, pending_batch hands out the unanswered ones
 * with their positions, and snapshot collects the answered ones. MatrixSessions owns the sessions
 * by random id behind its own mutex, and drops idle ones when a session is looked up or added.
 * Each session has a further mutex, taken after the store's when both are needed.
 */
#include "rbac/matrix_sessions.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quelmar::rbac {

using OJson = nlohmann::ordered_json;

OJson to_json(const AccessCell& cell) {
  OJson out;
  out["allowed"] = cell.allowed;
  out["denied"] = cell.denied;
  // Absent texts are left out of the cell altogether, whereas a batch without a stop reason
  // carries an explicit null.
  if (cell.reason) out["reason"] = *cell.reason;
  if (cell.error) out["error"] = *cell.error;
  return out;
}

namespace matrix {

namespace {

bool blank(std::string_view text) {
  // The unsigned char parameter matters: isspace is undefined for negative values, which plain
  // char can give for non-ASCII bytes. An empty text counts as blank.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string new_session_id() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form of a UUID has 36 characters, and uuid_unparse_lower adds a terminating null,
  // hence 37.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

QuelmarError request_refusal(std::string_view message) {
  return QuelmarError::kubernetes(std::string(message));
}

}  // namespace

Result<void> MatrixRequest::validate() const {
  // A self request passes without a look at the subject fields, since the review is made for the
  // caller.
  if (subject_kind == "Self") return {};
  if (subject_kind != "ServiceAccount" && subject_kind != "User" && subject_kind != "Group") {
    return fail(request_refusal("Unsupported matrix subject kind"));
  }
  if (blank(subject_name)) return fail(request_refusal("A subject name is required"));
  if (subject_kind == "ServiceAccount" && (!subject_namespace || subject_namespace->empty())) {
    return fail(request_refusal("A service account namespace is required"));
  }
  return {};
}

MatrixBatch MatrixBatch::invalid(std::string message) {
  MatrixBatch out;
  // The batch holds no cells but claims pending work, so it cannot be mistaken for a finished
  // matrix.
  out.has_pending = true;
  out.stop_reason = std::move(message);
  out.requires_refresh = true;
  return out;
}

OJson to_json(const MatrixBatch& batch) {
  OJson cells = OJson::array();
  for (const MatrixCell& c : batch.cells) {
    OJson j;
    j["resourceIndex"] = c.resource_index;
    j["verb"] = c.verb;
    j["result"] = to_json(c.result);
    cells.push_back(std::move(j));
  }
  OJson out;
  out["cells"] = std::move(cells);
  // Error cells are included in this count, because a check that ended in an error has been
  // answered too.
  out["evaluatedCells"] = batch.cells.size();
  out["errorCells"] = batch.error_cells;
  out["hasPending"] = batch.has_pending;
  out["stopReason"] = batch.stop_reason ? OJson(*batch.stop_reason) : OJson(nullptr);
  out["requiresRefresh"] = batch.requires_refresh;
  return out;
}

MatrixSession MatrixSession::create(MatrixRequest request, std::shared_ptr<kube::Client> client, SourceStamp stamp,
                                    std::vector<ApiResourceSummary> resources, Clock::time_point now) {
  MatrixSession s;
  // Checks follow resource order, then verb order: resources with verbs [get, list] and [get] give
  // (0, get), (0, list), (1, get). This must run before `resources` is moved below.
  for (std::size_t i = 0; i < resources.size(); ++i) {
    for (const auto& verb : resources[i].supported_verbs) s.checks.push_back(Check{verb, std::nullopt, i});
  }
  s.client = std::move(client);
  s.stamp = stamp;
  s.request = std::move(request);
  s.last_used = now;
  // The list is const and shared, so a batch can hold the pointer and read it without the session
  // lock.
  s.resources = std::make_shared<const std::vector<ApiResourceSummary>>(std::move(resources));
  return s;
}

// The result covers the whole session, not just the latest batch. The caller must hold the session
// mutex, as other tasks may be writing results.
MatrixBatch MatrixSession::snapshot(std::optional<std::string> stop_reason) const {
  MatrixBatch out;
  for (const Check& c : checks) {
    if (!c.result) continue;
    if (c.result->error) ++out.error_cells;
    out.cells.push_back(MatrixCell{c.resource_index, c.verb, *c.result});
  }
  // With 300 checks and 256 answered this is true; an empty matrix gives 0 < 0 and so has nothing
  // pending.
  out.has_pending = out.cells.size() < checks.size();
  out.stop_reason = std::move(stop_reason);
  return out;
}

// Positions refer to `checks`, so results can be written back by index as long as that list is not
// reordered. With 300 open checks and a limit of 256 the first call gives 0 to 255 and, once those
// are answered, the next gives 256 to 299.
std::vector<std::pair<std::size_t, Check>> MatrixSession::pending_batch(std::size_t limit) const {
  std::vector<std::pair<std::size_t, Check>> out;
  for (std::size_t i = 0; i < checks.size() && out.size() < limit; ++i) {
    if (!checks[i].result) out.emplace_back(i, checks[i]);
  }
  return out;
}

// Expects m_mutex to be held and locks each session inside it. Code that holds a session mutex
// must therefore not call into the store, or the two could deadlock.
void MatrixSessions::prune_locked() {
  const auto current = now();
  std::erase_if(m_sessions, [&](const auto& entry) {
    std::lock_guard lock(entry.second->mutex);
    const MatrixSession& s = entry.second->session;
    // A running batch protects its session however long it takes; the idle time is counted from
    // last_used, which the lease renews on release.
    return !s.active_batch && current - s.last_used >= idle_limit;
  });
}

// Pruning first means an expired session is refused even if nothing had removed it yet. A lookup
// alone does not renew the idle time.
Result<std::shared_ptr<SharedSession>> MatrixSessions::get(const std::string& id) {
  std::lock_guard lock(m_mutex);
  prune_locked();
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return fail(request_refusal(expired_message));
  return it->second;
}

Result<std::string> MatrixSessions::insert(MatrixSession session) {
  std::lock_guard lock(m_mutex);
  prune_locked();
  // Idle sessions were dropped just before, so the limit counts only those still in use or
  // recently used.
  if (m_sessions.size() >= session_limit) return fail(request_refusal(too_many_sessions_message));
  std::string id = new_session_id();
  m_sessions.insert_or_assign(id, std::make_shared<SharedSession>(std::move(session)));
  return id;
}

// The session is returned and not destroyed, so the caller can close it and cancel its batch; a
// running batch keeps it alive through its own pointer.
std::shared_ptr<SharedSession> MatrixSessions::remove(const std::string& id) {
  std::lock_guard lock(m_mutex);
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return nullptr;
  auto out = std::move(it->second);
  m_sessions.erase(it);
  return out;
}

std::size_t MatrixSessions::size() const {
  std::lock_guard lock(m_mutex);
  return m_sessions.size();
}

}  // namespace matrix
}  // namespace quelmar::rbac

namespace quelmar::json {

Decoded<rbac::matrix::MatrixRequest> Decoder<rbac::matrix::MatrixRequest>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 7> keys = {
      "subjectKind", "subjectName", "subjectNamespace", "targetNamespace", "context", "kubeconfigSource", "requestId"};
  // The array form is positional in the order of `keys`, so it needs exactly 7 elements; one with
  // 6 is refused with "invalid length 6".
  if (v.is_array() && v.size() != keys.size()) {
    return fail("invalid length " + std::to_string(v.size()) + ", expected struct MatrixRequest with 7 elements");
  }
  if (auto known = settings::refuse_unknown_fields(v, keys); !known) return tl::unexpected(known.error());
  auto reader = RecordReader::open(v, "struct MatrixRequest", keys);
  if (!reader) return tl::unexpected(reader.error());
  rbac::matrix::MatrixRequest out;
  auto read = reader->read(Field{"subjectKind", out.subject_kind}, Field{"subjectName", out.subject_name},
                           Field{"subjectNamespace", out.subject_namespace},
                           Field{"targetNamespace", out.target_namespace}, Field{"context", out.context},
                           Field{"kubeconfigSource", out.kubeconfig_source}, Field{"requestId", out.request_id});
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace quelmar::json
