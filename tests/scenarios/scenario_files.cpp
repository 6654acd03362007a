/*
 * Helpers that prepare and inspect files for the scenarios. The clock reading feeds the inbox file
 * name, while the other two look at what the product left, going through the support functions
 * that take the sandbox home. Failures are raised at the caller's source location, so a report
 * points at the scenario's own step.
 */
#include "scenarios/scenario_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "common/directory_listing.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"
#include "harness/check.hpp"
#include "scenarios/scenario_text.hpp"
#include "support/files.hpp"
#include "support/reading/product_tree.hpp"

namespace scenarios {

NanosecondCount wall_clock_nanoseconds(std::source_location where) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    harness::fail("failed to read the wall clock: " + std::system_category().message(errno), where);
  }
  // A negative count would wrap to a huge value in the unsigned conversion below.
  if (now.tv_sec < 0) {
    harness::fail("the wall clock reads earlier than 1970-01-01 00:00:00 UTC", where);
  }
  // Widened before multiplying, so the product is computed in 128 bits.
  return static_cast<NanosecondCount>(now.tv_sec) * 1'000'000'000U +
         static_cast<NanosecondCount>(now.tv_nsec);
}

// Digits are taken from the right and put in front: 120 yields 0, 2, 1 and becomes
// "120-99999.msg". Testing after the step gives zero its one digit.
std::string inbox_message_file_name(NanosecondCount written_at) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(written_at % 10)));
    written_at /= 10;
  } while (written_at != 0);
  return digits + "-99999.msg";
}

std::string read_utf8_file(const std::filesystem::path& home, const std::filesystem::path& path,
                           std::source_location where) {
  std::string text = support::read_product_file(home, path, where);
  // An offset is returned only for ill-formed text; an empty optional means the whole file passed.
  if (const std::optional<std::size_t> offset = common::utf8::first_ill_formed(text)) {
    harness::fail(path.filename().string() + " is not valid UTF-8: ill-formed sequence at byte " +
                      std::to_string(*offset),
                  where);
  }
  return text;
}

std::uint64_t count_directory_entries(const std::filesystem::path& home,
                                      const std::filesystem::path& directory,
                                      std::source_location where) {
  common::UniqueFd opened =
      support::open_beneath(home, directory, O_RDONLY | O_DIRECTORY, "failed to list ", where);
  common::DirectoryListing listing(std::move(opened));
  if (!listing) {
    harness::fail(
        "failed to list " + directory.string() + ": " + common::error_text(listing.error()), where);
  }
  std::uint64_t count = 0;
  while (listing.next() != nullptr)
    ++count;
  // A read error ends the listing; like any entry the listing yields, it counts once.
  if (listing.error() != 0) ++count;
  return count;
}

}  // namespace scenarios
