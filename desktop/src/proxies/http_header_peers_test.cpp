// kubectl through the header forwarder and a real upstream proxy (tinyproxy with BasicAuth)
// to the standalone fake API server.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kube/kubeconfig.hpp"
#include "net/test_peers.hpp"
#include "proxies/http_header_proxy.hpp"
#include "testing/command_harness.hpp"
#include "testing/relay_flood.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"

namespace quelmar::http_header_proxy {
namespace {

// Runs the command through the shell with its error output merged in, so a failed expectation can
// show what kubectl complained about. The exit status is dropped; callers judge by the text. If
// the pipe can't be opened, the result is empty.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (const auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A file that doesn't exist yet reads as an empty string, which lets the start-up loop below poll
// before the server has written anything.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HeaderForwarderPeers, KubectlListsNamespacesThroughTheForwarderAndTinyproxy) {
  test_support::TempDir dir;
  const auto written = dir.path() / "fake-kubeconfig";
  // Peer looks programs up on PATH.
  const std::filesystem::path fake_binary = QUELMAR_FAKE_APISERVER;
  const char* path_env = std::getenv("PATH");
  ::setenv("PATH", (fake_binary.parent_path().string() + ":" + (path_env ? path_env : "")).c_str(), 1);
  net::testing::Peer fake(fake_binary.filename().string(), {"--port", "0", "--kubeconfig", written.string()});
  ASSERT_TRUE(fake.started());
  // Waits up to 200 times 25 ms, five seconds, for the server's kubeconfig. Looking for a key
  // inside it, not just for the file, avoids taking one that has only been created.
  for (int i = 0; i < 200 && read_file(written).find("current-context") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds{25});
  }
  auto config = kube::parse_kubeconfig(read_file(written));
  ASSERT_TRUE(config) << read_file(written);
  ASSERT_FALSE(config->clusters.empty());
  const std::string server = config->clusters.front().cluster->server.value();

  net::testing::TinyProxy tinyproxy("BasicAuth alice s3cret\n");
  ASSERT_TRUE(tinyproxy.ready());

  dispatcher::Registry registry;
  test_support::Harness harness{registry, 4};
  HttpHeaderProxyState state;
  std::vector<ProxyHeaderInput> headers;
  headers.push_back({"X-Corp-Token", SecretString::copy_of("t0ken")});
  const std::string upstream = "http://alice:s3cret@" + tinyproxy.address();
  auto url = test_support::run_coroutine(
      harness.executor(), [&] { return start_header_proxy(state, std::move(headers), server, upstream); });
  ASSERT_TRUE(url) << url.error().message();

  // The snapshot kubeconfig as kubectl reads it: the cluster's proxy-url is the forwarder.
  const auto through_forwarder = dir.path() / "kubeconfig";
  // The generated kubeconfig is parsed as JSON and written back as JSON, which kubectl accepts
  // because it is also valid YAML. Each call starts again from the original file, so the second
  // proxy URL replaces the first.
  auto write_with_proxy = [&](const std::string& proxy_url) {
    auto doc = nlohmann::json::parse(read_file(written));
    doc["clusters"][0]["cluster"]["proxy-url"] = proxy_url;
    std::ofstream(through_forwarder) << doc.dump();
  };
  write_with_proxy(*url);

  // HOME points into the temporary folder, which keeps kubectl away from the user's own
  // configuration and cache.
  const std::string got = run_command("HOME=" + dir.path().string() + " kubectl --kubeconfig " +
                                      through_forwarder.string() + " get namespaces -o name --request-timeout=20s");
  EXPECT_NE(got.find("namespace/default"), std::string::npos) << got;
  EXPECT_EQ(test_support::run_coroutine(harness.executor(), [&] { return last_error_of(state); }), std::nullopt);
  {
    // A local process floods the forwarder with connections that never send a byte.
    test_support::Flood flood(state.proxy->port());
    // kubectl must not start until the flood is really under way, or the check would prove little.
    // The enclosing block ends the flood before the forwarder is stopped.
    ASSERT_TRUE(test_support::eventually([&] { return flood.opened() > 5000; }));
    const std::string flooded =
        run_command("HOME=" + dir.path().string() + " kubectl --kubeconfig " + through_forwarder.string() +
                    " get namespaces -o name --request-timeout=20s");
    EXPECT_NE(flooded.find("namespace/default"), std::string::npos) << "beside the flood: " << flooded;
  }

  // Wrong upstream credentials: tinyproxy refuses, and the last error says so.
  ASSERT_TRUE(test_support::run_coroutine(harness.executor(), [&] { return stop_header_proxy(state); }));
  std::vector<ProxyHeaderInput> again;
  auto bad = test_support::run_coroutine(harness.executor(), [&] {
    return start_header_proxy(state, std::move(again), server, "http://alice:wrong@" + tinyproxy.address());
  });
  // Starting succeeds even with the wrong password, because the upstream checks it only when a
  // CONNECT arrives.
  ASSERT_TRUE(bad);
  write_with_proxy(*bad);
  // The output is ignored, since this call is made only to send a CONNECT that tinyproxy refuses;
  // the evidence is the recorded error.
  run_command("HOME=" + dir.path().string() + " kubectl --kubeconfig " + through_forwarder.string() +
              " get namespaces -o name --request-timeout=10s");
  auto last = test_support::run_coroutine(harness.executor(), [&] { return last_error_of(state); });
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->starts_with("Proxy 127.0.0.1:" + std::to_string(tinyproxy.port) + " rejected CONNECT to "))
      << *last;
  // The password given above is the word "wrong", so this checks that the upstream's credentials
  // don't leak into a message meant for the user.
  EXPECT_EQ(last->find("wrong"), std::string::npos);
  // There is no fixture here to do it: the forwarder has to stop while the harness can still run
  // the coroutine.
  test_support::run_coroutine(harness.executor(), [&] { return stop_header_proxy(state); });
}

}  // namespace
}  // namespace quelmar::http_header_proxy
