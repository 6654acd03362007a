/*
 * Turns the command line into an Options value and builds the help and version texts.
 * parse_options walks the arguments once, from left to right, sends numbers through number_value
 * and reports what it cannot accept as a UsageError. Combinations of options are judged only after
 * that walk. The help text ends with the version and with the vek that would run by default, and
 * both texts need HOOK_CHAIN_VERSION defined at compile time.
 */
#include "explore/options.hpp"

#include <charconv>

#include "support/fixture_error.hpp"
#include "support/product_path.hpp"

#ifndef HOOK_CHAIN_VERSION
#error "HOOK_CHAIN_VERSION must hold the project's version (explore/src/exploration/CMakeLists.txt)"
#endif

namespace explore {

namespace {

// Reads a whole number and refuses what lies outside low to high, both ends included. Number is
// deduced from the two bounds, so they must have the same type unless the caller names it. A
// refusal is thrown as a UsageError that names the option, the text and the range.
template <typename Number>
Number number_value(std::string_view option, std::string_view text, Number low, Number high) {
  Number value{};
  // from_chars skips no spaces and takes no plus sign, and a number too large for the type comes
  // back as an error, not wrapped round.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be the end of the text: for "20s" the parse stops at the "s" with the value 20,
  // and this test is what refuses it.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    throw UsageError("invalid value '" + std::string(text) + "' for " + std::string(option) +
                     ": expected a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return value;
}

// The installed explorer works its vek's place out at run time; say why it cannot.
std::string built_in_vek_text() {
  // A FixtureError becomes part of the text, so help_text can still return the whole help when the
  // built-in vek cannot be found.
  try {
    return support::built_in_product_path().string();
  } catch (const support::FixtureError& failure) {
    return "none: " + failure.message();
  }
}

}  // namespace

// The arguments must come without the program's name, since the walk starts at the first and would
// refuse that name as an unknown option. An option given twice keeps its last value. --help and
// --version only set a flag: the walk goes on, and a bad option after them still throws.
Options parse_options(const std::vector<std::string_view>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    std::optional<std::string_view> attached;
    // Only names with two dashes are split, and at the first equals sign: "--vek=a=b" gives the
    // name "--vek" and the value "a=b". "--seed=" has an attached value that is empty, which is
    // not the same as having none.
    if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      attached = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Call this at most once per option, and only for options that take a value: without an
    // attached value it moves i on to the next argument, which the walk then skips. That argument
    // is taken as it stands, so in "--seed --sweep" the text "--sweep" is the seed's value and
    // number_value refuses it.
    const auto value = [&]() -> std::string_view {
      if (attached) return *attached;
      if (i + 1 >= arguments.size()) {
        throw UsageError("option '" + std::string(name) + "' requires a value");
      }
      return arguments[++i];
    };
    // Each option without a value must call this, or "--no-kill=0" would be accepted and switch
    // kills off.
    const auto flag = [&] {
      if (attached) throw UsageError("option '" + std::string(name) + "' takes no value");
    };
    if (name == "--seconds") {
      options.seconds = number_value(name, value(), 1, 86'400);
      // Lets a --seconds that repeats the default be told from none given, which the number alone
      // cannot show.
      options.seconds_given = true;
    } else if (name == "--seed") {
      // The type is named because the bounds 0 and UINT64_MAX differ in type, so it could not be
      // deduced from them.
      options.seed = number_value<std::uint64_t>(name, value(), 0, UINT64_MAX);
    } else if (name == "--agents") {
      options.agents = number_value(name, value(), 1, max_agents);
    } else if (name == "--concurrency") {
      // The lower bound of 1, here and for --agents, leaves 0 free to mean that the option was not
      // given; the checks after the walk rely on that.
      options.concurrency = number_value(name, value(), 1, max_concurrency);
    } else if (name == "--no-kill") {
      flag();
      options.faults.kill = false;
    } else if (name == "--no-pause") {
      flag();
      options.faults.pause = false;
    } else if (name == "--no-stall") {
      flag();
      options.faults.stall = false;
    } else if (name == "--lease-grace") {
      options.lease_grace = std::chrono::milliseconds(number_value(name, value(), 0, 60'000));
    } else if (name == "--no-crash-point") {
      flag();
      options.faults.crash_point = false;
    } else if (name == "--no-failed-call") {
      flag();
      options.faults.failed_call = false;
    } else if (name == "--no-power-cut") {
      flag();
      options.faults.power_cut = false;
    } else if (name == "--no-bursts") {
      flag();
      options.bursts = false;
    } else if (name == "--format") {
      // Kept in a variable because the text is needed up to three times, and a second call of
      // value() could take another argument.
      const std::string_view format = value();
      if (format == "human") {
        options.format = Format::human;
      } else if (format == "json") {
        options.format = Format::json;
      } else {
        throw UsageError("invalid value '" + std::string(format) +
                         "' for --format: expected human or json");
      }
    } else if (name == "--vek") {
      const std::string_view path = value();
      if (path.empty()) throw UsageError("--vek needs a path");
      options.vek = std::filesystem::path(path);
    } else if (name == "--replay") {
      options.replay = std::string(value());
      try {
        // The plan is parsed only to find a malformed history while it can still be reported as a
        // usage error; the result is dropped and the text is what Options keeps.
        parse_plan(*options.replay);
      } catch (const std::invalid_argument& error) {
        throw UsageError("invalid history for --replay: " + std::string(error.what()));
      }
    } else if (name == "--sweep") {
      flag();
      options.sweep = true;
    } else if (name == "-h" || name == "--help") {
      flag();
      options.help = true;
    } else if (name == "--version") {
      flag();
      options.version = true;
    } else {
      // No branch has called value() here, so i still points at the option itself, and the message
      // shows it as typed, with its equals sign and value.
      throw UsageError("unknown option '" + std::string(arguments[i]) + "' (see --help)");
    }
  }
  // Tested after the walk, so the two options clash in whichever order they were given.
  if (options.replay && options.concurrency > 0) {
    throw UsageError("--concurrency cannot be given with --replay: the history holds its own");
  }
  if (options.sweep && (options.replay || options.concurrency > 0 || options.agents > 0)) {
    throw UsageError(
        "--sweep runs histories of its own: not with --replay, --concurrency or --agents");
  }
  // One kind of fault at calls is enough: with --no-crash-point and --no-failed-call the sweep
  // still has its power cuts, and only with all three switched off is it refused.
  if (options.sweep && !options.faults.crash_point && !options.faults.failed_call &&
      !options.faults.power_cut) {
    throw UsageError("--sweep needs a fault at calls: crash points, failed calls or power cuts");
  }
  return options;
}

// The limits, defaults and counts in this text are written by hand, not taken from the constants.
// A change to max_agents, max_concurrency or a bound in parse_options has to be made here as well.
std::string help_text() {
  return R"(Usage: hook_chain_explore [OPTIONS]

Runs random concurrent histories of vek deliver, hook-check and hook-idle against a vek build,
with kills, pauses, stalled hosts and faults at the product's system calls, and judges each
against the hook contract: no message lost, repeated, misdelivered or corrupted, no failure
reported for a message that is then shown, every completed hook run exits 0, nothing hangs, and
the markers are right once everything is drained. A violating history is shrunk and shown with
its timeline, the transcript of each run, the home it left and a command line that replays it.

Options:
    --seconds N        how long the whole exploration lasts, shrinking and evidence included
                       (default 20); a run still going then is killed and its history not
                       judged, and the program ends within 5 s past N; not with --replay
    --seed N           seed of the exploration (default random; always printed)
    --agents N         agents per history, 1 to 9 (default 1 to 3, chosen per history)
    --concurrency N    product runs at once, 1 to 256 (default twice the number of cores)
    --no-kill          no SIGKILL of runs
    --no-pause         no SIGSTOP/SIGCONT pauses
    --no-stall         no hosts that read a hook's output late
    --no-crash-point   no runs killed, whole group, right before or after their Nth call that
                       changes a file or makes it durable
    --no-failed-call   no such call failed with EIO, ENOSPC or EINTR instead of running
    --no-power-cut     no power cuts: every run under way killed at once, right after a call
                       of one of them, and each file under the home set back to its content as
                       of its last sync (a file never synced becomes empty)
                       (the three need seccomp user notification; where the kernel or container
                       has none, asking for them is an error)
    --no-bursts        no bursts (by default some histories end with one: 8 to 28 deliveries
                       to one agent and 1 to 4 of its hooks, started together, up to 32 at once)
    --lease-grace MS   how long the drain goes on checking, every 100 ms, while a stored
                       message is unshown or .has-messages is up, before it judges lost and
                       marker: a product may free a killed hook's reservation only when its
                       lease runs out (default 3000; 0 judges at once)
    --format FORMAT    human (default) or json (one object per line)
    --vek PATH         the vek to run instead of the one this program was built for (and
                       instead of HOOK_CHAIN_VEK)
    --replay HISTORY   run one history as a report printed it, until it violates (at most 30
                       tries); SEED:AGENTS:CONCURRENCY:OPERATIONS, see the README
    --sweep            instead of random histories, three short fixed ones (a deliver to an
                       agent with messages pending, a hook-check with two pending, a deliver
                       and a hook-check together), each run once per trapped call of one run
                       with each fault at calls in turn (killed before it, after it, failed
                       with each error, the power cut after it); prints every violating point
                       with its replay, and how many points and violations; runs to its end
                       unless --seconds is given
    -h, --help         print this text
    --version          print the version

Exit status: 0 nothing found, 1 a violation found, 2 a usage or set-up error.
SIGINT, SIGTERM, SIGHUP or SIGQUIT: the seed, the histories run and every violation found so far
are printed (in the format chosen), the homes removed and the runs killed, and the program ends
by that signal. Other signals a product sends it (SIGUSR1, SIGTSTP, ...) are ignored.

Environment:
    HOOK_CHAIN_VEK     the vek to run when --vek is not given, instead of the built-in one
    HOOK_CHAIN_KEEP_SANDBOX
                       set to anything but 0: the home of the reported history is kept, and its
                       path printed
    TERM, NO_COLOR     TERM=dumb or a non-empty NO_COLOR: the progress line uses no control
                       sequences
    TMPDIR             where sandbox homes are made

)" + version_text() +
         "The vek it runs when neither --vek nor HOOK_CHAIN_VEK is given:\n    " +
         built_in_vek_text() + "\n";
}

// The compiler joins the three literals into one, so HOOK_CHAIN_VERSION must expand to a quoted
// string. The newline at the end matters to help_text, which goes on with a new sentence right
// after it.
std::string version_text() {
  return "hook_chain_explore " HOOK_CHAIN_VERSION "\n";
}

}  // namespace explore
