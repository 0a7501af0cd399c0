#pragma once
// Runs a function when the scope it guards is left, however it is left:
// normal end, exception, or a coroutine destroyed while suspended.

#include <utility>

namespace lofthaven {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_{std::move(f)} {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace lofthaven
