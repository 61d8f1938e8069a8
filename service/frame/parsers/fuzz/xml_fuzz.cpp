// Input: a document, fed to the parser in two pieces split by the first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/frame/parsers/xml_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  XmlDocument doc(data[0] & 0x80 ? "ISO-8859-1" : "UTF-8");
  if (doc.Parse(text.substr(0, cut), false)) doc.Parse(text.substr(cut), true);
  (void)doc.ErrorText();
  if (XmlNode* root = doc.root()) {
    (void)root->ToString();
    for (XmlNode* child : root->GetChildren(u"a")) (void)child->GetAttribute(u"x");
    (void)doc.FindNode(root->path() + u".a");
  }
  return 0;
}
