// The JUnit XML report, written whole when the run ends (its counts lead the document).
#pragma once

#include "format/formatter.hpp"

namespace harness {

class JunitFormatter final : public ReportFormatter {
 public:
  explicit JunitFormatter(std::ostream& out) : out_(out) {}
  void run_started(std::size_t, std::optional<std::uint64_t>) override {}
  void test_started(const TestDescriptor&) override {}
  void test_finished(const CompletedTest&) override {}
  void test_still_running(const TestDescriptor&, std::chrono::seconds) override {}
  void run_finished(const FinishedRun& run) override;

 private:
  std::ostream& out_;
};

}  // namespace harness
