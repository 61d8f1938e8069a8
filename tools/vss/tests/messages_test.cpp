// The tools' message tables and the interface language.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/tool_messages.h"
#include "platform/base/utf.h"
#include "platform/win/locale.h"
#include "platform/win/registry/registry.h"
#include "tests/support/temp.h"

namespace {

constexpr char16_t kInstaller[] = u"Software\\Karvesto\\VYK3\\Installer";

size_t Count(const std::u16string& text, const std::u16string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void SetLanguage(HKEY hive, const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(hive, kInstaller, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(key, u"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * 2)),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

// The locale variables, set for a test and put back after it.
class Locale {
 public:
  explicit Locale(const char* lang) {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(v);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    if (lang) ::setenv("LANG", lang, 1);
  }
  ~Locale() {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (size_t i = 0; i < 3; ++i) {
      if (saved_[i])
        ::setenv(names[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST(MessageTables, EveryLanguageHoldsEveryEntryWithItsPlaceholders) {
  struct Table {
    const MessageTable& table;
    size_t ids;
  } tables[] = {{providerMessageTable(), 13}, {recoveryMessageTable(), 29}};
  for (const auto& t : tables) {
    std::set<uint32_t> english;
    for (size_t i = 0; i < t.table.count; ++i)
      if (t.table.entries[i].language == kEnglish) english.insert(t.table.entries[i].id);
    ASSERT_EQ(english.size(), t.ids);
    // Ids grow by one more each time: 1, 2, 4, 7, 11, ...
    uint32_t want = 1, step = 1;
    for (uint32_t id : english) {
      EXPECT_EQ(id, want);
      want += step++;
    }
    for (uint32_t language : kMessageLanguages) {
      for (uint32_t id : english) {
        const std::u16string text = loadMessage(t.table, id, language);
        EXPECT_FALSE(text.empty()) << language << " " << id;
        EXPECT_EQ(text.find(u"\r\n"), std::u16string::npos);
        EXPECT_EQ(Count(text, u"%%"), 0u) << language << " " << id;
      }
      // A translation, not the English text again.
      if (language != kEnglish) {
        EXPECT_NE(loadMessage(t.table, 2, language), loadMessage(t.table, 2, kEnglish));
      }
    }
  }
  for (uint32_t language : kMessageLanguages) {
    const std::u16string title = loadMessage(recoveryMessageTable(), 1, language);
    EXPECT_EQ(Count(title, u"%s"), 1u) << language;
    for (uint32_t id : {29u, 37u, 46u, 56u})
      EXPECT_EQ(Count(loadMessage(recoveryMessageTable(), id, language), u"%i"), 1u);
  }
  EXPECT_EQ(loadMessage(recoveryMessageTable(), 29, kEnglish), u"Processed folders: %i");
  EXPECT_EQ(loadMessage(providerMessageTable(), 46, 1049), u"(Система)");
}

TEST(MessageTables, LoadingRules) {
  static constexpr MessageTableEntry entries[] = {
      {1033, 1, u"\r\n"},  {1033, 2, u"a%%b\r\n"}, {1033, 3, u"%%%%\r\n"},
      {1033, 4, u"x\r\n"}, {1049, 4, u"y\r\n"},    {1033, 5, u"%%\r\n"},
  };
  const MessageTable t{entries, std::size(entries)};
  struct Case {
    uint32_t id, language;
    std::u16string want;
  } cases[] = {
      {1, 1033, u""},                                       // two characters or fewer: nothing
      {2, 1033, u"a%b"},                                    // "%%" is one "%"
      {3, 1033, u"%%"},  {4, 1049, u"y"}, {4, 1040, u"x"},  // no Italian table: English
      {5, 1033, u"%"},  // three characters once formatted: the CR LF goes
      {9, 1033, u""},   // no such entry
  };
  for (const auto& c : cases)
    EXPECT_EQ(loadMessage(t, c.id, c.language), c.want) << c.id << " " << c.language;
  {
    Locale ru("ru_RU.UTF-8");
    EXPECT_EQ(loadMessage(t, 4, 0), u"y");  // 0: the user's locale first
  }
  {
    Locale it("it_IT.UTF-8");
    EXPECT_EQ(loadMessage(t, 4, 0), u"x");
  }
  EXPECT_EQ(loadMessage(providerMessageTable(), 1, 1040), u"System Restore");
  EXPECT_EQ(loadSystemMessage(5, 1049), u"Access is denied.");
  EXPECT_FALSE(loadSystemMessage(0x80070005u, 1033).empty());
}

TEST(MessageTables, InterfaceLanguageFromTheInstallerKeyThenTheLocale) {
  vyk::test::TempMachine machine;
  Locale de("de_DE.UTF-8");
  EXPECT_EQ(loadInterfaceLanguage(), 1031u);
  SetLanguage(HKEY_LOCAL_MACHINE, u"1031");
  {
    Locale ru("ru_RU.UTF-8");
    EXPECT_EQ(loadInterfaceLanguage(), 1031u);  // the machine's setting over the locale
  }
  SetLanguage(HKEY_CURRENT_USER, u"1049");
  EXPECT_EQ(loadInterfaceLanguage(), 1049u);  // the user's over the machine's
  EXPECT_EQ(loadMessage(providerMessageTable(), 4, loadInterfaceLanguage()),
            u"Подтвердите точку восстановления");
  SetLanguage(HKEY_CURRENT_USER, u"Russian");
  EXPECT_EQ(loadInterfaceLanguage(), 0u);  // no number
  SetLanguage(HKEY_CURRENT_USER, u"1040");
  EXPECT_EQ(loadMessage(providerMessageTable(), 4, loadInterfaceLanguage()),
            u"Confirm your restore point");
}

TEST(UserLocale, PosixNamesToLanguageIds) {
  struct Case {
    const char* name;
    LCID want;
  } cases[] = {{"ru_RU.UTF-8", 1049},
               {"pt_BR.UTF-8", 1046},
               {"pt_PT", 2070},
               {"pt", 1046},
               {"zh_CN.GB18030", 2052},
               {"es_AR.UTF-8", 16394},
               {"de_AT@euro", 3079},
               {"C", 0},
               {"POSIX", 0},
               {"xx_YY", 0},
               {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(vyk::win::lcid_from_locale_name(c.name), c.want) << c.name;
  {
    Locale none(nullptr);
    EXPECT_EQ(GetUserDefaultLCID(), 1033u);
  }
  {
    Locale fr("fr_FR.UTF-8");
    ::setenv("LC_ALL", "ja_JP.UTF-8", 1);  // LC_ALL first
    EXPECT_EQ(GetUserDefaultLCID(), 1041u);
  }
}

}  // namespace
