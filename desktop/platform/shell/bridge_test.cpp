#include "shell/bridge.hpp"

#include "shell/outbox.hpp"

#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

// JSGarbageCollect only hints; the engine exports this one for tests that must see a full
// collection happen before they look.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace quelmar::shell {
namespace {

// The page's bridge script in a bare JavaScript context: `posted` collects what the page
// sends, `errors` what it reports, and the back end's batches go to the deliver function.
constexpr std::string_view test_key = "0123456789abcdef0123456789abcdef";

// The front end's bridge script, as the application embeds it.
const std::string& script_source() {
  static const std::string text = [] {
    std::ifstream in(QUELMAR_BRIDGE_SCRIPT, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }();
  return text;
}

class Page {
 public:
  Page() : m_context(JSGlobalContextCreate(nullptr)) {
    run(R"(var window = globalThis, posted = [], errors = [];
      globalThis.console = { error: (...a) => errors.push(a.map(String).join(" ")) };
      globalThis.queueMicrotask ??= (f) => Promise.resolve().then(f);
      window.webkit = { messageHandlers: { quelmarIpc: { postMessage: (text) => posted.push(text) } } };
      // The call id of the last posted message.
      var lastCall = () => Number(posted[posted.length - 1].split("\n")[1]);
      var ipc = () => window.__QUELMAR_IPC__;
      var deliver = (batch) => window.__QUELMAR_IPC_DELIVER__(batch);)");
    auto script = bridge_script(script_source(), test_key);
    if (!script) {
      ADD_FAILURE() << QUELMAR_BRIDGE_SCRIPT << ": " << script.error();
      return;
    }
    run(*script);
  }
  ~Page() { JSGlobalContextRelease(m_context); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  /// The script's value as JSON text; a thrown exception fails the test.
  std::string run(const std::string& source) {
    JSStringRef text = JSStringCreateWithUTF8CString(source.c_str());
    JSValueRef exception = nullptr;
    JSValueRef value = JSEvaluateScript(m_context, text, nullptr, nullptr, 1, &exception);
    JSStringRelease(text);
    if (exception != nullptr) {
      ADD_FAILURE() << "script threw: " << as_text(exception);
      return {};
    }
    JSStringRef json = JSValueCreateJSONString(m_context, value, 0, nullptr);
    if (json == nullptr) return "undefined";
    std::string out = from_js(json);
    JSStringRelease(json);
    return out;
  }

  void collect_garbage() { JSSynchronousGarbageCollectForDebugging(m_context); }

 private:
  std::string as_text(JSValueRef value) {
    JSStringRef s = JSValueToStringCopy(m_context, value, nullptr);
    std::string out = from_js(s);
    JSStringRelease(s);
    return out;
  }
  static std::string from_js(JSStringRef s) {
    std::string out(JSStringGetMaximumUTF8CStringSize(s), '\0');
    out.resize(JSStringGetUTF8CString(s, out.data(), out.size()) - 1);
    return out;
  }

  JSGlobalContextRef m_context;
};

TEST(BridgeChannels, MessagesReachTheHandlerUntilEveryCallCarryingTheChannelHasAnswered) {
  Page page;
  page.run(R"(var got = [];
    var ch = new (ipc().Channel)();
    ch.onmessage = (m) => got.push(m);
    ipc().invoke("follow", { onEvent: ch, again: ch });
    var first = lastCall();
    ipc().invoke("follow", { onEvent: ch });
    var second = lastCall();)");
  // Messages before either answer, between the two, and after both; then a channel that never existed.
  page.run(R"(deliver([[2, ch.id, "a"], [0, first, true, null], [2, ch.id, "b"], [0, second, false, "x"],
    [2, ch.id, "late"], [2, 9999, "nobody"]]);)");
  EXPECT_EQ(page.run("got"), R"(["a","b"])");
  EXPECT_EQ(page.run("errors"), "[]");
  EXPECT_EQ(page.run("typeof ch.onmessage"), R"("function")");

  // Passed again, it is reachable again.
  page.run(
      R"(ipc().invoke("follow", { onEvent: ch }); deliver([[2, ch.id, "c"], [0, lastCall(), true, null], [2, ch.id, "d"]]);)");
  EXPECT_EQ(page.run("got"), R"(["a","b","c"])");
}

TEST(BridgeChannels, ALetGoHandlerGetsNothingAndANewOneGetsWhatFollows) {
  Page page;
  page.run(R"(var got = [];
    var ch = new (ipc().Channel)();
    ch.onmessage = (m) => got.push("first " + m);
    ipc().invoke("follow", { onEvent: ch });
    deliver([[2, ch.id, 1]]);
    ch.onmessage = null;
    deliver([[2, ch.id, 2]]);
    ch.onmessage = (m) => got.push("second " + m);
    deliver([[2, ch.id, 3], [0, lastCall(), true, null]]);)");
  EXPECT_EQ(page.run("got"), R"(["first 1","second 3"])");
  EXPECT_EQ(page.run("errors"), "[]");
}

TEST(BridgeChannels, ChannelsThatAreDoneCanBeCollectedAndBusyOnesStay) {
  Page page;
  // Ten channels whose call answered, ten let go by the page whose call answered later, ten
  // in use; the page keeps no reference to any, as with a channel made inline in a call.
  page.run(R"(var refs = { answered: [], dropped: [], busy: [] }, busyChannels = [], droppedCalls = [], got = 0;
    (() => {
      for (let i = 0; i < 30; i++) {
        const ch = new (ipc().Channel)();
        ch.onmessage = () => got++;
        ipc().invoke("c", { ch });
        const call = lastCall();
        if (i % 3 === 0) {
          deliver([[0, call, true, null]]);
          refs.answered.push(new WeakRef(ch));
        } else if (i % 3 === 1) {
          ch.onmessage = null;
          droppedCalls.push(call);
          refs.dropped.push(new WeakRef(ch));
        } else {
          busyChannels.push(ch.id);
          refs.busy.push(new WeakRef(ch));
        }
      }
    })();
    var alive = (k) => refs[k].filter((r) => r.deref() !== undefined).length;)");
  page.run("deliver(droppedCalls.map((call) => [0, call, true, null]))");
  page.collect_garbage();
  EXPECT_EQ(page.run("alive('answered')"), "0");
  EXPECT_EQ(page.run("alive('dropped')"), "0");
  EXPECT_EQ(page.run("alive('busy')"), "10");
  page.run("deliver(busyChannels.map((id) => [2, id, 'm']))");
  EXPECT_EQ(page.run("got"), "10");
  EXPECT_EQ(page.run("errors"), "[]");
}

// What the page's listeners see of a batch that mixes every kind of entry: output of every byte
// value at each Base64 padding length, output for a session nobody listens to yet (kept until
// its first listener), a reply, a channel message and an event with a hostile name.
std::string observed(bool as_message) {
  Page page;
  page.run(R"(var seen = [], kept;
    var ch = new (ipc().Channel)();
    ch.onmessage = (m) => seen.push(["channel", m]);
    ipc().invoke("follow", { ch }).then((v) => seen.push(["answer", v]));
    var call = lastCall();
    ipc().listen("pty-data-1", (e) => seen.push([e.event, e.payload.pid, Array.from(e.payload.data)]));
    ipc().listen("x\"]);alert(1);//", (e) => seen.push(["hostile", e.payload]));)");
  Outbox box([] {});
  std::string all;
  for (unsigned b = 0; b < 256; ++b) all += static_cast<char>(b);
  const auto bytes = [&](std::size_t from, std::size_t n) {
    return std::span(reinterpret_cast<const unsigned char*>(all.data()) + from, n);
  };
  box.channel_message(box.page(), 1, R"({"n":1})");
  for (std::size_t n : {0, 1, 2, 3, 256}) box.bytes_event("pty-data-1", R"({"pid":1})", "data", bytes(256 - n, n));
  box.bytes_event("pty-data-2", R"({"pid":2})", "data", bytes(27, 100));  // ESC, C1, 0xFF among them
  box.event("x\"]);alert(1);//", R"("\u001b]52;c;AAAA\u0007")");
  box.reply(box.page(), 1, true, R"("done")");
  const Outbox::Batch batch = box.take();
  if (as_message) {
    const Outbox::Parts parts = Outbox::parts(batch);
    std::string numbers;
    for (unsigned char c : parts.bytes) numbers += std::to_string(c) + ",";
    page.run("window.__QUELMAR_IPC_DELIVER__(" + nlohmann::json(parts.text).dump() + ", new Uint8Array([" + numbers +
             "]));");
  } else {
    page.run(Outbox::script(batch));
  }
  page.run(R"(ipc().listen("pty-data-2", (e) => { kept = e.payload.data; seen.push(["early", Array.from(kept)]); });)");
  page.run("null");  // microtasks: the answer, the kept output
  EXPECT_EQ(page.run("errors"), "[]");
  // Kept output is its own copy, not a view that holds the whole batch.
  EXPECT_EQ(page.run("kept.byteLength === kept.buffer.byteLength"), "true");
  return page.run("seen");
}

