/*
 * Checks the steps that turn Kubernetes objects and raw log bytes into what a log view receives,
 * using hand-written JSON, byte strings and error records, with no cluster behind them. The first
 * tests pick the pods and containers to read; the others cover cutting text into lines, packing
 * lines into events, naming the end of a stream, and checking requests and errors. Most tests run
 * a table of cases through one function, with a trace naming the failing case. The splitter and
 * the event batch carry state from call to call, so their tests depend on the order of pushes,
 * adds and takes.
 */
#include "resource_explorer/log_targets.hpp"

#include <gtest/gtest.h>

namespace quelmar::resource_explorer::logs {
namespace {

using Json = nlohmann::json;

// Group and kind have to match together and in exact case: Pod is refused in the apps group, and
// so is a lower-case deployment. The core group is the empty string.
TEST(LogTargets, KindsWithLogsAndTheirPodSelectors) {
  EXPECT_TRUE(supports_logs("apps", "Deployment"));
  EXPECT_TRUE(supports_logs("", "ReplicationController"));
  EXPECT_FALSE(supports_logs("apps", "Pod"));
  EXPECT_FALSE(supports_logs("apps", "deployment"));
  EXPECT_FALSE(supports_logs("", "Service"));

  const auto deployment = builtin_kind("apps", "Deployment", "deployments");
  struct Case {
    const char* name;
    ExplorerKindRef kind;
    Json selector;
    std::optional<std::string> text;
  };
  // Labels come first, then the expressions in their given order, joined by commas. An unknown
  // operator makes the whole selector nullopt; leaving out just that requirement would let the
  // selector match more pods than the workload asked for. An empty selector also gives nullopt,
  // not an empty text.
  const std::vector<Case> cases = {
      {"labels and expressions", deployment, Json::parse(R"({"matchLabels":{"app":"web"},"matchExpressions":[
           {"key":"tier","operator":"In","values":["a","b"]},{"key":"x","operator":"NotIn","values":["c"]},
           {"key":"y","operator":"Exists"},{"key":"z","operator":"DoesNotExist"}]})"),
       "app=web,tier in (a,b),x notin (c),y,!z"},
      {"a replication controller's plain map", builtin_kind("", "ReplicationController", "replicationcontrollers"),
       Json{{"app", "web"}}, "app=web"},
      {"no requirements", deployment, Json::object(), std::nullopt},
      {"unknown operator", deployment, Json::parse(R"({"matchExpressions":[{"key":"a","operator":"Gt"}]})"),
       std::nullopt},
      {"absent", deployment, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json object = {{"spec", Json::object()}};
    // A null selector leaves the key out of spec altogether, which keeps the absent case apart
    // from the one with an empty object.
    if (!c.selector.is_null()) object["spec"]["selector"] = c.selector;
    EXPECT_EQ(pod_selector(object, c.kind), c.text);
  }
}

TEST(LogTargets, PodsAndContainersDescribed) {
  const Json pod = Json::parse(R"({
    "metadata":{"name":"web-0","namespace":"default","annotations":{"kubectl.kubernetes.io/default-container":"app"}},
    "spec":{"initContainers":[{"name":"setup"}],"containers":[{"name":"app"},{"name":"sidecar"},{"name":"new"}]},
    "status":{"phase":"Running","conditions":[{"type":"Ready","status":"True"}],
      "initContainerStatuses":[{"name":"setup","restartCount":1,"state":{"terminated":{"reason":"Completed"}}}],
      "containerStatuses":[
        {"name":"app","restartCount":3,"state":{"waiting":{"reason":"CrashLoopBackOff"}}},
        {"name":"sidecar","restartCount":0,"state":{"running":{}},"lastState":{"terminated":{"reason":"Error"}}}]}})");
  const LogPod described = log_pod_from(pod);
  EXPECT_EQ(described.phase, "Running");
  EXPECT_TRUE(described.ready);
  // The sum takes in init containers: 1 for setup, 3 for app and 0 for sidecar.
  EXPECT_EQ(described.restarts, 4);
  EXPECT_EQ(described.default_container, "app");
  // The comparison is on dumped text, so key order counts too, and init containers come before the
  // others. A previous run is reported for a restart count above zero or for a terminated
  // lastState: sidecar has 0 restarts but still says true. The container new has no status entry
  // and falls back to unknown and false.
  EXPECT_EQ(
      to_json(LogTargets{{described}, false})["pods"][0]["containers"].dump(),
      R"([{"name":"setup","init":true,"state":"terminated","reason":"Completed","restartCount":1,"hasPrevious":true},)"
      R"({"name":"app","init":false,"state":"waiting","reason":"CrashLoopBackOff","restartCount":3,"hasPrevious":true},)"
      R"({"name":"sidecar","init":false,"state":"running","reason":null,"restartCount":0,"hasPrevious":true},)"
      R"({"name":"new","init":false,"state":"unknown","reason":null,"restartCount":0,"hasPrevious":false}])");

