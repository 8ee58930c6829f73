/*
 * Answers three commands about a Kubernetes cluster: fetch one object as YAML and JSON, reveal one
 * key of a Secret, and list an object's events. A command function decodes the arguments and
 * awaits a coroutine that validates them, opens a request and runs the cluster call through the
 * opened operation, so a stop is told apart from a cluster error. get_object replaces a Secret's
 * values with their sizes before it builds either output, while reveal_secret_key returns the
 * decoded value. Failures travel as Result values, and the first one ends the command.
 */
#include "resource_explorer/objects.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "app/message_helpers.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "yaml/emit.hpp"

namespace quelmar::resource_explorer {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using cluster_operation::RbacOperation;

// Walks the name by code point, so white space and control characters outside ASCII are caught as
// well. The characters '/', '?', '#' and '%' have a meaning in a URL path, and "." and ".." are
// path steps. The limit counts bytes: 127 two-byte letters make 254 and are refused.
Result<void> validate_object_name(std::string_view name) {
  auto refuse = [] { return fail(QuelmarError::kubernetes(std::string(invalid_name_message))); };
  if (name.empty() || name.size() > 253 || name == "." || name == "..") return refuse();
  for (std::size_t i = 0; i < name.size();) {
    const auto seq = utf8_sequence_at(name, i);
    if (seq.length == 0) {  // not valid UTF-8: a name the server could never hold
      return refuse();
    }
    const std::uint32_t cp = seq.code_point;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_unicode_white_space(cp) || cp == '/' || cp == '?' || cp == '#' ||
        cp == '%') {
      return refuse();
    }
    i += seq.length;
  }
  return {};
}

Result<void> validate_object_request(const ExplorerObjectRequest& request) {
  if (auto ok = validate_kind_ref(request.kind); !ok) return ok;
  // An absent namespace passes, since cluster-scoped objects have none; a present one must be
  // valid.
  if (request.namespace_) {
    if (auto ok = validate_namespace(*request.namespace_); !ok) return ok;
  }
  return validate_object_name(request.name);
}

// Works out the size without decoding, so a Secret's plaintext is not created just to be measured.
// Four characters stand for three bytes, less the padding: "YWI=" gives 4 / 4 * 3 - 1 = 2. Empty
// text gives 0, and anything that is not strict Base64 gives nothing.
std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  const std::size_t body = text.size() - padding;
  for (std::size_t i = 0; i < body; ++i) {
    if (alphabet.find(text[i]) == std::string_view::npos) return std::nullopt;
  }
  if (padding > 0) {
    // the last character before the padding may carry no bits past the decoded bytes
    const auto last = alphabet.find(text[body - 1]);
    // Three characters hold 18 bits for 2 bytes, leaving 2 unused; two hold 12 bits for 1 byte,
    // leaving 4. So "YQ==" passes, as Q is 16, while "YR==" is refused, as R is 17 and sets an
    // unused bit.
    const std::size_t unused_mask = padding == 1 ? 0x03 : 0x0F;
    if ((last & unused_mask) != 0) return std::nullopt;
  }
  return text.size() / 4 * 3 - padding;
}

namespace {

std::string redacted_size(std::size_t bytes) {
  return "<redacted: " + std::to_string(bytes) + " bytes>";
}

}  // namespace

// Takes the value by copy or move and returns the changed one, so the caller's later uses all see
// the same redaction. Anything that is not an object comes back unchanged.
Json prepare_yaml_value(Json value, bool include_managed_fields, bool redact) {
  if (!include_managed_fields) {
    if (auto m = value.find("metadata"); value.is_object() && m != value.end() && m->is_object()) {
      m->erase("managedFields");
    }
  }
  if (!redact || !value.is_object()) return value;
  if (auto data = value.find("data"); data != value.end() && data->is_object()) {
    // Keys stay readable and every value is replaced, whatever its type; one that is not a string
    // is shown as 0 bytes.
    for (auto& [key, v] : data->items()) {
      std::size_t bytes = 0;
      if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        // Text that is not strict Base64 still gets an estimate: 5 characters give 5 * 3 / 4 = 3
        // bytes.
        bytes = base64_decoded_size(text).value_or(text.size() * 3 / 4);
      }
      v = redacted_size(bytes);
    }
  }
  if (auto data = value.find("stringData"); data != value.end() && data->is_object()) {
    for (auto& [key, v] : data->items()) {
      // stringData holds plain text rather than Base64, so its length is already the byte count.
      v = redacted_size(v.is_string() ? v.get_ref<const std::string&>().size() : 0);
    }
  }
  if (auto m = value.find("metadata"); m != value.end() && m->is_object()) {
    if (auto a = m->find("annotations"); a != m->end() && a->is_object()) {
      // kubectl keeps the applied manifest in this annotation, Secret values included, so
      // redacting the data fields alone would leave a second copy in view.
      if (auto it = a->find(last_applied_annotation); it != a->end()) *it = "<redacted>";
    }
  }
  return value;
}