TEST(BridgeBatches, TheExtensionsFormReachesListenersAsTheScriptDoes) {
  const std::string by_script = observed(false);
  const std::string by_message = observed(true);
  EXPECT_EQ(by_message, by_script);
  const auto seen = nlohmann::json::parse(by_message);
  ASSERT_EQ(seen.size(), 9U);
  EXPECT_EQ(seen[0], nlohmann::json::parse(R"(["channel", {"n": 1}])"));
  std::size_t at = 1;
  for (std::size_t n : {0, 1, 2, 3, 256}) {
    SCOPED_TRACE(n);
    auto expected = nlohmann::json::array();
    for (std::size_t b = 256 - n; b < 256; ++b) expected.push_back(b);
    EXPECT_EQ(seen[at++], nlohmann::json::array({"pty-data-1", 1, expected}));
  }
  EXPECT_EQ(seen[at++], nlohmann::json::parse(R"(["hostile", "\u001b]52;c;AAAA\u0007"])"));
  EXPECT_EQ(seen[at++], nlohmann::json::parse(R"(["answer", "done"])"));
  EXPECT_EQ(seen[at][0], "early");
  EXPECT_EQ(seen[at][1].size(), 100U);
  EXPECT_EQ(seen[at][1][0], 27);
}

TEST(BridgeCalls, OnlyMessagesThatStartWithTheWindowsKeyAreCalls) {
  Page page;
  const auto posted = nlohmann::json::parse(page.run(R"(ipc().invoke("get_build_id", { a: "x\ny" }); posted)"));
  ASSERT_EQ(posted.size(), 1U);
  const std::string from_bridge = posted[0];
  const auto call = parse_page_call(from_bridge, test_key);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 1U);
  EXPECT_EQ(call->command, "get_build_id");
  EXPECT_EQ(nlohmann::json::parse(call->args_json), nlohmann::json::parse(R"({"a": "x\ny"})"));

  // What a frame without the key can post: the same call bare, after another key, after a
  // part of the key, or the key with no separator.
  const std::string other_key(bridge_key_length, '0');
  struct Case {
    std::string what;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"bare", from_bridge.substr(test_key.size() + 1)},
           {"another key", other_key + from_bridge.substr(test_key.size())},
           {"part of the key", from_bridge.substr(4)},
           {"a longer key", "f" + from_bridge},
           {"no separator", std::string(test_key) + from_bridge.substr(test_key.size() + 1)},
           {"the key alone", std::string(test_key)},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_page_call(c.message, test_key).has_value());
  }
  EXPECT_FALSE(parse_page_call(from_bridge, "").has_value()) << "a window without a key takes nothing";
}

