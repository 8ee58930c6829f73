/*
 * Checks the settings code from a single decoded value up to the command answers the front end
 * receives. The first tests turn JSON text into records and back and compare exact strings; the
 * store tests write a settings.json into a temporary folder, load or save it through
 * SettingsManager, and then read the files on disk again. TestStorage makes chosen open or save
 * steps fail, and the SettingsStore fixture imitates a restart by dropping the process-wide store
 * registry and building a new SettingsState. The command tests reuse that fixture and send the
 * same work through a dispatcher registry.
 */
#include "settings/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

#include "app/dispatcher.hpp"
#include "app/kv_store.hpp"
#include "log/log.hpp"
#include "settings/secrets.hpp"
#include "settings/shells.hpp"
#include "testing/command_harness.hpp"

namespace quelmar::settings {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Helpers

class LogCapture {
 public:
  // Lowers the process-wide log level to debug so that debug lines reach the sink. The sink holds
  // a raw `this`, so the object must stay at one address and outlive the logging it listens to;
  // declare it before the call whose lines are wanted.
  LogCapture() {
    log::set_max_level(log::Level::debug);
    log::add_callback_sink(nullptr, [this](const log::Record& r, const std::string&) {
      std::lock_guard g(m_lock);
      m_lines.emplace_back(r.level, std::string(r.message));
    });
  }
  // Drops the sinks of the whole process, not just the one added above, so two captures must not
  // overlap. The debug level set by the constructor stays in force afterwards.
  ~LogCapture() { log::remove_all_sinks(); }
  // Copies the messages of exactly this level, in the order they arrived, and leaves the captured
  // lines in place, so asking twice gives the same answer. Comparing the result with a one-element
  // vector therefore also proves that no other line of that level was logged.
  std::vector<std::string> at(log::Level level) const {
    std::lock_guard g(m_lock);
    std::vector<std::string> out;
    for (const auto& [l, m] : m_lines) {
      if (l == level) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard g(m_lock);
    m_lines.clear();
  }

 private:
  // Mutable so that the const reader `at` can lock it; a sink callback may add a line from another
  // thread while a test reads.
  mutable std::mutex m_lock;
  std::vector<std::pair<log::Level, std::string>> m_lines;
};

// Carries the decoder's message over into a QuelmarError, so the tests can compare `message()`
// with the bare decoder text, such as "missing field `source`".
Result<AppSettings> decode_text(std::string_view text) {
  auto d = json::decode_text<AppSettings>(text);
  if (!d) return fail(QuelmarError::serialization(d.error().message));
  return std::move(*d);
}

// Goes through the ordered writer, so comparing two of these strings checks key order and left-out
// keys as well as values.
std::string encoded(const AppSettings& s) {
  return json::dump_compact(to_json(s));
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error, so existence has to be checked separately where it matters.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a document with no stored values is written as, in declared key order. Optional members
// such as `shellProfiles`, `defaultShellId` and `lastActiveContext` do not appear, because the
// writer leaves absent ones out. A new non-optional setting has to be added here at its declared
// position.
constexpr const char* default_document =
    R"({"enableKubectlAlias":true,"enableKubectlAutocomplete":true,"enableCopyPasteOnRightClick":true,)"
    R"("enableBuiltInEditor":true,"useBundledKubectl":true,"enableWslSocksListener":true,"enableActionWheel":true,)"
    R"("enableRbacViewer":true,"enableResourceExplorer":true,"enableKeyboardShortcuts":true,)"
    R"("modifyKubeconfigFiles":false,"kubernetesSavableContextsSetting":[],"customKubeconfigPaths":[],)"
    R"("hiddenKubernetesContexts":[],"hasSeenGuide":false,"hasSeenKnownIssues":false,"recentShellProfileIds":[],)"
    R"("actionWheelPins":[],"debugMode":false})";

constexpr const char* native_source = R"({"type":"native","path":"/k/config"})";

// Builds a current-form entry by splicing text. `socks_extra` lands inside the socks object and
// must bring its own leading comma, as in `,"socksProxyPassword":"x"`, while `http` is a whole
// JSON value or empty for no key. Nothing is escaped, so `name` must be plain text.
std::string context_entry(const std::string& name, const std::string& socks_extra = "", const std::string& http = "") {
  std::string out =
      R"({"contextName":")" + name + R"(","source":)" + native_source +
      R"(,"kubernetesContextSocksProxySettings":{"socksProxyUrl":"bastion:2222","socksProxyUsername":"ops")" +
      socks_extra + "}";
  if (!http.empty()) out += R"(,"kubernetesContextHttpProxySettings":)" + http;
  return out + "}";
}

// ---------------------------------------------------------------------------------------
// The document

TEST(SettingsDocument, EmptyObjectIsTheDefaultDocument) {
  // Defaults can come from two places, the reader and the member initialisers of AppSettings. Both
  // are compared with the same text, so changing one without the other fails here.
  auto doc = decode_text("{}");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(encoded(*doc), default_document);
  EXPECT_EQ(encoded(AppSettings{}), default_document);
}

TEST(SettingsDocument, DecodingRules) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;  // nullptr: decodes
    std::string key;    // a key that must not be written back
  };
  // Null is not treated alike everywhere: it means absent for an optional member, but is a type
  // error for a flag or a list, which have no absent state. An unknown key decodes and is lost on
  // the next write. The strict reader stops at the first bad list element; salvaging the rest is
  // the store's work and is tested further down.
  const Case cases[] = {
      {"null boolean fails", R"({"debugMode":null})", "invalid type: null, expected a boolean", ""},
      {"string boolean fails", R"({"enableRbacViewer":"yes"})", "invalid type: string \"yes\", expected a boolean", ""},
      {"null optional text is absent", R"({"defaultShellId":null})", nullptr, "defaultShellId"},
      {"unknown key is dropped", R"({"futureSetting":{"a":[1]}})", nullptr, "futureSetting"},
      {"null list fails", R"({"customKubeconfigPaths":null})", "invalid type: null, expected a sequence", ""},
      {"empty list", R"({"customKubeconfigPaths":[]})", nullptr, ""},
      {"number in a text list", R"({"actionWheelPins":["a",2]})", "invalid type: integer `2`, expected a string", ""},
      {"contexts as an object", R"({"kubernetesSavableContextsSetting":{}})", "invalid type: map, expected a sequence",
       ""},
      {"hidden context without source", R"({"hiddenKubernetesContexts":[{"contextName":"a"}]})",
       "missing field `source`", ""},
      {"hidden context of an unknown source type",
       R"({"hiddenKubernetesContexts":[{"contextName":"a","source":{"type":"zip","path":"/p"}}]})",
       "unknown variant `zip`, expected `native` or `wsl`", ""},
      {"null last active context is absent", R"({"lastActiveContext":null})", nullptr, "lastActiveContext"},
      {"last active context without name", R"({"lastActiveContext":{"source":)" + std::string(native_source) + "}}",
       "missing field `contextName`", ""},
      {"shell profile of an unknown type",
       R"({"shellProfiles":[{"id":"1","shellType":"Bash","name":"B","executable":"bash","version":"","path":"/b"}]})",
       "unknown variant `Bash`, expected one of `bash`, `zsh`, `fish`, `powershell`, `wsl`", ""},
      {"not an object", "[true]", "invalid type: sequence, expected struct AppSettings", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = decode_text(c.input);
    if (c.error != nullptr) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().message();
    // Decoding alone cannot tell an absent value from one that was kept, so the key is looked for
    // in the written form. Cases with an empty `key` need only decode.
    if (!c.key.empty()) {
      EXPECT_FALSE(to_json(*doc).contains(c.key));
    }
  }
}

TEST(SettingsDocument, RoundTripKeepsKeysValuesAndOrder) {
  // Byte equality works because this text is already compact and in declared key order, with
  // `environmentVariables` sorted as std::map writes it. Header `h2` is secret and has no `value`,
  // which shows that the reader accepts that and the writer does not invent one. The result is
  // compared as text, so a new key must be inserted at its declared place.
  const std::string full =
      R"({"enableKubectlAlias":false,"enableKubectlAutocomplete":true,"enableCopyPasteOnRightClick":false,)"
      R"("enableBuiltInEditor":true,"useBundledKubectl":false,"enableWslSocksListener":true,"enableActionWheel":false,)"
      R"("enableRbacViewer":true,"enableResourceExplorer":false,"enableKeyboardShortcuts":true,)"
      R"("modifyKubeconfigFiles":true,"kubernetesSavableContextsSetting":[{"contextName":"prod","source":)"
      R"({"type":"wsl","distro":"Ubuntu","path":"/home/u/.kube/config"},"kubernetesContextSocksProxySettings":)"
      R"({"useSshTunnel":true,"socksProxyUrl":"[::1]:2200","socksProxyPort":2222,"socksProxyUsername":"ops",)"
      R"("socksProxyPrivateKeyPath":"/k/id","useProxyDns":false},"kubernetesContextHttpProxySettings":)"
      R"({"proxyHeaders":[{"id":"h1","name":"X-Team","value":"blue","isSecret":false},{"id":"h2","name":"X-Key",)"
      R"("isSecret":true}],"upstreamProxyOrigin":"http://proxy:3128"}}],"shellProfiles":[{"id":"p1",)"
      R"("shellType":"zsh","name":"Zsh","executable":"zsh","version":"5.9","path":"/usr/bin/zsh",)"
      R"("workingDirectory":"/tmp","environmentVariables":{"A":"1","B":"2"}}],"defaultShellId":"p1",)"
      R"("lastSeenWhatsNewVersion":"1.4.0","customKubeconfigPaths":["/a","/b"],"hiddenKubernetesContexts":)"
      R"([{"source":{"type":"native","path":"/k"},"contextName":"old"}],"lastActiveContext":{"source":)"
      R"({"type":"native","path":"/k"},"contextName":"prod","namespace":"web","sourceCurrentContext":"dev"},)"
      R"("reporterName":"Ann","reporterEmail":"ann@example.com","hasSeenGuide":true,"hasSeenKnownIssues":true,)"
      R"("recentShellProfileIds":["p1"],"actionWheelPins":["term","rbac"],"debugMode":true})";
  auto doc = decode_text(full);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(encoded(*doc), full);
}

TEST(ContextSettings, UnusableEntriesAreDroppedWithOneWarning) {
  LogCapture logs;
  // Four elements go in: a number, entry `a`, an entry whose socks section is complete but which
  // has no `source`, and entry `b`. The first and third are dropped, which gives the 2 in the
  // warning, and the kept ones stay in their order.
  const std::string list = "[1," + context_entry("a") +
                           R"(,{"contextName":"no-source","kubernetesContextSocksProxySettings":{"socksProxyUrl":"",)"
                           R"("socksProxyUsername":""}},)" +
                           context_entry("b") + "]";
  auto kept = deserialize_context_settings(json::parse(list).value());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2U);
  EXPECT_EQ((*kept)[0].context_name, "a");
  EXPECT_EQ((*kept)[1].context_name, "b");
  EXPECT_EQ(
      logs.at(log::Level::warn),
      std::vector<std::string>{"Skipped 2 unusable per-context settings entries; the rest of settings.json was kept"});

