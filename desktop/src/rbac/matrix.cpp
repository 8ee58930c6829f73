/*
 * Evaluates a table of Kubernetes access checks, resource by verb, in resumable batches over a
 * session kept in memory. Start stamps the configuration, reads the resource catalogue, stamps
 * again and stores a session. Next leases that session, compares its stamp, may seed it from a
 * rules review, then lets a group of workers take pending checks through review_with_retries,
 * review_cell and cell_of. Results go into the shared session under its mutex, which is not held
 * across a co_await, and progress reports are snapshots of that session. Dispose closes the
 * session and cancels its running batch through the handle stored there.
 */
#include "rbac/matrix.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/digest.hpp"
#include "base/secret_string.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/kubernetes.hpp"
#include "rbac/who_can.hpp"
#include "runtime/asio.hpp"
#include "runtime/task_count.hpp"

namespace quelmar::rbac::matrix {

using Json = nlohmann::json;
using cluster_operation::RbacOperation;
using cluster_operation::RbacStopReason;

namespace {

QuelmarError refusal(std::string_view message) {
  return QuelmarError::kubernetes(std::string(message));
}

/// Wipes every text of a JSON value that held configuration text.
void wipe_texts(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimized
    // away. Object keys are not wiped, only values, so secrets must not be passed as keys.
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_array() || value.is_object()) {
    for (auto& v : value) wipe_texts(v);
  }
}

/// One named entry written the way the kubeconfig writer writes it, credentials included.
template <class Entry>
std::optional<SecretString> entry_text(const Entry* entry, std::vector<Entry> kube::Kubeconfig::*list, bool& failed) {
  // A missing entry is not a failure: it returns nullopt and leaves `failed` alone, so the caller
  // can tell "not configured" from "could not be written".
  if (entry == nullptr) return std::nullopt;
  // The entry is written from a configuration that holds nothing else, so edits to unrelated
  // clusters or users do not change the stamp.
  kube::Kubeconfig alone;
  (alone.*list).push_back(*entry);
  auto written = kube::write_kubeconfig(alone);
  if (!written) {
    failed = true;
    return std::nullopt;
  }
  return SecretString(std::move(*written));
}

}  // namespace

asio::awaitable<Result<SourceStamp>> source_stamp(kubernetes::KubeState& kube,
                                                  const std::optional<std::string>& context,
                                                  const std::optional<settings::KubeconfigSourceRef>& source) {
  SourceStamp stamp;
  // Only a request that follows the current context depends on the change counter. It is read
  // before the entry, so a change counted after this point shows up as a different generation in
  // the next stamp.
  if (!context) stamp.generation = kube.change_counter.load();
  auto path = co_await kubernetes::target_entry_path(kube, source);
  if (!path) co_return fail(path.error());
  // The lock is kept until the function returns, because `config`, `named`, `cluster` and `user`
  // all refer into the locked entry.
  auto entries = co_await kube.entries.lock();
  auto entry = entries->find(*path);
  if (entry == entries->end()) co_return fail(refusal("Cluster configuration is unavailable"));
  const kube::Kubeconfig& config = entry->second.config;
  const std::optional<std::string> name = context ? context : config.current_context;
  if (!name) co_return fail(refusal("No current Kubernetes context"));
  const kube::NamedContext* named = config.find_context(*name);
  if (named == nullptr || !named->context) co_return fail(refusal("The matrix context no longer exists"));
  // A cluster or user that the context does not name, or that cannot be found, becomes a null part
  // of the stamp and not an error. Adding it later therefore changes the digest.
  const kube::NamedCluster* cluster = named->context->cluster ? config.find_cluster(*named->context->cluster) : nullptr;
  const kube::NamedAuthInfo* user = named->context->user ? config.find_user(*named->context->user) : nullptr;
  bool failed = false;
  const auto cluster_text = entry_text(cluster, &kube::Kubeconfig::clusters, failed);
  const auto user_text = entry_text(user, &kube::Kubeconfig::users, failed);
  if (failed) co_return fail(refusal("Could not identify the matrix configuration"));
  // A JSON array keeps the boundaries between parts, so "ab" followed by "c" does not hash like
  // "a" followed by "bc", and null stays distinct from an empty text.
  Json parts = Json::array();
  parts.push_back(*path);
  parts.push_back(*name);
  parts.push_back(cluster_text ? Json(std::string(cluster_text->expose())) : Json(nullptr));
  parts.push_back(user_text ? Json(std::string(user_text->expose())) : Json(nullptr));
  parts.push_back(entry->second.wsl_distro ? Json(*entry->second.wsl_distro) : Json(nullptr));
  // With the replace handler, invalid UTF-8 in a path or name is substituted; the default handler
  // would throw here, before the wipe below.
  SecretString text(parts.dump(-1, ' ', false, Json::error_handler_t::replace));
  wipe_texts(parts);
  stamp.digest = digest::sha256(text.expose());
  co_return stamp;
}

