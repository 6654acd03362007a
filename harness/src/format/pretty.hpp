// The default report: one line per test, then the failures and the summary.
#pragma once

#include "format/formatter.hpp"

namespace harness {

class PrettyFormatter final : public ReportFormatter {
 public:
  PrettyFormatter(std::ostream& out, const FormatSettings& settings)
      : out_(out), settings_(settings) {}
  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_finished(const CompletedTest& result) override;
  void test_still_running(const TestDescriptor& test, std::chrono::seconds threshold) override;
  void run_finished(const FinishedRun& run) override;

 private:
  std::ostream& out_;
  FormatSettings settings_;
  std::size_t started_ = 0;   // tests announced
  std::size_t finished_ = 0;  // tests whose outcome was written
};

// "running 7 tests" (", shuffle seed: N" when shuffled), after an empty line; terse shares it.
void write_run_started(std::ostream& out, std::size_t test_count,
                       std::optional<std::uint64_t> shuffle_seed);

// "test NAME has been running for over N seconds"; terse shares it.
void write_still_running(std::ostream& out, const TestDescriptor& test,
                         std::chrono::seconds threshold);

}  // namespace harness