  // Dropping works per element, so it needs an array to walk. An object or null fails as a whole
  // instead of passing for an empty list.
  EXPECT_FALSE(deserialize_context_settings(Json::object()));
  EXPECT_FALSE(deserialize_context_settings(Json(nullptr)));
}

TEST(ContextSettings, FieldRules) {
  struct Case {
    const char* name;
    std::string entry;
    bool kept;
    std::string written;  // the entry as written back, when kept
  };
  const std::string base_source = std::string(R"("source":)") + native_source;
  // Stops inside the still open socks object. Each case adds its fields and then closes both that
  // object and the entry, or closes the socks object first to add HTTP settings beside it.
  const std::string head = R"({"contextName":"c",)" + base_source + R"(,"kubernetesContextSocksProxySettings":{)";
  // A port has to be a JSON integer that fits 16 bits: 70000 exceeds 65535, and `2e1` is refused
  // although it equals 20, because the exponent makes it a floating-point number. Zero fits and is
  // kept, so it must not be confused with an absent port. A missing `isSecret` is written back as
  // false, while a null one costs the whole entry.
  const Case cases[] = {
      {"port too large", head + R"("socksProxyUrl":"h","socksProxyPort":70000,"socksProxyUsername":"u"}})", false, ""},
      {"negative port", head + R"("socksProxyUrl":"h","socksProxyPort":-1,"socksProxyUsername":"u"}})", false, ""},
      {"fractional port", head + R"("socksProxyUrl":"h","socksProxyPort":22.5,"socksProxyUsername":"u"}})", false, ""},
      {"exponent port", head + R"("socksProxyUrl":"h","socksProxyPort":2e1,"socksProxyUsername":"u"}})", false, ""},
      {"null port is absent", head + R"("socksProxyUrl":"h","socksProxyPort":null,"socksProxyUsername":"u"}})", true,
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"}})"},
      {"port 0 is kept", head + R"("socksProxyUrl":"h","socksProxyPort":0,"socksProxyUsername":"u"}})", true,
       head + R"("socksProxyUrl":"h","socksProxyPort":0,"socksProxyUsername":"u"}})"},
      {"missing user name", head + R"("socksProxyUrl":"h"}})", false, ""},
      {"null isSecret fails",
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"},"kubernetesContextHttpProxySettings":)"
              R"({"proxyHeaders":[{"id":"1","name":"n","isSecret":null}]}})",
       false, ""},
      {"header without value or flag",
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"},"kubernetesContextHttpProxySettings":)"
              R"({"proxyHeaders":[{"id":"1","name":"n"}]}})",
       true,
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"},"kubernetesContextHttpProxySettings":)"
              R"({"proxyHeaders":[{"id":"1","name":"n","isSecret":false}]}})"},
      {"null http settings are absent",
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"},"kubernetesContextHttpProxySettings":null})", true,
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"}})"},
      {"http settings without headers",
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"},"kubernetesContextHttpProxySettings":{}})", true,
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"},"kubernetesContextHttpProxySettings":)"
              R"({"proxyHeaders":[]}})"},
      {"null header list fails",
       head + R"("socksProxyUrl":"h","socksProxyUsername":"u"},"kubernetesContextHttpProxySettings":)"
              R"({"proxyHeaders":null}})",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = deserialize_context_settings(json::parse("[" + c.entry + "]").value());
    ASSERT_TRUE(kept);
    // The list itself decodes in each case, since it is an array; a broken rule shows as an empty
    // result, not as an error.
    ASSERT_EQ(kept->size(), c.kept ? 1U : 0U);
    if (c.kept) {
      EXPECT_EQ(json::dump_compact(to_json((*kept)[0])), c.written);
    }
  }
}

TEST(KubeconfigSource, ReaderAndWriter) {
  struct Case {
    const char* input;
    const char* error;    // nullptr: decodes
    const char* written;  // compact form written back
  };
  // The reader accepts keys in any order but compares the type by exact case, so `Native` and
  // `WSL` are refused. A `distro` given with a native source is accepted and not written back,
  // whereas a wsl source without one fails. A wrong type of the whole value and a wrong type of
  // the `type` key give different messages.
  const Case cases[] = {
      {R"({"type":"native","path":"/k"})", nullptr, R"({"type":"native","path":"/k"})"},
      {R"({"distro":"Ubuntu","type":"native","path":"/k"})", nullptr, R"({"type":"native","path":"/k"})"},
      {R"({"path":"/k","type":"wsl","distro":"Ubuntu"})", nullptr, R"({"type":"wsl","distro":"Ubuntu","path":"/k"})"},
      {R"({"type":"wsl","path":"/k"})", "missing field `distro`", nullptr},
      {R"({"type":"native"})", "missing field `path`", nullptr},
      {R"({"type":"native","path":7})", "invalid type: integer `7`, expected a string", nullptr},
      {R"({"type":"Native","path":"/k"})", "unknown variant `Native`, expected `native` or `wsl`", nullptr},
      {R"({"type":"WSL","path":"/k"})", "unknown variant `WSL`, expected `native` or `wsl`", nullptr},
      {R"({"type":true,"path":"/k"})", "invalid type: boolean `true`, expected variant identifier", nullptr},
      {R"({"path":"/k"})", "missing field `type`", nullptr},
      {R"("native")", "invalid type: string \"native\", expected internally tagged enum KubeconfigSourceRef", nullptr},
      {"3", "invalid type: integer `3`, expected internally tagged enum KubeconfigSourceRef", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto d = json::decode_text<KubeconfigSourceRef>(c.input);
    if (c.error != nullptr) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, c.error);
    } else {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(json::dump_compact(to_json(*d)), c.written);
    }
  }
  // Uses the second table row, the native source that came with a distro, so that row must keep
  // its place. It has to equal a native source built without one. For wsl the distro does count,
  // and the type counts even when both path and distro agree.
  EXPECT_EQ(KubeconfigSourceRef::native("/k"), json::decode_text<KubeconfigSourceRef>(cases[1].input).value());
  EXPECT_FALSE(KubeconfigSourceRef::wsl("A", "/k") == KubeconfigSourceRef::wsl("B", "/k"));
  EXPECT_FALSE(KubeconfigSourceRef::native("/k") == KubeconfigSourceRef::wsl("", "/k"));
}

TEST(KubeconfigSource, OptionalCommandArgument) {
  // Builds the invocation by hand, without a registry. The command name matters only for the text
  // of a refusal.
  auto invocation = [](const char* args) {
    dispatcher::Invocation inv;
    inv.command = "resource_explorer_list";
    inv.args = json::parse(args).value();
    return inv;
  };
  // The answer has two layers: `value()` opens the Result, and the optional inside says whether a
  // source was given. A missing key and null both succeed with an empty optional.
  EXPECT_FALSE(KubeconfigSourceRef::from_command(invocation("{}")).value().has_value());
  EXPECT_FALSE(KubeconfigSourceRef::from_command(invocation(R"({"kubeconfigSource":null})")).value().has_value());
  EXPECT_EQ(
      *KubeconfigSourceRef::from_command(invocation(R"({"kubeconfigSource":{"type":"native","path":"/k"}})")).value(),
      KubeconfigSourceRef::native("/k"));
  // An empty object is not the same as no source: it is decoded like any given value and fails on
  // its missing `type`.
  auto refused = KubeconfigSourceRef::from_command(invocation(R"({"kubeconfigSource":{}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid args `kubeconfigSource` for command `resource_explorer_list`: missing field `type`");
}

// ---------------------------------------------------------------------------------------
// The store

// A settings.json in a temporary folder whose open and save steps a test can make fail.
class TestStorage : public DirectoryStorage {
 public:
  using DirectoryStorage::DirectoryStorage;
  // The flag is read on each call, so a test can turn the failure on or off between two operations
  // on the same state.
  Result<std::shared_ptr<kv_store::Store>> open_store() override {
    if (fail_open) return fail(QuelmarError::io("the disk went away"));
    return DirectoryStorage::open_store();
  }
  // Counts the attempt before deciding, so numbers start at 1 and failed attempts use one up as
  // well. A chosen failure returns before the real save, so the file on disk keeps its earlier
  // content.
  Result<void> save_store(kv_store::Store& store) override {
    ++saves;
    if (failing_saves.count(saves) > 0) return fail(QuelmarError::io("No space left on device (os error 28)"));
    return DirectoryStorage::save_store(store);
  }
  bool fail_open = false;
  // The attempt numbers that fail, counted since the last `fresh_run`, which replaces this object.
  // The write that restores a document after a failed save is an attempt of its own and needs its
  // own number here.
  std::set<int> failing_saves;
  int saves = 0;
};

// Fixture for tests that need a settings.json and a SettingsState. The temporary folder lasts for
// the whole test, while storage and state are replaced at each simulated start, so files carry
// over from one run to the next and anything held in memory does not.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_store::reset_registry_for_tests();
    fresh_run();
  }
  // The registry belongs to the process, not to the fixture, so stores opened by this test are
  // dropped before another test runs.
  void TearDown() override { kv_store::reset_registry_for_tests(); }
  // A new process: the store file is read again and the warning slot starts afresh.
  void fresh_run() {
    // Stores are shared per path within the process, so without this reset the next open could
    // hand back the document already in memory instead of reading the file. The new TestStorage
    // starts with zero saves and no planned failures; set `fail_open` or `failing_saves` after
    // this call, never before it.
    kv_store::reset_registry_for_tests();
    m_storage = std::make_shared<TestStorage>(m_dir);
    m_state = std::make_unique<SettingsState>(m_storage);
  }
  // Replaces the whole file, with `app_settings` inserted as raw JSON text. The stream is a
  // temporary that closes at the end of its statement, so the content is written out before the
  // new run starts.
  void store_raw(const std::string& app_settings) {
    std::ofstream(m_dir / "settings.json") << R"({"appSettings":)" << app_settings << "}";
    fresh_run();
  }
  // What the file on disk holds under appSettings (null when the key is missing).
  Json on_disk() const {
    // Reads the file and not the store, so it shows what was really saved. A missing or unparsable
    // file gives the string "<unreadable>", which keeps it apart from the null of a readable file
    // without the key.
    auto doc = json::parse(read_file(m_dir / "settings.json"));
    if (!doc) return Json("<unreadable>");
    return doc->value("appSettings", Json(nullptr));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // load the test goes on with defaults, and the failure is still recorded.
  AppSettings load() {
    auto doc = SettingsManager::get_settings(*m_state);
    EXPECT_TRUE(doc) << doc.error().message();
    return doc ? std::move(*doc) : AppSettings{};
  }
  fs::path file(const char* name) const { return m_dir / name; }

  // Must be declared before `m_dir`, which is initialised from it. Members are destroyed in
  // reverse, so the folder also outlives the state and the storage that use it.
  test_support::TempDir m_temp;
  const fs::path m_dir = m_temp.path();
  std::shared_ptr<TestStorage> m_storage;
  std::unique_ptr<SettingsState> m_state;
};

TEST_F(SettingsStore, NothingStoredGivesDefaultsAndTouchesNothing) {
  LogCapture logs;
  EXPECT_EQ(encoded(load()), default_document);
  EXPECT_EQ(logs.at(log::Level::debug), std::vector<std::string>{"No settings found in store, using defaults"});
  EXPECT_FALSE(SettingsManager::take_load_warning(*m_state));
  // Loading defaults writes neither settings.json nor a recovery file; the folder stays as empty
  // as it began.
  EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(SettingsStore, LoadedDocumentHasNoSecretsAndNamesThe32BitPowerShell) {
  // The paths passed in contain doubled backslashes inside raw strings. These are JSON escapes, so
  // the decoded path has single ones.
  auto profile = [](const char* name, const char* path) {
    return std::string(R"({"id":"x","shellType":"powershell","name":")") + name +
           R"(","executable":"powershell.exe","version":"5.1","path":")" + path + R"("})";
  };
  // Both secret values contain `marker`, so one search covers the socks password and the secret
  // header, while the header with `isSecret` false must survive. The profiles differ in one point
  // each: the first two lie in SysWOW64 with different letter case and are renamed, the third lies
  // in System32, and the fourth has a name of its own. Renaming therefore needs both the stock
  // name and the 32-bit folder.
  store_raw(R"({"kubernetesSavableContextsSetting":[)" +
            context_entry("c", R"(,"socksProxyPassword":"pw-marker")",
                          R"({"proxyHeaders":[{"id":"1","name":"A","value":"secret-marker","isSecret":true},)"
                          R"({"id":"2","name":"B","value":"public","isSecret":false}]})") +
            R"(],"shellProfiles":[)" +
            profile("Windows PowerShell", R"(C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe)") + "," +
            profile("Windows PowerShell", R"(C:\\WINDOWS\\syswow64\\windowspowershell\\v1.0\\powershell.exe)") + "," +
            profile("Windows PowerShell", R"(C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe)") + "," +
            profile("My PowerShell", R"(C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe)") + "]}");
  const auto doc = load();
  const std::string text = encoded(doc);
  EXPECT_EQ(text.find("marker"), std::string::npos) << text;
  EXPECT_NE(text.find("public"), std::string::npos);
  ASSERT_EQ(doc.shell_profiles->size(), 4U);
  EXPECT_EQ((*doc.shell_profiles)[0].name, "Windows PowerShell 32-bit");
  EXPECT_EQ((*doc.shell_profiles)[1].name, "Windows PowerShell 32-bit");
  EXPECT_EQ((*doc.shell_profiles)[2].name, "Windows PowerShell");
  EXPECT_EQ((*doc.shell_profiles)[3].name, "My PowerShell");
  // Clearing secrets and renaming profiles are part of a normal load, so they do not count as
  // damage and raise no warning.
  EXPECT_FALSE(SettingsManager::take_load_warning(*m_state));
}