  // A pod without status still gets a full description from defaults. Its single container is not
  // made the default one, since that value is set only when the annotation names it.
  const LogPod bare = log_pod_from(Json::parse(R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c"}]}})"));
  EXPECT_EQ(bare.phase, "Unknown");
  EXPECT_FALSE(bare.ready);
  EXPECT_EQ(bare.containers[0].state, "unknown");
  EXPECT_EQ(bare.default_container, std::nullopt);
}

TEST(LogTargets, TheLatestJob) {
  auto job = [](const char* name, const char* created) {
    Json meta = {{"name", name}};
    if (created != nullptr) meta["creationTimestamp"] = created;
    return Json{{"metadata", meta}};
  };
  EXPECT_EQ(latest_job({}), nullptr);
  const std::vector<Json> jobs = {job("b", "2026-03-01T08:00:00Z"), job("none", nullptr),
                                  job("c", "2026-03-01T09:00:00Z"), job("d", "2026-03-01T09:00:00Z"),
                                  job("a", "2026-03-01T07:00:00Z")};
  // The entry without a timestamp loses to the dated ones, and the tie at 09:00 between c and d
  // goes to d, the later in the list.
  EXPECT_EQ((*latest_job(jobs))["metadata"]["name"], "d");
  // With no timestamps at all a job is still returned. The list here is a temporary, so the result
  // has to be read within this same expression.
  EXPECT_EQ((*latest_job({job("x", nullptr), job("y", nullptr)}))["metadata"]["name"], "y");
}

TEST(PodLogSnapshot, LinesAreCutAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Empty text has no lines, while a lone CRLF is one empty line. The NUL case passes its length
  // explicitly, because a string built from a plain literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\n\nc", {"a\rb", "", "c"}},
      {"\r\n", {""}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_log_lines(c.text), c.lines);
  }
}

