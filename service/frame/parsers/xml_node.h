// A tree of XML nodes found by dotted path ("report.item.name"), read with
// expat's UTF-16 build or built in code. Names, attribute values and
// character data are UTF-16; the input is bytes in the encoding named when
// the document is created.
#pragma once
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

struct XML_ParserStruct;

// An attribute, and the base of nodes: name and value, plus the buffer that
// ToString fills.
class XmlItem {
 public:
  XmlItem(std::u16string name, std::u16string value)
      : name_(std::move(name)), value_(std::move(value)) {}
  virtual ~XmlItem() = default;
  XmlItem(const XmlItem&) = delete;
  XmlItem& operator=(const XmlItem&) = delete;

  // "name=value"; the reference stays valid until the next call.
  virtual const std::u16string& ToString();

  const std::u16string& name() const { return name_; }    // a node's dotted path
  const std::u16string& value() const { return value_; }  // a node's character data

 protected:
  std::u16string text_;
  std::u16string name_;
  std::u16string value_;

 private:
  friend class XmlDocument;
};

class XmlNode : public XmlItem {
 public:
  // path is the parent's path, ".", tag; a top-level node's path is its tag.
  XmlNode(std::u16string tag, XmlNode* parent);
  ~XmlNode() override = default;

  // Replaces an attribute of the same name.
  XmlItem* AddAttribute(std::u16string name, std::u16string value);
  // Takes ownership; children of one tag keep their order of insertion.
  XmlNode* AddChild(std::unique_ptr<XmlNode> node);
  XmlItem* GetAttribute(std::u16string_view name) const;
  std::vector<XmlNode*> GetChildren(std::u16string_view tag) const;

  // A dump for logs: the node, its attributes and its subtree.
  const std::u16string& ToString() override;

  XmlNode* parent() const { return parent_; }
  const std::u16string& tag() const { return tag_; }
  const std::u16string& path() const { return name_; }

  // For code that builds a tree to write it: the text as a whole, and every
  // attribute (by name) and child (by tag, in insertion order within a tag).
  void SetValue(std::u16string value) { value_ = std::move(value); }
  const auto& attributes() const { return attributes_; }
  const auto& children() const { return children_; }

 private:
  friend class XmlDocument;
  std::map<std::u16string, std::unique_ptr<XmlItem>, std::less<>> attributes_;
  std::multimap<std::u16string, std::unique_ptr<XmlNode>, std::less<>> children_;
  XmlNode* parent_;
  std::u16string tag_;
};

// Thrown when expat cannot make a parser.
class XmlParserAllocError : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "No memory for parser"; }
};

// One parse (or one build) and its tree. Used by one thread.
class XmlDocument {
 public:
  // Deeper element nesting is refused as a parse error: outside input must
  // not cost quadratic path memory or a deep recursion at destruction.
  static constexpr int kMaxDepth = 256;

  explicit XmlDocument(const char* encoding = "UTF-8");
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Feeds bytes; the last piece with final set. Non-zero while well-formed.
  // After a failure the nodes built so far stay; ErrorText says why.
  int Parse(std::string_view text, bool final);

  // A node under the current node (a top-level node outside any element),
  // with attributes from name/value pairs ending at a null name. The current
  // node stays as it was.
  XmlNode* AddNode(std::u16string_view tag, const char16_t* const* attributes = nullptr);

  // The first node with exactly this path (case-sensitive), or null.
  XmlNode* FindNode(std::u16string_view path) const;

  XmlNode* root() const { return root_; }
  // English description of the parse failure with its line and column;
  // empty while the input is well-formed.
  std::string ErrorText() const;

 private:
  static void OnStartElement(void* self, const unsigned short* name, const unsigned short** atts);
  static void OnEndElement(void* self, const unsigned short* name);
  static void OnCharacterData(void* self, const unsigned short* s, int len);
  void FinishOpenNodes();

  XML_ParserStruct* parser_ = nullptr;
  XmlNode* current_ = nullptr;  // innermost open element
  XmlNode* root_ = nullptr;     // the first node ever created
  int depth_ = 0;
  bool too_deep_ = false;
  std::map<std::u16string, XmlNode*, std::less<>> index_;  // first node of each path
  std::multimap<std::u16string, std::unique_ptr<XmlNode>, std::less<>> top_;  // owns the tree
};
