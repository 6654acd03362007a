// 100,000 trivial tests on the harness; the command line is the harness's own.
#include <string>
#include <vector>

#include "harness/check.hpp"
#include "harness/run.hpp"
#include "trivial_test_count.hpp"

namespace {

int sink = 0;
void trivial() {
  harness::check(sink == 0, "sink == 0");
}

}  // namespace

int main() {
  std::vector<std::string> names;
  names.reserve(kTrivialTestCount);
  std::vector<harness::TestDescriptor> registry;
  registry.reserve(kTrivialTestCount);
  for (std::size_t index = 0; index < kTrivialTestCount; ++index) {
    names.push_back(trivial_test_name(index));
    registry.push_back({.name = names.back(), .run = trivial});
  }
  harness::run_tests(registry, "HOOK_CHAIN_");
}