// `text` in reads of `size` bytes.
std::vector<std::string> in_reads(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  // The last read may be shorter, as substr stops at the end of the text. The size must be above
  // zero, or the loop would not advance.
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

TEST(FollowedLog, TheLineSplitterOverChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SplitLine> lines;
    std::optional<std::string> rest;
  };
  // Exactly the waiting limit, so substr(1) is one byte short of it and a single further byte
  // reaches it.
  const std::string mib_x(line_piece_bytes, 'x');
  // A second value of true marks a piece whose line goes on. Line feeds are cut before the limit
  // is applied: with limit minus 1 bytes waiting, the read "xx\nz" yields a whole line of limit
  // plus 1 bytes. Without a line feed, reaching the limit sends a piece, less a trailing CR or
  // unfinished character, whose meaning depends on the next read.
  const std::vector<Case> cases = {
      {"LF and CRLF", {"a\nb\r\nc"}, {{"a"}, {"b"}}, "c"},
      {"a CR inside a line stays", {"a\rb\n"}, {{"a\rb"}}, std::nullopt},
      {"a CRLF cut between chunks", {"a\r", "\nb\n"}, {{"a"}, {"b"}}, std::nullopt},
      {"a character split between chunks is decoded whole", {"caf\xc3", "\xa9\n"}, {{"caf\xc3\xa9"}}, std::nullopt},
      {"invalid UTF-8 becomes U+FFFD",
       {"a\xff"
        "b\n"},
       {{"a\xef\xbf\xbd"
         "b"}},
       std::nullopt},
      {"NUL stays", {std::string("a\0b\n", 4)}, {{std::string("a\0b", 3)}}, std::nullopt},
      {"empty lines", {"\n\n"}, {{""}, {""}}, std::nullopt},
      {"a line just short of 1 MiB waits whole", {mib_x.substr(1)}, {}, mib_x.substr(1)},
      {"1 MiB waiting goes out as a piece",
       {mib_x.substr(1000), mib_x.substr(0, 1000), "y\n"},
       {{mib_x, true}, {"y"}},
       std::nullopt},
      {"a line finished in the read that passes 1 MiB is whole", {mib_x.substr(1), "xx\nz"}, {{mib_x + "x"}}, "z"},
      {"a piece keeps back an unfinished character",
       {mib_x.substr(1) + "\xc3", "\xa9\n"},
       {{mib_x.substr(1), true}, {"\xc3\xa9"}},
       std::nullopt},
      {"a piece keeps back a CR, which its LF then drops",
       {mib_x.substr(1) + "\r", "\n"},
       {{mib_x.substr(1), true}, {""}},
       std::nullopt},
      {"a CR kept back that no LF follows stays in the line",
       {mib_x + "\r", "q\n"},
       {{mib_x, true}, {"\rq"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter;
    std::vector<SplitLine> lines;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.push(chunk)) lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), c.lines.size());
    // Comparing inside EXPECT_TRUE keeps lines of a megabyte out of the failure output.
    EXPECT_TRUE(lines == c.lines);
    // What follows the last line feed comes out only here; nullopt means nothing was waiting,
    // which differs from an empty line.
    EXPECT_EQ(splitter.finish(), c.rest);
  }
}