TEST_F(SettingsStore, DamagedDocumentsAreSalvagedFieldByField) {
  // The text `marker` sits in values that must not reach the backup, and `public-value` in one
  // that must. The later search for `marker` relies on this naming.
  const std::string secret_context =
      context_entry("c", R"(,"socksProxyPassword":"pw-marker")",
                    R"({"proxyHeaders":[{"id":"1","name":"A","value":"secret-marker","isSecret":true},)"
                    R"({"id":"2","name":"B","value":"public-value","isSecret":false}]})");
  // Dropped by the reader (isSecret must be a boolean), but still in the backup.
  const std::string odd_context =
      context_entry("d", "",
                    R"({"proxyHeaders":[{"id":"1","name":"A","value":"yes-marker","isSecret":"yes"},)"
                    R"({"id":"2","name":"B","value":"kept","isSecret":false}]})");
  const std::string hidden_ok = R"({"source":{"type":"native","path":"/k"},"contextName":"h"})";
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> reset_fields;
    bool reset_all;
    // Keys of the salvaged document that must hold these values.
    Json expected;
  };
  // A bad list element is named by its stored index: in `["/a",5,"/b"]` that is `[1]`, and the
  // other two are kept. If no element survives, the list is named without an index. Names come
  // sorted, not in stored order: `lastActiveContext` precedes `reporterName` although it is stored
  // after it. Dropped context entries and unknown keys are not named at all. A value that is not
  // an object resets everything and names no field.
  const Case cases[] = {
      {"a null flag",
       R"({"debugMode":null,"enableRbacViewer":false})",
       {"debugMode"},
       false,
       {{"debugMode", false}, {"enableRbacViewer", false}}},
      {"a number in a path list",
       R"({"customKubeconfigPaths":["/a",5,"/b"]})",
       {"customKubeconfigPaths[1]"},
       false,
       {{"customKubeconfigPaths", {"/a", "/b"}}}},
      {"a string", R"("settings")", {}, true, json::parse(default_document).value()},
      {"an array", R"([{"debugMode":true}])", {}, true, json::parse(default_document).value()},
      {"several fields",
       R"({"hiddenKubernetesContexts":[)" + hidden_ok +
           R"(,{"contextName":"x"}],"reporterName":7,)"
           R"("lastActiveContext":{"contextName":"x"},"kubernetesSavableContextsSetting":[)" +
           secret_context + "," + odd_context + R"(],"reporterEmail":"a@b","unknownKey":1})",
       {"hiddenKubernetesContexts[1]", "lastActiveContext", "reporterName"},
       false,
       {{"hiddenKubernetesContexts", Json::array({json::parse(hidden_ok).value()})},
        {"reporterEmail", "a@b"},
        {"kubernetesSavableContextsSetting",
         Json::array({json::parse(context_entry("c", "",
                                                R"({"proxyHeaders":[{"id":"1","name":"A","isSecret":true},)"
                                                R"({"id":"2","name":"B","value":"public-value","isSecret":false}]})"))
                          .value()})}}},
      {"a list whose every element fails",
       R"({"shellProfiles":[{"id":1},{"id":2}],"recentShellProfileIds":"p1"})",
       {"recentShellProfileIds", "shellProfiles"},
       false,
       {{"recentShellProfileIds", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    store_raw(c.stored);
    // Converting to the plain JSON type gives up key order, so the loop below compares by key. It
    // looks just at the keys a case lists.
    const auto doc = Json(to_json(load()));
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(doc.at(key), value) << key;
    EXPECT_FALSE(doc.contains("shellProfiles") && c.reset_all);

    auto warning = SettingsManager::take_load_warning(*m_state);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->reset_fields, c.reset_fields);
    EXPECT_EQ(warning->reset_all, c.reset_all);
    EXPECT_EQ(warning->backup_path, file("settings.unreadable.json").string());
    const auto warns = logs.at(log::Level::warn);
    // Counts this one text instead of comparing the full list, because a case with a dropped
    // context entry logs its own warning at the same level.
    EXPECT_EQ(std::count(warns.begin(), warns.end(),
                         "settings.json could not be read as a whole; keeping the fields that still read"),
              1);

    // The copy is the stored value, secrets stripped, indented, keys in byte order.
    const std::string backup = read_file(file("settings.unreadable.json"));
    // Builds the expected backup from the stored text by removing the secrets by position, so a
    // case that stores contexts must have two entries shaped like the ones above. In the second
    // entry `isSecret` is the string "yes": not a boolean, yet its value is stripped too. Plain
    // JSON objects sort their keys, which matches the byte order of the file.
    Json expected_backup = json::parse(c.stored).value();
    if (expected_backup.is_object() && expected_backup.contains("kubernetesSavableContextsSetting")) {
      auto& contexts = expected_backup["kubernetesSavableContextsSetting"];
      contexts[0]["kubernetesContextSocksProxySettings"].erase("socksProxyPassword");
      contexts[0]["kubernetesContextHttpProxySettings"]["proxyHeaders"][0].erase("value");
      contexts[1]["kubernetesContextHttpProxySettings"]["proxyHeaders"][0].erase("value");
    }
    EXPECT_EQ(backup, expected_backup.dump(2));
    EXPECT_EQ(backup.find("marker"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file("settings.unreadable.json").c_str(), &st), 0);
    // The mask removes the file type bits. What is left must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // The damaged document stays as it was until the next save.
    EXPECT_EQ(on_disk(), json::parse(c.stored).value());
  }
}

TEST_F(SettingsStore, OneWarningAndOneBackupARun) {
  store_raw(R"({"debugMode":null})");
  load();
  // Removing the backup makes a second write visible. The next load meets the same damage, but a
  // warning is already pending, so it writes nothing; after the warning has been taken, a further
  // load does not raise it again.
  ASSERT_TRUE(fs::remove(file("settings.unreadable.json")));
  load();
  EXPECT_FALSE(fs::exists(file("settings.unreadable.json")));
  EXPECT_TRUE(SettingsManager::take_load_warning(*m_state));
  load();
  EXPECT_FALSE(SettingsManager::take_load_warning(*m_state));
  EXPECT_FALSE(fs::exists(file("settings.unreadable.json")));

  // Asked for before any damage: the run never warns.
  fresh_run();
  EXPECT_FALSE(SettingsManager::take_load_warning(*m_state));
  load();
  EXPECT_FALSE(SettingsManager::take_load_warning(*m_state));
  // Taking the warning early uses up the slot even though it was empty. The backup depends on the
  // same slot, so this run writes none, although the stored document is still damaged.
  EXPECT_FALSE(fs::exists(file("settings.unreadable.json")));
}

TEST_F(SettingsStore, OlderContextEntriesArePreservedWithoutSecrets) {
  // An entry without `source`, with one defect of each kind. The recovery record leaves out the
  // password, the text where `useProxyDns` needs a boolean, the unknown `extra`, the upstream
  // origin and the header that is a number. Header 1 has no `isSecret` and is recorded as secret
  // without its value; the ordinary reader takes a missing flag as false, so the two rules must
  // not be merged.
  const std::string older =
      R"({"contextName":"legacy","kubernetesContextSocksProxySettings":{"socksProxyUrl":"b","socksProxyUsername":"u",)"
      R"("socksProxyPassword":"pw-marker","socksProxyPort":22,"useSshTunnel":true,"useProxyDns":"no","extra":1},)"
      R"("kubernetesContextHttpProxySettings":{"upstreamProxyOrigin":"http://p","proxyHeaders":[)"
      R"({"id":"1","name":"A","value":"secret-marker"},{"id":"2","name":"B","value":"public","isSecret":false},7]}})";
  const std::string null_source = R"({"contextName":"also-legacy","source":null})";
  // The same older entry is stored twice and must give one record. A null `source` counts as older
  // just like a missing one, and the current entry is the one that stays in the loaded document.
  store_raw(R"({"kubernetesSavableContextsSetting":[)" + older + "," + older + "," + null_source + "," +
            context_entry("current") + "]}");
  const auto doc = load();
  ASSERT_EQ(doc.kubernetes_savable_contexts_setting.size(), 1U);
  EXPECT_FALSE(SettingsManager::take_load_warning(*m_state));

  const auto recovery = file("settings-context-recovery.json");
  const Json expected = Json::array({
      {{"contextName", "legacy"},
       {"kubernetesContextSocksProxySettings",
        {{"socksProxyUrl", "b"}, {"socksProxyUsername", "u"}, {"socksProxyPort", 22}, {"useSshTunnel", true}}},
       {"kubernetesContextHttpProxySettings",
        {{"proxyHeaders", Json::array({{{"id", "1"}, {"name", "A"}, {"isSecret", true}},
                                       {{"id", "2"}, {"name", "B"}, {"isSecret", false}, {"value", "public"}}})}}}},
      {{"contextName", "also-legacy"}},
  });
  EXPECT_EQ(read_file(recovery), expected.dump(2));

  // Nothing new: the file is not written again.
  struct stat before {};
  // The inode number tells whether the file was replaced: a rewrite that puts a new file in its
  // place changes it even when the bytes are the same. Equal numbers after another load mean the
  // file was left alone.
  ASSERT_EQ(::stat(recovery.c_str(), &before), 0);
  load();
  struct stat after {};
  ASSERT_EQ(::stat(recovery.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A record outside the record form is rewritten once, without what does not belong.
  Json edited = expected;
  edited[1]["source"] = "added by hand";
  std::ofstream(recovery) << edited.dump(2);
  load();
  EXPECT_EQ(read_file(recovery), expected.dump(2));
  // Taken again because the load above has just rewritten the file. The next load finds records in
  // the proper form and must leave them be, so the correction does not repeat at each start.
  ASSERT_EQ(::stat(recovery.c_str(), &before), 0);
  load();
  ASSERT_EQ(::stat(recovery.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SettingsStore, UnusableRecoveryFileStopsReadsOnlyWhileOlderEntriesExist) {
  // Valid JSON, but an object where the recovery file holds an array of records. The file survives
  // the new run that `store_raw` starts, since the folder stays the same.
  std::ofstream(file("settings-context-recovery.json")) << "{}";
  store_raw(R"({"kubernetesSavableContextsSetting":[{"contextName":"legacy"}]})");
  const std::string message =
      "Could not preserve older context settings in settings-context-recovery.json. Check the file and directory "
      "permissions before saving settings again.";
  auto read = SettingsManager::get_settings(*m_state);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), message);
  // A save first has to preserve the older entries, and if that fails it stops with the same
  // message. Otherwise the new document would overwrite entries that exist nowhere else. The
  // unusable file is not replaced either.
  auto save = SettingsManager::set_settings(*m_state, AppSettings{});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), message);
  EXPECT_EQ(read_file(file("settings-context-recovery.json")), "{}");

  // Without an entry lacking a source there is nothing to preserve, so the recovery file, still
  // unusable, does not stand in the way.
  store_raw(R"({"debugMode":true})");
  EXPECT_TRUE(load().debug_mode);
}

// ---------------------------------------------------------------------------------------
// Saving

TEST_F(SettingsStore, SavesNeverStoreProxySecrets) {
  // The decoded document still holds both secrets, and the writers put out what they are given.
  // The save itself has to clear them.
  auto doc =
      decode_text(R"({"kubernetesSavableContextsSetting":[)" +
                  context_entry("c", R"(,"socksProxyPassword":"pw-marker")",
                                R"({"proxyHeaders":[{"id":"1","name":"A","value":"secret-marker","isSecret":true},)"
                                R"({"id":"2","name":"B","value":"public-value","isSecret":false}]})") +
                  "]}");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(SettingsManager::set_settings(*m_state, *doc));
  // Searches the whole file, not just the value under the settings key. The secret header must
  // stay in the list without its value, so that the entry is not lost along with the secret.
  const std::string file_text = read_file(file("settings.json"));
  EXPECT_EQ(file_text.find("marker"), std::string::npos) << file_text;
  EXPECT_NE(file_text.find("public-value"), std::string::npos);
  const Json disk = on_disk();
  const auto& headers =
      disk["kubernetesSavableContextsSetting"][0]["kubernetesContextHttpProxySettings"]["proxyHeaders"];
  EXPECT_FALSE(headers[0].contains("value"));
  EXPECT_EQ(headers[1]["value"], "public-value");
}

TEST_F(SettingsStore, StoredStartupMetadataWinsOverAWholeSave) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: nothing stored
    const char* sent;
    Json expected;  // values of the three keys afterwards (null: absent)
  };
  // The stored value wins key by key, and a sent value counts only where nothing is stored. In the
  // second case the stored true beats the sent false for `hasSeenGuide`, while
  // `hasSeenKnownIssues` was not stored, so the sent true is taken.
  const Case cases[] = {
      {"nothing stored",
       nullptr,
       R"({"hasSeenGuide":true,"lastSeenWhatsNewVersion":"2.0"})",
       {{"hasSeenGuide", true}, {"hasSeenKnownIssues", false}, {"lastSeenWhatsNewVersion", "2.0"}}},
      {"stored flag stays",
       R"({"hasSeenGuide":true})",
       R"({"hasSeenGuide":false,"hasSeenKnownIssues":true})",
       {{"hasSeenGuide", true}, {"hasSeenKnownIssues", true}, {"lastSeenWhatsNewVersion", nullptr}}},
      {"sent version when none stored",
       R"({"hasSeenGuide":false})",
       R"({"lastSeenWhatsNewVersion":"2.0"})",
       {{"hasSeenGuide", false}, {"hasSeenKnownIssues", false}, {"lastSeenWhatsNewVersion", "2.0"}}},
      {"stored version stays",
       R"({"lastSeenWhatsNewVersion":"1.0"})",
       R"({})",
       {{"hasSeenGuide", false}, {"hasSeenKnownIssues", false}, {"lastSeenWhatsNewVersion", "1.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case saved; the case with nothing stored would otherwise start
    // from that file.
    fs::remove(file("settings.json"));
    if (c.stored != nullptr) {
      store_raw(c.stored);
    } else {
      fresh_run();
    }
    ASSERT_TRUE(SettingsManager::set_settings(*m_state, decode_text(c.sent).value()));
    const Json disk = on_disk();
    // A missing key reads as null here, which is how the table marks a key that must be absent.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(disk.value(key, Json(nullptr)), value) << key;
  }
}

TEST_F(SettingsStore, AFailedSaveBringsThePreviousDocumentBack) {
  ASSERT_TRUE(SettingsManager::set_settings(*m_state, decode_text(R"({"reporterName":"before"})").value()));
  // The save above was attempt 1. The next call fails at attempt 2 and puts the old document back
  // with attempt 3, which succeeds. That is why the second half plans failures for 4 and 5, the
  // following save and its restore.
  m_storage->failing_saves = {2};
  auto failed = SettingsManager::set_settings(*m_state, decode_text(R"({"reporterName":"after"})").value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuelmarError::Kind::settings);
  EXPECT_EQ(failed.error().message(), "Failed to save store: No space left on device (os error 28)");
  EXPECT_EQ(on_disk()["reporterName"], "before");
  EXPECT_EQ(load().reporter_name, "before");

  // The restore fails too: both texts, and whatever the store then holds.
  m_storage->failing_saves = {4, 5};
  failed = SettingsManager::set_settings(*m_state, decode_text(R"({"reporterName":"after"})").value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to save store: No space left on device (os error 28). Settings rollback also failed: Failed to "
            "save store: No space left on device (os error 28)");
  // Neither attempt 4 nor 5 reached the file, so it still holds the result of attempt 3.
  EXPECT_EQ(on_disk()["reporterName"], "before");
}

TEST_F(SettingsStore, AFailedFirstSaveLeavesNoDocument) {
  m_storage->failing_saves = {1};
  ASSERT_FALSE(SettingsManager::set_settings(*m_state, AppSettings{}));
  // With no previous document, restoring means removing the key. The restoring save does write the
  // file, so the key reads as null and not as "<unreadable>".
  EXPECT_EQ(on_disk(), Json(nullptr));
  EXPECT_EQ(encoded(load()), default_document);
}

TEST_F(SettingsStore, AStoreFileThatDoesNotParseIsReportedAndKept) {
  // Ends after a comma without the closing brace, so the file as a whole does not parse.
  // Field-by-field salvage needs a parsed value and cannot help here.
  const std::string broken = R"({"appSettings": {"debugMode": true}, )";
  std::ofstream(file("settings.json")) << broken;
  fresh_run();
  // The second round shows that a failed open leaves no empty store behind for the next call to
  // use; a save into such a store would replace the user's file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = SettingsManager::get_settings(*m_state);
    ASSERT_FALSE(read);
    // `rfind` with position 0 tests for a prefix. The parser's own detail after the path is left
    // open.
    EXPECT_EQ(read.error().message().rfind("Failed to open store: Failed to read " + file("settings.json").string(), 0),
              0U)
        << read.error().message();
    auto save = SettingsManager::set_settings(*m_state, AppSettings{});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().message(), read.error().message());
    auto update = SettingsManager::update_settings(*m_state, [](AppSettings& s) {
      s.debug_mode = false;
      return true;
    });
    ASSERT_FALSE(update);
  }
  EXPECT_EQ(read_file(file("settings.json")), broken);
  EXPECT_EQ(m_storage->saves, 0);

  m_storage->fail_open = true;
  EXPECT_EQ(SettingsManager::get_settings(*m_state).error().message(), "Failed to open store: the disk went away");
}

