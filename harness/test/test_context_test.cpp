// The per-test context: made for each test on its worker, holding what the suite attaches to it,
// alive while the failed test's notes are made, gone once its outcome is built.
#include "harness/test_context.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/check.hpp"
#include "harness/notes.hpp"
#include "run_in_memory.hpp"

namespace {

using harness::TestContext;
using harness::TestDescriptor;
using harness::testing::run_in_memory;

std::mutex events_mutex;
std::vector<std::string> events;

void log_event(std::string event) {
  const std::scoped_lock lock(events_mutex);
  events.push_back(std::move(event));
}

// What a suite would keep for one test: it says when it is made and destroyed.
struct Attachment {
  explicit Attachment(std::string test) : owner(std::move(test)) { log_event("made for " + owner); }
  ~Attachment() { log_event("destroyed for " + owner); }
  std::string owner;
  int runs = 0;
};

void attaches_and_fails() {
  TestContext* context = TestContext::current();
  harness::check(context != nullptr, "a context while the test runs");
  Attachment& attachment = context->attached<Attachment>("fails");
  harness::note_on_failure([&attachment] {
    log_event("note made");
    return "runs: " + std::to_string(attachment.runs);
  });
  // The same object on every later call, however it is asked for.
  context->attached<Attachment>("never made").runs += 1;
  context->find<Attachment>()->runs += 1;
  harness::check_eq(attachment.runs, 0, "two runs were counted");
}

void finds_none_of_the_previous_test() {
  TestContext* context = TestContext::current();
  harness::check(context != nullptr, "a context while the test runs");
  harness::check(context->find<Attachment>() == nullptr, "a fresh context");
  context->attached<Attachment>("passes");
  TestContext* on_other_thread = context;
  std::thread([&] { on_other_thread = TestContext::current(); }).join();
  harness::check(on_other_thread == nullptr, "no context on a thread the test started");
}

constexpr TestDescriptor kTests[] = {
    {.name = "a_attaches_and_fails", .run = attaches_and_fails},
    {.name = "b_finds_none_of_the_previous_test", .run = finds_none_of_the_previous_test},
};

TEST(TestContext, HoldsOneTestsAttachmentsUntilItsNotesAreMade) {
  events.clear();
  const auto run = run_in_memory(kTests, {"--test-threads", "1"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.out.find("test b_finds_none_of_the_previous_test ... ok"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("runs: 2\n\nthread 'a_attaches_and_fails'"), std::string::npos) << run.out;
  const std::vector<std::string> expected = {"made for fails", "note made", "destroyed for fails",
                                             "made for passes", "destroyed for passes"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(TestContext::current(), nullptr);
}

}  // namespace
