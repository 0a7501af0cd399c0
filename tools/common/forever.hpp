// An object of the stand-ins made once and never destroyed: their threads run
// until the process ends and may still reach it while the process exits, so
// no exit handler may take it away from under them.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace lofthaven::stand_in {

// Held as a function's static (`static Forever<T> x; return x.get();`): made
// on first use, thread-safely, and its T left alone at exit.
template <typename T>
class Forever {
 public:
  template <typename... Args>
  explicit Forever(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;
  ~Forever() = default;  // T's destructor is never run, by design

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) std::byte storage_[sizeof(T)]{};
};

}  // namespace lofthaven::stand_in
