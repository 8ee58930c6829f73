/// Runs a callable when the scope ends, unless dismissed. Header-only.
#pragma once

#include <utility>

namespace quelmar {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(noexcept(F(std::move(fn)))) : m_fn(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (m_active) m_fn();
  }
  void dismiss() noexcept { m_active = false; }

 private:
  F m_fn;
  bool m_active = true;
};

}  // namespace quelmar
