// The command line: argv and the environment become Options, or a Refusal with the reason.
// Parsing runs in two passes: the first splits the arguments into option occurrences and filters
// (unknown names, missing or unwanted values, repeats); the second gives each occurrence its
// meaning, so that `-Z unstable-options` may come after the experimental options it allows.
#include <limits>

#include "common/available_cores.hpp"
#include "options.hpp"

namespace harness {
namespace {

// Shared by the check and the refusal messages, so the value asked for is the value accepted.
constexpr std::string_view kUnstableOptions = "unstable-options";

struct Occurrence {
  // Points into the option table and is compared by address, so the rows must stay in place while
  // occurrences are in use.
  const OptionRow* row;
  std::string written_name;  // as the user wrote it, without dashes (quiet or q)
  std::string value;         // empty for flags
};

struct SplitCommandLine {
  std::vector<Occurrence> occurrences;
  std::vector<std::string> filters;
};

// An empty name, as in `--=x`, matches no row, not even one whose long name or alias is empty.
const OptionRow* find_long(std::string_view name) {
  for (const auto& row : option_table()) {
    if (!name.empty() && (row.long_name == name || row.hidden_alias == name)) return &row;
  }
  return nullptr;
}

// Rows without a short name hold '\0' and are passed over.
const OptionRow* find_short(char name) {
  for (const auto& row : option_table()) {
    if (row.short_name != '\0' && row.short_name == name) return &row;
  }
  return nullptr;
}

// The name comes without its dashes or value: an unknown `--foo=1` is reported as 'foo'.
Refusal unrecognized(std::string_view name) {
  return {"Unrecognized option: '" + std::string(name) + "'"};
}
Refusal missing_argument(std::string_view name) {
  return {"Argument to option '" + std::string(name) + "' missing"};
}

// First pass: which options were given, with which values, and which arguments are filters.
std::variant<SplitCommandLine, Refusal> split_arguments(std::span<const std::string> args) {
  SplitCommandLine split;
  // Which rows were given already, by their place in the table: one look per option, so that
  // tens of thousands of --skip cost no more than as many lookups.
  std::vector<bool> given(option_table().size(), false);
  auto record = [&split, &given](const OptionRow* row, std::string name,
                                 std::string value) -> std::optional<Refusal> {
    const auto place = static_cast<std::size_t>(row - option_table().data());
    if (given[place] && !row->repeatable) {
      return Refusal{"Option '" + name + "' given more than once"};
    }
    given[place] = true;
    split.occurrences.push_back({row, std::move(name), std::move(value)});
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "--") {
      split.filters.insert(split.filters.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
      break;
    }
    if (arg.starts_with("--")) {
      const std::string body = arg.substr(2);
      const auto equals = body.find('=');
      const std::string name = body.substr(0, equals);
      const OptionRow* row = find_long(name);
      if (row == nullptr) return unrecognized(name);
      std::string value;
      if (row->value_name.empty()) {
        if (equals != std::string::npos) {
          return Refusal{"Option '" + name + "' does not take an argument"};
        }
      } else if (equals != std::string::npos) {
        value = body.substr(equals + 1);
      } else if (has_next) {
        value = args[++i];
      } else {
        return missing_argument(name);
      }
      if (auto refusal = record(row, name, std::move(value))) return *refusal;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Short flags may be grouped (-hq); a short option with a value takes the rest of the
      // argument (-Zunstable-options) or, when nothing is left, the next argument.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        const std::string name(1, arg[j]);
        const OptionRow* row = find_short(arg[j]);
        if (row == nullptr) return unrecognized(name);
        std::string value;
        const bool takes_value = !row->value_name.empty();
        if (takes_value) {
          if (j + 1 < arg.size()) {
            value = arg.substr(j + 1);
          } else if (has_next) {
            value = args[++i];
          } else {
            return missing_argument(name);
          }
        }
        if (auto refusal = record(row, name, std::move(value))) return *refusal;
        if (takes_value) break;
      }
    } else {
      split.filters.push_back(arg);
    }
  }
  return split;
}

std::string experimental_option_refusal(const OptionRow& row) {
  return "the option `--" + std::string(row.long_name) + "` is only accepted with -Z " +
         std::string(kUnstableOptions);
}

// A refusal for -Z itself, or nullopt when every -Z given is accepted.
std::optional<Refusal> check_unstable_flags(const SplitCommandLine& split, const Environment& env,
                                            const VariableNames& names) {
  for (const auto& occurrence : split.occurrences) {
    if (occurrence.row->id != OptionId::unstable_flags) continue;
    // Only the variable's presence counts; an empty value is enough.
    if (!env.contains(names.bootstrap)) {
      return Refusal{"the option `-Z` is only accepted when " + names.bootstrap + " is set"};
    }
    if (occurrence.value != kUnstableOptions) {
      return Refusal{"unknown -Z value: " + occurrence.value + " (only " +
                     std::string(kUnstableOptions) + " is accepted)"};
    }
  }
  return std::nullopt;
}

std::optional<ColorChoice> parse_color(std::string_view value) {
  if (value == "auto") return ColorChoice::automatic;
  if (value == "always") return ColorChoice::always;
  if (value == "never") return ColorChoice::never;
  return std::nullopt;
}

std::optional<OutputFormat> parse_format(std::string_view value) {
  if (value == "pretty") return OutputFormat::pretty;
  if (value == "terse") return OutputFormat::terse;
  if (value == "json") return OutputFormat::json;
  if (value == "junit") return OutputFormat::junit;
  return std::nullopt;
}

struct ParsedNumber {
  std::uint64_t value = 0;
  // Views string literals, so it stays valid after parse_unsigned returns.
  std::string_view error;  // empty when `value` holds the number
};

// Decimal digits with an optional leading '+', read left to right so that the first fault
// found is the one reported.
ParsedNumber parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return {0, "cannot parse integer from empty string"};
  std::string_view digits = text;
  // A lone "+" is kept, so that the loop refuses it as an invalid digit instead of returning 0.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {0, "invalid digit found in string"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. With a max of 255, 25 followed by 5
    // passes, since (255 - 5) / 10 is 25, while 25 followed by 6 is refused, since (255 - 6) / 10
    // is 24. `max` must be at least 9, or the subtraction itself would wrap.
    if (value > (max - digit) / 10) return {0, "number too large to fit in target type"};
    value = value * 10 + digit;
  }
  return {value, {}};
}

