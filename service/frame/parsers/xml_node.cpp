#include "service/frame/parsers/xml_node.h"

#ifndef XML_UNICODE
#define XML_UNICODE
#endif
#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <type_traits>

static_assert(sizeof(XML_Char) == 2, "expat must be its UTF-16 build (libexpatw, XML_UNICODE)");
static_assert(std::is_same_v<XML_Char, unsigned short>, "callback signatures in xml_node.h");

namespace {

const char16_t* U16(const XML_Char* s) { return reinterpret_cast<const char16_t*>(s); }

std::u16string Ascii16(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

std::u16string Address16(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return Ascii16(buf);
}

bool IsTrimmed(char16_t c) { return c == ' ' || c == '\n' || c == '\r'; }

// Spaces, line feeds and carriage returns go from both ends; tabs and other
// white space stay.
std::u16string TrimCharacterData(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

}  // namespace

const std::u16string& XmlItem::ToString() {
  text_ = name_;
  text_ += u'=';
  text_ += value_;
  return text_;
}

XmlNode::XmlNode(std::u16string tag, XmlNode* parent)
    : XmlItem(parent ? parent->path() + u"." + tag : tag, {}),
      parent_(parent),
      tag_(std::move(tag)) {}

XmlItem* XmlNode::AddAttribute(std::u16string name, std::u16string value) {
  auto item = std::make_unique<XmlItem>(name, std::move(value));
  XmlItem* raw = item.get();
  attributes_.insert_or_assign(std::move(name), std::move(item));
  return raw;
}

XmlNode* XmlNode::AddChild(std::unique_ptr<XmlNode> node) {
  XmlNode* raw = node.get();
  const std::u16string tag = raw->tag();
  children_.emplace(tag, std::move(node));  // equal keys go after the ones present
  return raw;
}

XmlItem* XmlNode::GetAttribute(std::u16string_view name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? nullptr : it->second.get();
}

std::vector<XmlNode*> XmlNode::GetChildren(std::u16string_view tag) const {
  std::vector<XmlNode*> out;
  auto [b, e] = children_.equal_range(tag);
  for (auto it = b; it != e; ++it) out.push_back(it->second.get());
  return out;
}

const std::u16string& XmlNode::ToString() {
  std::u16string t = u"Node (" + Address16(this) + u"): Name=" + name_ + u" Value=" + value_;
  if (parent_)
    t += u" Parent(" + Address16(parent_) + u"=" + parent_->path() + u")";
  else
    t += u" Parent=NULL";
  for (auto& [n, attr] : attributes_) t += u"\n\t" + name_ + u"@" + attr->ToString();
  for (auto& [n, child] : children_) t += u"\n\t " + child->ToString();
  text_ = std::move(t);
  return text_;
}

XmlDocument::XmlDocument(const char* encoding) {
  const std::u16string enc = encoding ? Ascii16(encoding) : std::u16string();
  parser_ = XML_ParserCreate(encoding ? reinterpret_cast<const XML_Char*>(enc.c_str()) : nullptr);
  if (!parser_) throw XmlParserAllocError();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XmlDocument::OnStartElement, &XmlDocument::OnEndElement);
  XML_SetCharacterDataHandler(parser_, &XmlDocument::OnCharacterData);
}

XmlDocument::~XmlDocument() {
  if (parser_) XML_ParserFree(parser_);
  top_.clear();
}

int XmlDocument::Parse(std::string_view text, bool final) {
  int status = XML_STATUS_OK;
  // expat takes an int length: feed very large texts in pieces.
  do {
    const size_t n = std::min<size_t>(text.size(), INT_MAX / 2);
    const bool last = final && n == text.size();
    status = XML_Parse(parser_, text.data(), static_cast<int>(n), last ? 1 : 0);
    text.remove_prefix(n);
  } while (status == XML_STATUS_OK && !text.empty());
  if (status != XML_STATUS_OK || final) FinishOpenNodes();
  return status == XML_STATUS_OK ? 1 : 0;
}

std::string XmlDocument::ErrorText() const {
  if (too_deep_) {
    return "element nesting deeper than " + std::to_string(kMaxDepth) + " at line " +
           std::to_string(XML_GetCurrentLineNumber(parser_));
  }
  const XML_Error code = XML_GetErrorCode(parser_);
  if (code == XML_ERROR_NONE) return {};
  const XML_LChar* msg = XML_ErrorString(code);
  return std::string(msg ? msg : "unknown error") + " at line " +
         std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser_));
}

XmlNode* XmlDocument::AddNode(std::u16string_view tag, const char16_t* const* attributes) {
  auto owned = std::make_unique<XmlNode>(std::u16string(tag), current_);
  XmlNode* node = owned.get();
  if (attributes) {
    for (size_t i = 0; attributes[i]; i += 2)
      node->AddAttribute(attributes[i], attributes[i + 1] ? attributes[i + 1] : u"");
  }
  if (current_)
    current_->AddChild(std::move(owned));
  else
    top_.emplace(node->path(), std::move(owned));
  if (!root_) root_ = node;
  index_.emplace(node->path(), node);  // keeps the first node of a path
  return node;
}

XmlNode* XmlDocument::FindNode(std::u16string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : it->second;
}

// Character data is gathered per open element and trimmed once at its end
// tag: expat splits text at entities and line breaks, and trimming each
// piece would glue "Tom &amp; Jerry" into "Tom&Jerry".
void XmlDocument::OnStartElement(void* self, const XML_Char* name, const XML_Char** atts) {
  auto* doc = static_cast<XmlDocument*>(self);
  if (doc->depth_ >= kMaxDepth) {
    doc->too_deep_ = true;
    XML_StopParser(doc->parser_, XML_FALSE);
    return;
  }
  static_assert(sizeof(const XML_Char*) == sizeof(const char16_t*));
  doc->current_ = doc->AddNode(U16(name), reinterpret_cast<const char16_t* const*>(atts));
  ++doc->depth_;
}

void XmlDocument::OnEndElement(void* self, const XML_Char*) {
  auto* doc = static_cast<XmlDocument*>(self);
  if (!doc->current_) return;
  doc->current_->value_ = TrimCharacterData(doc->current_->value_);
  doc->current_ = doc->current_->parent();
  --doc->depth_;
}

void XmlDocument::OnCharacterData(void* self, const XML_Char* s, int len) {
  auto* doc = static_cast<XmlDocument*>(self);
  if (!doc->current_ || len <= 0) return;
  doc->current_->value_.append(U16(s), static_cast<size_t>(len));
}

// Elements left open by a failed or truncated input keep trimmed text too.
void XmlDocument::FinishOpenNodes() {
  for (XmlNode* n = current_; n; n = n->parent()) n->value_ = TrimCharacterData(n->value_);
}
