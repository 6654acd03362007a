// Small helpers shared by the fixture and runner tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/testing/process_checks.hpp"
#include "harness/check.hpp"
#include "support/fixture_error.hpp"

namespace support::testing {

// Runs `step`, which must fail the test it stands in, by a fixture's error or a failed check;
// returns that failure's message.
template <typename Step>
std::string failure_message(Step&& step) {
  try {
    step();
  } catch (const FixtureError& error) {
    return error.message();
  } catch (const harness::Failure& failure) {
    return failure.message();
  }
  ADD_FAILURE() << "the step did not fail";
  return {};
}

using common::testing::process_is_gone;
using common::testing::wait_for_pid_file;

}  // namespace support::testing