// Bounds thread counts by std::size_t, so the later casts to that type lose nothing.
constexpr auto kMaxThreads = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max());

// Second pass: the meaning of each occurrence, in the order given.
std::variant<Options, Refusal> interpret(const SplitCommandLine& split, const Environment& env,
                                         const VariableNames& names) {
  Options options;
  options.filters = split.filters;
  bool unstable = false;
  bool quiet = false;
  bool format_given = false;
  bool no_capture = false;
  for (const auto& occurrence : split.occurrences) {
    // Looks through all occurrences before any is interpreted, because -Z may stand after the
    // option it allows. Presence is enough here: check_unstable_flags has already refused a bad
    // value.
    unstable = unstable || occurrence.row->id == OptionId::unstable_flags;
  }

  for (const auto& [row, name, value] : split.occurrences) {
    if (row->experimental && !unstable) return Refusal{experimental_option_refusal(*row)};
    switch (row->id) {
      case OptionId::include_ignored:
      case OptionId::ignored:
        // Works in either order: whichever of the two comes second finds run_ignored already set.
        if (options.run_ignored != RunIgnored::no) {
          return Refusal{"the options --include-ignored and --ignored are mutually exclusive"};
        }
        options.run_ignored = row->id == OptionId::ignored ? RunIgnored::only : RunIgnored::also;
        break;
      case OptionId::test:
        options.test = true;
        break;
      case OptionId::bench:
        options.bench = true;
        break;
      case OptionId::list:
        options.list = true;
        break;
      case OptionId::help:
        options.help = true;
        break;
      case OptionId::logfile:
        options.logfile = value;
        break;
      case OptionId::no_capture:
        no_capture = true;
        break;
      case OptionId::test_threads: {
        const auto parsed = parse_unsigned(value, kMaxThreads);
        if (!parsed.error.empty()) {
          return Refusal{"argument for --test-threads must be a number > 0 (error: " +
                         std::string(parsed.error) + ")"};
        }
        // Zero parses as a number, so it needs a refusal of its own.
        if (parsed.value == 0) return Refusal{"argument for --test-threads must not be 0"};
        options.test_threads = static_cast<std::size_t>(parsed.value);
        break;
      }
      case OptionId::skip:
        options.skip.push_back(value);
        break;
      case OptionId::quiet:
        quiet = true;
        break;
      case OptionId::exact:
        options.exact = true;
        break;
      case OptionId::color: {
        const auto color = parse_color(value);
        if (!color) {
          return Refusal{"argument for --color must be auto, always, or never (was " + value + ")"};
        }
        options.color = *color;
        break;
      }
      case OptionId::format: {
        const auto format = parse_format(value);
        if (!format) {
          return Refusal{"argument for --format must be pretty, terse, json or junit (was " +
                         value + ")"};
        }
        // The -Z rule here depends on the value: pretty and terse pass this test without it. An
        // unknown format is refused first, with or without -Z.
        if ((*format == OutputFormat::json || *format == OutputFormat::junit) && !unstable) {
          return Refusal{"the format `" + value + "` is only accepted with -Z " +
                         std::string(kUnstableOptions)};
        }
        options.format = *format;
        format_given = true;
        break;
      }
      case OptionId::show_output:
        options.show_output = true;
        break;
      case OptionId::unstable_flags:
        break;  // checked before this pass
      case OptionId::fail_fast:
        options.fail_fast = true;
        break;
      case OptionId::shuffle:
        options.shuffle = true;
        break;
      case OptionId::shuffle_seed: {
        const auto parsed = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
        if (!parsed.error.empty()) {
          return Refusal{"argument for --shuffle-seed must be a number (error: " +
                         std::string(parsed.error) + ")"};
        }
        // A seed implies shuffling, so --shuffle need not be given as well. Zero is an ordinary
        // seed, unlike a zero thread count.
        options.shuffle = true;
        options.shuffle_seed = parsed.value;
        break;
      }
      case OptionId::report_time:
        options.report_time = true;
        break;
      case OptionId::ensure_time:
        options.ensure_time = true;
        break;
      case OptionId::force_run_in_process:
        options.force_run_in_process = true;
        break;
      case OptionId::exclude_should_panic:
        options.exclude_should_panic = true;
        break;
    }
  }

  // Settled after the loop so that order does not matter: `-q --format pretty` and `--format
  // pretty -q` both give pretty.
  if (quiet && !format_given) options.format = OutputFormat::terse;
  const auto capture_switch = env.find(names.capture_switch);
  // Any value but "0" turns capture off, an empty one included. "0" does not bring capture back
  // when the command line has switched it off.
  if (capture_switch != env.end() && capture_switch->second != "0") no_capture = true;
  options.capture = !no_capture;
  return options;
}

}  // namespace