TEST_F(SettingsStore, UpdatesUnderOneLockLoseNothing) {
  constexpr int threads = 8;
  constexpr int rounds = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker adds its own ten paths, such as "/k/3-7", for 80 distinct ones in total.
    // Loading, changing and saving under one hold of the lock is what keeps them: if the lock were
    // released in between, two workers could start from the same list and the later save would
    // drop the other's path.
    workers.emplace_back([this, t] {
      for (int r = 0; r < rounds; ++r) {
        auto done = SettingsManager::update_settings(*m_state, [&](AppSettings& s) {
          s.custom_kubeconfig_paths.push_back("/k/" + std::to_string(t) + "-" + std::to_string(r));
          return true;
        });
        EXPECT_TRUE(done);
      }
    });
  }
  // A whole-document save from the front end in the middle lands between updates, not inside one.
  for (int i = 0; i < 5; ++i) {
    // This read takes and releases the lock before the update below starts, so the copy may be out
    // of date by then. Just the reporter name is carried over; the paths in the copy are not
    // written back, which would drop those added since.
    auto doc = load();
    doc.reporter_name = "front end";
    auto done = SettingsManager::update_settings(*m_state, [&](AppSettings& s) {
      s.reporter_name = doc.reporter_name;
      return true;
    });
    EXPECT_TRUE(done);
  }
  // Joining comes before the final checks, and nothing above may return early: destroying a
  // std::thread that is still joinable ends the process. This is why the loop uses EXPECT and not
  // ASSERT.
  for (auto& w : workers) w.join();
  const auto doc = load();
  EXPECT_EQ(doc.custom_kubeconfig_paths.size(), static_cast<std::size_t>(threads * rounds));
  EXPECT_EQ(doc.reporter_name, "front end");
  EXPECT_EQ(on_disk()["customKubeconfigPaths"].size(), static_cast<std::size_t>(threads * rounds));

  const int saves = m_storage->saves;
  // Returning false is a success without a write, so the save count must not move.
  ASSERT_TRUE(SettingsManager::update_settings(*m_state, [](AppSettings&) { return false; }));
  EXPECT_EQ(m_storage->saves, saves);
}

