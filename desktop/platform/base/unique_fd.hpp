/// Owners for C resources that have no RAII type of their own: file descriptors.
/// Header-only; safe on any thread (an instance is not shared between threads).
#pragma once

#include <unistd.h>

#include <utility>

namespace quelmar {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return m_fd; }
  [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  /// Gives up ownership without closing.
  int release() noexcept { return std::exchange(m_fd, -1); }

  /// Closes the held descriptor (if any) and takes `fd`. Returns the result of close().
  int reset(int fd = -1) noexcept {
    int rc = 0;
    if (m_fd >= 0) rc = ::close(m_fd);
    m_fd = fd;
    return rc;
  }

 private:
  int m_fd = -1;
};

}  // namespace quelmar
