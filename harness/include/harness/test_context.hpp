// The state of one test: the harness makes it when the test starts on its worker thread and
// destroys it once the test's outcome is built, after its failure notes are made. A suite keeps
// its own per-test state here, attached by type, so that state lives exactly as long as the test.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace harness {

class TestContext {
 public:
  TestContext() = default;
  // Attachments go in the reverse order of their making, so a later one may use an earlier one.
  ~TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  // The context of the test running on the calling thread, or nullptr outside a harness test and
  // on threads the test started itself.
  static TestContext* current() noexcept;

  // The T attached to this test, made from `args` on the first call.
  template <typename T, typename... Args>
  T& attached(Args&&... args) {
    if (T* found = find<T>()) return *found;
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    T& attachment = *made;
    attach(key<T>(), std::move(made));
    return attachment;
  }

  // The T attached to this test, or nullptr while none is.
  template <typename T>
  T* find() const noexcept {
    return static_cast<T*>(find(key<T>()));
  }

 private:
  // One address per attached type.
  template <typename T>
  static const void* key() noexcept {
    static const char id = 0;
    return &id;
  }
  void* find(const void* key) const noexcept;
  void attach(const void* key, std::shared_ptr<void> attachment);

  std::vector<std::pair<const void*, std::shared_ptr<void>>> attachments_;
};

}  // namespace harness