// The order of the steps decides which answer wins: errors from splitting, then help, then the -Z
// checks, then the meaning of each option. interpret relies on the -Z checks having passed.
std::variant<Options, Refusal> parse_command_line(std::span<const std::string> args,
                                                  const Environment& env,
                                                  const VariableNames& names) {
  auto split = split_arguments(args);
  if (auto* refusal = std::get_if<Refusal>(&split)) return std::move(*refusal);
  const auto& command_line = std::get<SplitCommandLine>(split);
  // Help is printed whatever else the command line holds, so one can always read how to fix it.
  for (const auto& occurrence : command_line.occurrences) {
    if (occurrence.row->id == OptionId::help) {
      // Starts from fresh Options, so the other settings are dropped and their values go
      // unchecked: `--help --color blue` still gives help.
      Options options;
      options.help = true;
      return options;
    }
  }
  if (auto refusal = check_unstable_flags(command_line, env, names)) return std::move(*refusal);
  return interpret(command_line, env, names);
}

std::variant<std::size_t, Refusal> resolve_thread_count(const Options& options,
                                                        const Environment& env,
                                                        const VariableNames& names) {
  if (options.test_threads) return *options.test_threads;
  if (const auto variable = env.find(names.thread_count); variable != env.end()) {
    const auto parsed = parse_unsigned(variable->second, kMaxThreads);
    if (!parsed.error.empty() || parsed.value == 0) {
      return Refusal{names.thread_count + " is `" + variable->second +
                     "`, should be a positive integer."};
    }
    return static_cast<std::size_t>(parsed.value);
  }
  // The CPUs this process may run on: in a container often fewer than the machine has.
  return common::available_cores();
}

}  // namespace harness
