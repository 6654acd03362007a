// What a deep home costs the suite: a chain of directories DEPTH levels deep (as a product can
// leave one), surveyed as after every product run and then removed. Prints the time of each and
// the peak resident set of this process; run it once per depth, since the peak only grows.
//
// Usage: deep_home_bench DEPTH
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/system_error.hpp"
#include "common/unique_fd.hpp"
#include "support/evidence/home_survey.hpp"
#include "support/reading/tree_removal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) common::throw_errno([] { return "getrusage"; });
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Made through descriptors, one level at a time, so the depth may go far past PATH_MAX.
void make_chain(const std::filesystem::path& root, long depth) {
  common::UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.is_open()) common::throw_errno([&] { return root.string(); });
  for (long level = 0; level < depth; ++level) {
    if (::mkdirat(at.get(), "d", 0700) != 0) common::throw_errno([] { return "mkdirat"; });
    at = common::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.is_open()) common::throw_errno([] { return "openat"; });
  }
}

int bench_main(int argc, char** argv) {
  if (argc != 2) throw std::runtime_error("usage: deep_home_bench DEPTH");
  const long depth = std::stol(argv[1]);
  if (depth < 1) throw std::runtime_error("DEPTH must be positive");
  std::string pattern = (std::filesystem::temp_directory_path() / "deep-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) common::throw_errno([&] { return pattern; });
  const std::filesystem::path home = pattern;

  auto start = Clock::now();
  make_chain(home, depth);
  const double built = seconds_since(start);
  const double rss_before = peak_rss_mib();

  start = Clock::now();
  const support::HomeSurvey survey = support::survey_home(home);
  const double surveyed = seconds_since(start);
  const double rss_survey = peak_rss_mib();

  start = Clock::now();
  const bool removed = support::remove_tree(home);
  const double removal = seconds_since(start);

  std::printf("deep home, %ld levels (built in %.2f s, peak RSS %.1f MiB before the walk)\n", depth,
              built, rss_before);
  std::printf(
      "  survey   %8.2f s  %zu entries counted, %zu kept, %zu problems, peak RSS %.1f MiB\n",
      surveyed, survey.listing.total(), survey.listing.kept_count(), survey.problem_count,
      rss_survey);
  std::printf("  removal  %8.2f s  %s, peak RSS %.1f MiB\n", removal,
              removed ? "removed" : "LEFT BEHIND", peak_rss_mib());
  return removed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "deep_home_bench: %s\n", error.what());
  }
  return 1;
}