// Either the request or the answer is enough to call it a Secret, so a request with an unexpected
// kind name still leads to redaction when the server returns one. A field of the wrong type
// compares unequal and does not throw.
bool is_secret(const ExplorerKindRef& kind, const Json& object) {
  if (kind.group.empty() && (kind.kind == "Secret" || kind.plural == "secrets")) return true;
  if (!object.is_object()) return false;
  const auto api_version = object.find("apiVersion");
  const auto object_kind = object.find("kind");
  return api_version != object.end() && object_kind != object.end() && *api_version == "v1" && *object_kind == "Secret";
}

yaml::Value to_yaml_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      yaml::Mapping mapping;
      // nlohmann::json keeps its keys sorted, so the mapping is filled in key order and not in the
      // order the server sent.
      for (const auto& [key, v] : value.items()) mapping.append(key, to_yaml_value(v));
      return yaml::Value{std::move(mapping)};
    }
    case Json::value_t::array: {
      yaml::Sequence sequence;
      sequence.reserve(value.size());
      for (const auto& v : value) sequence.push_back(to_yaml_value(v));
      return yaml::Value{std::move(sequence)};
    }
    case Json::value_t::string: return yaml::Value::string(value.get<std::string>());
    case Json::value_t::boolean: return yaml::Value::boolean(value.get<bool>());
    case Json::value_t::number_integer: return yaml::Value::integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Goes through text because the signed path stops at 9223372036854775807; a larger unsigned
      // value would change there.
      return yaml::Value{yaml::Scalar{yaml::ScalarKind::integer, std::to_string(value.get<std::uint64_t>())}};
    case Json::value_t::number_float: return yaml::Value::floating(value.get<double>());
    default: return yaml::Value::null();
  }
}

OJson to_json(const RevealedSecretValue& value) {
  OJson out = OJson::object();
  // A null text marks a value that is not UTF-8; byteLength is still given, so the reader can tell
  // binary data from an empty value.
  out["text"] = value.text ? OJson(*value.text) : OJson(nullptr);
  out["byteLength"] = value.byte_length;
  return out;
}

// ---- events ------------------------------------------------------------------------------

