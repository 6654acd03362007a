// Formatter decorators: one that turns a failed report write into an exception at once, one that
// feeds several formatters (the report and the log file).
#pragma once

#include <stdexcept>
#include <vector>

#include "format/formatter.hpp"

namespace harness {

// The report could not be written; what() is the system's description of why.
class ReportWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ReportWriteError as soon as `out` has failed. Flushes `out` at each pause of the run,
// not after every event: one write per batch of outcomes rather than one per line.
class CheckedFormatter final : public ReportFormatter {
 public:
  CheckedFormatter(ReportFormatter& inner, std::ostream& out) : inner_(inner), out_(out) {}
  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_finished(const CompletedTest& result) override;
  void test_still_running(const TestDescriptor& test, std::chrono::seconds threshold) override;
  void run_finished(const FinishedRun& run) override;
  void flush() override;

 private:
  void check();
  ReportFormatter& inner_;
  std::ostream& out_;
};

// Flushes `out` and throws ReportWriteError if it has failed.
void check_report_stream(std::ostream& out);

class TeeFormatter final : public ReportFormatter {
 public:
  explicit TeeFormatter(std::vector<ReportFormatter*> targets) : targets_(std::move(targets)) {}
  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_finished(const CompletedTest& result) override;
  void test_still_running(const TestDescriptor& test, std::chrono::seconds threshold) override;
  void run_finished(const FinishedRun& run) override;
  void flush() override;

 private:
  std::vector<ReportFormatter*> targets_;
};

}  // namespace harness
