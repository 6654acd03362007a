#include "format/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "format/checked_report.hpp"

namespace harness {

LogFileFormatter::LogFileFormatter(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
  if (fd_ < 0) {
    throw ReportWriteError(path + ": " + std::error_code(errno, std::system_category()).message());
  }
  buffer_.emplace(fd_);
  out_.emplace(&*buffer_);
}

LogFileFormatter::~LogFileFormatter() {
  out_.reset();
  buffer_.reset();  // writes what is left before the descriptor closes
  ::close(fd_);
}

void LogFileFormatter::test_finished(const CompletedTest& result) {
  switch (result.outcome) {
    case Outcome::passed:
      *out_ << "ok ";
      break;
    case Outcome::failed:
      *out_ << "failed ";
      break;
    case Outcome::ignored:
      *out_ << "ignored ";
      break;
  }
  *out_ << result.test->name << '\n';
  if (!*out_) throw ReportWriteError(describe_stream_failure(*out_));
}

void LogFileFormatter::flush() {
  check_report_stream(*out_);
}

void LogFileFormatter::run_finished(const FinishedRun& run) {
  const RunTotals& totals = run.totals;
  *out_ << "\ntest result: " << (totals.failed == 0 ? "ok" : "FAILED") << ". " << totals.passed
        << " passed; " << totals.failed << " failed; " << totals.ignored << " ignored; "
        << totals.measured << " measured; " << totals.filtered_out << " filtered out\n";
  check_report_stream(*out_);
}

}  // namespace harness
