// A scoped XML element: writes its start tag when made and closes itself when it goes, so every
// element written is closed, in order, and every attribute value and text is escaped.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace harness {

class XmlElement {
 public:
  // Starts `<name` on `out`; the start tag stays open for attributes until content follows.
  XmlElement(std::ostream& out, std::string_view name);
  // "/>" when nothing was put inside, else "</name>".
  ~XmlElement();
  XmlElement(const XmlElement&) = delete;
  XmlElement& operator=(const XmlElement&) = delete;

  // ` name="value"`, the value escaped; only while the start tag is open.
  XmlElement& attribute(std::string_view name, std::string_view value);
  // Character data, escaped.
  XmlElement& text(std::string_view content);
  // A line end between child elements, written as it is (character data would escape it).
  XmlElement& line_end();
  // A child element, written inside this one.
  [[nodiscard]] XmlElement child(std::string_view name);

 private:
  void close_start_tag();

  std::ostream& out_;
  std::string name_;
  bool start_tag_open_ = true;
};

}  // namespace harness
