/*
 * Tests the command catalogue, the registry, the dispatcher and the byte-array payload writer. The
 * fixture binds small handlers to real catalogue names, and its tests build a harness over that
 * registry, invoke a command with JSON text and look at the answer's `ok` flag and exact JSON.
 * Handlers for argument decoding, channels, late state, coded errors and thrown exceptions each
 * lead to a different answer. Two promises in the fixture let one test hold an async handler open
 * while a sync command runs.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "testing/command_harness.hpp"

namespace quelmar::dispatcher {
namespace {

using commands::Mode;
using test_support::Harness;

// Synchronous commands are compared by name, the rest only by count: 92 names less the 24 listed
// here leaves 68. Moving a command between modes, or adding one, means changing this test too.
TEST(Catalogue, MatchesTheCommandList) {
  const std::set<std::string_view> sync_commands = {"cancel_socks_proxy_setup",
                                                    "tray_set_active_context",
                                                    "main_window_restore_maximized",
                                                    "app_request_quit",
                                                    "settings_update_startup_metadata",
                                                    "settings_set_with_proxy_secrets",
                                                    "proxy_secret_get",
                                                    "pty_spawn",
                                                    "pty_write",
                                                    "pty_resize",
                                                    "pty_kill",
                                                    "set_debug_mode",
                                                    "get_build_id",
                                                    "kubernetes_rbac_matrix_dispose",
                                                    "cancel_rbac_operation",
                                                    "tools_status",
                                                    "tools_get_bundled_kubectl",
                                                    "shell_prepare_zsh_alias_dir",
                                                    "kvelm_write_panel_state",
                                                    "get_kvelm_state_file_path",
                                                    "get_kvelm_bin_dir",
                                                    "cancel_resource_explorer_operation",
                                                    "cancel_pod_log_stream",
                                                    "pty_set_output_paused"};
  // A set drops a repeated name silently, so this count catches a name written twice in the list
  // above.
  ASSERT_EQ(sync_commands.size(), 24U);
  std::set<std::string_view> names;
  std::set<std::string_view> sync_names;
  for (const auto& e : commands::catalogue()) {
    EXPECT_TRUE(names.insert(e.name).second) << "listed twice: " << e.name;
    if (e.mode == Mode::sync) sync_names.insert(e.name);
  }
  EXPECT_EQ(names.size(), 92U);
  EXPECT_EQ(sync_names, sync_commands);
  // Area prefixes of the command list.
  for (const auto name : names) {
    // Only lowercase letters and underscores pass; npos means no other character was found, so a
    // digit, capital or hyphen fails.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
  }
}

TEST(Registry, RefusesWhatTheCatalogueDoesNotHold) {
  Registry r;
  auto ok = [](const Invocation&) { return Answer::null(); };
  // Fatal on failure, because the duplicate check that follows needs this first registration to
  // have succeeded.
  ASSERT_TRUE(r.add(sync_command("get_build_id", ok)));
  EXPECT_EQ(r.add(sync_command("get_build_id", ok)).error().message(), "Command get_build_id is registered twice");
  EXPECT_FALSE(r.add(sync_command("no_such_command", ok)));
  EXPECT_FALSE(r.add(sync_command("settings_get", ok)));  // an async command
  // Name and mode are both right here, so the empty handler alone is the reason for refusal.
  EXPECT_FALSE(r.add(sync_command("pty_write", nullptr)));
}

struct PtyWriteArgs {
  std::uint32_t pid;
  std::string data;
};

// Handlers here stand in for the real commands and only borrow their names, since the registry
// accepts catalogued names alone. The async ones that capture `this` use fixture members, so they
// must finish before the fixture is destroyed.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with a
    // half-filled registry.
    ASSERT_TRUE(m_registry.add_all({
        sync_command("pty_write",
                     [](const Invocation& inv) -> Answer {
                       // `pid` is decoded before `data`, so when both are bad the answer names
                       // `pid`.
                       auto pid = arg<std::uint32_t>(inv, "pid");
                       if (!pid) return Answer::error(pid.error());
                       auto data = arg<std::string>(inv, "data");
                       if (!data) return Answer::error(data.error());
                       // nlohmann::json sorts object keys, so the text comes out as
                       // {"len":3,"pid":7} although `pid` is written first.
                       return Answer::value(nlohmann::json{{"pid", *pid}, {"len", data->size()}});
                     }),
        sync_command("pty_resize",
                     [](const Invocation& inv) -> Answer {
                       auto name = optional_arg<std::string>(inv, "name");
                       if (!name) return Answer::error(name.error());
                       // The first dereference opens the Result and the second the optional inside
                       // it; absent and null both arrive as an empty optional.
                       return Answer::value(nlohmann::json(name->has_value() ? **name : "absent"));
                     }),
        sync_command("get_build_id", [](const Invocation&) { return Answer::null(); }),
        sync_command("pty_kill", [](const Invocation&) -> Answer { throw std::runtime_error("boom"); }),
        async_command("resource_explorer_list",
                      [this](Invocation inv) -> boost::asio::awaitable<Answer> {
                        // A promise can be fulfilled only once, and its future taken only once, so
                        // this command can run just once per fixture.
                        m_async_started.set_value();
                        // Blocks the thread itself instead of suspending the coroutine, which
                        // makes it a true long-running command until the test fulfils `m_release`.
                        m_release.get_future().wait();
                        co_return Answer::value(nlohmann::json(inv.command));
                      }),
        async_command("resource_explorer_pod_logs",
                      [](Invocation) -> boost::asio::awaitable<Answer> {
                        co_return Answer::error(QuelmarError::coded(ErrorCode::container_not_started, "not yet"));
                      }),
        async_command("resource_explorer_get_object",
                      [](Invocation) -> boost::asio::awaitable<Answer> {
                        throw std::logic_error("bad");
                        // Not reached, but the co_return makes this lambda a coroutine. Without it
                        // the exception would leave the call itself before any awaitable existed.
                        co_return Answer::null();
                      }),
        async_command("resource_explorer_follow_pod_logs",
                      [](Invocation inv) -> boost::asio::awaitable<Answer> {
                        auto ch = channel_arg(inv, "onEvent");
                        if (!ch) co_return Answer::error(ch.error());
                        bool delivered = true;
                        // The send stands left of `&&`, so all three messages are sent even after
                        // one fails. With the operands swapped, the first false would stop the
                        // rest.
                        for (int i = 0; i < 3; ++i) delivered = (*ch)->send({{"line", i}}) && delivered;
                        co_return Answer::value(nlohmann::json(delivered));
                      }),
        async_command("settings_get",
                      [this](Invocation inv) -> boost::asio::awaitable<Answer> {
                        // The pointer is looked up on each call, so the same bound handler fails
                        // before `set` and works after it.
                        auto s = m_settings.require(inv, "settingsState");
                        if (!s) co_return Answer::error(s.error());
                        co_return Answer::value(nlohmann::json(s->get()));
                      }),
    }));
  }

  // Holds a bare pointer and owns nothing; it stays null unless a test sets it.
  LateState<std::string> m_settings;
  Registry m_registry;
  std::promise<void> m_async_started;
  std::promise<void> m_release;
};

TEST_F(DispatcherTest, ArgumentErrorsAndAnswers) {
  Harness h(m_registry);
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* json;
  };
  // The expected text is exact. 70000000000 exceeds the u32 maximum of 4294967295, so it is an
  // invalid value rather than an invalid type. `Settings_get` and the name with a trailing space
  // show that names must match to the character. `pty_spawn` is catalogued but not bound by the
  // fixture, so its answer differs from that of an unknown name.
  const Case cases[] = {
      {"pty_write", R"({"pid":7,"data":"ls\n"})", true, R"({"len":3,"pid":7})"},
      {"pty_write", R"({"pid":7})", false, R"("command pty_write missing required key data")"},
      {"pty_write", R"({"pid":"7","data":""})", false,
       R"("invalid args `pid` for command `pty_write`: invalid type: string \"7\", expected u32")"},
      {"pty_write", R"({"pid":7,"pid":8,"data":""})", false,
       R"("invalid args `pid` for command `pty_write`: duplicate field `pid`")"},
      {"pty_write", R"({"pid":null,"data":""})", false,
       R"("invalid args `pid` for command `pty_write`: invalid type: null, expected u32")"},
      {"pty_write", R"({"pid":70000000000,"data":""})", false,
       R"("invalid args `pid` for command `pty_write`: invalid value: integer `70000000000`, expected u32")"},
      {"pty_resize", R"({"name":null})", true, R"("absent")"},
      {"pty_resize", R"({})", true, R"("absent")"},
      {"pty_resize", R"({"name":"x"})", true, R"("x")"},
      {"pty_resize", R"({"name":1})", false,
       R"("invalid args `name` for command `pty_resize`: invalid type: integer `1`, expected a string")"},
      {"get_build_id", "{}", true, "null"},
      {"Settings_get", "{}", false, R"("Command Settings_get not found")"},
      {"settings_get ", "{}", false, R"("Command settings_get  not found")"},
      {"resource_explorer_pod_logs", "{}", false, R"({"code":"containerNotStarted","message":"not yet"})"},
      {"pty_kill", "{}", false, R"("Command pty_kill failed unexpectedly")"},
      {"resource_explorer_get_object", "{}", false, R"("Command resource_explorer_get_object failed unexpectedly")"},
      {"settings_get", "{}", false,
       R"("state not managed for field `settingsState` on command `settings_get`; it must be registered before the command is used")"},
      {"pty_spawn", "{}", false, R"("Command pty_spawn is not available in this build")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto a = h.invoke(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
}

TEST_F(DispatcherTest, LateStateReachesTheCommandOnceSet) {
  Harness h(m_registry);
  // Must outlive the invocation, as LateState keeps only its address.
  std::string settings = "the settings";
  m_settings.set(&settings);
  EXPECT_EQ(h.invoke("settings_get").json, R"("the settings")");
}

TEST_F(DispatcherTest, ChannelMessagesArriveInOrderAndSendReportsAClosedPage) {
  Harness h(m_registry);
  // The channel travels as an ordinary JSON argument carrying id 4, the id whose messages are read
  // back below.
  const auto args = nlohmann::json{{"onEvent", Harness::channel_value(4)}}.dump();
  EXPECT_EQ(h.invoke("resource_explorer_follow_pod_logs", args).json, "true");
  const auto messages = h.channel_messages(4);
  ASSERT_EQ(messages.size(), 3U);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(messages[static_cast<std::size_t>(i)].at("line"), i);

  // Closed before the command starts, so its sends report false. The command itself still
  // completes, with "false" as its result.
  h.close_channel(5);
  EXPECT_EQ(
      h.invoke("resource_explorer_follow_pod_logs", nlohmann::json{{"onEvent", Harness::channel_value(5)}}.dump()).json,
      "false");
  // A plain string is not a channel object, so channel_arg fails and nothing is sent.
  EXPECT_FALSE(h.invoke("resource_explorer_follow_pod_logs", R"({"onEvent":"x"})").ok);
}

TEST_F(DispatcherTest, ALongAsyncCommandDoesNotDelayASyncOne) {
  Harness h(m_registry);
  // The call waits for its answer, so it needs a thread of its own. The launch policy matters: a
  // deferred task would not start until `get`, and the wait on the next line would never end.
  auto slow = std::async(std::launch::async, [&] { return h.invoke("resource_explorer_list"); });
  m_async_started.get_future().wait();
  EXPECT_EQ(h.invoke("pty_write", R"({"pid":1,"data":""})").json, R"({"len":0,"pid":1})");
  // A zero timeout only polls: the slow command is still open although pty_write has been
  // answered. These checks are non-fatal so that the release below is reached; returning early
  // would leave the destructor of `slow` waiting for a blocked handler.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  m_release.set_value();
  EXPECT_EQ(slow.get().json, R"("resource_explorer_list")");
}

TEST_F(DispatcherTest, UnparsableArgumentsAreAnsweredBeforeTheCommandRuns) {
  Harness h(m_registry);
  const auto a = h.invoke("pty_write", R"({"pid":1,)");
  EXPECT_FALSE(a.ok);
  // Searching backwards from position 0 tests for a prefix, which leaves the reader's own wording
  // free. No key is named, because the text failed as a whole.
  EXPECT_EQ(a.json.rfind(R"("invalid args for command `pty_write`: )", 0), 0U) << a.json;
}

TEST_F(DispatcherTest, DeeplyNestedArgumentsAreRefusedWithTheReadersError) {
  Harness h(m_registry);
  const std::string deep = R"({"a":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  // One synchronous and one asynchronous command. Neither handler reads its arguments, so the
  // refusal must come before the handler runs.
  for (const char* command : {"get_build_id", "resource_explorer_pod_logs"}) {
    SCOPED_TRACE(command);
    const auto a = h.invoke(command, deep);
    EXPECT_FALSE(a.ok);
    // Five characters precede the first bracket, so column 133, counted from 1, is the 128th `[`.
    // The reader gives up there, long before the 50000th.
    EXPECT_EQ(a.json, "\"invalid args for command `" + std::string(command) +
                          "`: recursion limit exceeded at line 1 column 133\"");
  }
}

// Checks that destruction survives extreme nesting, not that the text is overwritten. Wiping with
// one call per level would need 300000 stack frames.
TEST(Invocation, EndingWipesArgumentsOfAnyDepth) {
  auto inv = std::make_unique<Invocation>();
  nlohmann::json value = "secret";
  for (int i = 0; i < 300000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    // Moving keeps each step cheap; a copy would walk the whole nested value every time.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  inv->args["a"] = std::move(value);
  inv.reset();  // must not run out of stack
  SUCCEED();
}

}  // namespace
}  // namespace quelmar::dispatcher

namespace quelmar::dispatcher {
namespace {

TEST(ByteArrayPayload, AppendsTheBytesAsTheLastKey) {
  struct Case {
    std::string fields;
    std::vector<unsigned char> bytes;
    std::string expected;
  };
  // An empty object must gain no comma before the new key, while {"pid":7} needs one. Bytes 155
  // and 255 check that values above 127 are written unsigned, and 10 that a newline byte becomes a
  // number.
  for (const Case& c : {Case{"{}", {}, R"({"data":[]})"}, Case{R"({"pid":7})", {0}, R"({"pid":7,"data":[0]})"},
                        Case{R"({"pid":7})", {27, 155, 255, 10}, R"({"pid":7,"data":[27,155,255,10]})"}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(with_byte_array(c.fields, "data", c.bytes), c.expected);
  }
}

}  // namespace
}  // namespace quelmar::dispatcher
