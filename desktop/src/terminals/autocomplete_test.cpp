/*
 * Tests completion in three layers: the words made from a command line, the reading of kubectl's
 * output, and the whole command with a child process. The first two are tables of inputs and
 * expected results. The last uses the installed kubectl against a fake API server, or a script
 * named kubectl where a hang or odd output is needed. Its fixture builds the command anew for each
 * request, so a test changes behaviour by editing `sources`, PATH or the kubeconfig between
 * requests.
 */
#include "terminals/autocomplete.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "cluster.hpp"
#include "server.hpp"
#include "settings/settings.hpp"
#include "testing/command_harness.hpp"
#include "testing/test_support.hpp"

namespace quelmar::autocomplete {
namespace {

namespace fs = std::filesystem;
namespace fa = fake_apiserver;
using namespace std::chrono_literals;
using nlohmann::json;

// Cursors count bytes. Cursor 8 in "kubectl get pods -n default" leaves "kubectl ", which has no
// words of its own and so yields one empty word; cursor 99 is past the end and takes the whole
// line.
TEST(CompletionArgs, TextBeforeTheCursorBecomesTheWords) {
  struct Case {
    std::string line;
    std::size_t cursor;
    std::vector<std::string> args;
  };
  // Two bytes long: after the 12 bytes of "kubectl get " the letter fills bytes 12 and 13, so
  // cursor 13 falls inside it and cursor 14 just behind it.
  const std::string e_acute = "\xc3\xa9";
  const Case cases[] = {
      {"kubectl get po", 14, {"__complete", "get", "po"}},
      {"k get pods ", 11, {"__complete", "get", "pods", ""}},
      {"kubectl get pods -n default", 8, {"__complete", ""}},
      {"kubectl get pods", 99, {"__complete", "get", "pods"}},
      {"kubectl", 7, {"__complete", ""}},
      {"", 0, {"__complete", ""}},
      {"  kubectl  get\tpo", 17, {"__complete", "get", "po"}},
      {"kubectl get po\t", 15, {"__complete", "get", "po"}},            // a tab is no new word
      {"kubectl get\xe3\x80\x80po", 17, {"__complete", "get", "po"}},   // U+3000 separates words
      {"kubectl get " + e_acute + "x", 13, {"__complete", "get", ""}},  // inside é: cut before it
      {"kubectl get " + e_acute + "x", 14, {"__complete", "get", e_acute}},
      {"helm list", 9, {"__complete", "helm", "list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " @" + std::to_string(c.cursor));
    EXPECT_EQ(completion_args(c.line, c.cursor), c.args);
  }
}

TEST(CompletionOutput, LinesDirectiveAndFileCompletion) {
  struct Case {
    std::string output;
    std::vector<CompletionItem> items;
    std::int32_t directive;
    bool needs_files;
  };
  // The directive decides what an empty list means: with 4 nothing is offered, with 0 the shell
  // completes a file name. Numbers that do not parse, are too large or follow a space count as 0,
  // yet their line is no candidate. Some literals are split after a hex escape because the escape
  // would otherwise swallow the hex digits that follow it.
  const Case cases[] = {
      {"pods\nservices\n:4\n", {{"pods", std::nullopt, false}, {"services", std::nullopt, false}}, 4, false},
      {"--all-namespaces\tIf present, list across namespaces\n:4\n",
       {{"--all-namespaces", "If present, list across namespaces", true}},
       4,
       false},
      {"a\tb\tc\r\n:36\r\n", {{"a", "b\tc", false}}, 36, false},
      {"yaml\njson\n:8\n", {}, 8, true},
      {"pods\n:0\n", {{"pods", std::nullopt, false}}, 0, true},
      {"", {}, 0, true},
      {"pods\n:x\n", {{"pods", std::nullopt, false}}, 0, true},
      {":1\npods\n", {{":1", std::nullopt, false}, {"pods", std::nullopt, false}}, 0, true},
      {"pods\n\n  \n:+4", {{"pods", std::nullopt, false}, {"  ", std::nullopt, false}}, 4, false},
      {"pods\n:-4\n", {}, -4, true},  // every bit set above 2, file filtering among them
      {"pods\n:2147483648\n", {{"pods", std::nullopt, false}}, 0, true},
      {"pods\n: 4\n", {{"pods", std::nullopt, false}}, 0, true},
      // Candidates are typed into the shell: none holding a control character is offered.
      {"dev\rtouch PWNED\rx\nfake\n:4\n", {{"fake", std::nullopt, false}}, 4, false},
      {"w\xc2\x9d"
       "52;c;ZWNobyBjbGlwLWhpamFjaw==\xc2\x9c\nweb\n:4\n",
       {{"web", std::nullopt, false}},
       4,
       false},
      {"p\x1b[201~touch PWNED\np\x7f\x7frm\tdel\n\x01"
       "a\n:4\n",
       {},
       4,
       false},
      {"zz\rx\n:0\n", {}, 0, true},  // nothing left: the shell completes a file name
      {"pods\tthe \x1b[1mbold\x1b[0m kind\n:4\n", {{"pods", "the \x1b[1mbold\x1b[0m kind", false}}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto r = parse_completion_output(c.output);
    EXPECT_EQ(r.items, c.items);
    EXPECT_EQ(r.directive, c.directive);
    EXPECT_EQ(r.needs_file_completion, c.needs_files);
  }
  // Comparing the text also fixes the order of the keys, which comparing parsed objects would not.
  EXPECT_EQ(to_json(parse_completion_output("-n\tnamespace\n:4\n")).dump(),
            R"({"items":[{"option":"-n","description":"namespace","isFlag":true,"isFile":false,"isDirectory":false}],)"
            R"("directive":4,"needsFileCompletion":false})");
}

/// The real kubectl against the fixture cluster, asked through the command.
class KubectlCompletion : public ::testing::Test {
 protected:
  // Prepares the snapshot kubeconfig with an admin and a viewer login for the fake server. The
  // resource folder is named but not created, so there is no built-in kubectl until a test puts
  // one there.
  KubectlCompletion() {
    server.set_fallback(fa::FixtureCluster::handler(fa::FixtureCluster::load(QUELMAR_FAKE_FIXTURE_DIR)));
    server.add_token("t-admin", fa::Identity{"admin", {"system:masters"}});
    server.add_token("t-viewer", fa::Identity{"viewer", {}});
    kubeconfig = temp / "snapshot.yaml";
    // The content is JSON despite the file name; kubectl reads it because it takes kubeconfig
    // files as YAML, which covers JSON.
    test_support::write_file(kubeconfig, fa::kubeconfig_json(server.url(), server.ca().cert_pem(),
                                                             {{"admin", "t-admin"}, {"viewer", "t-viewer"}}));
    sources.snapshot_path = [this]() -> Result<fs::path> { return kubeconfig; };
    sources.resource_dir = [this] { return std::optional<fs::path>(temp / "resources"); };
  }
  // Registers the commands again for each request, since commands() takes a copy of `sources` and
  // later changes to the member would not reach an earlier one.
  dispatcher::Answer complete(const std::string& line, std::size_t cursor) {
    dispatcher::Registry registry;
    (void)registry.add_all(commands(sources));
    test_support::Harness harness{registry};
    return harness.invoke("kubectl_get_completions", json({{"commandLine", line}, {"cursorPosition", cursor}}).dump());
  }
  static std::vector<std::string> options(const dispatcher::Answer& a) {
    std::vector<std::string> out;
    const json answer = json::parse(a.json);
    for (const auto& item : answer["items"]) out.push_back(item["option"]);
    // Sorted so that comparisons do not depend on the order in which kubectl lists its candidates.
    std::sort(out.begin(), out.end());
    return out;
  }
  /// A program named kubectl in a folder of its own.
  fs::path fake_kubectl(const std::string& script) {
    const auto dir = temp / "fake-bin";
    fs::create_directories(dir);
    // A second call overwrites the script in place, so a PATH that already names the folder picks
    // up the new one.
    test_support::write_file(dir / "kubectl", "#!/bin/sh\n" + script);
    fs::permissions(dir / "kubectl", fs::perms(0755));
    return dir;
  }

  // Declared first and so destroyed last: the folder outlives the server and the callbacks that
  // refer to it.
  test_support::TempDir temp;
  fa::FakeApiServer server;
  fs::path kubeconfig;
  CompletionSources sources;
  // The snapshot must win over the application's own KUBECONFIG.
  test_support::ScopedEnv own_kubeconfig{"KUBECONFIG", "/nonexistent/kubeconfig"};
};

TEST_F(KubectlCompletion, AsksKubectlWithTheSnapshot) {
  // The trailing space makes the word after "po" the one to complete, so pod names come back and
  // not resource types.
  auto pods = complete("kubectl get po ", 15);
  ASSERT_TRUE(pods.ok) << pods.json;
  auto names = options(pods);
  for (const std::string pod : {"web-5c9f7d8b6d-x2k4q", "worker-0"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), pod), names.end()) << pods.json;
  }
  EXPECT_FALSE(json::parse(pods.json)["needsFileCompletion"].get<bool>()) << pods.json;

  auto contexts = complete("k config use-context ", 21);
  ASSERT_TRUE(contexts.ok) << contexts.json;
  // An exact match: both names come from the snapshot, as the application's own KUBECONFIG points
  // to a file that does not exist.
  EXPECT_EQ(options(contexts), (std::vector<std::string>{"fake", "fake-viewer"}));

  auto files = complete("kubectl apply -f ", 17);
  ASSERT_TRUE(files.ok) << files.json;
  // No candidates together with the file flag hands the path after -f over to the shell.
  EXPECT_EQ(json::parse(files.json)["items"], json::array());
  EXPECT_TRUE(json::parse(files.json)["needsFileCompletion"].get<bool>());
}

// kubectl answers with the names it finds; a context or pod named to run a command when typed
// into the shell is left out, and the harmless ones stay.
TEST_F(KubectlCompletion, NamesHoldingControlCharactersAreNotOffered) {
  server.set_fallback(fa::FixtureCluster::handler(fa::FixtureCluster::load(QUELMAR_FAKE_HOSTILE_FIXTURE_DIR)));
  json config = json::parse(test_support::read_file(kubeconfig));
  // A copy of a working context, so that its name is the only thing that sets it apart.
  json hostile = config["contexts"][0];
  hostile["name"] = "dev\rtouch PWNED\rx";
  config["contexts"].push_back(hostile);
  test_support::write_file(kubeconfig, config.dump());

  // Neither "fake" nor "fake-viewer" starts with "d", so the renamed context is the only possible
  // match. Once it is left out the list is empty, and directive 4 still keeps the shell from
  // offering files.
  auto contexts = complete("kubectl config use-context d", 28);
  ASSERT_TRUE(contexts.ok) << contexts.json;
  EXPECT_EQ(contexts.json, R"({"items":[],"directive":4,"needsFileCompletion":false})");
  auto pods = complete("kubectl get pods z", 18);
  ASSERT_TRUE(pods.ok) << pods.json;
  EXPECT_EQ(options(pods), (std::vector<std::string>{"zebra"}));
  pods = complete("kubectl get pods ", 17);
  ASSERT_TRUE(pods.ok) << pods.json;
  EXPECT_EQ(options(pods), (std::vector<std::string>{"web", "worker", "zebra"}));
}

TEST_F(KubectlCompletion, BuiltInKubectlWhenPathHasNone) {
  fs::create_directories(temp / "resources" / "tools");
  // Needs a real kubectl at this path; the link makes it the built-in one.
  fs::create_symlink("/usr/bin/kubectl", temp / "resources" / "tools" / "kubectl");
  // The folder is never created, so the search along PATH finds no program and the fallback is
  // tried.
  const test_support::ScopedEnv path("PATH", (temp / "empty").string());
  auto contexts = complete("kubectl config use-context ", 27);
  ASSERT_TRUE(contexts.ok) << contexts.json;
  EXPECT_EQ(options(contexts), (std::vector<std::string>{"fake", "fake-viewer"}));

  // The settings say no: the first failure is the answer.
  settings::SettingsState settings_state(std::make_shared<settings::DirectoryStorage>(temp / "data"));
  ASSERT_TRUE(settings::SettingsManager::update_settings(settings_state, [](settings::AppSettings& s) {
    s.use_bundled_kubectl = false;
    return true;
  }));
  sources.settings = &settings_state;
  // The link is still in place here, so it is the setting alone that prevents the fallback.
  EXPECT_EQ(complete("kubectl ", 8).json, "\"Failed to spawn kubectl: No such file or directory (os error 2)\"");

  // Allowed, but none is there.
  sources.settings = nullptr;
  // With the link gone the fallback has nothing to run, and the answer is again the error of the
  // first attempt.
  fs::remove(temp / "resources" / "tools" / "kubectl");
  EXPECT_EQ(complete("kubectl ", 8).json, "\"Failed to spawn kubectl: No such file or directory (os error 2)\"");
}

TEST_F(KubectlCompletion, AHungKubectlIsStoppedAndBadOutputRefused) {
  // The script leaves one sleep in the background and waits for another, so ending the script
  // alone would leave a child that still holds its output open.
  const auto bin = fake_kubectl("sleep 30 & sleep 30\n");
  // The fake comes first and is found as kubectl; the system folders stay so that the script can
  // find sleep.
  const test_support::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  sources.limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(complete("kubectl get ", 12).json,
            "\"kubectl did not answer the completion request within 300 ms; it was stopped\"");
  // Far below the 30 seconds of either sleep, so the answer cannot have waited for them to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  fake_kubectl("printf 'pods\\n\\377\\n:4\\n'\n");
  // "pods" and its line feed fill bytes 0 to 4, which puts the invalid byte at index 5.
  EXPECT_EQ(complete("kubectl get ", 12).json, "\"Invalid UTF-8: invalid utf-8 sequence from index 5\"");

  // kubectl failing without output is no failure: the shell completes files.
  fake_kubectl("echo oops >&2; exit 1\n");
  // The message on standard error appears nowhere in the answer. Empty output means directive 0
  // and no candidates.
  EXPECT_EQ(complete("kubectl get ", 12).json, R"({"items":[],"directive":0,"needsFileCompletion":true})");
}

}  // namespace
}  // namespace quelmar::autocomplete