std::optional<Instant> parse_rfc3339(std::string_view t) {
  // Reads exactly n digits, or nothing when the text is too short or holds another character. The
  // bounds test lets the offset code below ask for positions past the end.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The shortest accepted form, such as "2024-01-02T03:04:05Z", has 20 characters, so the fixed
  // positions below exist once this test passes.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // date.ok() refuses days such as 30 February. Second 60 is allowed for leap seconds and rolls
  // over in the sum: 23:59:60 gives the same instant as 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut and not rounded.
      // Shorter ones are scaled up below: ".5" becomes 5, then 500000000.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted at the end to reach UTC: 00:30 at +01:00 has an offset of 3600 and
    // becomes 23:30 of the day before.
    offset = (t[i] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
  return Instant{static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset, nanos};
}

std::string format_rfc3339(Instant instant) {
  const std::int64_t day_seconds = 86400;
  std::int64_t days = instant.seconds / day_seconds;
  std::int64_t rest = instant.seconds % day_seconds;
  // Division rounds towards zero, so times before 1970 need a step back. For -1 second, days is 0
  // and rest is -1; they become -1 and 86399, which prints as 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += day_seconds;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
  std::string out = text;
  if (instant.nanos != 0) {
    char fraction[16];
    // Nine digits keep the leading zeros, and the trailing ones are then removed: 500000000 gives
    // ".5". nanos is not zero here, so the trimming stops at a digit before it reaches the dot.
    std::snprintf(fraction, sizeof fraction, ".%09u", instant.nanos);
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// Checks characters and length, not the grouping of a UUID. list_events puts the uid into a field
// selector, where a comma or an equals sign would alter the query.
Result<void> validate_uid(std::string_view uid) {
  const bool ok = !uid.empty() && uid.size() <= 64 && std::all_of(uid.begin(), uid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
  if (ok) return {};
  return fail(QuelmarError::kubernetes(std::string(invalid_uid_message)));
}

namespace {

// Treats a missing key, a null and a parent that is not an object alike, so callers need one test.
// The pointer refers into the given object and is valid while that object lives unchanged.
const Json* present(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text_of(const Json& object, std::string_view key) {
  const Json* v = present(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

ExplorerEvent explorer_event_from_event(const Json& event) {
  ExplorerEvent out;
  out.type = text_of(event, "type");
  out.reason = text_of(event, "reason");
  out.message = text_of(event, "message");
  if (const Json* count = present(event, "count"); count != nullptr && count->is_number_integer()) {
    const auto n = count->get<std::int64_t>();
    // The count is narrowed to 32 bits by clamping: 3000000000 becomes 2147483647 instead of
    // wrapping to a negative number.
    out.count = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(),
                                                                   std::numeric_limits<std::int32_t>::max()));
  }
  const Json* time = present(event, "lastTimestamp");
  // The next field is tried when the one before is missing or null, not when its text cannot be
  // read. A present but unreadable lastTimestamp is therefore the one shown.
  if (time == nullptr) time = present(event, "eventTime");
  if (time == nullptr) {
    if (const Json* metadata = present(event, "metadata")) time = present(*metadata, "creationTimestamp");
  }
  if (time != nullptr && time->is_string()) {
    const auto& text = time->get_ref<const std::string&>();
    out.last_seen_at = parse_rfc3339(text);
    // a time the cluster wrote in a form we do not read is shown as it came
    out.last_seen = out.last_seen_at ? format_rfc3339(*out.last_seen_at) : text;
  }
  // An empty reportingComponent counts as missing and falls back to source.component.
  if (std::string reporting = text_of(event, "reportingComponent"); !reporting.empty()) {
    out.source = std::move(reporting);
  } else if (const Json* source = present(event, "source")) {
    out.source = text_of(*source, "component");
  }
  return out;
}

void sort_events(std::vector<ExplorerEvent>& events) {
  // parsed instants first (newest first), then unreadable times, then events without a time
  auto rank = [](const ExplorerEvent& e) { return e.last_seen_at ? 0 : e.last_seen ? 1 : 2; };
  // The sort is stable: events with equal instants, and those without a readable time, keep the
  // server's order among themselves.
  std::stable_sort(events.begin(), events.end(), [&](const ExplorerEvent& a, const ExplorerEvent& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    // Both ranks are equal at this point, so testing one of them covers both dereferences. Equal
    // instants compare false, as the sort requires.
    return ra == 0 && *a.last_seen_at > *b.last_seen_at;
  });
}

OJson to_json(const ExplorerEvent& event) {
  OJson out = OJson::object();
  out["type"] = event.type;
  out["reason"] = event.reason;
  out["message"] = event.message;
  out["count"] = event.count;
  out["lastSeen"] = event.last_seen ? OJson(*event.last_seen) : OJson(nullptr);
  out["source"] = event.source;
  return out;
}

asio::awaitable<Result<std::vector<ExplorerEvent>>> list_events(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const std::optional<std::string>& ns,
    const std::string& uid, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id) {
  if (ns) {
    if (auto ok = validate_namespace(*ns); !ok) co_return fail(ok.error());
  }
  // Checked before the request is opened, so bad input does not reach the cluster.
  if (auto ok = validate_uid(uid); !ok) co_return fail(ok.error());

  auto opened = co_await open_request(kube, explorer, context, source, request_id);
  if (!opened) co_return fail(opened.error());
  // operation and client refer to what opened holds, so opened has to stay alive until the last
  // await below.
  const RbacOperation& operation = opened->operation();
  kube::Client& client = *opened->client;

  kube::ResourceRef ref{"", "v1", "events", ns, std::nullopt, std::nullopt};
  kube::ListOptions options;
  options.field_selector = "involvedObject.uid=" + uid;  // the uid check leaves nothing to escape
  options.limit = events_limit;
  auto step = client.list(std::move(ref), std::move(options));
  // The result has two layers: the outer one fails when the operation was stopped, the inner one
  // when the cluster call itself failed. They must be tested in this order, since the inner one
  // does not exist after a stop.
  auto raced = co_await operation.run(std::move(step));
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) co_return fail(cluster_error(raced->error()));
  std::vector<ExplorerEvent> events;
  // An answer without an items array gives an empty list, not an error. One call is made, so the
  // sorting covers the events it returned.
  if (auto items = (*raced)->find("items"); items != (*raced)->end() && items->is_array()) {
    for (const auto& item : *items) events.push_back(explorer_event_from_event(item));
  }
  sort_events(events);
  co_return events;
}

// ---- objects -----------------------------------------------------------------------------

asio::awaitable<Result<OJson>> get_object(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                          const ExplorerObjectRequest& request, bool include_managed_fields,
                                          const std::optional<std::string>& context,
                                          const std::optional<settings::KubeconfigSourceRef>& source,
                                          const std::string& request_id) {
  if (auto ok = validate_object_request(request); !ok) co_return fail(ok.error());

  auto opened = co_await open_request(kube, explorer, context, source, request_id);
  if (!opened) co_return fail(opened.error());
  const RbacOperation& operation = opened->operation();
  kube::Client& client = *opened->client;

  const ApiResource resource = api_resource(request.kind);
  kube::ResourceRef ref{resource.group, resource.version, resource.plural, request.namespace_, request.name, {}};
  auto step = client.get(std::move(ref));
  auto raced = co_await operation.run(std::move(step));
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) co_return fail(cluster_error(raced->error()));
  Json object = std::move(**raced);
  if (!object.is_object()) co_return fail(QuelmarError::serialization("The server's answer is not an object"));

  // Decided while object is still whole, because the next line moves it away.
  const bool redact = is_secret(request.kind, object);
  // The YAML text and the JSON object are both made from this prepared value, so a redaction
  // cannot be missing from one of them.
  Json prepared = prepare_yaml_value(std::move(object), include_managed_fields, redact);
  auto text = yaml::emit(to_yaml_value(prepared));
  if (!text) co_return fail(QuelmarError::serialization(text.error().message));
  OJson out = OJson::object();
  out["yaml"] = std::move(*text);
  out["object"] = std::move(prepared);
  co_return out;
}

asio::awaitable<Result<RevealedSecretValue>> reveal_secret_key(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const std::string& ns, const std::string& name,
    const std::string& key, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source, const std::string& request_id) {
  if (auto ok = validate_namespace(ns); !ok) co_return fail(ok.error());
  // The key is not validated: it is looked up in the returned data and does not become part of the
  // request.
  if (auto ok = validate_object_name(name); !ok) co_return fail(ok.error());

  auto opened = co_await open_request(kube, explorer, context, source, request_id);
  if (!opened) co_return fail(opened.error());
  const RbacOperation& operation = opened->operation();
  kube::Client& client = *opened->client;

  kube::ResourceRef ref{"", "v1", "secrets", ns, name, {}};
  auto step = client.get(std::move(ref));
  auto raced = co_await operation.run(std::move(step));
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) co_return fail(cluster_error(raced->error()));
  Json secret = std::move(**raced);

  // One message serves an answer that is not an object, a Secret without data and an unknown key.
  auto not_found = [] { return fail(QuelmarError::kubernetes(std::string(secret_key_not_found_message))); };
  if (!secret.is_object()) co_return not_found();
  const auto data = secret.find("data");
  if (data == secret.end() || !data->is_object()) co_return not_found();
  const auto entry = data->find(key);
  if (entry == data->end()) co_return not_found();
  // a typed read fails on a value that is not Base64; the error names neither key nor value
  if (!entry->is_string()) co_return fail(QuelmarError::kubernetes("The Secret's data is not Base64 text"));
  auto bytes = digest::base64_decode(entry->get_ref<const std::string&>());
  if (!bytes) co_return fail(QuelmarError::kubernetes("The Secret's data is not Base64 text"));
  RevealedSecretValue out;
  // The length is taken before the bytes may be moved into text. Bytes that are not valid UTF-8
  // leave text empty, so the caller learns just their size.
  out.byte_length = bytes->size();
  if (valid_utf8(*bytes)) out.text = std::move(*bytes);
  co_return out;
}

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

asio::awaitable<Answer> get_object_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                           Invocation inv) {
  auto request = dispatcher::arg<ExplorerObjectRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  auto include = dispatcher::arg<bool>(inv, "includeManagedFields");
  if (!include) co_return Answer::error(include.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  // The coroutine takes its arguments by reference; they live in this frame, which stays in place
  // until the await returns.
  auto object = co_await get_object(kube, explorer, *request, *include, call->context, call->source, call->request_id);
  if (!object) co_return Answer::error(object.error());
  co_return Answer::value(std::move(*object));
}

asio::awaitable<Answer> reveal_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer, Invocation inv) {
  auto ns = dispatcher::arg<std::string>(inv, "namespace");
  if (!ns) co_return Answer::error(ns.error());
  auto name = dispatcher::arg<std::string>(inv, "name");
  if (!name) co_return Answer::error(name.error());
  auto key = dispatcher::arg<std::string>(inv, "key");
  if (!key) co_return Answer::error(key.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto value =
      co_await reveal_secret_key(kube, explorer, *ns, *name, *key, call->context, call->source, call->request_id);
  if (!value) co_return Answer::error(value.error());
  co_return Answer::value(to_json(*value));
}

asio::awaitable<Answer> list_events_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                            Invocation inv) {
  // There are two layers here: ns fails when the argument cannot be decoded, while *ns is itself
  // optional and empty when no namespace was given.
  auto ns = dispatcher::optional_arg<std::string>(inv, "namespace");
  if (!ns) co_return Answer::error(ns.error());
  auto uid = dispatcher::arg<std::string>(inv, "uid");
  if (!uid) co_return Answer::error(uid.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto events = co_await list_events(kube, explorer, *ns, *uid, call->context, call->source, call->request_id);
  if (!events) co_return Answer::error(events.error());
  // Starts as an array, so an object without events is answered with [] and not null.
  OJson out = OJson::array();
  for (const auto& e : *events) out.push_back(to_json(e));
  co_return Answer::value(out);
}

}  // namespace

std::vector<dispatcher::CommandDesc> object_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer) {
  using dispatcher::async_command;
  // The lambdas hold references, so kube and explorer must outlive the returned commands. They are
  // not coroutines themselves: the invocation is moved into the called coroutine's frame, and
  // nothing there depends on the lambda after the call.
  return {
      async_command("resource_explorer_get_object",
                    [&kube, &explorer](Invocation inv) { return get_object_command(kube, explorer, std::move(inv)); }),
      async_command("resource_explorer_reveal_secret_key",
                    [&kube, &explorer](Invocation inv) { return reveal_command(kube, explorer, std::move(inv)); }),
      async_command("resource_explorer_list_events",
                    [&kube, &explorer](Invocation inv) { return list_events_command(kube, explorer, std::move(inv)); }),
  };
}

}  // namespace quelmar::resource_explorer

namespace quelmar::json {

using resource_explorer::ExplorerKindRef;
using resource_explorer::ExplorerObjectRequest;

Decoded<ExplorerObjectRequest> Decoder<ExplorerObjectRequest>::decode(const Json& v) {
  // These names and the fields read below have to agree, so a new field is added in both places.
  // Decoding fills the values; their content is checked later by validate_object_request.
  static constexpr std::array<std::string_view, 3> keys = {"kind", "namespace", "name"};
  auto reader = RecordReader::open(v, "struct ExplorerObjectRequest", keys);
  if (!reader) return tl::unexpected(reader.error());
  ExplorerObjectRequest out;
  auto read = reader->read(Field{"kind", out.kind}, Field{"namespace", out.namespace_}, Field{"name", out.name});
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace quelmar::json
