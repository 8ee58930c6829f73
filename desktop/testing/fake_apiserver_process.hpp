/// The standalone fake-apiserver as a child process for one test: started with a fixture
/// folder (none: its built-in one) and a kubeconfig path (written by the child), stopped with SIGTERM when the test
/// ends. Extra arguments go after the standard ones. Test code only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quelmar::test_support {

class FakeApiServerProcess {
 public:
  FakeApiServerProcess(const std::string& binary, const std::optional<std::filesystem::path>& fixture,
                       const std::string& kubeconfig_path, std::vector<std::string> extra = {}) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv{binary};
    if (fixture) argv.insert(argv.end(), {"--fixture", fixture->string()});
    argv.insert(argv.end(), {"--port", "0", "--kubeconfig", kubeconfig_path});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      m_pid = -1;
      ::close(out[0]);
      return;
    }
    FILE* stream = ::fdopen(out[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, stream) != nullptr) m_url = line;
    std::fclose(stream);
    while (!m_url.empty() && (m_url.back() == '\n' || m_url.back() == '\r')) m_url.pop_back();
  }
  ~FakeApiServerProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  FakeApiServerProcess(const FakeApiServerProcess&) = delete;
  FakeApiServerProcess& operator=(const FakeApiServerProcess&) = delete;
  [[nodiscard]] const std::string& url() const { return m_url; }

 private:
  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace quelmar::test_support
