/*
 * Builds message bodies that can be recognised in a product's output, and reads them back. A body
 * is a prefix, a six-digit number, letters, a K and a six-digit checksum of all that precedes the
 * K. It depends on seed and number alone, so a later reader can rebuild it and compare. Candidates
 * are cut out of output by their characters only; shape and checksum are separate tests. The reply
 * check stands apart and looks just at brackets and strings.
 */
#include "explore/body.hpp"

#include <algorithm>
#include <cctype>
#include <random>

namespace explore {

namespace {

constexpr std::string_view body_prefix = "vekB";
constexpr std::size_t number_digits = 6;
constexpr std::size_t checksum_digits = 6;
constexpr std::size_t fewest_letters = 8;

// The letters of message `number` in a history planned from `seed`: 8 to 64, or, in a history
// of large bodies, 6 to 24 KiB for its first eight messages and 128 to 1,024 for the rest (a
// burst's), so that all of them together stay within what the explorer keeps of one run's output.
std::size_t letters_of(std::uint64_t seed, int number, std::mt19937_64& random) {
  if (!large_bodies(seed)) return fewest_letters + random() % 57;
  // The + 1 makes the upper end reachable: 6,144 plus 0 to 18,432 gives at most 24,576 letters.
  if (number <= 8) return (6 << 10) + random() % ((18 << 10) + 1);
  return 128 + random() % (1024 - 128 + 1);
}

// FNV-1a, folded to six decimal digits.
std::string checksum(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and change
    // the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::string digits = std::to_string(hash % 1'000'000);
  // Padding keeps the width fixed, 4217 becoming 004217, so readers can find the K by counting
  // from the end.
  return std::string(checksum_digits - digits.size(), '0') + digits;
}

bool all_digits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool large_bodies(std::uint64_t seed) {
  // Drawn from a generator of its own, so every message of a history gets the same answer, and
  // asking takes nothing from the bodies' random sequence.
  return std::mt19937_64(seed ^ 0x1a26eULL)() % 100 < 20;
}

std::string message_body(std::uint64_t seed, int number) {
  std::mt19937_64 random(seed ^ (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(number + 1)));
  // The number must lie in 0 to 999,999, since a seventh digit would wrap the padding length
  // below. Number 7 gives vekB000007.
  std::string digits = std::to_string(number);
  std::string body =
      std::string(body_prefix) + std::string(number_digits - digits.size(), '0') + digits;
  static constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The length is the first draw and the letters follow; another order would change the bodies
  // that a seed gives.
  const std::size_t length = letters_of(seed, number, random);
  for (std::size_t i = 0; i < length; ++i)
    body.push_back(letters[random() % letters.size()]);
  return body + "K" + checksum(body);
}

bool has_body_form(std::string_view text) {
  // 4 + 6 + 1 + 6 = 17 characters besides the letters, so the shortest text accepted has 25. The
  // checksum's value is not compared here, only its digits' form.
  constexpr std::size_t fixed = body_prefix.size() + number_digits + 1 + checksum_digits;
  if (text.size() < fixed + fewest_letters || text.size() > fixed + most_body_letters ||
      !text.starts_with(body_prefix)) {
    return false;
  }
  const std::string_view letters =
      text.substr(body_prefix.size() + number_digits, text.size() - fixed);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return all_digits(text.substr(body_prefix.size(), number_digits)) &&
         std::all_of(letters.begin(), letters.end(), letter) &&
         text[text.size() - checksum_digits - 1] == 'K' &&
         all_digits(text.substr(text.size() - checksum_digits));
}

std::optional<int> body_number(std::string_view text) {
  constexpr std::size_t shortest = body_prefix.size() + number_digits + 1 + checksum_digits;
  // The length test must come first, as the subtractions below would wrap on a shorter text.
  if (text.size() < shortest || !text.starts_with(body_prefix)) return std::nullopt;
  const std::string_view signed_part = text.substr(0, text.size() - checksum_digits - 1);
  const std::string_view number = text.substr(body_prefix.size(), number_digits);
  // Checking the digits here also means std::stoi below cannot throw: six digits fit an int.
  if (text[signed_part.size()] != 'K' || !all_digits(number) ||
      text.substr(text.size() - checksum_digits) != checksum(signed_part)) {
    return std::nullopt;
  }
  return std::stoi(std::string(number));
}

// The views point into output, which must outlive them. Repeats are kept, and a truncated body is
// returned as it stands.
std::vector<std::string_view> shown_bodies(std::string_view output) {
  std::vector<std::string_view> found;
  std::size_t at = output.find(body_prefix);
  while (at != std::string_view::npos) {
    std::size_t end = at;
    while (end < output.size() && letter_or_digit(output[end]))
      ++end;
    found.push_back(output.substr(at, end - at));
    // Resumes after the whole stretch of letters and digits, so a prefix inside it starts no
    // second entry.
    at = output.find(body_prefix, end);
  }
  return found;
}

bool reply_complete(std::string_view output) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!output.empty() && space(output.front()))
    output.remove_prefix(1);
  while (!output.empty() && space(output.back()))
    output.remove_suffix(1);
  // A bare string or number is not accepted as a reply. Past this test the first character always
  // opens a bracket.
  if (output.empty() || (output.front() != '{' && output.front() != '[')) return false;
  std::string closers;  // what each open bracket awaits, innermost last
  bool in_string = false;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return false;
      closers.pop_back();
      // The outermost value ends here: anything after it is no part of one reply.
      if (closers.empty()) return i + 1 == output.size();
    }
  }
  // Reached when a bracket or string is still open, as in a reply cut off midway.
  return false;
}

}  // namespace explore
