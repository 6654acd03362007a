#include "support/evidence/keep_sandbox.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(KeepSandboxRequested, SetAndNotZeroMeansKeep) {
  struct Case {
    const char* value;
    bool keep;
  };
  const Case cases[] = {
      {nullptr, false}, {"0", false}, {"1", true},  {"yes", true},
      {"00", true},     {"", true},   {"0 ", true}, {"false", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_sandbox_requested(c.value), c.keep) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace support
