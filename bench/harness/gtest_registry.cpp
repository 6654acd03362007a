// The same 100,000 trivial tests under GoogleTest's own runner.
#include <gtest/gtest.h>

#include "trivial_test_count.hpp"

namespace {

int sink = 0;

class Trivial : public testing::Test {
 public:
  void TestBody() override { EXPECT_EQ(sink, 0); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (std::size_t index = 0; index < kTrivialTestCount; ++index) {
    const std::string name = trivial_test_name(index);
    testing::RegisterTest("Overhead", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          // GoogleTest's factory contract: it takes ownership of the fixture.
                          []() -> testing::Test* { return new Trivial(); });
  }
  return RUN_ALL_TESTS();
}