// ---- one check -----------------------------------------------------------------------------

asio::awaitable<ReviewOutcome> review_cell(const Check& check, const MatrixRequest& request,
                                           const std::vector<ApiResourceSummary>& resources, kube::Client& client) {
  const bool self = request.subject_kind == "Self";
  // The spec builder is given "User" for a self check just to obtain the resourceAttributes; the
  // subject fields it produces are left out of the self review's body further down.
  auto spec = build_matrix_sar_spec(self ? std::string("User") : request.subject_kind, request.subject_name,
                                    request.subject_namespace, resources.at(check.resource_index), check.verb,
                                    request.target_namespace);
  // A spec that cannot be built counts as a failed review, which ends the whole batch and is not
  // retried.
  if (!spec) co_return tl::unexpected(ReviewError{ReviewError::Kind::failed, {}, spec.error().message()});
  Json body = {{"apiVersion", "authorization.k8s.io/v1"}, {"metadata", Json::object()}};
  kube::ResourceRef ref{"authorization.k8s.io", "v1", "", std::nullopt, std::nullopt, std::nullopt};
  if (self) {
    body["kind"] = "SelfSubjectAccessReview";
    body["spec"] = {{"resourceAttributes", (*spec)["resourceAttributes"]}};
    ref.plural = "selfsubjectaccessreviews";
  } else {
    body["kind"] = "SubjectAccessReview";
    body["spec"] = std::move(*spec);
    ref.plural = "subjectaccessreviews";
  }
  auto answered = co_await client.create(std::move(ref), std::move(body));
  if (!answered) co_return tl::unexpected(review_error(answered.error()));
  auto status = answered->is_object() ? answered->find("status") : answered->end();
  // An answer without a status object is still an answer: the empty optional becomes an error cell
  // in review_with_retries, and the batch goes on.
  if (!answered->is_object() || status == answered->end() || !status->is_object()) co_return std::optional<Json>{};
  co_return std::optional<Json>{*status};
}