TEST(FollowedLog, LongLinesLeaveTheSplitterWholeOrInPiecesThatJoinBack) {
  // every kind of character, so a cut inside one would show as U+FFFD
  std::string pattern = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 {\"k\":\"v\"} \x1b[31m";
  std::string json_line;  // 70 KB
  while (json_line.size() < 70000) json_line += pattern;
  std::string huge_line = "h";  // 1.5 MiB, then 3.25 MiB
  while (huge_line.size() < line_piece_bytes * 3 / 2) huge_line += pattern;
  // The quarter cut splits no character: 262144 bytes are the leading h, 10485 patterns of 25
  // bytes and 18 bytes more, past the 9 bytes of multibyte characters. A split one would come back
  // as U+FFFD and fail the comparison below.
  const std::string larger = huge_line + huge_line + huge_line.substr(0, line_piece_bytes / 4);
  const std::string body = json_line + "\n" + huge_line + "\r\n" + larger + "\nend\n";
  // 16384 divides 1 MiB evenly and 4093 does not, so the limit is met both at the end of a read
  // and partway through one.
  for (const std::size_t read : {std::size_t{16384}, std::size_t{4093}}) {
    SCOPED_TRACE(read);
    LineSplitter splitter;
    std::vector<std::string> whole;
    std::vector<std::size_t> pieces;
    // True while the last text received was a piece, so the next one belongs to the same line.
    bool open = false;
    for (const auto& chunk : in_reads(body, read)) {
      for (const auto& line : splitter.push(chunk)) {
        if (line.piece) {
          // A piece can fall short of the limit by at most 3 bytes, the longest unfinished UTF-8
          // character. Above, it stays under the limit plus one read, as less than the limit was
          // waiting before that read.
          EXPECT_GE(line.text.size(), line_piece_bytes - 3);
          EXPECT_LT(line.text.size(), line_piece_bytes + read);
        }
        if (open) {
          whole.back() += line.text;
        } else {
          whole.push_back(line.text);
          pieces.push_back(0);
        }
        pieces.back() += line.piece ? 1 : 0;
        open = line.piece;
      }
    }
    EXPECT_FALSE(splitter.finish());
    ASSERT_EQ(whole.size(), 4U);
    EXPECT_TRUE(whole[0] == json_line);
    EXPECT_TRUE(whole[1] == huge_line);
    EXPECT_TRUE(whole[2] == larger);
    EXPECT_EQ(whole[3], "end");
    // The closing part of a line is not counted as a piece: 1.5 MiB is one piece and a rest, 3.25
    // MiB three pieces and a rest.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{0, 1, 3, 0}));
  }
}

TEST(FollowedLog, ALinesEventCarriesHostileTextAsItStands) {
  // An array rather than a pointer, so that sizeof counts past the NUL inside; the 1 taken off
  // below is the terminator.
  static constexpr char controls[] = "NUL \0 BEL \x07 BS \b TAB \t CR \r ESC \x1b[31m DEL \x7f";
  const std::vector<std::string> lines = {
      "plain",
      "quote \" backslash \\ slash /",
      std::string(controls, sizeof controls - 1),
      "OSC 52 \x1b]52;c;ZWNobyBQV05FRA==\x07 C1 \u009d52;c;eA==\u009c end \x1b[201~",
      "<script>alert(1)</script> &amp; \u2028\u2029 \U0001F600",
      "",
  };
  const std::string text = lines_event(lines);
  const Json event = Json::parse(text);
  EXPECT_EQ(event["type"], "lines");
  // Escaping must be lossless: parsing the event gives back the same bytes, control characters
  // included.
  EXPECT_EQ(event["lines"].get<std::vector<std::string>>(), lines);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "control characters are escaped";
  // JSON itself does not require DEL to be escaped, so this asks for more than valid JSON.
  EXPECT_EQ(text.find('\x7f'), std::string::npos);
  EXPECT_EQ(lines_event({}), R"({"type":"lines","lines":[]})");

  constexpr std::size_t line_bytes = 16384;
  LinesEvent batch;
  for (std::size_t i = 0; !batch.full(); ++i) batch.add(std::string(line_bytes, 'a'));
  EXPECT_LT(batch.lines(), batch_lines) << "long lines fill a batch by its size";
  // Fullness is tested between adds, so the last line may carry the batch past its limit by about
  // one line and its JSON framing.
  EXPECT_LE(batch.bytes(), batch_bytes + line_bytes + 16);
  EXPECT_EQ(Json::parse(batch.take())["lines"].size(), batch_bytes / line_bytes);
  // Taking the text also resets the batch, which is then filled again below.
  EXPECT_TRUE(batch.empty());

  // a piece of a longer line ends its batch, which says that its last line goes on
  batch.add("whole");
  batch.add(SplitLine{"piece", true});
  EXPECT_TRUE(batch.full());
  EXPECT_EQ(batch.take(), R"({"type":"lines","lines":["whole","piece"],"partial":true})");
  batch.add(SplitLine{"rest", false});
  // The partial mark does not carry over from the batch taken before, and is left out rather than
  // written as false.
  EXPECT_EQ(batch.take(), R"({"type":"lines","lines":["rest"]})");
}

TEST(FollowedLog, EndReasons) {
  kube::ClientError gone;
  gone.kind = kube::ClientError::Kind::http;
  gone.http_status = 404;
  // Cancelling wins over the failure: the same 404 reads as a deleted pod only when nothing was
  // cancelled.
  EXPECT_EQ(end_reason(&gone, true), "cancelled");
  EXPECT_EQ(end_reason(&gone, false), "pod deleted");

  struct Case {
    const char* name;
    std::string pod;
    std::optional<std::string> container;
    std::string reason;
  };
  // Without a named container, the annotated default or the only container in the spec is used;
  // with two and no default, none can be chosen and the answer is "stream closed". A waiting
  // container counts as exited only if it has restarted, so a count of 2 gives "container exited"
  // and 0 does not. The default container is also looked up among the init statuses.
  const std::vector<Case> cases = {
      {"deleting", R"({"metadata":{"deletionTimestamp":"2026-03-01T08:00:00Z"}})", std::nullopt, "pod deleted"},
      {"terminated",
       R"({"spec":{"containers":[{"name":"c"}]},"status":{"containerStatuses":[{"name":"c","state":{"terminated":{}}}]}})",
       std::nullopt, "container exited"},
      {"waiting to restart",
       R"({"status":{"containerStatuses":[{"name":"c","restartCount":2,"state":{"waiting":{}}}]}})", "c",
       "container exited"},
      {"waiting, never ran",
       R"({"status":{"containerStatuses":[{"name":"c","restartCount":0,"state":{"waiting":{}}}]}})", "c",
       "stream closed"},
      {"running", R"({"status":{"containerStatuses":[{"name":"c","restartCount":2,"state":{"running":{}}}]}})", "c",
       "stream closed"},
      {"two containers, none named", R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]},"status":{}})", std::nullopt,
       "stream closed"},
      {"the default container", R"({"metadata":{"annotations":{"kubectl.kubernetes.io/default-container":"b"}},
          "status":{"initContainerStatuses":[{"name":"b","state":{"terminated":{}}}]}})",
       std::nullopt, "container exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json pod = Json::parse(c.pod);
    EXPECT_EQ(eof_reason(&pod, c.container, false), c.reason);
    // A failed lookup overrides whatever the pod says, whereas a null pod after a lookup that did
    // not fail means the pod is gone.
    EXPECT_EQ(eof_reason(&pod, c.container, true), "stream closed");
  }
  EXPECT_EQ(eof_reason(nullptr, std::nullopt, false), "pod deleted");
}