TEST_F(SettingsStore, StartupMetadataUpdateStoresTheLoadedDocument) {
  store_raw(R"({"debugMode":null,"reporterName":"r","hasSeenGuide":true,"lastSeenWhatsNewVersion":"1.0"})");
  StartupMetadataUpdate update;
  update.last_seen_whats_new_version = "2.0";
  // Loads the document, sets the given member and saves the whole. Members left empty in the
  // update keep their stored value, so `hasSeenGuide` stays true while the version changes from
  // 1.0 to 2.0.
  ASSERT_TRUE(settings_update_startup_metadata(*m_state, update));
  const Json disk = on_disk();
  EXPECT_EQ(disk["lastSeenWhatsNewVersion"], "2.0");
  EXPECT_EQ(disk["hasSeenGuide"], true);
  EXPECT_EQ(disk["reporterName"], "r");
  EXPECT_EQ(disk["debugMode"], false);  // salvaged, then stored

  // Clears the version left from the first update, so that this one carries the flag alone. A
  // whole save would have kept the stored true; this path exists to change these keys, so false is
  // stored.
  update = {};
  update.has_seen_guide = false;
  ASSERT_TRUE(settings_update_startup_metadata(*m_state, update));
  EXPECT_EQ(on_disk()["hasSeenGuide"], false);  // the update's value wins
}

