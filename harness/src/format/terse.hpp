// The quiet report: one character per test, a line of its own for each failure.
#pragma once

#include "format/formatter.hpp"

namespace harness {

class TerseFormatter final : public ReportFormatter {
 public:
  static constexpr std::size_t kCharactersPerLine = 87;

  TerseFormatter(std::ostream& out, const FormatSettings& settings)
      : out_(out), settings_(settings) {}
  void run_started(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  void test_finished(const CompletedTest& result) override;
  void test_still_running(const TestDescriptor& test, std::chrono::seconds threshold) override;
  void run_finished(const FinishedRun& run) override;

 private:
  // " 87/200" and a line end: how far the run has come.
  void close_line();

  std::ostream& out_;
  FormatSettings settings_;
  std::size_t test_count_ = 0;
  std::size_t finished_ = 0;
  std::size_t column_ = 0;
};

}  // namespace harness
