// Selection: filters, --exact, --skip, ignored tests and tests expected to fail, on small
// synthetic registries.
#include <gtest/gtest.h>

#include <utility>

#include "options.hpp"

namespace harness {
namespace {

// Runs select_tests over a table of cases and compares both the picked tests and the filtered-out
// count. Small builders make descriptors that share one empty body, since selection is judged here
// without running anything. Each case names a registry, a function that adjusts fresh Options, and
// the expected pairs of name and run flag in registry order. The loop applies the adjustment,
// selects, turns the result into the same kind of pairs and compares, so a new rule needs only a
// new row.
void pass() {}

TestDescriptor named(std::string_view name) {
  TestDescriptor test;
  test.name = name;
  test.kind = TestKind::integration;
  test.run = &pass;
  return test;
}

// Builds on named(), so the test keeps a runnable body and only the ignored mark sets it apart.
TestDescriptor ignored(std::string_view name) {
  TestDescriptor test = named(name);
  test.ignored = true;
  return test;
}

TestDescriptor expected_to_fail(std::string_view name, Expectation expectation) {
  TestDescriptor test = named(name);
  test.expected = expectation;
  return test;
}

// The suite's seven names, in registry order.
const std::vector<TestDescriptor> kSuite = {
    named("full_hook_chain_deliver_check_idle"), named("hook_check_clears_idle_ready"),
    named("hook_check_drains_pending_message"),  named("hook_check_no_messages_returns_empty"),
    named("hook_idle_leaves_messages_for_poll"), named("hook_idle_sets_idle_ready"),
    named("session_cache_populated_on_lookup"),
};

// A mixed registry: an ignored test and two tests expected to fail.
const std::vector<TestDescriptor> kMixed = {
    named("alpha"),
    ignored("beta_slow"),
    expected_to_fail("gamma_fails", Expectation::must_fail),
    expected_to_fail("delta_fails_with_text", Expectation::must_fail_with_text),
};

using Picked = std::vector<std::pair<std::string, bool>>;  // name, run

// The registry is held by pointer so that the loop can check selected tests against the addresses
// of the original vector. The configure member is a plain function pointer, so a row's lambda
// can't capture anything.
struct SelectionCase {
  const char* what;
  const std::vector<TestDescriptor>* registry;
  void (*configure)(Options&);
  Picked picked;
  // In each row the picked tests and this count add up to the registry's size. A test that is
  // picked but not run, such as beta_slow by default, is not counted here.
  std::size_t filtered_out;
};

TEST(Selection, KeepsRegistryOrderAndCountsTheRest) {
  const std::vector<SelectionCase> cases = {
      {"no filter keeps all", &kSuite, [](Options&) {},
       Picked{{"full_hook_chain_deliver_check_idle", true},
              {"hook_check_clears_idle_ready", true},
              {"hook_check_drains_pending_message", true},
              {"hook_check_no_messages_returns_empty", true},
              {"hook_idle_leaves_messages_for_poll", true},
              {"hook_idle_sets_idle_ready", true},
              {"session_cache_populated_on_lookup", true}},
       0},
      {"substring", &kSuite, [](Options& o) { o.filters = {"idle"}; },
       Picked{{"full_hook_chain_deliver_check_idle", true},
              {"hook_check_clears_idle_ready", true},
              {"hook_idle_leaves_messages_for_poll", true},
              {"hook_idle_sets_idle_ready", true}},
       3},
      {"exact needs the whole name", &kSuite,
       [](Options& o) {
         // "idle" is part of four names but the whole of none, so exact matching drops all seven.
         o.filters = {"idle"};
         o.exact = true;
       },
       Picked{}, 7},
      {"exact whole names, any of them", &kSuite,
       [](Options& o) {
         // The filters name the session test first, yet the result follows the registry. "hook"
         // equals no name and so adds nothing.
         o.filters = {"session_cache_populated_on_lookup", "hook_idle_sets_idle_ready", "hook"};
         o.exact = true;
       },
       Picked{{"hook_idle_sets_idle_ready", true}, {"session_cache_populated_on_lookup", true}}, 5},
      {"any of several filters", &kSuite,
       [](Options& o) {
         o.filters = {"cache", "drains"};
       },
       Picked{{"hook_check_drains_pending_message", true},
              {"session_cache_populated_on_lookup", true}},
       5},
      {"filter matching nothing", &kSuite, [](Options& o) { o.filters = {"no_such_test"}; },
       Picked{}, 7},
      {"skip by substring", &kSuite, [](Options& o) { o.skip = {"hook_"}; },
       Picked{{"session_cache_populated_on_lookup", true}}, 6},
      {"skip applies after the filters, every skip counts", &kSuite,
       [](Options& o) {
         // The filter leaves three names; "drains" and "empty" then remove one each. The count of
         // 6 is the four that missed the filter plus the two skipped.
         o.filters = {"hook_check"};
         o.skip = {"drains", "empty"};
       },
       Picked{{"hook_check_clears_idle_ready", true}}, 6},
      {"skip with exact needs the whole name", &kSuite,
       [](Options& o) {
         // "hook_idle" begins two names but equals neither, so under exact only the second entry
         // removes a test.
         o.skip = {"hook_idle", "hook_idle_sets_idle_ready"};
         o.exact = true;
       },
       Picked{{"full_hook_chain_deliver_check_idle", true},
              {"hook_check_clears_idle_ready", true},
              {"hook_check_drains_pending_message", true},
              {"hook_check_no_messages_returns_empty", true},
              {"hook_idle_leaves_messages_for_poll", true},
              {"session_cache_populated_on_lookup", true}},
       1},
      // Ignored tests and tests expected to fail.
      {"ignored tests are selected but not run", &kMixed, [](Options&) {},
       Picked{{"alpha", true},
              {"beta_slow", false},
              {"gamma_fails", true},
              {"delta_fails_with_text", true}},
       0},
      {"--include-ignored runs them", &kMixed, [](Options& o) { o.run_ignored = RunIgnored::also; },
       Picked{{"alpha", true},
              {"beta_slow", true},
              {"gamma_fails", true},
              {"delta_fails_with_text", true}},
       0},
      {"--ignored keeps only them and runs them", &kMixed,
       [](Options& o) { o.run_ignored = RunIgnored::only; }, Picked{{"beta_slow", true}}, 3},
      {"--ignored with a filter that misses them", &kMixed,
       [](Options& o) {
         // The two conditions must both hold: beta_slow is ignored but misses the filter, and
         // alpha matches the filter but isn't ignored.
         o.run_ignored = RunIgnored::only;
         o.filters = {"alpha"};
       },
       Picked{}, 4},
      {"--exclude-should-panic drops both kinds of expected failure", &kMixed,
       [](Options& o) { o.exclude_should_panic = true; },
       Picked{{"alpha", true}, {"beta_slow", false}}, 2},
      // --bench: the harness has no benchmarks, so no test is run.
      {"--bench leaves every test out", &kSuite, [](Options& o) { o.bench = true; }, Picked{}, 7},
      {"--bench with a filter leaves every test out", &kMixed,
       [](Options& o) {
         // alpha matches the filter and is still left out, so all four count as filtered out.
         o.bench = true;
         o.filters = {"alpha"};
       },
       Picked{}, 4},
      {"--test with --bench runs the tests", &kMixed,
       [](Options& o) {
         // With both flags set the filter works as usual: alpha is picked and the other three are
         // counted out.
         o.bench = true;
         o.test = true;
         o.filters = {"alpha"};
       },
       Picked{{"alpha", true}}, 3},
  };
  for (const auto& [what, registry, configure, picked, filtered_out] : cases) {
    SCOPED_TRACE(what);
    Options options;
    // Options are made anew for each case, so no setting leaks from one row into the next.
    configure(options);
    const Selection selection = select_tests(*registry, options);
    Picked actual;
    for (const auto& selected : selection.tests) {
      // The selection points into the registry it was given, not at copies.
      EXPECT_GE(selected.test, registry->data());
      // With the lower bound above, this confines the pointer to the registry's own array; a
      // descriptor copied elsewhere would fall outside it.
      EXPECT_LT(selected.test, registry->data() + registry->size());
      actual.emplace_back(std::string(selected.test->name), selected.run);
    }
    // Vector equality compares order, names and run flags together, so a right set in the wrong
    // order fails too.
    EXPECT_EQ(actual, picked);
    EXPECT_EQ(selection.filtered_out, filtered_out);
  }
}

}  // namespace
}  // namespace harness
