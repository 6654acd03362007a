// A value made on first use and never destroyed, for process-wide state that a signal's clean-up
// or a detached thread may still reach while the process ends, after static destructors ran.
#pragma once

#include <utility>

namespace common {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) : storage_(std::forward<Args>(args)...) {}
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() {}  // leaves the value alone on purpose

  T& get() noexcept { return storage_.value; }

 private:
  union Storage {
    template <typename... Args>
    explicit Storage(Args&&... args) : value(std::forward<Args>(args)...) {}
    ~Storage() {}
    T value;
  };
  Storage storage_;
};

}  // namespace common
