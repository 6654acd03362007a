// Text made safe for XML 1.0 character data and attribute values: the one escaping of the JUnit
// reports and of vek's replies.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Where the text goes. A reader turns a raw tab or line feed inside an attribute into a space,
// so there they are written as references; in content they may stand as they are. The attribute
// form is right in content too, where it keeps every white space character as a reference.
enum class XmlPlace { kContent, kAttribute };

// Escapes & < > " ' as entities, a carriage return as "&#13;" everywhere (a reader turns a raw
// one into a line feed), and in an attribute also tab and line feed ("&#9;", "&#10;").
// Characters that XML 1.0 forbids even as references (the other C0 controls, U+FFFE, U+FFFF)
// become U+FFFD, and so does each maximal ill-formed subpart of invalid UTF-8. Since '>' is
// always escaped, the result never holds "]]>".
std::string xml_escaped(std::string_view text, XmlPlace place);

}  // namespace common
