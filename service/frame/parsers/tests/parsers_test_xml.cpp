// The XML node tree over expat's UTF-16 build.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/base/utf.h"
#include "service/frame/parsers/xml_node.h"

namespace {

std::u16string Addr(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return vyk::u16(buf);
}

TEST(XmlDocument, PathsChildrenAndAttributes) {
  XmlDocument doc;
  ASSERT_NE(doc.Parse("<a><b x=\"1\">t</b><c/><b>u</b></a>", true), 0) << doc.ErrorText();
  XmlNode* a = doc.FindNode(u"a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(doc.root(), a);
  EXPECT_EQ(a->parent(), nullptr);

  XmlNode* first = doc.FindNode(u"a.b");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->value(), u"t");  // the first node of a path is the one found
  EXPECT_EQ(first->parent(), a);
  EXPECT_EQ(first->tag(), u"b");
  ASSERT_NE(first->GetAttribute(u"x"), nullptr);
  EXPECT_EQ(first->GetAttribute(u"x")->value(), u"1");
  EXPECT_EQ(first->GetAttribute(u"y"), nullptr);

  auto bs = a->GetChildren(u"b");
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0], first);
  EXPECT_EQ(bs[1]->value(), u"u");
  EXPECT_EQ(bs[1]->path(), u"a.b");
  EXPECT_TRUE(a->GetChildren(u"d").empty());

  EXPECT_EQ(doc.FindNode(u"A"), nullptr);  // paths are case-sensitive
  EXPECT_EQ(doc.FindNode(u"b"), nullptr);
}

TEST(XmlDocument, CharacterDataTrimmedOnceAtEndTag) {
  struct Case {
    const char* xml;
    std::u16string value;
  } cases[] = {
      {"<a>\n  text\n</a>", u"text"},
      {"<a>\n  \r\n \n</a>", u""},
      {"<a>Tom &amp; Jerry</a>", u"Tom & Jerry"},  // text split at the entity stays joined
      {"<a>  one\ntwo  </a>", u"one\ntwo"},
      {"<a>\tx\t</a>", u"\tx\t"},  // tabs are not trimmed
      {"<a>x<b>inner</b>y</a>", u"xy"},
      {"<a><![CDATA[ <raw> ]]></a>", u"<raw>"},
      {"<a>&#x20AC; &lt;</a>", u"\u20AC <"},
  };
  for (const auto& c : cases) {
    XmlDocument doc;
    ASSERT_NE(doc.Parse(c.xml, true), 0) << c.xml << ": " << doc.ErrorText();
    EXPECT_EQ(doc.root()->value(), c.value) << c.xml;
  }
}

TEST(XmlDocument, Utf16TextFromDeclaredEncodings) {
  XmlDocument doc;  // UTF-8 by default
  ASSERT_NE(doc.Parse("<a n=\"\xC3\xA9\">\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80</a>", true), 0);
  EXPECT_EQ(doc.root()->value(), u"\u00FC\u20AC\U0001F600");
  EXPECT_EQ(doc.root()->GetAttribute(u"n")->value(), u"\u00E9");

  XmlDocument latin("ISO-8859-1");
  ASSERT_NE(latin.Parse("<a>\xE9</a>", true), 0) << latin.ErrorText();
  EXPECT_EQ(latin.root()->value(), u"\u00E9");

  XmlDocument bogus("NO-SUCH-ENCODING");
  EXPECT_EQ(bogus.Parse("<a/>", true), 0);
  EXPECT_FALSE(bogus.ErrorText().empty());
}

TEST(XmlDocument, InputInPiecesAndErrors) {
  XmlDocument doc;
  ASSERT_NE(doc.Parse("<a><b>hel", false), 0);
  ASSERT_NE(doc.Parse("lo</b></a>", true), 0);
  EXPECT_EQ(doc.FindNode(u"a.b")->value(), u"hello");
  EXPECT_TRUE(doc.ErrorText().empty());

  XmlDocument bad;  // nodes built before the error stay
  EXPECT_EQ(bad.Parse("<a><b> x </a>", true), 0);
  ASSERT_NE(bad.FindNode(u"a.b"), nullptr);
  EXPECT_EQ(bad.FindNode(u"a.b")->value(), u"x");
  EXPECT_NE(bad.ErrorText().find("mismatched tag"), std::string::npos) << bad.ErrorText();
  EXPECT_NE(bad.ErrorText().find("line 1"), std::string::npos);

  for (const char* junk : {"", "<a>", "<a></a><b/>", "text", "<a x='1' x='2'/>",
                           "<!DOCTYPE a [<!ENTITY e SYSTEM \"/etc/passwd\">]><a>&e;</a>"}) {
    XmlDocument d;
    if (d.Parse(junk, true) == 0) {
      EXPECT_FALSE(d.ErrorText().empty()) << junk;
    } else {
      // an external entity is never read
      ASSERT_NE(d.root(), nullptr) << junk;
      EXPECT_EQ(d.root()->value(), u"") << junk;
    }
  }
}

TEST(XmlDocument, NestingLimit) {
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<e>";
    for (int i = 0; i < n; ++i) s += "</e>";
    return s;
  };
  XmlDocument ok;
  EXPECT_NE(ok.Parse(nested(XmlDocument::kMaxDepth), true), 0);
  XmlDocument deep;
  EXPECT_EQ(deep.Parse(nested(XmlDocument::kMaxDepth + 1), true), 0);
  EXPECT_NE(deep.ErrorText().find("nesting"), std::string::npos) << deep.ErrorText();
}

TEST(XmlDocument, BuiltInCode) {
  XmlDocument doc;
  const char16_t* attrs[] = {u"k", u"v", u"e", nullptr, nullptr};
  XmlNode* r = doc.AddNode(u"r", attrs);
  XmlNode* r2 = doc.AddNode(u"r");  // no current node: another top-level node
  EXPECT_EQ(doc.root(), r);
  EXPECT_EQ(doc.FindNode(u"r"), r);
  EXPECT_NE(r2, r);
  EXPECT_EQ(r->GetAttribute(u"k")->value(), u"v");
  EXPECT_EQ(r->GetAttribute(u"e")->value(), u"");

  XmlNode* c = r->AddChild(std::make_unique<XmlNode>(u"c", r));
  EXPECT_EQ(c->path(), u"r.c");
  r->AddAttribute(u"k", u"w");  // replaces
  EXPECT_EQ(r->GetAttribute(u"k")->value(), u"w");
  EXPECT_EQ(r->GetChildren(u"c").size(), 1u);
}

TEST(XmlDocument, ToStringDump) {
  XmlDocument doc;
  ASSERT_NE(doc.Parse("<a x=\"1\"><b>t</b></a>", true), 0);
  XmlNode* a = doc.root();
  XmlNode* b = doc.FindNode(u"a.b");
  EXPECT_EQ(a->GetAttribute(u"x")->ToString(), u"x=1");
  EXPECT_EQ(b->ToString(), u"Node (" + Addr(b) + u"): Name=a.b Value=t Parent(" + Addr(a) + u"=a)");
  EXPECT_EQ(a->ToString(), u"Node (" + Addr(a) +
                               u"): Name=a Value= Parent=NULL\n\ta@x=1\n\t Node (" + Addr(b) +
                               u"): Name=a.b Value=t Parent(" + Addr(a) + u"=a)");
}

}  // namespace
