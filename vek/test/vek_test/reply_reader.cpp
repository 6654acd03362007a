/*
 * Turns hook-check's standard output back into values a test can compare. The JSON envelope is
 * read first, then the wrapper element is stripped from its context, and the message elements are
 * consumed from front to back. Each field is unescaped only after its raw delimiter has been
 * found, so escaped markup in a message cannot end the field early. A departure from the expected
 * layout throws.
 */
#include "vek_test/reply_reader.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vek_test {

// Decodes in a single pass and never rescans its own output, so "&amp;lt;" becomes "&lt;" and not
// "<".
std::string xml_unescaped(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string plain;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, character] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        plain += character;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    // Character references, as vek writes them for tab, line feed and carriage return.
    if (!replaced && text.substr(i).starts_with("&#")) {
      // A missing ';' makes find return npos; clamping it to the size keeps the from_chars range
      // inside the text, and the check below then rejects it.
      const std::size_t end = std::min(text.find(';', i), text.size());
      unsigned code = 0;
      const auto [stop, error] = std::from_chars(text.data() + i + 2, text.data() + end, code);
      // The digits must fill everything up to the ';': "&#10;" yields code 10, a line feed, while
      // "&#x9;" stops at the 'x' and stays as written. The bound 0x80 keeps the result to one
      // ASCII byte.
      if (end < text.size() && error == std::errc() && stop == text.data() + end && code < 0x80) {
        plain += static_cast<char>(code);
        i = end + 1;
        replaced = true;
      }
    }
    if (!replaced) plain += text[i++];
  }
  return plain;
}

Reply read_reply(std::string_view stdout_text) {
  const auto json = nlohmann::json::parse(stdout_text);
  const auto& output = json.at("hookSpecificOutput");
  Reply reply{output.at("hookEventName").get<std::string>(),
              output.at("additionalContext").get<std::string>(),
              {}};

  static const std::string kOpen = "<vek_messages>\n";
  static const std::string kClose = "</vek_messages>";
  const std::string& context = reply.context;
  if (!context.starts_with(kOpen) || !context.ends_with(kClose)) {
    throw std::runtime_error("context is not one <vek_messages> element: " + context);
  }
  // The subtraction cannot wrap: the opening tag ends in a line feed, which the closing tag lacks,
  // so the two matches never overlap.
  const std::string inner =
      context.substr(kOpen.size(), context.size() - kOpen.size() - kClose.size());
  // Raw '<' and '"' only ever delimit the tags: message text that shows them escaped its escaping.
  std::string_view rest(inner);
  // Cuts the next field off the front of rest, so the calls must follow the order of the fields in
  // the text.
  const auto take_until = [&rest](std::string_view delimiter, std::string_view forbidden) {
    const std::size_t end = rest.find(delimiter);
    const std::string_view field = rest.substr(0, end);
    if (end == std::string_view::npos || field.find_first_of(forbidden) != std::string_view::npos) {
      throw std::runtime_error("malformed message element: " + std::string(rest.substr(0, 200)));
    }
    rest.remove_prefix(end + delimiter.size());
    return xml_unescaped(field);
  };
  while (!rest.empty()) {
    if (!rest.starts_with("<message from=\"")) {
      throw std::runtime_error("unexpected text inside <vek_messages>: " +
                               std::string(rest.substr(0, 200)));
    }
    rest.remove_prefix(std::string_view("<message from=\"").size());
    ShownMessage message;
    message.from = take_until("\" time=\"", "<>\"");
    message.time = take_until("\">", "<>\"");
    // A raw '"' is accepted in a body, unlike in the attributes. The line feed belongs to the
    // delimiter, so rest is left at the next element or empty.
    message.body = take_until("</message>\n", "<>");
    reply.messages.push_back(std::move(message));
  }
  return reply;
}

}  // namespace vek_test
