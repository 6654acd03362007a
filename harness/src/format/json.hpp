// The machine-readable report: one compact JSON object per line.
#pragma once

#include "format/formatter.hpp"

namespace harness {

// Receives the run's events, from its start through each test to its end. It keeps the output
// stream by reference, so the stream must outlive the formatter, while the settings are copied and
// later changes to the caller's object don't reach it.
class JsonFormatter final : public ReportFormatter {
 public:
  JsonFormatter(std::ostream& out, const FormatSettings& settings)
      : out_(out), settings_(settings) {}
  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_started(const TestDescriptor& test) override;
  void test_finished(const CompletedTest& result) override;
  void test_still_running(const TestDescriptor& test, std::chrono::seconds threshold) override;
  void run_finished(const FinishedRun& run) override;

 private:
  std::ostream& out_;
  FormatSettings settings_;
};

void write_json_listing(std::ostream& out, const Selection& selection);

}  // namespace harness
