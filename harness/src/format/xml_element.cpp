/*
 * Streams XML straight to the output without building a tree: one flag decides whether attributes
 * are still accepted and which closing form the destructor writes. Parent and child share the
 * stream, so a child must be destroyed before its parent gets more content.
 */
#include "format/xml_element.hpp"

#include <stdexcept>

#include "common/xml_text.hpp"

namespace harness {

XmlElement::XmlElement(std::ostream& out, std::string_view name) : out_(out), name_(name) {
  out_ << '<' << name_;
}

XmlElement::~XmlElement() {
  if (start_tag_open_) {
    out_ << "/>";
  } else {
    out_ << "</" << name_ << '>';
  }
}

XmlElement& XmlElement::attribute(std::string_view name, std::string_view value) {
  if (!start_tag_open_) {
    throw std::logic_error("XML attribute " + std::string(name) + " after the content of " +
                           std::string(name_));
  }
  out_ << ' ' << name << "=\"" << common::xml_escaped(value, common::XmlPlace::kAttribute) << '"';
  return *this;
}

XmlElement& XmlElement::text(std::string_view content) {
  // Even empty content closes the start tag, so the element ends as "<a></a>", not "<a/>".
  close_start_tag();
  // Content too keeps its tabs and line breaks as references, as the reports always have.
  out_ << common::xml_escaped(content, common::XmlPlace::kAttribute);
  return *this;
}

XmlElement& XmlElement::line_end() {
  close_start_tag();
  out_ << '\n';
  return *this;
}

XmlElement XmlElement::child(std::string_view name) {
  close_start_tag();
  // Constructed in place in the caller: no temporary exists whose destructor would write a second
  // end tag.
  return XmlElement(out_, name);
}

void XmlElement::close_start_tag() {
  if (!start_tag_open_) return;
  out_ << '>';
  start_tag_open_ = false;
}

}  // namespace harness
