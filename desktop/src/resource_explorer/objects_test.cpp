/*
 * Exercises the explorer's object and event helpers on hand-built JSON, with no cluster and no
 * coroutine involved. Tables of cases run under SCOPED_TRACE, so a failure points at its row. The
 * Secret tests send one shared fixture through prepare_yaml_value and check separately is_secret,
 * which tells from the request and the answer whether an object counts as a Secret. The event
 * tests follow a server event through its mapping to ExplorerEvent, the parsing of its time and
 * the ordering by that instant.
 */
#include "resource_explorer/objects.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "yaml/emit.hpp"

namespace quelmar::resource_explorer {
namespace {

using Json = nlohmann::json;

const ExplorerKindRef secret_kind{"", "v1", "Secret", "secrets"};

// Builds a v1 Secret that holds secret material in two places: the given maps, and a last-applied
// annotation with its own base64 copy of a password. The "team" annotation is there to show that
// redaction leaves its neighbours alone.
Json secret_with(Json data, Json string_data = nullptr) {
  Json s = {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata",
             {{"name", "s"},
              {"managedFields", Json::array({{{"manager", "kubectl"}}})},
              {"annotations",
               {{std::string(last_applied_annotation), R"({"data":{"password":"aHVudGVyMg=="}})"}, {"team", "a"}}}}}};
  // A null argument leaves the key out instead of storing a JSON null, so a case can check that
  // preparation does not add a missing map.
  if (!data.is_null()) s["data"] = std::move(data);
  if (!string_data.is_null()) s["stringData"] = std::move(string_data);
  return s;
}

TEST(SecretRedaction, ValuesBecomeTheirSizeAndTheLastAppliedTextGoes) {
  const std::string five = digest::base64_encode("hello");  // "aGVsbG8="
  struct Case {
    const char* name;
    Json data;
    Json string_data;
    Json expected_data;
    Json expected_string_data;
  };
  // Canonical base64 reports its decoded size; other text falls back to three quarters of its
  // length, rounded down. So "aGVsbG8" gives 7*3/4 = 5, "abc" gives 2 and "a" gives 0. In
  // "aGVsbG9=" the last digit has a non-zero unused bit, so it takes the fallback, 8*3/4 = 6, and
  // not the 5 of "aGVsbG8=". Values that are not strings count as 0 bytes. stringData is plain
  // text, so its bytes are counted directly: the two-byte é makes six.
  const std::vector<Case> cases = {
      {"padded base64 of five bytes", {{"k", five}}, nullptr, {{"k", "<redacted: 5 bytes>"}}, nullptr},
      {"unpadded: three quarters of the length",
       {{"k", "aGVsbG8"}, {"t", "abc"}, {"one", "a"}},
       nullptr,
       {{"k", "<redacted: 5 bytes>"}, {"t", "<redacted: 2 bytes>"}, {"one", "<redacted: 0 bytes>"}},
       nullptr},
      {"trailing bits are not canonical", {{"k", "aGVsbG9="}}, nullptr, {{"k", "<redacted: 6 bytes>"}}, nullptr},
      {"binary and empty values",
       {{"bin", digest::base64_encode(std::string("\xff\x00\xfe", 3))}, {"empty", ""}},
       nullptr,
       {{"bin", "<redacted: 3 bytes>"}, {"empty", "<redacted: 0 bytes>"}},
       nullptr},
      {"values that are not text",
       {{"n", 42}, {"z", nullptr}},
       {{"o", Json::object()}},
       {{"n", "<redacted: 0 bytes>"}, {"z", "<redacted: 0 bytes>"}},
       {{"o", "<redacted: 0 bytes>"}}},
      {"stringData counts UTF-8 bytes",
       nullptr,
       {{"w", "hello"}, {"u", "h\xc3\xa9llo"}},
       nullptr,
       {{"w", "<redacted: 5 bytes>"}, {"u", "<redacted: 6 bytes>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = prepare_yaml_value(secret_with(c.data, c.string_data), false, true);
    if (c.expected_data.is_null()) {
      EXPECT_FALSE(out.contains("data"));
    } else {
      EXPECT_EQ(out["data"], c.expected_data);
    }
    if (c.expected_string_data.is_null()) {
      EXPECT_FALSE(out.contains("stringData"));
    } else {
      EXPECT_EQ(out["stringData"], c.expected_string_data);
    }
    EXPECT_EQ(out["metadata"]["annotations"][std::string(last_applied_annotation)], "<redacted>");
    EXPECT_EQ(out["metadata"]["annotations"]["team"], "a");
    EXPECT_FALSE(out["metadata"].contains("managedFields"));
    // Searching the whole serialized document catches a copy left under any key, not just in the
    // fields checked above. The needles leave out the "=" padding, so they match the padded and
    // the unpadded spelling.
    const std::string dumped = out.dump();
    EXPECT_EQ(dumped.find("aGVsbG8"), std::string::npos);
    EXPECT_EQ(dumped.find("aHVudGVyMg"), std::string::npos);
  }
}

TEST(SecretRedaction, TheFlagAloneDecidesAndOddShapesPassThrough) {
  const Json secret = secret_with({{"k", "aGVsbG8="}});
  // The input is a Secret and still comes back whole: prepare_yaml_value does not look at the
  // kind, so the caller has to pass redact.
  const Json kept = prepare_yaml_value(secret, true, false);
  EXPECT_EQ(kept, secret) << "nothing changes without redaction when managed fields are kept";

  // Each shape has something else where an object is expected: a non-object root, a text metadata
  // or annotations, a scalar data or stringData. Both removals are requested, and the value must
  // come back equal, without a throw.
  for (const Json& odd : {Json(nullptr), Json("text"), Json::array({1, 2}), Json{{"metadata", "x"}},
                          Json{{"metadata", {{"annotations", "x"}}}, {"data", "x"}, {"stringData", 3}}}) {
    SCOPED_TRACE(odd.dump());
    EXPECT_EQ(prepare_yaml_value(odd, false, true), odd);
  }
}

TEST(SecretRedaction, AnyRequestThatReachesASecretIsRedacted) {
  const Json secret = secret_with({{"k", "aGVsbG8="}});
  const Json config_map = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"data", {{"k", "v"}}}};
  struct Case {
    const char* name;
    ExplorerKindRef kind;
    Json object;
    bool redacted;
  };
  // Rows with config_map as the answer isolate the request: the plural alone is enough in the core
  // group, while the same kind and plural under example.com are not. The ConfigMap request
  // answered by a Secret isolates the answer.
  const std::vector<Case> cases = {
      {"core Secret, any version", {"", "v2", "Secret", "secrets"}, secret, true},
      {"other kind name, plural secrets", {"", "v1", "X", "secrets"}, config_map, true},
      {"answer is a v1 Secret", {"", "v1", "ConfigMap", "configmaps"}, secret, true},
      {"custom Secret kind", {"example.com", "v1", "Secret", "secrets"}, config_map, false},
      {"ConfigMap", {"", "v1", "ConfigMap", "configmaps"}, config_map, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_secret(c.kind, c.object), c.redacted);
  }
}

TEST(Base64Size, OnlyCanonicalPaddedTextDecodes) {
  struct Case {
    std::string text;
    std::optional<std::size_t> size;
  };
  // Size is three bytes per four characters less the padding: "aGVsbA==" gives 6 - 2 = 4.
  // "aGVsbB==" is refused because B leaves a bit set among the four that padding discards. Padding
  // inside the text, whitespace and the URL-safe "-" are refused too. An empty text is a valid
  // size of 0, which is distinct from none.
  const std::vector<Case> cases = {
      {"", 0},          {"aGVsbG8=", 5},  {"aGVsbA==", 4}, {"aGVs", 3},       {"aGVsbG8", {}},  {"aGVsbG9=", {}},
      {"aGVsbB==", {}}, {"aGV=bG8=", {}}, {"a===", {}},    {"aGVs bG8=", {}}, {"aGVs-G8=", {}}, {"aGVs\nbG8=", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decoded_size(c.text), c.size);
    // Tests presence, not the number, so the empty text with size 0 is also compared with the real
    // decoder.
    if (c.size) {
      EXPECT_EQ(digest::base64_decode(c.text)->size(), *c.size);
    }
  }
}

TEST(ObjectName, TheChecksOfAnObjectName) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The accepted length ends at 253. Non-ASCII letters pass, but Unicode spaces (U+00A0, U+3000),
  // control characters (U+007F, U+0085, NUL) and invalid UTF-8 do not, nor do the path segments
  // "." and ".." or characters with a meaning in URLs. The literal before "b" is split because the
  // hex escape would otherwise swallow that letter; the NUL case passes its length because
  // construction from a plain pointer would stop at "a", a valid name.
  const std::vector<Case> cases = {
      {"web-0", true},
      {"Upper_Case:x", true},
      {"caf\xc3\xa9", true},
      {std::string(253, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(254, 'a'), false},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a?b", false},
      {"a#b", false},
      {"a%b", false},
      {"a\xc2\xa0"
       "b",
       false},
      {"a\xe3\x80\x80", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {std::string("a\0b", 3), false},
      {"a\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_object_name(c.name);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().message(), invalid_name_message);
    }
  }
}

TEST(ObjectYaml, KeysSortedAndScalarKindsKept) {
  // The keys are written out of order on purpose: nlohmann::json keeps objects sorted by key, and
  // the emitted text must show that order. The number in "big" is the largest unsigned 64-bit
  // value, which neither a signed integer nor a double can hold exactly.
  const Json object = Json::parse(R"({"spec":{"replicas":3,"paused":false,"ratio":0.5,"big":18446744073709551615},
      "metadata":{"name":"web","labels":{"version":"1.10","enabled":"true","port":"8080","none":"null"}},
      "kind":"Deployment","apiVersion":"apps/v1","status":null})");
  auto text = yaml::emit(to_yaml_value(object));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_LT(text->find("apiVersion"), text->find("kind:"));
  EXPECT_LT(text->find("kind:"), text->find("metadata:"));
  EXPECT_LT(text->find("metadata:"), text->find("spec:"));
  // Unquoted, these label strings would read back as a number, a boolean or null, and "1.10" would
  // become 1.1.
  for (const char* quoted : {R"("1.10")", R"("true")", R"("8080")", R"("null")"}) {
    EXPECT_NE(text->find(quoted), std::string::npos) << quoted << "\n" << *text;
  }
  EXPECT_NE(text->find("replicas: 3\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("paused: false\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("big: 18446744073709551615\n"), std::string::npos) << *text;
}

TEST(ObjectRequest, DecodesAsARecordOrATriple) {
  // An unknown field is ignored, and a null namespace decodes to an empty optional.
  auto record = json::decode<ExplorerObjectRequest>(Json::parse(
      R"({"kind":{"group":"","version":"v1","kind":"Pod","plural":"pods"},"namespace":null,"name":"p","extra":1})"));
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_FALSE(record->namespace_);
  EXPECT_EQ(record->name, "p");
  // The array form is positional: kind, namespace, name.
  auto triple = json::decode<ExplorerObjectRequest>(
      Json::parse(R"([{"group":"","version":"v1","kind":"Pod","plural":"pods"},"default","p"])"));
  ASSERT_TRUE(triple) << triple.error().message;
  EXPECT_EQ(triple->namespace_, "default");
  EXPECT_FALSE(json::decode<ExplorerObjectRequest>(
      Json::parse(R"({"kind":{"group":"","version":"v1","kind":"Pod","plural":"pods"}})")));
}

TEST(Events, MappingOfBothEventShapes) {
  struct Case {
    const char* name;
    Json event;
    std::string expected;
  };
  // A missing count becomes 1, but an explicit 0 is kept. A non-empty reportingComponent wins over
  // source.component; an empty one falls back to it. Times are rewritten in UTC, so 10:00:05+02:00
  // becomes 08:00:05Z, and .250000 shortens to .25. With no time at all, lastSeen is null.
  const std::vector<Case> cases = {
      {"core form",
       {{"type", "Warning"},
        {"reason", "BackOff"},
        {"message", "Back-off"},
        {"count", 7},
        {"lastTimestamp", "2026-03-01T08:00:05Z"},
        {"source", {{"component", "kubelet"}, {"host", "node-1"}}}},
       R"({"type":"Warning","reason":"BackOff","message":"Back-off","count":7,"lastSeen":"2026-03-01T08:00:05Z","source":"kubelet"})"},
      {"events.k8s.io form: eventTime with its fraction, reportingComponent",
       {{"reason", "Pulled"},
        {"eventTime", "2026-03-01T08:00:05.250000Z"},
        {"lastTimestamp", nullptr},
        {"reportingComponent", "kubelet"},
        {"source", {{"component", "other"}}}},
       R"({"type":"","reason":"Pulled","message":"","count":1,"lastSeen":"2026-03-01T08:00:05.25Z","source":"kubelet"})"},
      {"creation time, empty reportingComponent, count 0",
       {{"count", 0},
        {"reportingComponent", ""},
        {"source", {{"component", "kubelet"}}},
        {"metadata", {{"creationTimestamp", "2026-03-01T10:00:05+02:00"}}}},
       R"({"type":"","reason":"","message":"","count":0,"lastSeen":"2026-03-01T08:00:05Z","source":"kubelet"})"},
      {"nothing at all", Json::object(),
       R"({"type":"","reason":"","message":"","count":1,"lastSeen":null,"source":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped text also pins the order of the keys.
    EXPECT_EQ(to_json(explorer_event_from_event(c.event)).dump(), c.expected);
  }
}

TEST(Events, NewestInstantFirstAndTiesKeepTheServerOrder) {
  // "tie" is 08:00:05Z once its offset is applied, the same instant as "whole", so it must stay
  // behind it as received. The two events without a time go last, also in their received order.
  const std::vector<Json> server_order = {
      {{"reason", "none-1"}},
      {{"reason", "old"}, {"lastTimestamp", "2026-03-01T08:00:01Z"}},
      // the same second as "whole", later by its fraction: a text compare would put it after
      {{"reason", "fraction"}, {"eventTime", "2026-03-01T08:00:05.5Z"}},
      {{"reason", "whole"}, {"lastTimestamp", "2026-03-01T08:00:05Z"}},
      {{"reason", "tie"}, {"lastTimestamp", "2026-03-01T10:00:05+02:00"}},
      {{"reason", "none-2"}},
      {{"reason", "newest"}, {"lastTimestamp", "2026-03-02T00:00:00Z"}},
  };
  std::vector<ExplorerEvent> events;
  for (const auto& e : server_order) events.push_back(explorer_event_from_event(e));
  sort_events(events);
  std::vector<std::string> reasons;
  for (const auto& e : events) reasons.push_back(e.reason);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(reasons, (std::vector<std::string>{"newest", "fraction", "whole", "tie", "old", "none-1", "none-2"}));
}

TEST(Events, Rfc3339RoundTripAndRefusals) {
  // The 1969 case lies before the epoch: half a second before zero is seconds = -1 with nanos =
  // 500000000, since nanos is unsigned and counts forward.
  for (const char* text :
       {"2026-03-01T08:00:05Z", "2026-03-01T08:00:05.123456789Z", "1969-12-31T23:59:59.5Z", "2024-02-29T00:00:00Z"}) {
    SCOPED_TRACE(text);
    auto instant = parse_rfc3339(text);
    ASSERT_TRUE(instant);
    EXPECT_EQ(format_rfc3339(*instant), text);
  }
  // Refused in turn: empty text, a date alone, a day that does not exist, a missing offset, a
  // point without digits, hour 25 and trailing text.
  for (const char* text : {"", "2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T08:00:05", "2026-03-01T08:00:05.Z",
                           "2026-03-01T25:00:00Z", "2026-03-01T08:00:05Zx"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text));
  }
}

TEST(Events, UidCheck) {
  // Hex digits of either case and hyphens pass, up to 64 characters.
  for (const std::string& uid : {std::string("77656272-732D-3563-3966-376438623664"), std::string(64, 'a')}) {
    EXPECT_TRUE(validate_uid(uid)) << uid;
  }
  // "abcg" fails only by its last letter, which is not a hex digit.
  for (const std::string& uid :
       {std::string(), std::string(65, 'a'), std::string("abcg"), std::string("ab_c"), std::string("ab,c")}) {
    EXPECT_FALSE(validate_uid(uid)) << uid;
  }
}

}  // namespace
}  // namespace quelmar::resource_explorer