// ---------------------------------------------------------------------------------------
// Commands

class NoSecrets : public secrets::ProxyCredentialStore {
 public:
  // An empty credential store: a read succeeds and finds nothing, and a write or removal succeeds
  // without effect. The secret commands can thus be registered without touching the system's
  // keyring.
  Result<std::optional<SecretString>> read(const std::string&) override { return std::optional<SecretString>{}; }
  Result<void> write(const std::string&, std::string_view) override { return {}; }
  Result<void> remove(const std::string&) override { return {}; }
};

// Adds the command layer to the store fixture, so a test can prepare a file, call a command by
// name and then check both the answer and the disk.
class SettingsCommands : public SettingsStore {
 protected:
  void SetUp() override { SettingsStore::SetUp(); }
  // Builds a new registry for each call; what lasts between calls is `m_state` and `m_secrets`, to
  // which the commands are bound. Registering the three tables together also checks that they are
  // accepted side by side.
  dispatcher::Answer invoke(const char* command, const std::string& args = "{}") {
    dispatcher::Registry registry;
    EXPECT_TRUE(registry.add_all(settings::commands(*m_state)));
    EXPECT_TRUE(registry.add_all(secrets::commands(*m_state, m_secrets)));
    EXPECT_TRUE(registry.add_all(settings::shell_commands()));
    test_support::Harness h(registry);
    return h.invoke(command, args);
  }
  NoSecrets m_secrets;
};

