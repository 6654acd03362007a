// The JUnit XML report, written whole when the run ends (its counts lead the document).
#pragma once

#include "format/formatter.hpp"

namespace harness {

class JunitFormatter final : public ReportFormatter {
 public:
  explicit JunitFormatter(std::ostream& out) : out_(out) {}
  void run_finished(const FinishedRun& run) override;

 private:
  std::ostream& out_;
};

}  // namespace harness