TEST(BridgeCalls, EveryWindowGetsAKeyOfItsOwn) {
  auto a = new_bridge_key();
  auto b = new_bridge_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), bridge_key_length);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(BridgeCalls, TheKeyTakesTheMarkersOnePlace) {
  struct Case {
    std::string what;
    std::string source;
    std::string expected;  // empty: refused
  };
  const std::string marker(bridge_key_marker);
  for (const Case& c : std::vector<Case>{
           {"one marker", "const key = \"" + marker + "\";", "const key = \"K\";"},
           {"at both ends", marker + "-", "K-"},
           {"no marker", "const key = \"\";", ""},
           {"two markers", marker + marker, ""},
       }) {
    SCOPED_TRACE(c.what);
    const auto script = bridge_script(c.source, "K");
    if (c.expected.empty()) {
      EXPECT_FALSE(script);
    } else {
      ASSERT_TRUE(script);
      EXPECT_EQ(*script, c.expected);
    }
  }
}

TEST(BridgeCalls, TheKeyIsNowhereThePageCanReach) {
  Page page;
  ASSERT_EQ(page.run("posted.length"), "0");
  // Every global's value, and the source of every function the bridge hands out.
  const std::string reachable = page.run(R"((() => {
    const texts = [];
    for (const name of Object.getOwnPropertyNames(globalThis)) {
      const value = globalThis[name];
      if (typeof value === "function") texts.push(String(value));
      else {
        try { texts.push(JSON.stringify(value)); } catch (e) { texts.push(String(e)); }
      }
    }
    const ipc = window.__QUELMAR_IPC__;
    for (const f of [ipc.invoke, ipc.listen, ipc.Channel, window.__QUELMAR_IPC_DELIVER__]) texts.push(String(f));
    texts.push(JSON.stringify(new ipc.Channel()));
    return texts.join("\n");
  })())");
  EXPECT_NE(reachable.find("__quelmarChannel"), std::string::npos);
  EXPECT_EQ(reachable.find(test_key), std::string::npos);
}

}  // namespace
}  // namespace quelmar::shell
