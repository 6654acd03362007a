// Text made safe for XML 1.0 attribute values and character data.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// Escapes & < > " ' as entities and tab, line feed and carriage return as character references
// (so attribute values keep them). Characters that XML 1.0 forbids even as references (other C0
// controls, U+FFFE, U+FFFF) and invalid UTF-8 become U+FFFD. Since '>' is always escaped, the
// result never holds "]]>".
std::string xml_escape(std::string_view text);

}  // namespace harness
