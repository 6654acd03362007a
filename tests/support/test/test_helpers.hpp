// Small helpers shared by the fixture and runner tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness/check.hpp"
#include "process_checks.hpp"

namespace hook_chain::testing {

// Runs `step`, which must fail the test it stands in; returns that failure's message.
template <typename Step>
std::string failure_message(Step&& step) {
  try {
    step();
  } catch (const harness::Failure& failure) {
    return failure.message();
  }
  ADD_FAILURE() << "the step did not fail";
  return {};
}

using process_checks::process_is_gone;
using process_checks::wait_for_pid_file;

}  // namespace hook_chain::testing
