// fake-apiserver: serves the fixture cluster over HTTPS on 127.0.0.1 until killed.
//   fake-apiserver [--fixture DIR] [--port N] [--kubeconfig PATH] [--record PATH] [--review-latency-ms N]
//                  [--throttle-reviews N] [--refuse-metadata-lists]
// The first line of output is the URL. --kubeconfig writes a kubeconfig (owner-only)
// with the run's CA and one context per fixture user, each with a fresh token. --record
// appends one JSON line per request (time, method, target); --review-latency-ms answers
// every access review that long after it arrived; --throttle-reviews answers every Nth
// access review with 429 and "Retry-After: 1", as a server over its in-flight limit does;
// --refuse-metadata-lists answers every request that asks for the metadata-only form
// (as=PartialObjectMetadata or as=PartialObjectMetadataList, whatever else its Accept offers)
// with 406 Not Acceptable, as a server or proxy that does not know the form may.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "cluster.hpp"
#include "server.hpp"

#ifndef QUELMAR_FAKE_FIXTURE_DIR
#define QUELMAR_FAKE_FIXTURE_DIR "fixture"
#endif

namespace fa = quelmar::fake_apiserver;

namespace {

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

bool write_private(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

int usage() {
  std::cerr
      << "usage: fake-apiserver [--fixture DIR] [--port N] [--kubeconfig PATH] [--record PATH] [--review-latency-ms N]"
         " [--throttle-reviews N] [--refuse-metadata-lists]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture = QUELMAR_FAKE_FIXTURE_DIR;
  std::string kubeconfig;
  std::string record;
  unsigned long port = 0;
  unsigned long review_latency_ms = 0;
  unsigned long throttle_every = 0;
  bool refuse_metadata = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--fixture") {
      const char* v = value();
      if (!v) return usage();
      fixture = v;
    } else if (arg == "--port") {
      const char* v = value();
      if (!v) return usage();
      char* end = nullptr;
      port = std::strtoul(v, &end, 10);
      if (*end != '\0' || port > 65535) return usage();
    } else if (arg == "--kubeconfig") {
      const char* v = value();
      if (!v) return usage();
      kubeconfig = v;
    } else if (arg == "--record") {
      const char* v = value();
      if (!v) return usage();
      record = v;
    } else if (arg == "--review-latency-ms") {
      const char* v = value();
      if (!v) return usage();
      char* end = nullptr;
      review_latency_ms = std::strtoul(v, &end, 10);
      if (*end != '\0' || review_latency_ms > 60000) return usage();
    } else if (arg == "--throttle-reviews") {
      const char* v = value();
      if (!v) return usage();
      char* end = nullptr;
      throttle_every = std::strtoul(v, &end, 10);
      if (*end != '\0' || throttle_every == 0) return usage();
    } else if (arg == "--refuse-metadata-lists") {
      refuse_metadata = true;
    } else {
      return usage();
    }
  }

  // Block the stop signals before the server thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    auto cluster = fa::FixtureCluster::load(fixture);
    fa::ServerOptions options;
    options.port = static_cast<std::uint16_t>(port);
    options.record_path = record;
    std::vector<std::pair<std::string, std::string>> user_tokens;
    for (const auto& u : cluster->users()) {
      std::string token = random_token();
      options.auth.tokens[token] = fa::Identity{u.name, u.groups};
      user_tokens.emplace_back(u.name, token);
    }
    fa::FakeApiServer server(options);
    auto answer = fa::FixtureCluster::handler(cluster);
    if (review_latency_ms > 0) {
      const std::chrono::milliseconds latency{review_latency_ms};
      answer = [answer, latency](const fa::RecordedRequest& request) {
        fa::Reply reply = answer(request);
        if (request.method == "POST" && request.path.find("/apis/authorization.k8s.io/") == 0) reply.latency = latency;
        return reply;
      };
    }
    if (throttle_every > 0) {
      auto reviews = std::make_shared<std::atomic<unsigned long>>(0);
      answer = [answer, reviews, throttle_every](const fa::RecordedRequest& request) {
        const bool review = request.method == "POST" && request.path.find("/apis/authorization.k8s.io/") == 0;
        if (review && (reviews->fetch_add(1) + 1) % throttle_every == 0) {
          fa::Reply busy =
              fa::Reply::status_error(429, "TooManyRequests", "Too many requests, please try again later.");
          busy.headers.push_back({"Retry-After", "1"});
          return busy;
        }
        return answer(request);
      };
    }
    if (refuse_metadata) {
      answer = [answer](const fa::RecordedRequest& request) {
        const auto accept = request.header("Accept");
        if (accept && accept->find("as=PartialObjectMetadata") != std::string::npos) {
          return fa::Reply::status_error(406, "NotAcceptable",
                                         "only the following media types are accepted: application/json, "
                                         "application/yaml, application/vnd.kubernetes.protobuf");
        }
        return answer(request);
      };
    }
    server.set_fallback(std::move(answer));
    if (!kubeconfig.empty() &&
        !write_private(kubeconfig, fa::kubeconfig_json(server.url(), server.ca().cert_pem(), user_tokens))) {
      std::cerr << "fake-apiserver: cannot write " << kubeconfig << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    std::cout << server.url() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fake-apiserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
