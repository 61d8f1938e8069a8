// The element tree of task documents: read with expat, written back in
// document order with two-space indentation.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyk::tasks {

class XmlElement {
 public:
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::unique_ptr<XmlElement>> children;
  std::string text;  // character data, trimmed

  // The first child of that name, or null.
  XmlElement* child(std::string_view n) const;
  // The first child of that name, made when missing.
  XmlElement* ensure(std::string_view n);
  void remove(std::string_view n);
  // The child's text; empty when there is none.
  std::string child_text(std::string_view n) const;
  std::unique_ptr<XmlElement> clone() const;
};

// Null for a text that is not well-formed XML.
std::unique_ptr<XmlElement> parse_xml(std::string_view utf8);
// With an XML declaration naming UTF-16 (the text the service hands out).
std::string write_xml(const XmlElement& root);

}  // namespace vyk::tasks
