// The delimited record reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/csv_reader.h"

namespace {

using Row = std::vector<std::string>;

std::vector<Row> ReadAll(CsvReader& r, std::string_view text) {
  std::vector<Row> rows;
  if (!r.Open(text)) return rows;
  Row row;
  while (!r.AtEnd()) rows.push_back(r.ReadRow(row));
  return rows;
}

std::vector<Row> ReadAll(int mode, std::string_view text) {
  CsvReader r('"', mode, ',', '\n');
  return ReadAll(r, text);
}

TEST(CsvReader, SplitsEachMode) {
  struct Case {
    int mode;
    std::string line;
    Row fields;
  } cases[] = {
      {3, R"("abc",12,"x,y")", {"abc", "12", "x,y"}},
      {3, R"(a,"""",b)", {"a", "\"", "b"}},
      {3, R"(a,"",b)", {"a", "", "b"}},
      {3, R"("a""""b")", {"a\"\"b"}},  // each doubled quote is one quote
      {3, R"("say ""hi"", then go",x)", {"say \"hi\", then go", "x"}},
      {3, R"(ab""c,d)", {"ab\"c", "d"}},
      {3, ",,", {"", "", ""}},
      {3, R"("open,field)", {"\"open,field"}},  // never closed: taken as it stands
      {0, R"("q",r)", {"q", "r"}},              // unknown modes split as mode 3
      {1, R"("a,b",c)", {"\"a", "b\"", "c"}},
      {1, "a,,b,", {"a", "", "b", ""}},
      {2, R"(x "a" y "b\"c" z)", {"a", "b\\\"c"}},
      {2, "no quotes", {"no quotes\n"}},
      {2, R"("a" "b)", {"a", "b\n"}},
      {2, R"(x "open)", {"open\n"}},
  };
  for (const auto& c : cases) {
    auto rows = ReadAll(c.mode, c.line);
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0], c.fields) << "mode " << c.mode << ": " << c.line;
  }
}

TEST(CsvReader, LinesAndEndOfText) {
  EXPECT_TRUE(ReadAll(3, "").empty());
  CsvReader unopened;
  EXPECT_FALSE(unopened.Open(""));
  EXPECT_TRUE(unopened.AtEnd());
  Row row{"stale"};
  EXPECT_TRUE(unopened.ReadRow(row).empty());  // an ended reader yields rows without fields

  EXPECT_EQ(ReadAll(3, "a,b\n"), (std::vector<Row>{{"a", "b"}, {""}}));
  EXPECT_EQ(ReadAll(3, "a,b"), (std::vector<Row>{{"a", "b"}}));
  EXPECT_EQ(ReadAll(3, "a\n\nb"), (std::vector<Row>{{"a"}, {""}, {"b"}}));
  EXPECT_EQ(ReadAll(3, "\"x\ny\""), (std::vector<Row>{{"\"x"}, {"y\""}}));  // lines are cut first

  CsvReader r('\'', 3, ';', '|');
  EXPECT_EQ(ReadAll(r, "'a;b';c|d"), (std::vector<Row>{{"a;b", "c"}, {"d"}}));
}

TEST(CsvReader, HeaderRowsAndCounts) {
  CsvReader r;
  r.SetHeaderRows(1);
  ASSERT_TRUE(r.Open("name,size\nfile,10\nother,20"));
  EXPECT_EQ(r.rows_read(), 0);
  Row row;
  EXPECT_EQ(r.ReadRow(row), (Row{"file", "10"}));  // the header is skipped, not re-read
  EXPECT_EQ(r.rows_read(), 1);
  EXPECT_EQ(r.ReadRow(row), (Row{"other", "20"}));
  EXPECT_TRUE(r.AtEnd());

  CsvReader neg;
  neg.SetHeaderRows(-2);
  EXPECT_EQ(ReadAll(neg, "h1\nh2\nv"), (std::vector<Row>{{"v"}}));

  CsvReader all_header;
  all_header.SetHeaderRows(5);
  EXPECT_TRUE(all_header.Open("h1\nh2"));
  EXPECT_TRUE(all_header.AtEnd());
  EXPECT_EQ(all_header.rows_read(), 0);

  // reopening starts over
  CsvReader again;
  ASSERT_TRUE(again.Open("a"));
  ReadAll(again, "x,y\nz");
  EXPECT_EQ(ReadAll(again, "p"), (std::vector<Row>{{"p"}}));
}

}  // namespace