TEST(PodLogSnapshot, RequestChecksInOrder) {
  struct Case {
    PodLogRequest request;
    std::optional<std::string> error;
  };
  // Bad requests with several faults show the order: namespace, pod name, line count, then
  // container. The container "a b" with 0 lines reports the count, and only with a valid 10 is the
  // name reported. Counts from 1 to 100000 pass.
  const std::vector<Case> cases = {
      {{"default", "web-0", std::nullopt, false, 1}, std::nullopt},
      {{std::string(63, 'a'), "web-0", "c", true, 100000}, std::nullopt},
      {{"Default", "web-0", std::nullopt, false, 0}, "Invalid namespace"},
      {{"default", "a/b", std::nullopt, false, 0}, "Invalid resource name"},
      {{"default", "web-0", "a b", false, 0}, "Invalid number of log lines"},
      {{"default", "web-0", std::nullopt, false, 100001}, "Invalid number of log lines"},
      {{"default", "web-0", "a b", false, 10}, "Invalid resource name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.namespace_ + "/" + c.request.pod);
    auto result = validate_pod_log_request(c.request);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(PodLogSnapshot, CodedErrorsFromTheServerTexts) {
  auto status = [](unsigned code, std::string message) {
    kube::ClientError error;
    error.kind = kube::ClientError::Kind::http;
    error.http_status = code;
    // This copy has to come before the message is moved into the status on the next line.
    error.text = message;
    error.status = kube::Status{"Failure", std::move(message), "", static_cast<int>(code), std::nullopt};
    return error;
  };
  struct Case {
    kube::ClientError error;
    std::string code;
  };
  // The 400 answers are told apart by their text alone, and one that matches no known text stays
  // without a code, shown here as an empty string.
  const std::vector<Case> cases = {
      {status(400, "container \"c\" in pod \"p\" is waiting to start: ContainerCreating"), "containerNotStarted"},
      {status(400, "pod p does not have a host assigned"), "containerNotStarted"},
      {status(400, "previous terminated container \"c\" in pod \"p\" not found"), "noPreviousRun"},
      {status(403, "pods \"p\" is forbidden"), "forbidden"},
      {status(400, "tailLines: Invalid value"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text);
    const Json wire = Json::parse(log_error(c.error).wire_json());
    // An error without a code travels as a plain JSON string, a coded one as an object with a code
    // field.
    if (c.code.empty()) {
      EXPECT_TRUE(wire.is_string()) << wire;
    } else {
      EXPECT_EQ(wire["code"], c.code);
    }
  }
}

}  // namespace
}  // namespace quelmar::resource_explorer::logs
