// How a run spreads its tests over worker threads: never more at once than asked, never on the
// calling thread, each worker reused without carrying one test's state into the next; and what a
// reader of the report sees while the tests run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "harness/check.hpp"
#include "run_in_memory.hpp"

namespace {

using harness::TestDescriptor;
using harness::testing::run_in_memory;
using namespace std::chrono_literals;

// Where the tests of one run were seen running.
struct Placement {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int running = 0;
  int most_at_once = 0;
};
Placement placement;

void counted() {
  {
    const std::scoped_lock lock(placement.mutex);
    placement.threads.insert(std::this_thread::get_id());
    placement.most_at_once = std::max(placement.most_at_once, ++placement.running);
  }
  std::this_thread::sleep_for(2ms);  // long enough for the other workers' tests to overlap
  const std::scoped_lock lock(placement.mutex);
  --placement.running;
}

std::vector<TestDescriptor> registry_of(std::size_t count, harness::RunFunction run,
                                        std::vector<std::string>& names) {
  names.clear();
  names.reserve(count);
  std::vector<TestDescriptor> registry;
  for (std::size_t index = 0; index < count; ++index) {
    names.push_back("t" + std::to_string(100 + index));
    registry.push_back({.name = names.back(), .run = run});
  }
  return registry;
}

TEST(WorkerPool, RunsAtMostTheAskedNumberOfTestsAtOnceOnThreadsOtherThanTheCaller) {
  std::vector<std::string> names;
  const auto registry = registry_of(24, counted, names);
  for (const int threads : {1, 3}) {
    placement.threads.clear();
    placement.most_at_once = 0;
    const auto run = run_in_memory(registry, {"--test-threads", std::to_string(threads)});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("test result: ok. 24 passed;"), std::string::npos) << run.out;
    EXPECT_LE(placement.most_at_once, threads);
    EXPECT_LE(placement.threads.size(), static_cast<std::size_t>(threads));
    EXPECT_EQ(placement.threads.count(std::this_thread::get_id()), 0u);
  }
  EXPECT_GE(placement.most_at_once, 2) << "three workers never ran tests side by side";
}

void prints_then_fails() {
  std::cout << "from the first\n";
  harness::fail("first went wrong");
}
void prints_and_passes() {
  std::cerr << "from the second\n";
}

// One worker runs both: the second test's buffer must not receive the first's output or report.
TEST(WorkerPool, AReusedWorkerCapturesEachTestApart) {
  constexpr TestDescriptor kRegistry[] = {{.name = "a_first", .run = prints_then_fails},
                                          {.name = "b_second", .run = prints_and_passes}};
  const auto run = run_in_memory(kRegistry, {"--test-threads", "1", "--show-output"});
  EXPECT_NE(run.out.find("\nsuccesses:\n\n---- b_second stdout ----\nfrom the second\n\n\n"
                         "successes:\n    b_second\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("---- a_first stdout ----\nfrom the first\n\nthread 'a_first' ("),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("first went wrong\nnote: run with"), std::string::npos) << run.out;
}

// A report stream that keeps what it was given and, apart, what had been flushed to it.
class WatchedReport final : public std::streambuf {
 public:
  bool wait_until_flushed(std::string_view text) {
    std::unique_lock lock(mutex_);
    return flushed_.wait_for(lock, 20s, [&] { return flushed_text_.find(text) != npos; });
  }
  bool has_flushed(std::string_view text) {
    const std::scoped_lock lock(mutex_);
    return flushed_text_.find(text) != npos;
  }

 protected:
  std::streamsize xsputn(const char_type* text, std::streamsize count) override {
    const std::scoped_lock lock(mutex_);
    written_.append(text, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type character) override {
    if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(0);
    const char_type value = traits_type::to_char_type(character);
    return xsputn(&value, 1) == 1 ? character : traits_type::eof();
  }
  int sync() override {
    {
      const std::scoped_lock lock(mutex_);
      flushed_text_ = written_;
    }
    flushed_.notify_all();
    return 0;
  }

 private:
  static constexpr auto npos = std::string::npos;
  std::mutex mutex_;
  std::condition_variable flushed_;
  std::string written_;
  std::string flushed_text_;
};

WatchedReport* watched_report = nullptr;

void waits_to_be_announced() {
  harness::check_that(watched_report->wait_until_flushed("test announced ... "),
                      "the report never showed the running test");
}

harness::RunContext watched_context(WatchedReport& buffer, std::ostream& out, std::ostream& err,
                                    std::vector<std::string> arguments) {
  harness::RunContext context;
  context.args = {"synthetic"};
  context.args.insert(context.args.end(), arguments.begin(), arguments.end());
  context.out = &out;
  context.err = &err;
  watched_report = &buffer;
  return context;
}

// With one worker a reader learns which test is running before it ends, not only afterwards.
TEST(WorkerPool, OneWorkerShowsTheRunningTestBeforeItEnds) {
  constexpr TestDescriptor kRegistry[] = {{.name = "announced", .run = waits_to_be_announced}};
  WatchedReport buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  const auto context = watched_context(buffer, out, err, {"--test-threads", "1"});
  EXPECT_EQ(harness::run_tests(kRegistry, context), 0) << err.str();
  EXPECT_TRUE(buffer.wait_until_flushed("test announced ... ok\n"));
  watched_report = nullptr;
}

template <const char* Name>
void finds_its_name_already_shown() {
  const std::string start = std::string("test ") + Name + " ... ";
  harness::check_that(watched_report->has_flushed(start), "ran before the report showed it");
}
constexpr char kFirst[] = "first";
constexpr char kSecond[] = "second";

// Without capture a test writes straight to the console, so its output must follow its name:
// the test may not start before the report has shown that it starts.
TEST(WorkerPool, WithoutCaptureOneWorkerStartsEachTestOnlyAfterShowingIt) {
  constexpr TestDescriptor kRegistry[] = {
      {.name = kFirst, .run = finds_its_name_already_shown<kFirst>},
      {.name = kSecond, .run = finds_its_name_already_shown<kSecond>}};
  WatchedReport buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  const auto context = watched_context(buffer, out, err, {"--test-threads", "1", "--no-capture"});
  EXPECT_EQ(harness::run_tests(kRegistry, context), 0) << err.str();
  EXPECT_TRUE(buffer.wait_until_flushed("test first ... ok\ntest second ... ok\n"));
  watched_report = nullptr;
}

// Accepts a few bytes, then fails every write, as a reader that went away mid-run.
class FailingReport final : public std::streambuf {
 protected:
  std::streamsize xsputn(const char_type*, std::streamsize count) override {
    if (accepted_ + count > kLimit) return 0;
    accepted_ += count;
    return count;
  }
  int_type overflow(int_type character) override {
    if (accepted_ + 1 > kLimit) return traits_type::eof();
    ++accepted_;
    return traits_type::not_eof(character);
  }

 private:
  static constexpr std::streamsize kLimit = 40;
  std::streamsize accepted_ = 0;
};

void passes() {}

TEST(WorkerPool, AReportThatFailsMidRunEndsTheRunAfterItsWorkers) {
  std::vector<std::string> names;
  const auto registry = registry_of(500, passes, names);
  for (const char* threads : {"1", "4"}) {
    FailingReport buffer;
    std::ostream out(&buffer);
    std::ostringstream err;
    harness::RunContext context;
    context.args = {"synthetic", "--test-threads", threads};
    context.out = &out;
    context.err = &err;
    EXPECT_EQ(harness::run_tests(registry, context), 101) << threads;
    EXPECT_EQ(err.str(), "error: io error when listing tests: the report stream refused a write\n");
  }
}

}  // namespace
