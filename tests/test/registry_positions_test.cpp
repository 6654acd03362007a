// The registry's source positions are written by hand; this reads the suite's machine-readable
// listing and holds every position to where the test function's name really stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.hpp"

namespace support {
namespace {

// Reads the file SUITE_SOURCE names into memory, so element i holds line i + 1. A file that cannot
// be opened throws, because an empty list would otherwise show up later as seven missing
// definitions.
std::vector<std::string> source_lines() {
  std::ifstream source(SUITE_SOURCE);
  if (!source) throw std::runtime_error("cannot open " + std::string(SUITE_SOURCE));
  std::vector<std::string> lines;
  for (std::string line; std::getline(source, line);)
    lines.push_back(line);
  return lines;
}

struct Position {
  unsigned line = 0;  // 1-based
  unsigned column = 0;
  bool operator==(const Position&) const = default;
};

// Found by argument-dependent lookup when a gtest comparison fails, so the message shows 12:6
// instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Position& position) {
  return out << position.line << ':' << position.column;
}

// Where `name` stands as a function definition: the one line that reads "void NAME() {".
std::vector<Position> definitions_of(const std::vector<std::string>& lines,
                                     const std::string& name) {
  std::vector<Position> found;
  // The "void " in front and the "() {" behind keep out calls, and names that merely begin or end
  // with this one.
  const std::string definition = "void " + name + "() {";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = lines[i].find(definition);
    if (at == std::string::npos) continue;
    found.push_back({static_cast<unsigned>(i + 1), static_cast<unsigned>(at + 5 + 1)});
  }
  return found;
}

std::vector<nlohmann::json> discovered_tests() {
  const common::child_process::Command listing{
      .executable = SUITE_EXECUTABLE,
      .args = {"-Z", "unstable-options", "--format", "json", "--list"},
      .env_overrides = {{"HOOK_CHAIN_BOOTSTRAP", "1"}},
      .env_removed = {},
  };
  const common::child_process::Result run =
      common::child_process::run(listing, "", std::chrono::seconds(30));
  // Thrown, not expected, since this helper returns a value: the calling test fails here with the
  // suite's stderr.
  if (run.exit_code != 0) throw std::runtime_error("listing failed: " + run.stderr_bytes);
  std::vector<nlohmann::json> tests;
  std::istringstream lines(run.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json object = nlohmann::json::parse(line);
    // Every line must parse as a JSON object with a "type"; "event" is looked up only once the
    // type is "test", as at() throws on a missing key.
    if (object.at("type") == "test" && object.at("event") == "discovered") tests.push_back(object);
  }
  return tests;
}

TEST(Registry, EveryPositionIsWhereTheTestFunctionsNameStands) {
  const std::vector<std::string> lines = source_lines();
  const std::vector<nlohmann::json> tests = discovered_tests();
  // Without this count an empty listing would skip the loop below and pass.
  ASSERT_EQ(tests.size(), 7U);

  for (const nlohmann::json& test : tests) {
    const std::string name = test.at("name");
    SCOPED_TRACE(name);
    EXPECT_EQ(test.at("source_path"), "tests/hook_chain.cpp");
    EXPECT_EQ(test.at("ignore"), false);
    const Position start{test.at("start_line"), test.at("start_col")};
    const std::vector<Position> definitions = definitions_of(lines, name);
    // Must be an assertion that stops the test: front() below is undefined on an empty vector, and
    // two matches would leave the position ambiguous.
    ASSERT_EQ(definitions.size(), 1U) << "expected one definition of " << name;
    EXPECT_EQ(start, definitions.front());
    EXPECT_EQ(test.at("end_line"), start.line);
    // The end column is exclusive: hook_idle_sets_idle_ready has 25 characters, so from column 6
    // it fills columns 6 to 30 and ends at 31.
    EXPECT_EQ(test.at("end_col"), start.column + name.size());
  }
}

TEST(Registry, ListsTheSevenTestsAlphabeticallyAndDefinesThemNoMessagesFirstChainLast) {
  const std::vector<nlohmann::json> tests = discovered_tests();
  std::vector<std::string> names;
  for (const nlohmann::json& test : tests)
    names.push_back(test.at("name"));
  // Registry order is the order the harness runs and reports in: alphabetical.
  const std::vector<std::string> expected = {
      "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
      "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
      "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
      "session_cache_populated_on_lookup"};
  // Vector equality compares the order too, so a right set in the wrong order fails.
  EXPECT_EQ(names, expected);

  const auto by_line = [](const nlohmann::json& a, const nlohmann::json& b) {
    return a.at("start_line").get<unsigned>() < b.at("start_line").get<unsigned>();
  };
  // The comparison above lets the test go on after a failure, and min_element on an empty vector
  // returns end(), which must not be dereferenced.
  ASSERT_FALSE(tests.empty());
  EXPECT_EQ(std::min_element(tests.begin(), tests.end(), by_line)->at("name"),
            "hook_check_no_messages_returns_empty");
  EXPECT_EQ(std::max_element(tests.begin(), tests.end(), by_line)->at("name"),
            "full_hook_chain_deliver_check_idle");
}

}  // namespace
}  // namespace support
