// The test descriptor: one per registered test, built into the program as a constant.
#pragma once

#include <optional>
#include <string_view>

namespace harness {

enum class TestKind { unit, integration, documentation };

// What a test's run must end in for the test to pass.
enum class Expectation {
  must_pass,
  must_fail,            // any failure passes the test
  must_fail_with_text,  // a failure whose message contains `expected_text`
};

// Takes nothing; returning is success, a thrown harness::Failure (or any other exception) is a
// failure.
using RunFunction = void (*)();

struct TestDescriptor {
  std::string_view name = {};
  bool ignored = false;
  std::optional<std::string_view> ignore_note = std::nullopt;
  std::string_view source_file = {};  // relative to the project root
  unsigned start_line = 0;
  unsigned start_column = 0;
  unsigned end_line = 0;
  unsigned end_column = 0;
  Expectation expected = Expectation::must_pass;
  std::string_view expected_text = {};  // only for must_fail_with_text
  TestKind kind = TestKind::unit;
  RunFunction run = nullptr;
};

}  // namespace harness
