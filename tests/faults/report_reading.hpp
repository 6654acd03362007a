// Reads the suite's default report back into outcomes, failure messages and the summary.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace faults {

// Enough of the suite's report to read it whole: a failure message may quote all 16 MiB that the
// suite keeps of a product's stream.
inline constexpr std::size_t report_capture_limit = std::size_t{64} << 20;

struct ReportedFailure {
  std::string location;  // "FILE:LINE:COLUMN" of the failed step
  std::string message;   // exactly as the check raised it
  std::string notes;     // the failure notes printed before it: transcript, state at failure
};

struct Summary {
  std::string verdict;  // "ok" or "FAILED"
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t measured = 0;
  std::size_t filtered_out = 0;
};

struct Report {
  std::map<std::string, std::string, std::less<>> outcomes;  // test name -> "ok", "FAILED", ...
  std::map<std::string, ReportedFailure, std::less<>> failures;
  std::optional<Summary> summary;
};

// Reads `text`; anything that does not have the report's shape is reported through `problem`
// (empty when the report reads cleanly).
Report read_report(std::string_view text, std::string& problem);

}  // namespace faults