namespace {

// A flag that is missing or not a boolean reads as false, so an incomplete status can never turn
// into a grant.
AccessCell cell_of(const Json& status) {
  AccessCell cell;
  auto flag = [&](const char* key) {
    auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  cell.allowed = flag("allowed");
  cell.denied = flag("denied");
  if (auto it = status.find("reason"); it != status.end() && it->is_string()) cell.reason = it->get<std::string>();
  // An empty evaluationError is treated as none, since snapshot counts every cell with `error` set
  // as an error cell.
  if (auto it = status.find("evaluationError");
      it != status.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    cell.error = it->get<std::string>();
  }
  return cell;
}

}  // namespace

asio::awaitable<CheckOutcome> review_with_retries(const Check& check, const RbacOperation& operation,
                                                  cluster_operation::MatrixScheduler& scheduler,
                                                  const MatrixRequest& request,
                                                  const std::vector<ApiResourceSummary>& resources,
                                                  kube::Client& client) {
  for (int attempt = 0; attempt < cluster_operation::review_attempts; ++attempt) {
    // The permit is taken anew for each attempt, so waiting out a cool-down does not occupy a
    // place that the scheduler could give to another check.
    auto permit = co_await operation.run(scheduler.acquire());
    if (!permit) co_return BatchStop{BatchStop::Stopped{permit.error()}};
    auto step = review_cell(check, request, resources, client);
    // The review runs inside the operation, so a stop ends the wait for the server too. The permit
    // is given back straight after, whatever the outcome, and before any cool-down starts.
    auto reviewed = co_await operation.run(std::move(step));
    { auto released = std::move(*permit); }
    if (!reviewed) co_return BatchStop{BatchStop::Stopped{reviewed.error()}};
    if (*reviewed) {
      // Two layers are unwrapped here: the outer one says the review was answered, the inner one
      // whether that answer had a status.
      if (!**reviewed) co_return AccessCell{false, false, std::nullopt, std::string(no_status_message)};
      co_return cell_of(***reviewed);
    }
    const ReviewError& error = reviewed->error();
    // Only an HTTP 429 is worth another attempt; any other error is passed up at once with its
    // message.
    if (error.kind == ReviewError::Kind::failed) co_return BatchStop{BatchStop::Failed{error.message}};
    // The cool-down is set on the shared scheduler and not slept here, so it also holds back the
    // other workers. The next acquire does the waiting.
    scheduler.cool_down(cluster_operation::retry_backoff(attempt, error.retry_after));
  }
  co_return BatchStop{BatchStop::Busy{}};
}

// ---- the batch lease -----------------------------------------------------------------------

Result<BatchLease> BatchLease::acquire(std::shared_ptr<SharedSession> session, const std::string& request_id,
                                       std::function<Clock::time_point()> now) {
  {
    // Both tests and the claim happen under one lock, so two calls cannot both find the slot free.
    std::lock_guard lock(session->mutex);
    if (session->session.closed) return fail(refusal(closed_message));
    if (session->session.active_batch) return fail(refusal(active_batch_message));
    session->session.active_batch = request_id;
  }
  return BatchLease(std::move(session), std::move(now));
}

// A moved-from lease has a null session and releases nothing, so the slot is freed once. The
// destructor locks the session mutex, so a lease must not be destroyed while that mutex is held.
BatchLease::~BatchLease() {
  if (!m_session) return;
  std::lock_guard lock(m_session->mutex);
  m_session->session.active_batch.reset();
  m_session->session.active_cancel.reset();
  m_session->session.last_used = m_now();
}

// ---- a batch -------------------------------------------------------------------------------

namespace {

// What a batch needs from the session, copied once under the lock so that the checks can read it
// without locking. The client and the resource list are shared pointers, which keep both alive
// even if the session is disposed meanwhile.
struct BatchCopies {
  std::shared_ptr<kube::Client> client;
  MatrixRequest request;
  SourceStamp stamp;
  std::shared_ptr<const std::vector<ApiResourceSummary>> resources;
};

MatrixBatch snapshot_of(SharedSession& shared, std::optional<std::string> stop_reason) {
  std::lock_guard lock(shared.mutex);
  return shared.session.snapshot(std::move(stop_reason));
}

// The result of the send is dropped on purpose of the flow: a channel that no longer accepts
// reports does not end the batch, and the cells stay in the session.
void report(dispatcher::Channel& channel, const MatrixBatch& batch) {
  (void)channel.send(Json::parse(to_json(batch).dump()));
}

/// Runs the pending checks, 32 at a time on the caller's strand, writing each cell into the
/// session as it comes and reporting progress at most once per 100 ms after the first cell.
asio::awaitable<MatrixBatch> evaluate_batch(SharedSession& shared, std::vector<std::pair<std::size_t, Check>> pending,
                                            const RbacOperation& operation, runtime::StopSource batch_cancel,
                                            cluster_operation::MatrixScheduler& scheduler, const BatchCopies& copies,
                                            dispatcher::Channel& progress) {
  // State shared by the workers, the ticker and their completion handlers. It has no lock of its
  // own and relies on all of them running on the caller's strand.
  struct State {
    std::size_t next = 0;
    std::size_t settled = 0;
    std::optional<std::string> stop_reason;
    bool dirty = false;
    bool reported = false;
    bool done = false;
    Clock::time_point next_tick;
    std::unique_ptr<asio::steady_timer> timer;
    runtime::TaskCount workers;
    runtime::TaskCount ticker;
    std::exception_ptr failure;
  };
  auto st = std::make_shared<State>();
  auto executor = co_await asio::this_coro::executor;
  st->timer = std::make_unique<asio::steady_timer>(executor);

  // Cells from earlier batches or from seeding are shown right away. With an empty session nothing
  // is sent yet, and `record` sends the first report when the first cell arrives.
  if (MatrixBatch first = snapshot_of(shared, std::nullopt); !first.cells.empty()) {
    report(progress, first);
    st->reported = true;
  }
  st->next_tick = Clock::now() + progress_interval;

  // The first reason wins. After a busy or failed check cancels the batch, the other workers come
  // back as stopped, and their text must not replace the real cause.
  auto stop_first = [&](std::string text) {
    if (!st->stop_reason) st->stop_reason = std::move(text);
  };
  auto record = [&](std::size_t index, AccessCell cell) {
    {
      // The lock covers just the write and is released before the report below, because
      // snapshot_of takes the same mutex.
      std::lock_guard lock(shared.mutex);
      shared.session.checks[index].result = std::move(cell);
    }
    st->dirty = true;
    if (!st->reported) {
      report(progress, snapshot_of(shared, std::nullopt));
      st->reported = true;
      st->dirty = false;
      // The first report restarts the interval, so the ticker does not follow it with another one
      // almost at once.
      st->next_tick = Clock::now() + progress_interval;
    }
  };
  auto settle = [&](std::size_t index, CheckOutcome outcome) {
    // Each outcome counts as settled, including those that leave the check pending, because the
    // ticker compares this number with the size of the batch.
    ++st->settled;
    if (auto* cell = std::get_if<AccessCell>(&outcome)) return record(index, std::move(*cell));
    const BatchStop& stop = std::get<BatchStop>(outcome);
    // The operation has already stopped, so nothing needs cancelling. The check gets no result and
    // stays pending for a later batch.
    if (auto* s = std::get_if<BatchStop::Stopped>(&stop.why))
      return stop_first(std::string(cluster_operation::stop_reason_text(s->reason)));
    // Running out of attempts also leaves the check pending, so that resuming tries it again; the
    // cancel keeps the remaining checks from meeting the same busy server.
    if (std::holds_alternative<BatchStop::Busy>(stop.why)) {
      stop_first(std::string(busy_message));
      batch_cancel.request_stop();
      return;
    }
    const std::string& message = std::get<BatchStop::Failed>(stop.why).message;
    stop_first(message);
    batch_cancel.request_stop();
    // A failed check is given an error cell, which settles it. Without that, it would be picked
    // again by the next batch and could fail in the same way each time.
    record(index, AccessCell{false, false, std::nullopt, message});
  };

  // With 5 pending checks 5 workers start; with 70 there are 32, and the other 38 checks are taken
  // as workers become free. An empty batch starts none.
  const std::size_t workers = std::min(batch_in_flight, pending.size());
  for (std::size_t w = 0; w < workers; ++w) {
    // The count goes up before the spawn, so the wait below cannot see zero while a worker has yet
    // to begin.
    st->workers.running.fetch_add(1);
    auto worker = [&, st]() -> asio::awaitable<void> {
      // The index is claimed with no suspension between test and increment, so on one strand no
      // check is taken twice. The references into `pending` stay valid because the vector is not
      // changed while workers run.
      while (st->next < pending.size()) {
        const auto& [index, check] = pending[st->next++];
        auto outcome = co_await review_with_retries(check, operation, scheduler, copies.request, *copies.resources,
                                                    *copies.client);
        settle(index, std::move(outcome));
      }
    };
    // The handler runs for a normal end and for an exception alike, so the count always comes
    // down. Only the first exception is kept, and the other workers carry on.
    auto done = [st](std::exception_ptr e) {
      if (e && !st->failure) st->failure = e;
      st->workers.finished();
    };
    asio::co_spawn(executor, std::move(worker), std::move(done));
  }
  // One report per tick while cells came in since the last one; missed ticks are skipped. Once
  // every check has settled the final report follows at once, so a tick then would only repeat it.
  st->ticker.running.fetch_add(1);
  auto ticker = [&, st]() -> asio::awaitable<void> {
    while (!st->done) {
      st->timer->expires_at(st->next_tick);
      co_await st->timer->async_wait(runtime::use_nothrow);
      if (st->done) break;
      // A late wake-up moves to the next tick still ahead: if the tick was due at 100 ms and it is
      // now 350 ms, next_tick steps through 200 and 300 to 400.
      const auto now = Clock::now();
      if (now < st->next_tick) continue;  // moved meanwhile
      if (st->dirty && st->settled < pending.size()) {
        report(progress, snapshot_of(shared, std::nullopt));
        st->dirty = false;
      }
      while (st->next_tick <= now) st->next_tick += progress_interval;
    }
  };
  asio::co_spawn(executor, std::move(ticker), [st](std::exception_ptr) { st->ticker.finished(); });

  co_await st->workers.all_finished();
  // The flag is set before the cancel, so the woken ticker sees it and leaves; otherwise it would
  // arm the timer again and delay the end by a tick.
  st->done = true;
  st->timer->cancel();
  // The workers and the ticker hold references into this coroutine's frame, so both must have
  // finished before it returns or rethrows.
  co_await st->ticker.all_finished();
  if (st->failure) std::rethrow_exception(st->failure);
  MatrixBatch final_batch = snapshot_of(shared, st->stop_reason);
  report(progress, final_batch);
  co_return final_batch;
}

// ---- commands ------------------------------------------------------------------------------

using dispatcher::Answer;
using dispatcher::Invocation;

asio::awaitable<Answer> matrix_start(kubernetes::KubeState& kube, RbacState& state, Invocation inv) {
  auto request = dispatcher::arg<MatrixRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  if (auto ok = request->validate(); !ok) co_return Answer::error(ok.error());
  // The request is registered under its id before the first wait, so that the steps below run
  // under an operation that can be stopped.
  auto begun = state.control.begin(kube, request->request_id, request->context);
  if (!begun) co_return Answer::error(begun.error());
  const RbacOperation operation = begun->operation;
  auto first = co_await source_stamp(kube, request->context, request->kubeconfig_source);
  if (!first) co_return Answer::error(first.error());
  auto client = co_await operation_client(kube, operation, request->context, request->kubeconfig_source);
  if (!client) co_return Answer::error(client.error());
  auto catalogue =
      co_await discover_resources_cached(*client, kube, state, operation, request->context, request->kubeconfig_source);
  if (!catalogue) co_return Answer::error(catalogue.error());
  // An empty task run through the operation does no work; it only asks whether the operation has
  // been stopped by now, before a session is created.
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  auto checked = co_await operation.run(nothing());
  if (!checked) co_return Answer::error(cluster_operation::stop_error(stop_prefix, checked.error()));
  auto second = co_await source_stamp(kube, request->context, request->kubeconfig_source);
  if (!second) co_return Answer::error(second.error());
  // Equal stamps on both sides of the catalogue read mean that the resources belong to the
  // configuration stored with the session.
  if (!(*second == *first)) co_return Answer::error(refusal(config_changed_message));
  MatrixSession session =
      MatrixSession::create(*request, *client, *first, catalogue->resources, state.matrix_sessions.now());
  // The count is taken here because the session is moved into the store on the next step.
  const std::size_t total = session.checks.size();
  auto id = state.matrix_sessions.insert(std::move(session));
  if (!id) co_return Answer::error(id.error());
  nlohmann::ordered_json resources = nlohmann::ordered_json::array();
  for (const auto& r : catalogue->resources) resources.push_back(to_json(r));
  nlohmann::ordered_json out;
  out["sessionId"] = *id;
  out["resources"] = std::move(resources);
  out["totalCells"] = total;
  out["inventoryTruncated"] = catalogue->truncated;
  co_return Answer::value(out);
}

asio::awaitable<Answer> matrix_next(kubernetes::KubeState& kube, RbacState& state, Invocation inv) {
  auto session_id = dispatcher::arg<std::string>(inv, "sessionId");
  if (!session_id) co_return Answer::error(session_id.error());
  auto request_id = dispatcher::arg<std::string>(inv, "requestId");
  if (!request_id) co_return Answer::error(request_id.error());
  auto progress = dispatcher::channel_arg(inv, "onProgress");
  if (!progress) co_return Answer::error(progress.error());

  auto shared = state.matrix_sessions.get(*session_id);
  // A session that is gone is answered as an invalid batch and not as an error, so the page
  // receives requiresRefresh. A second batch on the same session, in contrast, is an error.
  if (!shared) co_return Answer::value(to_json(MatrixBatch::invalid(shared.error().message())));
  // The lease is declared before the operation, so on every return path it is destroyed after it,
  // and the slot opens only once the operation has ended.
  auto lease = BatchLease::acquire(*shared, *request_id, state.matrix_sessions.now);
  if (!lease) co_return Answer::error(lease.error());
  SharedSession& session = **shared;
  BatchCopies copies;
  {
    std::lock_guard lock(session.mutex);
    copies =
        BatchCopies{session.session.client, session.session.request, session.session.stamp, session.session.resources};
  }
  auto begun = state.control.begin(kube, *request_id, copies.request.context);
  if (!begun) co_return Answer::error(begun.error());
  const RbacOperation operation = begun->operation;
  {
    // Dispose cancels through this handle, never by id: the id may be taken again later.
    std::lock_guard lock(session.mutex);
    // Dispose may have run since the lease was taken, when there was no handle to cancel. Checking
    // `closed` and storing the handle under one lock leaves no gap: either this sees the flag or
    // dispose finds the handle.
    if (session.session.closed) co_return Answer::value(to_json(MatrixBatch::invalid(std::string(closed_message))));
    session.session.active_cancel = begun->cancel;
  }
  auto stamp = co_await source_stamp(kube, copies.request.context, copies.request.kubeconfig_source);
  // A stamp that cannot be computed is treated like a changed one, since the old cells can no
  // longer be tied to a configuration.
  if (!stamp || !(*stamp == copies.stamp)) {
    co_return Answer::value(to_json(MatrixBatch::invalid(std::string(config_changed_message))));
  }
  bool seed = false;
  {
    std::lock_guard lock(session.mutex);
    // Seeding needs a namespace because a rules review covers just one, and it is tried until the
    // session is marked as seeded.
    seed = !session.session.self_seeded && copies.request.subject_kind == "Self" && copies.request.target_namespace &&
           !copies.request.target_namespace->empty();
  }
  if (seed) {
    // The closure owns a client pointer and a copy of the namespace, so neither depends on this
    // scope while the review runs.
    auto client = copies.client;
    const std::string ns = *copies.request.target_namespace;
    rules::RulesReview review = [client, ns]() { return rules::review_rules(*client, ns); };
    auto stopped =
        co_await rules::seed_self_permissions(session, operation, state.control.matrix_scheduler(), std::move(review));
    if (stopped) {
      co_return Answer::value(
          to_json(snapshot_of(session, std::string(cluster_operation::stop_reason_text(*stopped)))));
    }
  }
  std::vector<std::pair<std::size_t, Check>> pending;
  {
    std::lock_guard lock(session.mutex);
    // The batch is chosen after seeding, so checks already granted by a rule do not cost a review
    // of their own.
    pending = session.session.pending_batch(batch_limit);
  }
  MatrixBatch batch = co_await evaluate_batch(session, std::move(pending), operation, begun->cancel,
                                              state.control.matrix_scheduler(), copies, **progress);
  co_return Answer::value(to_json(batch));
}

}  // namespace

std::vector<dispatcher::CommandDesc> matrix_commands(kubernetes::KubeState& kube, RbacState& state) {
  using dispatcher::async_command;
  using dispatcher::sync_command;
  // The handlers keep references to `kube` and `state`, so both must outlive the returned
  // commands.
  return {
      async_command("kubernetes_rbac_matrix_start",
                    [&kube, &state](Invocation inv) { return matrix_start(kube, state, std::move(inv)); }),
      async_command("kubernetes_rbac_matrix_next",
                    [&kube, &state](Invocation inv) { return matrix_next(kube, state, std::move(inv)); }),
      sync_command("kubernetes_rbac_matrix_dispose",
                   [&state](const Invocation& inv) {
                     auto id = dispatcher::arg<std::string>(inv, "sessionId");
                     if (!id) return Answer::error(id.error());
                     auto removed = state.matrix_sessions.remove(*id);
                     // An unknown id is answered like a successful dispose, so disposing twice is
                     // harmless.
                     if (!removed) return Answer::null();
                     std::optional<runtime::StopSource> cancel;
                     {
                       std::lock_guard lock(removed->mutex);
                       // The flag and the handle are handled under one lock, as the counterpart of
                       // the check in matrix_next. The stop itself is requested after unlocking,
                       // so whatever it triggers can take the session mutex.
                       removed->session.closed = true;
                       cancel = removed->session.active_cancel;
                     }
                     removed.reset();
                     // The running batch's own handle: nothing else can be cancelled by it.
                     if (cancel) cancel->request_stop();
                     return Answer::null();
                   }),
  };
}

}  // namespace quelmar::rbac::matrix
