#include "format/log_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace harness {
namespace {

common::UniqueFd create_log(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    const int error = errno;
    throw ReportWriteError(path + ": " + std::error_code(error, std::system_category()).message());
  }
  return fd;
}

}  // namespace

void LogFileFormatter::test_finished(const CompletedTest& result) {
  switch (result.outcome) {
    case Outcome::passed:
      out_ << "ok ";
      break;
    case Outcome::failed:
      out_ << "failed ";
      break;
    case Outcome::ignored:
      out_ << "ignored ";
      break;
  }
  out_ << result.test->name << '\n';
}

void LogFileFormatter::run_finished(const FinishedRun& run) {
  const RunTotals& totals = run.totals;
  out_ << "\ntest result: " << (totals.failed == 0 ? "ok" : "FAILED") << ". " << totals.passed
       << " passed; " << totals.failed << " failed; " << totals.ignored << " ignored; "
       << totals.measured << " measured; " << totals.filtered_out << " filtered out\n";
}

// Members are built in the order the class declares them, whatever the order here, so each must
// stay declared after those it refers to.
LogFile::LogFile(const std::string& path)
    : fd_(create_log(path)),
      buffer_(fd_.get()),
      out_(&buffer_),
      lines_(out_),
      checked_(lines_, out_) {}

}  // namespace harness
