// The deprecated --logfile: one line per finished test ("ok NAME", "failed NAME",
// "ignored NAME"), then the counts.
#pragma once

#include <ostream>
#include <string>

#include "common/unique_fd.hpp"
#include "fd_stream.hpp"
#include "format/checked_report.hpp"
#include "format/formatter.hpp"

namespace harness {

// The log's lines, onto any stream.
class LogFileFormatter final : public ReportFormatter {
 public:
  explicit LogFileFormatter(std::ostream& out) : out_(out) {}
  void test_finished(const CompletedTest& result) override;
  void run_finished(const FinishedRun& run) override;

 private:
  std::ostream& out_;
};

// The log file itself, written through the same checks as the report: a failed write ends the
// run with the system's reason.
class LogFile {
 public:
  // Creates or truncates `path`; throws ReportWriteError with the system's description.
  explicit LogFile(const std::string& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  ReportFormatter& formatter() noexcept { return checked_; }

 private:
  common::UniqueFd fd_;  // first in, last out: the buffer writes what is left before it closes
  FdStreamBuf buffer_;
  std::ostream out_;
  LogFileFormatter lines_;
  CheckedFormatter checked_;
};

}  // namespace harness
