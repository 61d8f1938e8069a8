#include "platform/win/tasks/task_xml.h"

#include <expat.h>

#include <algorithm>

#include "platform/base/utf.h"

namespace vyk::tasks {

XmlElement* XmlElement::child(std::string_view n) const {
  for (const auto& c : children)
    if (c->name == n) return c.get();
  return nullptr;
}

XmlElement* XmlElement::ensure(std::string_view n) {
  if (XmlElement* c = child(n)) return c;
  children.push_back(std::make_unique<XmlElement>());
  children.back()->name = std::string(n);
  return children.back().get();
}

void XmlElement::remove(std::string_view n) {
  std::erase_if(children, [&](const auto& c) { return c->name == n; });
}

std::string XmlElement::child_text(std::string_view n) const {
  XmlElement* c = child(n);
  return c ? c->text : std::string();
}

std::unique_ptr<XmlElement> XmlElement::clone() const {
  auto e = std::make_unique<XmlElement>();
  e->name = name;
  e->attributes = attributes;
  e->text = text;
  for (const auto& c : children) e->children.push_back(c->clone());
  return e;
}

namespace {

constexpr int kMaxDepth = 64;

// expat's UTF-16 build (the one the whole program links): its texts in UTF-8.
std::string text_of(const XML_Char* s, size_t n) {
  return vyk::u8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}
std::string text_of(const XML_Char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return text_of(s, n);
}

struct Builder {
  std::unique_ptr<XmlElement> root;
  std::vector<XmlElement*> stack;
  bool failed = false;
};

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<Builder*>(data);
  if (b->failed) return;
  if (b->stack.size() >= kMaxDepth || (!b->root && !b->stack.empty())) {
    b->failed = true;
    return;
  }
  auto e = std::make_unique<XmlElement>();
  e->name = text_of(name);
  // The namespace declaration is written back by write_xml.
  for (int i = 0; atts[i]; i += 2)
    if (text_of(atts[i]) != "xmlns")
      e->attributes.emplace_back(text_of(atts[i]), text_of(atts[i + 1]));
  XmlElement* raw = e.get();
  if (b->stack.empty()) {
    if (b->root) {
      b->failed = true;
      return;
    }
    b->root = std::move(e);
  } else {
    b->stack.back()->children.push_back(std::move(e));
  }
  b->stack.push_back(raw);
}

void on_end(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (b->failed || b->stack.empty()) return;
  std::string& t = b->stack.back()->text;
  size_t first = t.find_first_not_of(" \t\r\n");
  t = first == std::string::npos ? std::string()
                                 : t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
  b->stack.pop_back();
}

void on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (!b->failed && !b->stack.empty())
    b->stack.back()->text += text_of(s, static_cast<size_t>(len));
}

void escape(const std::string& s, bool attribute, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        if (attribute) {
          *out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        *out += c;
    }
  }
}

void write(const XmlElement& e, int depth, bool top, std::string* out) {
  out->append(static_cast<size_t>(depth) * 2, ' ');
  *out += "<" + e.name;
  if (top) *out += " xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"";
  for (const auto& [k, v] : e.attributes) {
    *out += " " + k + "=\"";
    escape(v, true, out);
    *out += "\"";
  }
  if (e.children.empty() && e.text.empty()) {
    *out += " />\n";
    return;
  }
  *out += ">";
  if (e.children.empty()) {
    escape(e.text, false, out);
  } else {
    *out += "\n";
    for (const auto& c : e.children) write(*c, depth + 1, false, out);
    out->append(static_cast<size_t>(depth) * 2, ' ');
  }
  *out += "</" + e.name + ">\n";
}

}  // namespace

std::unique_ptr<XmlElement> parse_xml(std::string_view utf8) {
  static const XML_Char kUtf8[] = {'U', 'T', 'F', '-', '8', 0};
  XML_Parser p = XML_ParserCreate(kUtf8);
  if (!p) return nullptr;
  Builder b;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  bool ok = XML_Parse(p, utf8.data(), static_cast<int>(utf8.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  if (!ok || b.failed || !b.root) return nullptr;
  return std::move(b.root);
}

std::string write_xml(const XmlElement& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  write(root, 0, true, &out);
  return out;
}

}  // namespace vyk::tasks
