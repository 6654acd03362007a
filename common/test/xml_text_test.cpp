// XML escaping: the same bytes for a JUnit report and a vek reply as each has always written,
// and nothing an XML 1.0 reader must reject.
#include "common/xml_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using common::XmlPlace;
using namespace std::string_view_literals;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string content;    // as escaped for character data
  std::string attribute;  // as escaped for an attribute value
};

TEST(XmlEscaped, EscapesSpecialsReferencesWhiteSpaceByPlaceAndReplacesWhatXmlForbids) {
  const std::string fffd(kFffd);
  const std::vector<EscapeCase> cases = {
      {"plain", "vek 1.0", "vek 1.0", "vek 1.0"},
      {"empty", "", "", ""},
      {"the five specials", "<a href=\"x\">&'</a>",
       "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;",
       "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
      {"an entity is escaped again", "&amp;", "&amp;amp;", "&amp;amp;"},
      {"a CDATA end", "]]>", "]]&gt;", "]]&gt;"},
      // A reader folds raw white space in an attribute into spaces, and a raw CR into a LF.
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\tb\nc&#13;d", "a&#9;b&#10;c&#13;d"},
      {"CR LF", "x\r\ny", "x&#13;\ny", "x&#13;&#10;y"},
      {"C0 controls", "\x01\x07\x1b[0m\x1f"sv, fffd + fffd + fffd + "[0m" + fffd,
       fffd + fffd + fffd + "[0m" + fffd},
      {"NUL", "a\0b"sv, "a" + fffd + "b", "a" + fffd + "b"},
      {"DEL and C1 are XML characters", "\x7f\xC2\x85", "\x7f\xC2\x85", "\x7f\xC2\x85"},
      {"U+FFFD stays", "\xEF\xBF\xBD", fffd, fffd},
      {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd, fffd + fffd},
      {"the last code point and an emoji", "\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80",
       "\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80"},
      // One U+FFFD per maximal ill-formed subpart, as everywhere else.
      {"a cut sequence", "\xE2\x82x", fffd + "x", fffd + "x"},
      {"an encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
      {"an overlong form", "\xC0\xBC", fffd + fffd, fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},
      {"a stray continuation byte", "a\x80<", "a" + fffd + "&lt;", "a" + fffd + "&lt;"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::xml_escaped(c.text, XmlPlace::kContent), c.content);
    EXPECT_EQ(common::xml_escaped(c.text, XmlPlace::kAttribute), c.attribute);
  }
}

}  // namespace
