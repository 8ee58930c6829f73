/*
 * Checks reading, writing, merging and path resolution of kubeconfigs through the public
 * functions, on a fixture file, on inline YAML and on files written into temporary folders. Most
 * tests parse text into a Kubeconfig and compare fields; several also write it and parse the
 * result, so that reader and writer check one another. Errors and written output are compared
 * mostly as exact text, which makes wording, positions, quoting and key order part of what is
 * fixed here. The tests share only the fixture, which they never write, so they can run in any
 * order.
 */
#include "kube/kubeconfig.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "base/unique_fd.hpp"
#include "testing/test_support.hpp"

namespace quelmar::kube {
namespace {

namespace fs = std::filesystem;

// The macro has to come from the build. It may expand to a relative path, so tests that compare
// against an entry's folder pass it through fs::absolute first.
const std::string fixture_dir = QUELMAR_KUBE_TESTDATA;
const std::string fixture = fixture_dir + "/kubeconfig.yaml";

// A temporary folder that also writes files into itself.
using test_support::TempDir;

// A failed read is recorded and an empty Kubeconfig returned, because ASSERT macros cannot be used
// in a function that returns a value. The caller carries on after such a failure, so it should
// check sizes before it indexes.
Kubeconfig read_fixture() {
  auto config = read_kubeconfig_file(fixture);
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : Kubeconfig{};
}

TEST(Kubeconfig, ReadsEveryFieldAndKeepsUnknownOnes) {
  const Kubeconfig config = read_fixture();
  EXPECT_EQ(config.api_version, "v1");
  EXPECT_EQ(config.current_context, "dev");
  // These three are assertions, not expectations: the lines below index into the vectors and would
  // run past the end if an entry were lost.
  ASSERT_EQ(config.clusters.size(), 2u);
  ASSERT_EQ(config.users.size(), 3u);
  ASSERT_EQ(config.contexts.size(), 3u);

  const NamedCluster& dev = config.clusters[0];
  EXPECT_EQ(dev.origin_dir, fs::absolute(fixture_dir).string());
  ASSERT_TRUE(dev.cluster);
  EXPECT_EQ(dev.cluster->certificate_authority, "certs/ca.crt");  // as written
  EXPECT_EQ(dev.cluster->proxy_url, "socks5://127.0.0.1:1080");
  EXPECT_EQ(dev.cluster->disable_compression, true);
  ASSERT_NE(dev.cluster->unknown.find("x-vendor-flag"), nullptr);
  // An unknown scalar keeps its source text: 0x1F stays those four characters and is not turned
  // into 31.
  EXPECT_EQ(dev.cluster->unknown.find("x-vendor-flag")->scalar()->text, "0x1F");
  EXPECT_EQ(*dev.unknown.find("x-cluster-note")->as_string(), "keep me");
  EXPECT_EQ(config.clusters[1].name, "007");
  EXPECT_EQ(config.clusters[1].cluster->insecure_skip_tls_verify, true);

  const ExecConfig& exec = *config.users[0].user->exec;
  EXPECT_EQ(exec.command, "./bin/get-token");
  EXPECT_EQ(exec.args, (std::vector<std::string>{"--cluster", "dev", "true"}));
  ASSERT_TRUE(exec.env);
  EXPECT_EQ((*exec.env)[0], (StringPairs{{"name", "MODE"}, {"value", "on"}}));
  // The second entry was written with value before name. StringPairs compares in order, so a
  // reader that sorted or normalised the keys would fail here.
  EXPECT_EQ((*exec.env)[1], (StringPairs{{"value", "1"}, {"name", "LEVEL"}}));
  EXPECT_EQ(exec.provide_cluster_info, true);
  EXPECT_EQ(exec.interactive_mode, ExecInteractiveMode::if_available);
  EXPECT_EQ(exec.install_hint, "install it");
  EXPECT_FALSE(exec.drop_env);
  EXPECT_TRUE(exec.unknown.contains("x-exec-extra"));

  const AuthInfo& cert = *config.users[1].user;
  EXPECT_EQ(cert.impersonate_uid, "1000");
  EXPECT_EQ(cert.impersonate_groups, (std::vector<std::string>{"system:masters", "true"}));
  ASSERT_TRUE(cert.impersonate_user_extra);
  EXPECT_EQ(cert.impersonate_user_extra->front().first, "reason");

  const NamedAuthInfo& named_true = config.users[2];
  EXPECT_EQ(named_true.name, "true");
  EXPECT_EQ(named_true.user->token->expose(), "fixture-token-value");
  EXPECT_EQ(named_true.user->username, "yes");
  EXPECT_EQ(named_true.user->auth_provider->name, "oidc");

  EXPECT_EQ(config.contexts[0].context->namespace_, "007");
  EXPECT_TRUE(config.contexts[0].context->unknown.contains("x-context-flag"));
  // An entry can lack a context body. The optional then stays empty, which compares unequal to an
  // entry holding a default Context.
  EXPECT_FALSE(config.contexts[2].context);
  EXPECT_TRUE(config.unknown.contains("x-top-level"));
}

TEST(Kubeconfig, WritesWhatItReadsWithoutLosingAnything) {
  const Kubeconfig config = read_fixture();
  auto text = write_kubeconfig(config);
  ASSERT_TRUE(text) << text.error().message;
  // The folder is not part of the written text, yet operator== compares origin_dir, so the same
  // folder has to be passed in again for the two to be equal.
  auto again = parse_kubeconfig(*text, fs::absolute(fixture_dir).string());
  ASSERT_TRUE(again) << again.error().message << "\n" << *text;
  EXPECT_EQ(*again, config);
  // Writing is stable: a second pass through reader and writer gives the same bytes, so saving an
  // unchanged config does not alter its text.
  EXPECT_EQ(write_kubeconfig(*again).value(), *text);

  // strings that a YAML reader would take for numbers or booleans stay strings for kubectl
  for (const char* line :
       {"  name: \"007\"", "    namespace: \"007\"", "    cluster: \"007\"", "- name: \"true\"",
        "    username: \"yes\"", "      - \"true\"", "        value: \"on\"", "    as-uid: \"1000\""}) {
    // The newline on both sides makes this match a whole line with its exact indentation. An
    // unquoted 007 or a line with trailing text would not be found.
    EXPECT_NE(text->find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << *text;
  }
  // unknown values keep their own kinds and texts
  EXPECT_NE(text->find("    x-vendor-flag: 0x1F\n"), std::string::npos);
  // The same word is quoted as an exec env value, which is a string field, and stays plain here,
  // where the key is unknown and the value keeps the kind it was read with.
  EXPECT_NE(text->find("    x-context-flag: on\n"), std::string::npos);
}

// Every known key of every record, each record's keys given backwards and an unknown key
// first: what is written has the known keys in kubectl's order, then the unknown ones.
TEST(Kubeconfig, WritesKnownKeysInKubectlOrderThenUnknownOnes) {
  // Each unknown key carries its own number, 1 to 9, so a diff shows at once which record lost or
  // moved one. The input mixes flow and block style to show that the layout of the source does not
  // carry over.
  auto config = parse_kubeconfig(R"(x-top: 1
users:
- x-entry: 2
  user:
    x-user: 3
    username: u
    tokenFile: t
    token: tk
    password: pw
    extensions: [e]
    exec:
      x-exec: 4
      provideClusterInfo: false
      interactiveMode: Never
      installHint: h
      env: [{value: v, name: n}]
      command: c
      args: [a]
      apiVersion: v
    client-key-data: kd
    client-key: k
    client-certificate-data: cd
    client-certificate: cc
    auth-provider: {x-ap: 5, name: p, config: {b: "2", a: "1"}}
    as-user-extra: {r: [x]}
    as-uid: "9"
    as-groups: [g]
    as: i
  name: u
preferences: {}
kind: Config
extensions: [t]
current-context: c
contexts:
- x-entry: 6
  name: c
  context: {x-context: 7, user: u, namespace: n, extensions: [e], cluster: k}
clusters:
- x-entry: 8
  name: k
  cluster:
    x-cluster: 9
    tls-server-name: s
    server: https://h
    proxy-url: http://p
    insecure-skip-tls-verify: false
    extensions: [e]
    disable-compression: true
    certificate-authority-data: ad
    certificate-authority: ca
apiVersion: v1
)");
  ASSERT_TRUE(config) << config.error().message;
  // Known keys come out alphabetically, but the auth-provider config keeps b before a, since those
  // pairs hold file order. A plain n is quoted because older YAML readers take it for a boolean.
  // The unknown numbers stay unquoted, and the empty preferences mapping stays as {} instead of
  // vanishing.
  EXPECT_EQ(write_kubeconfig(*config).value(), R"(apiVersion: v1
clusters:
- cluster:
    certificate-authority: ca
    certificate-authority-data: ad
    disable-compression: true
    extensions:
    - e
    insecure-skip-tls-verify: false
    proxy-url: http://p
    server: https://h
    tls-server-name: s
    x-cluster: 9
  name: k
  x-entry: 8
contexts:
- context:
    cluster: k
    extensions:
    - e
    namespace: "n"
    user: u
    x-context: 7
  name: c
  x-entry: 6
current-context: c
extensions:
- t
kind: Config
preferences: {}
users:
- name: u
  user:
    as: i
    as-groups:
    - g
    as-uid: "9"
    as-user-extra:
      r:
      - x
    auth-provider:
      config:
        b: "2"
        a: "1"
      name: p
      x-ap: 5
    client-certificate: cc
    client-certificate-data: cd
    client-key: k
    client-key-data: kd
    exec:
      apiVersion: v
      args:
      - a
      command: c
      env:
      - value: v
        name: "n"
      installHint: h
      interactiveMode: Never
      provideClusterInfo: false
      x-exec: 4
    extensions:
    - e
    password: pw
    token: tk
    tokenFile: t
    username: u
    x-user: 3
  x-entry: 2
x-top: 1
)");
}

TEST(Kubeconfig, QuotesPlainNumbersThatStringFieldsHold) {
  // String fields accept plain scalars that YAML would resolve to a number or boolean, and take
  // their text as it stands: 1e3 is kept as "1e3", not 1000, and 007 does not become 7.
  auto config =
      parse_kubeconfig("contexts:\n- name: 1234\n  context:\n    namespace: 007\n    cluster: true\n    user: 1e3\n");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->contexts[0].name, "1234");
  EXPECT_EQ(config->contexts[0].context->namespace_, "007");
  EXPECT_EQ(config->contexts[0].context->cluster, "true");
  auto text = write_kubeconfig(*config);
  ASSERT_TRUE(text);
  // The kind of scalar the file used is not remembered for a string field, so the writer has to
  // add the quotes itself. Without them another reader would see a number or a boolean.
  EXPECT_EQ(*text,
            "contexts:\n"
            "- context:\n"
            "    cluster: \"true\"\n"
            "    namespace: \"007\"\n"
            "    user: \"1e3\"\n"
            "  name: \"1234\"\n");
}

// User a leaves args out, user b gives an empty list and user c gives null. Null reads like an
// absent key, while the empty list gives an engaged optional with no elements.
TEST(Kubeconfig, KeepsAbsentAndEmptyExecArgumentsApart) {
  auto config = parse_kubeconfig(
      "users:\n"
      "- name: a\n  user:\n    exec:\n      command: x\n"
      "- name: b\n  user:\n    exec:\n      command: x\n      args: []\n      env: []\n"
      "- name: c\n  user:\n    exec:\n      command: x\n      args: null\n");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_FALSE(config->users[0].user->exec->args);
  ASSERT_TRUE(config->users[1].user->exec->args);
  EXPECT_TRUE(config->users[1].user->exec->args->empty());
  EXPECT_TRUE(config->users[1].user->exec->env);
  EXPECT_FALSE(config->users[2].user->exec->args);
  auto again = parse_kubeconfig(write_kubeconfig(*config).value());
  ASSERT_TRUE(again);
  // If the writer dropped an empty list, user b would come back with no args and no env, and this
  // comparison would fail.
  EXPECT_EQ(*again, *config);
}

TEST(Kubeconfig, ResolvesRelativePathsOnRequestAndKeepsTheOriginal) {
  const Kubeconfig config = read_fixture();
  const Kubeconfig resolved = with_absolute_paths(config);
  const std::string dir = fs::absolute(fixture_dir).string();
  EXPECT_EQ(resolved.clusters[0].cluster->certificate_authority, dir + "/certs/ca.crt");
  // The fixture says "./bin/get-token"; joining also removes the "./", so the result has no dot
  // segment in the middle.
  EXPECT_EQ(resolved.users[0].user->exec->command, dir + "/bin/get-token");
  EXPECT_EQ(resolved.users[1].user->client_certificate, dir + "/certs/client.crt");
  // A path that is already absolute passes through unchanged.
  EXPECT_EQ(resolved.users[1].user->client_key, "/abs/client.key");
  EXPECT_EQ(resolved.users[1].user->token_file, dir + "/tokens/dev");
  // The input must still hold the path as written, because writing a resolved config would turn
  // the user's relative paths into absolute ones.
  EXPECT_EQ(config.clusters[0].cluster->certificate_authority, "certs/ca.crt");

  // a bare command is found on PATH, not beside the file; text without a folder stays as is
  auto bare = parse_kubeconfig("users:\n- name: a\n  user:\n    exec:\n      command: kubelogin\n    tokenFile: t\n",
                               "/home/u/.kube");
  ASSERT_TRUE(bare);
  EXPECT_EQ(with_absolute_paths(*bare).users[0].user->exec->command, "kubelogin");
  // The need for a "/" applies to exec commands alone: the token file "t" has none and is joined
  // to the folder all the same.
  EXPECT_EQ(with_absolute_paths(*bare).users[0].user->token_file, "/home/u/.kube/t");
  auto no_origin = parse_kubeconfig("users:\n- name: a\n  user:\n    tokenFile: t\n");
  EXPECT_EQ(with_absolute_paths(*no_origin).users[0].user->token_file, "t");
}

TEST(Kubeconfig, MergesFilesTheWayKubectlDoes) {
  TempDir tmp;
  // The empty current-context is there on purpose: it counts as none, so the second file supplies
  // the value, and the third comes too late to change it.
  const std::string first = tmp.file("one/config",
                                     "current-context: \"\"\n"
                                     "clusters:\n- name: shared\n  cluster:\n    server: https://one\n"
                                     "    certificate-authority: ca.crt\n"
                                     "contexts:\n- name: shared\n  context:\n    cluster: shared\n");
  const std::string second = tmp.file("two/config",
                                      "current-context: from-two\n"
                                      "clusters:\n- name: shared\n  cluster:\n    server: https://two\n"
                                      "- name: own\n  cluster:\n    server: https://own\n"
                                      "    certificate-authority: ca.crt\n"
                                      "contexts:\n- name: from-two\n  context:\n    cluster: own\n"
                                      "x-extra: 1\n");
  const std::string third = tmp.file("three/config", "current-context: from-three\n");
  // List order is precedence order. The empty entry and the missing path sit in the middle to show
  // that skipping them does not end the merge.
  const std::vector<std::string> paths = {first, "", tmp.path().string() + "/missing", second, third};
  auto merged = read_kubeconfig_files(paths);
  ASSERT_TRUE(merged) << merged.error().message;
  ASSERT_EQ(merged->clusters.size(), 2u);
  // A name clash is settled for the whole entry: "shared" keeps the first file's server, and the
  // second file adds only "own", so three entries read give two.
  EXPECT_EQ(merged->clusters[0].cluster->server, "https://one");
  EXPECT_EQ(merged->clusters[1].name, "own");
  EXPECT_EQ(merged->current_context, "from-two");
  EXPECT_EQ(merged->contexts.size(), 2u);
  EXPECT_TRUE(merged->unknown.contains("x-extra"));
  // Both surviving clusters say "ca.crt" but come from different folders. This holds only if the
  // merge carries each entry's own origin_dir along.
  const Kubeconfig resolved = with_absolute_paths(*merged);
  EXPECT_EQ(resolved.clusters[0].cluster->certificate_authority, tmp.path().string() + "/one/ca.crt");
  EXPECT_EQ(resolved.clusters[1].cluster->certificate_authority, tmp.path().string() + "/two/ca.crt");

  // the documents of one file merge the same way
  auto docs = parse_kubeconfig(
      "current-context: a\nusers:\n- name: u\n  user:\n    token: first\n"
      "---\n"
      "current-context: b\nusers:\n- name: u\n  user:\n    token: second\n- name: v\n"
      "---\n");
  ASSERT_TRUE(docs) << docs.error().message;
  EXPECT_EQ(docs->current_context, "a");
  ASSERT_EQ(docs->users.size(), 2u);
  EXPECT_EQ(docs->users[0].user->token->expose(), "first");
}

TEST(Kubeconfig, ReadsUtf16WithByteOrderMarkAndEmptyFiles) {
  TempDir tmp;
  const std::string utf8 = "current-context: caf\xC3\xA9\n";
  // This is the little-endian byte-order mark, so every code unit below has its low byte first.
  // ASCII characters therefore need just a zero byte after them.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("current-context: caf")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  // U+00E9 becomes E9 00 and the newline 0A 00. The explicit length of 4 is needed because a plain
  // C string would end at the first zero byte.
  utf16 += std::string("\xE9\0\n\0", 4);
  auto config = read_kubeconfig_file(tmp.file("utf16", utf16));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->current_context, "caf\xC3\xA9");
  auto empty = read_kubeconfig_file(tmp.file("empty", ""));
  ASSERT_TRUE(empty);
  // An empty file is a valid, empty config and not an error.
  EXPECT_EQ(*empty, Kubeconfig{});
}

TEST(Kubeconfig, ErrorsNameTheFileAndThePositionButNoSecret) {
  TempDir tmp;
  struct Case {
    const char* content;
    const char* detail;
  };
  // Positions count from 1 and point at the offending value: in "    token: {v: ..." four spaces,
  // "token:" and one space fill 11 columns, so the brace is at column 12. A missing name points at
  // the entry, and a duplicate key at its second occurrence.
  const Case cases[] = {
      {"users:\n- name: a\n  user:\n    token: [secret-token\n", "end of sequence flow not found at line 5, column 1"},
      {"users:\n- name: a\n  user:\n    token: {v: secret-token}\n",
       "users[0].user.token: expected a string at line 4, column 12"},
      {"users:\n- name: a\n  user:\n    password:\n    - secret-token\n",
       "users[0].user.password: expected a string at line 5, column 5"},
      {"clusters:\n- cluster:\n    server: x\n", "clusters[0]: missing name at line 2, column 3"},
      {"clusters:\n- name: a\n  cluster:\n    insecure-skip-tls-verify: \"true\"\n",
       "clusters[0].cluster.insecure-skip-tls-verify: expected a boolean at line 4, column 31"},
      {"users:\n- name: a\n  user:\n    exec:\n      interactiveMode: Sometimes\n",
       "users[0].user.exec.interactiveMode: unknown interactive mode, expected Never, IfAvailable or Always at line 5, "
       "column 24"},
      {"contexts: {a: 1}\n", "contexts: expected a sequence at line 1, column 11"},
      {"- a\n", "the document is not a mapping at line 1, column 1"},
      {"users:\n- name: a\n- name: a\n  name: b\n", "duplicate key \"name\" at line 4, column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Every case rewrites the same file, so each read has to see the new content and not the
    // result of the case before.
    const std::string path = tmp.file("config", c.content);
    auto r = read_kubeconfig_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_NE(r.error().message.find("kubeconfig '" + path + "': "), std::string::npos) << r.error().message;
    // The cases that contain this text put it in the very value that is rejected, where a message
    // quoting its input would reveal it.
    EXPECT_EQ(r.error().message.find("secret-token"), std::string::npos);
  }
  // Read on its own, a missing file is an error; only the list reader skips it.
  auto missing = read_kubeconfig_file(tmp.path().string() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "failed to read kubeconfig '" + tmp.path().string() + "/nope': No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().detail, "No such file or directory (os error 2)");
}

// What KUBECONFIG may name that is no kubeconfig: each is refused at once, by name, before a
// byte is read. A read that blocks is released after a while so that the test fails, not hangs.
TEST(Kubeconfig, RefusesWhatIsNotARegularFileAndFilesAboveTheLimit) {
  TempDir tmp;
  const auto fifo = tmp.path() / "fifo";
  // Nothing ever opens the write end, so an ordinary blocking open for reading would wait here
  // without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = tmp.path() / "zero";
  // The link is followed: the refusal names the character device it leads to, not a link. Read as
  // a file, this device would never reach an end.
  fs::create_symlink("/dev/zero", zero);
  const auto dir = tmp.path() / "dir";
  fs::create_directory(dir);
  // One byte over the limit, and all of it a YAML comment, so the size is the only reason to
  // refuse it.
  const std::string big = tmp.file("big", std::string(max_kubeconfig_bytes + 1, '#'));
  struct Case {
    std::string path;
    std::string detail;
  };
  const Case cases[] = {
      {fifo.string(), "not a regular file but a FIFO"},
      {zero.string(), "not a regular file but a character device"},
      {dir.string(), "not a regular file but a directory"},
      {big, "the file is larger than 16 MiB, the most a kubeconfig may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The read runs on its own thread so that this one can time out. Capturing c by reference is
    // fine because get() below finishes the read within the same iteration.
    auto read = std::async(std::launch::async, [&] { return read_kubeconfig_file(c.path); });
    if (read.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      ADD_FAILURE() << "the read blocked";
      // Opening the write end succeeds without waiting when a reader is blocked in open, and
      // releases it; closing it at the end of this block then gives that reader end of file.
      // Without this, get() would hang.
      UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets a blocked open return
    }
    auto r = read.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, c.detail);
    EXPECT_EQ(r.error().message, "failed to read kubeconfig '" + c.path + "': " + c.detail);
  }
}

TEST(Kubeconfig, ReadsAHundredThousandContexts) {
  TempDir tmp;
  std::string text =
      "apiVersion: v1\nclusters:\n- name: c\n  cluster:\n    server: https://10.0.0.1:6443\n"
      "users:\n- name: u\n  user:\n    token: t\ncontexts:\n";
  for (int i = 0; i < 100'000; ++i) {
    text += "- name: ctx-" + std::to_string(i) + "\n  context:\n    cluster: c\n    user: u\n    namespace: ns\n";
  }
  text += "current-context: ctx-0\n";
  // Each entry takes about 74 bytes, so the text is about 7.4 MB. The check makes a longer
  // template fail here and not as a puzzling size error from the reader.
  ASSERT_LT(text.size(), max_kubeconfig_bytes);
  auto config = read_kubeconfig_file(tmp.file("config", text));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->contexts.size(), 100'000u);
}

// A large file is read once and remembered with its kubeconfig: a file rewritten with other
// bytes of the same size, another file of the same bytes, and a file that no longer reads are
// each read as they are now.
TEST(Kubeconfig, ALargeFileReadAgainIsReadAsItIsNow) {
  TempDir tmp;
  // The text is JSON, which the YAML reader accepts as flow style. Context numbers start at 10,000
  // so that all have five digits, and texts whose current names are equally long have the same
  // size.
  auto large = [](const std::string& current) {
    std::string text =
        "{\"apiVersion\":\"v1\",\"clusters\":[{\"name\":\"c\",\"cluster\":{\"server\":\"https://h\"}}],"
        "\"users\":[{\"name\":\"u\",\"user\":{}}],\"contexts\":[";
    for (int i = 0; i < 20'000; ++i) {
      if (i > 0) text += ',';
      text += "{\"name\":\"ctx-" + std::to_string(10'000 + i) + "\",\"context\":{\"cluster\":\"c\",\"user\":\"u\"}}";
    }
    return text + "],\"current-context\":\"" + current + "\"}";
  };
  const std::string first = large("ctx-10001");
  // An entry with its comma takes 58 bytes, so 20,000 of them give about 1.16 MB. The check keeps
  // the text above 1 MiB if the template is shortened.
  ASSERT_GT(first.size(), 1024u * 1024u);
  const std::string path = tmp.file("config", first);
  const std::string twin = tmp.file("twin", first);
  struct Case {
    std::string name;
    std::string path;
    std::string text;                    // written before the read; empty: left as it is
    std::optional<std::string> current;  // none: the read fails
  };
  // The cases run in order on the same files and build on one another: the fourth restores what
  // the third replaced. The last has the size of the first text but consists of open brackets
  // alone, and such deep nesting must end in an ordinary error.
  const Case cases[] = {
      {"first read", path, "", "ctx-10001"},
      {"the same bytes again", path, "", "ctx-10001"},
      {"other bytes of the same size", path, large("ctx-10002"), "ctx-10002"},
      {"the first bytes back", path, first, "ctx-10001"},
      {"another file of the same bytes", twin, "", "ctx-10001"},
      {"no longer a kubeconfig", path, std::string(first.size(), '['), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TempDir takes a name relative to its folder, so the file name is cut from the full path; the
    // write then lands on the file that is read next.
    if (!c.text.empty()) (void)tmp.file(fs::path(c.path).filename().string(), c.text);
    auto config = read_kubeconfig_file(c.path);
    ASSERT_EQ(config.has_value(), c.current.has_value());
    if (!config) continue;
    EXPECT_EQ(config->current_context, c.current);
    EXPECT_EQ(config->contexts.size(), 20'000u);
  }
}

TEST(Kubeconfig, ErrorsQuoteThePathWithItsControlsEscaped) {
  TempDir tmp;
  const std::string name = "evil\x1b]0;x\x07\xe2\x80\xae";
  auto r = read_kubeconfig_file(tmp.path().string() + "/" + name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to read kubeconfig '" + tmp.path().string() +
                                   "/evil\\x1b]0;x\\x07\\u202e': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quelmar::kube
