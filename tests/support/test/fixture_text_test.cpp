// The texts the suite hands the product: JSON strings, settings, hook inputs.
#include <gtest/gtest.h>

#include "support/json_string.hpp"
#include "support/product.hpp"
#include "support/sandbox.hpp"

namespace support {
namespace {

// Quotes, backslashes and bytes below 0x20 are escaped, with four lower-case hex digits where no
// short form exists. The slash, 0x7f and bytes from 0x80 up pass unchanged, even when they are not
// valid UTF-8.
TEST(JsonString, EscapesOnlyWhatTheRecordFormatNames) {
  // The control-byte case passes its length, 4, because its first byte is NUL and would otherwise
  // end the string at once.
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"cache-agent", R"("cache-agent")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\""},
      {"\xFF\xC0", "\"\xFF\xC0\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

TEST(SettingsText, WritesTheProductPathTwiceWithForwardSlashes) {
  const struct {
    std::string product;
    std::string slashed;
  } cases[] = {
      {"/opt/vek/bin/vek", "/opt/vek/bin/vek"},
      {R"(C:\build\vek.exe)", "C:/build/vek.exe"},
      {R"(\\server\share\vek "quoted")", R"(//server/share/vek "quoted")"},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so key order and spacing count as well.
    EXPECT_EQ(settings_text(c.product), R"({"env":{"VEK":")" + c.slashed + R"(","LIVE":")" +
                                            c.slashed + R"( live"},"hooks":{}})");
  }
}

TEST(HookInput, IsCompactJsonWithoutLineFeed) {
  EXPECT_EQ(hook_check_input("test-session-chain-007"),
            R"({"session_id":"test-session-chain-007"})");
  // 15 bytes before the id, 22 of id and 2 after it make 39; a trailing line feed would give 40.
  EXPECT_EQ(hook_check_input("test-session-chain-007").size(), 39u);
  EXPECT_EQ(hook_idle_input("test-session-chain-007"),
            R"({"session_id":"test-session-chain-007","hook_event_name":"Stop"})");
  // The event member adds 25 bytes to those 39.
  EXPECT_EQ(hook_idle_input("test-session-chain-007").size(), 64u);
  // The id is escaped, so a quote inside it cannot end the JSON string.
  EXPECT_EQ(hook_check_input("a\"b"), R"({"session_id":"a\"b"})");
}

}  // namespace
}  // namespace support
