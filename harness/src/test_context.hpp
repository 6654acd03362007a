// Where TestContext::current() finds the context of the test running on this thread.
#pragma once

#include "harness/test_context.hpp"

namespace harness {

// While alive, `context` is the calling thread's current test context; nested scopes restore the
// outer one when they end.
class CurrentTestScope {
 public:
  explicit CurrentTestScope(TestContext& context) noexcept;
  ~CurrentTestScope();
  CurrentTestScope(const CurrentTestScope&) = delete;
  CurrentTestScope& operator=(const CurrentTestScope&) = delete;

 private:
  TestContext* previous_;
};

}  // namespace harness
