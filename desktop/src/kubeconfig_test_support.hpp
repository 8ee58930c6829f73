/// Helpers shared by the kubeconfig tests: a temporary folder, whole-file reads and writes,
/// an environment variable set for one test, and an application handle that records the
/// events the watcher thread broadcasts. Test code only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatcher.hpp"

namespace quelmar::test_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmar-kcfg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
  }
  ~TempDir() {
    if (::geteuid() == 0) (void)std::system(("chattr -R -i '" + m_path.string() + "' 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Makes a file unwritable: read-only, or for root (who writes read-only files) immutable.
/// The text of the error a later open for writing gets.
inline std::string make_unwritable(const std::filesystem::path& path) {
  if (::geteuid() == 0) {
    if (std::system(("chattr +i '" + path.string() + "'").c_str()) != 0) std::abort();
    return "Operation not permitted (os error 1)";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  return "Permission denied (os error 13)";
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// Sets (or, with none, unsets) a variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

class RecordingApp : public dispatcher::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard g(m_lock);
      m_events.emplace_back(std::string(event), payload);
    }
    m_changed.notify_all();
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::lock_guard g(m_lock);
    std::vector<std::string> out;
    for (const auto& e : m_events) out.push_back(e.first);
    return out;
  }
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard g(m_lock);
    return m_events;
  }
  void clear() {
    std::lock_guard g(m_lock);
    m_events.clear();
  }

  /// Waits until at least `count` events arrived, then for `settle` more so that extra
  /// events would show; the event names.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{5},
                                    std::chrono::milliseconds settle = std::chrono::milliseconds{400}) {
    {
      std::unique_lock g(m_lock);
      m_changed.wait_for(g, timeout, [&] { return m_events.size() >= count; });
    }
    std::this_thread::sleep_for(settle);
    return names();
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

}  // namespace quelmar::test_support
