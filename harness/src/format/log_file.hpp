// The deprecated --logfile: one line per finished test ("ok NAME", "failed NAME",
// "ignored NAME"), then the counts.
#pragma once

#include <optional>
#include <string>

#include "fd_stream.hpp"
#include "format/formatter.hpp"

namespace harness {

class LogFileFormatter final : public ReportFormatter {
 public:
  // Creates or truncates `path`; throws ReportWriteError with the system's description.
  explicit LogFileFormatter(const std::string& path);
  ~LogFileFormatter() override;
  LogFileFormatter(const LogFileFormatter&) = delete;
  LogFileFormatter& operator=(const LogFileFormatter&) = delete;

  void run_started(std::size_t, std::optional<std::uint64_t>) override {}
  void test_started(const TestDescriptor&) override {}
  void test_finished(const CompletedTest& result) override;
  void test_still_running(const TestDescriptor&, std::chrono::seconds) override {}
  void run_finished(const FinishedRun& run) override;
  void flush() override;

 private:
  int fd_;
  std::optional<FdStreamBuf> buffer_;
  std::optional<std::ostream> out_;
};

}  // namespace harness
