// The scoped XML element writer that the JUnit report is written through.
#include "format/xml_element.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

using harness::XmlElement;

// Checks the exact text XmlElement writes, relying on scope to close elements: a temporary closes
// at the end of its statement, a named element at the end of its block, children before parents.
TEST(XmlElement, ClosesEveryElementInOrderAndEscapesWhatItWrites) {
  std::ostringstream out;
  {
    XmlElement root(out, "root");
    // The value ends in a UTF-8 sequence cut short; its two bytes become one replacement
    // character.
    root.attribute("a", "x<\"&'>\n\xE2\x82");
    { const XmlElement empty = root.child("empty"); }
    root.line_end();
    root.child("text").text("1 < 2 ]]> \x01 \xF0\x9F\x98");
    XmlElement outer = root.child("outer");
    outer.child("inner").attribute("k", "v");
  }
  EXPECT_EQ(out.str(),
            "<root a=\"x&lt;&quot;&amp;&apos;&gt;&#10;\xEF\xBF\xBD\"><empty/>\n"
            "<text>1 &lt; 2 ]]&gt; \xEF\xBF\xBD \xEF\xBF\xBD</text>"
            "<outer><inner k=\"v\"/></outer></root>");
}

TEST(XmlElement, RefusesAnAttributeAfterContentAndStillClosesWhenUnwound) {
  std::ostringstream out;
  // The exception destroys child before root, so both end tags are still written in order.
  EXPECT_THROW(
      {
        XmlElement root(out, "root");
        XmlElement child = root.child("child");
        child.text("t");
        child.attribute("late", "x");
      },
      std::logic_error);
  EXPECT_EQ(out.str(), "<root><child>t</child></root>");
}

}  // namespace
