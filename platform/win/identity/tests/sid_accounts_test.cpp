// Accounts by SID: the text forms both ways, the service accounts' SIDs and
// names, a host user's name, the buffer sizes the look-up answers and the
// SIDs it does not know.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/identity/identity.h"
#include "platform/win/sync/handle.h"

namespace {

std::u16string Text(PSID sid) {
  PWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return u"<failed>";
  std::u16string out = text;
  LocalFree(text);
  return out;
}

TEST(AccountsTest, StringSidsRoundTripAndBadFormsAreRefused) {
  for (const char16_t* text : {u"S-1-5-18", u"S-1-22-1-1000", u"S-1-5-21-1-2-3-500", u"S-1-0"}) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text, &sid)) << vyk::u8(text);
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(Text(sid), text);
    LocalFree(sid);
  }
  for (const char16_t* bad :
       {u"", u"S-", u"S-1", u"S-2-5-18", u"S-1-5-", u"S-1--5", u"S-1-5-x", u"X-1-5-18",
        u"S-1-5-4294967296", u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(bad, &sid)) << vyk::u8(bad);
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_SID);
    EXPECT_EQ(sid, nullptr);
  }
}

TEST(AccountsTest, ServiceAccountsAndHostUsersByName) {
  const struct {
    WELL_KNOWN_SID_TYPE type;
    const char16_t* text;
    const char16_t* name;
  } accounts[] = {
      {WinLocalSystemSid, u"S-1-5-18", u"SYSTEM"},
      {WinLocalServiceSid, u"S-1-5-19", u"LOCAL SERVICE"},
      {WinNetworkServiceSid, u"S-1-5-20", u"NETWORK SERVICE"},
  };
  for (const auto& a : accounts) {
    uint8_t sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(a.type, nullptr, sid, &size));
    EXPECT_EQ(size, GetLengthSid(sid));
    EXPECT_EQ(Text(sid), a.text);
    char16_t name[260], domain[260];
    DWORD name_chars = 260, domain_chars = 260;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name, &name_chars, domain, &domain_chars, &use));
    EXPECT_EQ(std::u16string(name), a.name);
    EXPECT_EQ(name_chars, std::u16string(a.name).size());
    EXPECT_EQ(std::u16string(domain), u"NT AUTHORITY");
    EXPECT_EQ(use, SidTypeWellKnownGroup);
  }
  uint8_t small[4];
  DWORD size = sizeof small;
  EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, small, &size));
  EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 12u);
  size = SECURITY_MAX_SID_SIZE;
  uint8_t sid[SECURITY_MAX_SID_SIZE];
  EXPECT_FALSE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(1), nullptr, sid, &size));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);

  // A host user: its name in the local domain; too small a buffer gives
  // both sizes needed.
  PSID user = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(vyk::win::user_sid_text_of(::geteuid()).c_str(), &user));
  char16_t name[260], domain[260];
  DWORD name_chars = 1, domain_chars = 1;
  EXPECT_FALSE(LookupAccountSidW(nullptr, user, name, &name_chars, domain, &domain_chars, nullptr));
  EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name_chars, vyk::win::current_user_name().size() + 1);
  EXPECT_GT(domain_chars, 1u);
  name_chars = domain_chars = 260;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountSidW(nullptr, user, name, &name_chars, domain, &domain_chars, &use));
  EXPECT_EQ(std::u16string(name), vyk::win::current_user_name());
  EXPECT_EQ(use, SidTypeUser);
  LocalFree(user);

  // SIDs nobody here has.
  for (const char16_t* unknown : {u"S-1-5-21-1-2-3-500", u"S-1-5-99", u"S-1-22-3-1"}) {
    PSID s = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(unknown, &s));
    name_chars = domain_chars = 260;
    EXPECT_FALSE(LookupAccountSidW(nullptr, s, name, &name_chars, domain, &domain_chars, nullptr));
    EXPECT_EQ(::GetLastError(), ERROR_NONE_MAPPED) << vyk::u8(unknown);
    LocalFree(s);
  }
}

}  // namespace
