#include "app/kv_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "app/private_fs.hpp"
#include "base/unique_fd.hpp"
#include "json/json.hpp"

namespace quelmar::kv_store {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The whole text of a store file, opened as the private writer opens its files: a link is
// not followed and a FIFO or device does not block, since only a regular file is read.
Result<std::optional<std::string>> read_store_text(const std::filesystem::path& path) {
  auto failed = [&](const std::string& why) {
    return fail(QuelmarError::io("Failed to read " + path.string() + ": " + why));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return failed(IoError::last().message);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(IoError::last().message);
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(IoError::last().message);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Result<nlohmann::json> load_file(const std::filesystem::path& path) {
  auto read = read_store_text(path);
  if (!read) return fail(read.error());
  if (!*read) return nlohmann::json::object();
  const std::string& text = **read;
  if (text.empty()) return nlohmann::json::object();
  // A store document is a plain JSON value: of a key given twice the last one counts, as
  // for any JSON object read into a map; the records inside are decoded strictly later.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    auto strict = json::parse(text);  // for the reader's text of the syntax error
    return fail(QuelmarError::serialization("Failed to read " + path.string() + ": " +
                                            (strict ? std::string("invalid JSON") : strict.error().message)));
  }
  if (!parsed.is_object()) {
    return fail(QuelmarError::serialization("Failed to read " + path.string() + ": " +
                                            json::invalid_type_message(parsed, "a map")));
  }
  return parsed;
}

}  // namespace

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard g(m_lock);
  auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, nlohmann::json value) {
  std::lock_guard g(m_lock);
  m_values[key] = std::move(value);
}

bool Store::remove(const std::string& key) {
  std::lock_guard g(m_lock);
  return m_values.erase(key) > 0;
}

Result<void> Store::save() const {
  std::string text;
  {
    std::lock_guard g(m_lock);
    text = m_values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::error_code ec;
  std::filesystem::create_directories(m_path.parent_path(), ec);
  if (ec) return fail(QuelmarError::io("Failed to create " + m_path.parent_path().string() + ": " + ec.message()));
  if (auto written = private_fs::write_private_atomic(m_path, text); !written) {
    return fail(QuelmarError::io("Failed to write " + m_path.string() + ": " + written.error().message));
  }
  return {};
}

Result<void> Store::reload() {
  auto values = load_file(m_path);
  if (!values) return fail(values.error());
  std::lock_guard g(m_lock);
  m_values = std::move(*values);
  return {};
}

Result<std::shared_ptr<Store>> open(const std::filesystem::path& path) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  if (auto it = r.stores.find(path); it != r.stores.end()) return it->second;
  auto store = std::make_shared<Store>(path);
  if (auto loaded = store->reload(); !loaded) return fail(loaded.error());
  r.stores.emplace(path, store);
  return store;
}

void reset_registry_for_tests() {
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.stores.clear();
}

}  // namespace quelmar::kv_store
