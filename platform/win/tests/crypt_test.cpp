// The provider calls over the kernel's random source.
#include <gtest/gtest.h>

#include <vector>

#include "platform/win/crypt.h"
#include "platform/win/sync/handle.h"

namespace {

TEST(CryptTest, TheDefaultProviderGivesRandomBytesAndOthersAreRefused) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0));
  std::vector<BYTE> a(32768), b(32768);
  ASSERT_TRUE(CryptGenRandom(prov, static_cast<DWORD>(a.size()), a.data()));
  ASSERT_TRUE(CryptGenRandom(prov, static_cast<DWORD>(b.size()), b.data()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<BYTE>(a.size(), 0));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));

  struct Case {
    const char16_t* provider;
    DWORD type, flags, error;
  } refused[] = {{u"Other Provider", PROV_RSA_FULL, 0, NTE_BAD_UID},
                 {nullptr, 24, 0, NTE_BAD_PROV_TYPE},
                 {nullptr, PROV_RSA_FULL, 0x4, NTE_BAD_FLAGS}};
  for (const Case& c : refused) {
    HCRYPTPROV p = 0;
    EXPECT_FALSE(CryptAcquireContextW(&p, nullptr, c.provider, c.type, c.flags));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(p, 0u);
  }
  // A new key set is a provider too; a made-up handle gives nothing.
  ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  BYTE x = 0;
  EXPECT_FALSE(CryptGenRandom(12345, 1, &x));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
