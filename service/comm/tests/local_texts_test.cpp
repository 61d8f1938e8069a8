// The local message texts, byte for byte: the whole table from the fixture
// in data/, plus the texts whose exact bytes the user interface depends on.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "service/frame/messages/local_texts.h"

namespace {

// Rows of the form: | id | "text" |
std::map<int, std::string> expected_texts() {
  std::map<int, std::string> out;
  std::ifstream in(VYK_SOURCE_DIR_PATH "/service/comm/tests/data/local_texts.txt");
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find(" | \"");
    if (line.rfind("| ", 0) != 0 || bar == std::string::npos || line.size() < bar + 7 ||
        line.compare(line.size() - 3, 3, "\" |") != 0)
      continue;
    out[std::stoi(line.substr(2, bar - 2))] = line.substr(bar + 4, line.size() - bar - 7);
  }
  return out;
}

TEST(LocalTexts, WholeTableMatches) {
  const std::map<int, std::string> expected = expected_texts();
  ASSERT_EQ(expected.size(), 81u);
  for (int id = 0; id < kLocalMessageTextCount; ++id) {
    const char* text = GetLocalMessageText(id);
    const auto it = expected.find(id);
    if (it == expected.end()) {
      EXPECT_EQ(text, nullptr) << id;
    } else {
      ASSERT_NE(text, nullptr) << id;
      EXPECT_EQ(std::string(text), it->second) << id;
    }
  }
}

TEST(LocalTexts, TextsTheInterfaceActsOn) {
  for (int id : {-1, 0, 1, 2, 69, 85, 86, 87, 1000})
    EXPECT_EQ(GetLocalMessageText(id), nullptr) << id;
  EXPECT_STREQ(GetLocalMessageText(3), "Rebooting local machine...");
  EXPECT_STREQ(GetLocalMessageText(39), "Potentially an \"unwanted\" application");
  EXPECT_STREQ(GetLocalMessageText(63), "Generic malware");
  EXPECT_NE(strstr(GetLocalMessageText(70), "Please  verify product settings"), nullptr);
  EXPECT_NE(strstr(GetLocalMessageText(81), "<a href=\"savefilequeuecommit\">File Manager</a>"),
            nullptr);
  EXPECT_NE(strstr(GetLocalMessageText(71), "from %1 Zentrova to start"), nullptr);
  EXPECT_EQ(strlen(GetLocalMessageText(84)), 245u);
}

}  // namespace
