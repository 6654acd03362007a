// Text made safe for XML 1.0 attribute values and character data.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// Escapes & < > " ' as entities and tab, line feed and carriage return as character references
// (so attribute values keep them). Characters that XML 1.0 forbids even as references (other C0
// controls, U+FFFE, U+FFFF) become U+FFFD, and so does each maximal ill-formed subpart of invalid
// UTF-8, as in every other output. Since '>' is always escaped, the result never holds "]]>".
std::string xml_escape(std::string_view text);

}  // namespace harness