TEST_F(SettingsCommands, GetAndSet) {
  auto got = invoke("settings_get");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, default_document);

  auto set = invoke("settings_set", R"({"settings":{"debugMode":true,"customKubeconfigPaths":["/x"]}})");
  EXPECT_TRUE(set.ok) << set.json;
  // A command that returns nothing answers with the JSON text null. Errors arrive as JSON text
  // too, so the messages below are quoted strings with their inner quotes escaped.
  EXPECT_EQ(set.json, "null");
  got = invoke("settings_get");
  EXPECT_EQ(json::parse(got.json).value()["customKubeconfigPaths"], Json::array({"/x"}));
  EXPECT_EQ(on_disk()["debugMode"], true);

  // The argument is decoded strictly, without the salvage a load would do: one flag of the wrong
  // type refuses the whole save, and the stored document stays as it was.
  auto refused = invoke("settings_set", R"({"settings":{"debugMode":"on"}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            R"("invalid args `settings` for command `settings_set`: invalid type: string \"on\", expected a boolean")");
  auto missing = invoke("settings_set", "{}");
  EXPECT_EQ(missing.json, R"("command settings_set missing required key settings")");
  EXPECT_EQ(on_disk()["debugMode"], true);
}

TEST_F(SettingsCommands, APageSaveCannotUndoOrPlantTheLastActiveContext) {
  // The page read the document before an activation recorded its context, and writes it back.
  const std::string last = R"({"source":{"type":"native","path":"/k/second"},"contextName":"fake"})";
  // Records the context the way the back end does. `update_settings` may write this key, whereas
  // the page's `settings_set` takes it from the stored document.
  ASSERT_TRUE(SettingsManager::update_settings(*m_state, [&](AppSettings& s) {
    s.last_active_context = json::decode<PersistedActiveContext>(json::parse(last).value()).value();
    return true;
  }));
  auto set = invoke("settings_set", R"({"settings":{"debugMode":true}})");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(on_disk()["lastActiveContext"]["contextName"], "fake");
  EXPECT_EQ(on_disk()["debugMode"], true);

  store_raw(R"({"reporterName":"r"})");
  // The opposite direction: nothing is stored, so a context sent by the page is dropped and not
  // adopted.
  set = invoke("settings_set", R"({"settings":{"lastActiveContext":)" + last + "}}");
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_FALSE(on_disk().contains("lastActiveContext")) << on_disk().dump();
}

