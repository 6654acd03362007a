// The report formats behind one interface. Only the runner's calling thread feeds a formatter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>

#include "harness/test.hpp"
#include "options.hpp"
#include "test_outcome.hpp"

namespace harness {

// Every event is a no-op unless a format overrides it: each format handles only the events it
// shows.
class ReportFormatter {
 public:
  virtual ~ReportFormatter() = default;
  // `shuffle_seed` is set when the tests run shuffled, so the order can be reproduced.
  virtual void run_started(std::size_t /*test_count*/,
                           std::optional<std::uint64_t> /*shuffle_seed*/) {}
  virtual void test_started(const TestDescriptor& /*test*/) {}
  virtual void test_finished(const CompletedTest& /*result*/) {}
  virtual void test_still_running(const TestDescriptor& /*test*/,
                                  std::chrono::seconds /*threshold*/) {}
  virtual void run_finished(const FinishedRun& /*run*/) {}
  // A pause in the run: what has been written so far should reach its reader now. Between
  // pauses a formatter may hold its output back.
  virtual void flush() {}
};

struct FormatSettings {
  bool colour = false;
  bool multithreaded = false;  // more than one worker: result lines are written whole at the end
  bool report_time = false;
  bool show_output = false;
  bool terminal = false;  // the report goes to a terminal: test output shows controls escaped
};

std::unique_ptr<ReportFormatter> make_formatter(OutputFormat format, std::ostream& out,
                                                const FormatSettings& settings);

// --list: the selected tests without running them.
void write_listing(OutputFormat format, std::ostream& out, const Selection& selection);

}  // namespace harness