TEST_F(SettingsCommands, LoadWarningIsDeliveredOnce) {
  store_raw(R"({"debugMode":null})");
  // Set after `store_raw`, which replaces the storage object and would lose the flag. The command
  // has to open the store itself, so the failure reaches the caller.
  m_storage->fail_open = true;
  auto failed = invoke("settings_take_load_warning");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"("Failed to open store: the disk went away")");

  m_storage->fail_open = false;
  // No settings were loaded before this call, so the command must do the load that finds the
  // damage. The failed attempt above did not use up the single delivery.
  auto warning = invoke("settings_take_load_warning");
  EXPECT_TRUE(warning.ok);
  EXPECT_EQ(warning.json, R"({"resetFields":["debugMode"],"resetAll":false,"backupPath":")" +
                              file("settings.unreadable.json").string() + R"("})");
  EXPECT_EQ(invoke("settings_take_load_warning").json, "null");
}

TEST_F(SettingsCommands, StartupMetadataArgument) {
  store_raw(R"({"reporterName":"r"})");
  // An unknown key is refused here, while the settings document drops it in silence. A mistyped
  // name in an update would otherwise look like a success that changed nothing.
  auto refused = invoke("settings_update_startup_metadata", R"({"update":{"hasSeenGuide":true,"extra":1}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            R"("invalid args `update` for command `settings_update_startup_metadata`: unknown field `extra`, expected )"
            R"(one of `hasSeenGuide`, `hasSeenKnownIssues`, `lastSeenWhatsNewVersion`")");
  EXPECT_EQ(invoke("settings_update_startup_metadata", R"({"update":5})").json,
            R"("invalid args `update` for command `settings_update_startup_metadata`: invalid type: integer `5`, )"
            R"(expected struct StartupMetadataUpdate")");
  EXPECT_EQ(invoke("settings_update_startup_metadata", R"({"update":{"hasSeenGuide":"yes"}})").ok, false);
  // Arguments are decoded before the store is written, so none of the three refusals led to a
  // save.
  EXPECT_EQ(m_storage->saves, 0);

  // A null member counts as absent, which leaves an update with nothing to change. It still saves
  // once and writes the complete document, so `hasSeenGuide` appears on disk with its default
  // although the stored text lacked it.
  auto empty = invoke("settings_update_startup_metadata", R"({"update":{"hasSeenGuide":null}})");
  EXPECT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(m_storage->saves, 1);
  EXPECT_EQ(on_disk()["reporterName"], "r");
  EXPECT_EQ(on_disk()["hasSeenGuide"], false);

  EXPECT_TRUE(invoke("settings_update_startup_metadata", R"({"update":{"lastSeenWhatsNewVersion":"3.1"}})").ok);
  EXPECT_EQ(on_disk()["lastSeenWhatsNewVersion"], "3.1");
}

}  // namespace
}  // namespace quelmar::settings
