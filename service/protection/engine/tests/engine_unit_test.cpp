// The engine client without a machine: the registry and the file layer of
// a machine folder, the device absent (every raw transfer fails).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "drivers/vyksystem/run_parameter.h"
#include "platform/base/utf.h"
#include "platform/win/msi/msi.h"
#include "platform/win/registry/regstore.h"
#include "service/protection/engine/engine_client.h"
#include "service/protection/engine/engine_exports.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using namespace vyksystem;

namespace {

class EngineUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vyk::test::temp_folder("vyk-engine");
    ASSERT_FALSE(dir_.empty());
    setenv("VYK_ROOT", dir_.c_str(), 1);
    fs::create_directories(dir_ / "mnt/C/Karvesto");
    store_ = vyk::reg::Store::open(dir_ / "registry.db");
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  vyk::reg::KeyId Key(const std::u16string& path) {
    vyk::reg::KeyId k = 0;
    EXPECT_EQ(store_->create_key(u"HKLM\\" + path, vyk::reg::View::k64, &k), 0u);
    return k;
  }
  void SetSz(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
    store_->set_value(Key(key), name, REG_SZ, vyk::reg::sz_data(value));
  }
  std::vector<std::u16string> Filters() {
    vyk::reg::Value v;
    if (store_->get_value(Key(kVolumeClassKey), u"UpperFilters", &v)) return {};
    EXPECT_EQ(v.type, static_cast<uint32_t>(REG_MULTI_SZ));
    return vyk::reg::multi_sz_from_data(v.data);
  }

  fs::path dir_;
  std::shared_ptr<vyk::reg::Store> store_;
};

TEST_F(EngineUnit, UpperFilterEntryIsAddedOnceAndRemovedAlone) {
  store_->set_value(Key(kVolumeClassKey), u"UpperFilters", REG_MULTI_SZ,
                    vyk::reg::multi_sz_data({u"first", u"second"}));
  EngineClient c;
  ASSERT_EQ(c.AddUpperFilter(), 0u);
  ASSERT_EQ(c.AddUpperFilter(), 0u);
  EXPECT_EQ(Filters(), (std::vector<std::u16string>{u"first", u"second", u"VykSystem"}));
  ASSERT_EQ(c.RemoveUpperFilter(), 0u);
  EXPECT_EQ(Filters(), (std::vector<std::u16string>{u"first", u"second"}));
  ASSERT_EQ(c.RemoveUpperFilter(), 0u);  // not listed: rewritten unchanged
  EXPECT_EQ(Filters(), (std::vector<std::u16string>{u"first", u"second"}));
  // An absent value counts as an empty list.
  store_->delete_value(Key(kVolumeClassKey), u"UpperFilters");
  ASSERT_EQ(c.AddUpperFilter(), 0u);
  EXPECT_EQ(Filters(), (std::vector<std::u16string>{u"VykSystem"}));
}

TEST_F(EngineUnit, InstalledProductsAreEnumeratedByUpgradeCode) {
  const std::u16string up = u"{11111111-2222-3333-4444-555555555555}";
  const std::u16string products = kInstalledProductsKey;
  SetSz(products + u"\\{AAAAAAAA-0000-0000-0000-000000000001}", u"UpgradeCode", up);
  SetSz(products + u"\\{AAAAAAAA-0000-0000-0000-000000000001}", u"InstalledProductName",
        u"Old Shield");
  SetSz(products + u"\\{AAAAAAAA-0000-0000-0000-000000000002}", u"UpgradeCode",
        u"{99999999-2222-3333-4444-555555555555}");
  SetSz(products + u"\\{AAAAAAAA-0000-0000-0000-000000000003}", u"UpgradeCode",
        u"{11111111-2222-3333-4444-555555555555}");
  char16_t code[39] = {};
  ASSERT_EQ(MsiEnumRelatedProductsW(up.c_str(), 0, 0, code), 0u);
  EXPECT_EQ(std::u16string(code), u"{AAAAAAAA-0000-0000-0000-000000000001}");
  ASSERT_EQ(MsiEnumRelatedProductsW(up.c_str(), 0, 1, code), 0u);
  EXPECT_EQ(std::u16string(code), u"{AAAAAAAA-0000-0000-0000-000000000003}");
  EXPECT_EQ(MsiEnumRelatedProductsW(up.c_str(), 0, 2, code),
            static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(MsiEnumRelatedProductsW(u"not a code", 0, 0, code),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  DWORD n = 0;
  ASSERT_EQ(MsiGetProductInfoW(u"{AAAAAAAA-0000-0000-0000-000000000001}", u"InstalledProductName",
                               nullptr, &n),
            0u);
  EXPECT_EQ(n, 10u);
  char16_t name[11];
  n = 10;
  EXPECT_EQ(MsiGetProductInfoW(u"{AAAAAAAA-0000-0000-0000-000000000001}", u"InstalledProductName",
                               name, &n),
            static_cast<DWORD>(ERROR_MORE_DATA));
  n = 11;
  ASSERT_EQ(MsiGetProductInfoW(u"{AAAAAAAA-0000-0000-0000-000000000001}", u"InstalledProductName",
                               name, &n),
            0u);
  EXPECT_EQ(std::u16string(name), u"Old Shield");
  EXPECT_EQ(MsiGetProductInfoW(u"{AAAAAAAA-0000-0000-0000-000000000003}", u"InstalledProductName",
                               name, &n),
            ERROR_UNKNOWN_PROPERTY);
  EXPECT_EQ(MsiGetProductInfoW(u"{AAAAAAAA-0000-0000-0000-00000000000F}", u"InstalledProductName",
                               name, &n),
            ERROR_UNKNOWN_PRODUCT);
}

TEST_F(EngineUnit, ConflictingProductsRefuseTheInstallation) {
  const std::u16string up = u"{11111111-2222-3333-4444-555555555555}";
  SetSz(kEngineSettingsKey, u"ConflictingUpgradeCode", up);
  store_->set_value(
      Key(kEngineSettingsKey), u"ConflictingUninstallKeys", REG_MULTI_SZ,
      vyk::reg::multi_sz_data({u"{C0000000-0000-0000-0000-000000000001}", u"Absent"}));
  EngineClient c;
  // The settings alone name nothing installed.
  EXPECT_EQ(c.ConflictingProducts(), u"");
  SetSz(std::u16string(kUninstallKey) + u"\\{C0000000-0000-0000-0000-000000000001}", u"DisplayName",
        u"Name");
  SetSz(std::u16string(kInstalledProductsKey) + u"\\{AAAAAAAA-0000-0000-0000-000000000001}",
        u"UpgradeCode", up);
  SetSz(std::u16string(kInstalledProductsKey) + u"\\{AAAAAAAA-0000-0000-0000-000000000001}",
        u"InstalledProductName", u"Other");
  const std::u16string names = u"Name;Other;";
  EXPECT_EQ(c.ConflictingProducts(), names);
  char16_t buf[64] = {};
  EXPECT_EQ(c.Install(buf, static_cast<DWORD>(names.size())), static_cast<DWORD>(ERROR_MORE_DATA));
  ASSERT_EQ(c.Install(buf, static_cast<DWORD>(names.size() + 1)),
            static_cast<DWORD>(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(std::u16string(buf), names);
  // Nothing was registered.
  vyk::reg::KeyId k = 0;
  EXPECT_NE(
      store_->open_key(std::u16string(u"HKLM\\") + kVykSystemServiceKey, vyk::reg::View::k64, &k),
      0u);
}

TEST_F(EngineUnit, MissingDriverFileFailsTheInstallationWithoutWriting) {
  EngineClient c;
  EXPECT_EQ(c.Install(nullptr, 0), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(Filters().empty());
  vyk::reg::KeyId k = 0;
  EXPECT_NE(
      store_->open_key(std::u16string(u"HKLM\\") + kVykSystemServiceKey, vyk::reg::View::k64, &k),
      0u);
}

// Without the driver every raw transfer fails; the record still reaches the
// file, through the file system, at offset 0 and nowhere else.
TEST_F(EngineUnit, RecordFallsBackToTheFileSystem) {
  EngineClient c;
  c.BuildCipherKey();
  ASSERT_TRUE(c.CreateRunParameterFile(c.RunParameterPath(), kRunParameterFileSize));
  const fs::path file = dir_ / "mnt/C/Karvesto/Vyksystem.dat";
  ASSERT_EQ(fs::file_size(file), kRunParameterFileSize);
  const std::string before = vyk::test::read_all(file);
  // The initial record is sealed with the key in force.
  RunParameter initial = DecipherRunParameter(
      std::span<const uint8_t, 512>(reinterpret_cast<const uint8_t*>(before.data()), 512),
      c.CipherKey());
  EXPECT_EQ(CheckRunParameter(initial), RunParameterCheck::kAccepted);
  EXPECT_EQ(initial.CacheMode, kCacheFile);

  ASSERT_TRUE(c.LoadRunParameters());
  ASSERT_EQ(c.EditRunParameters([](RunParameter& r) {
    r.ProtectOnBoot = 1;
    r.VpDriveLetter = 'V';
    return true;
  }),
            0u);
  const std::string after = vyk::test::read_all(file);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(512), before.substr(512));
  EngineClient reader;
  reader.BuildCipherKey();
  ASSERT_TRUE(reader.LoadRunParameters());
  const RunParameter r = reader.RunParameters();
  EXPECT_EQ(CheckRunParameter(r), RunParameterCheck::kAccepted);
  EXPECT_EQ(r.ProtectOnBoot, 1);
  EXPECT_EQ(r.VpDriveLetter, 'V');
  EXPECT_EQ(r.CacheMode, kCacheFile);
}

// A failed save is answered, not swallowed: the pipeline would take 0 as
// done.
TEST_F(EngineUnit, FailedSaveIsReported) {
  EngineClient c;
  c.BuildCipherKey();
  fs::remove_all(dir_ / "mnt/C/Karvesto");
  EXPECT_NE(c.EditRunParameters([](RunParameter& r) {
    r.ProtectOnBoot = 1;
    return true;
  }),
            0u);
  EXPECT_EQ(c.EditRunParameters([](RunParameter&) { return false; }),
            0u);  // unchanged: nothing to save
}

TEST_F(EngineUnit, KeyTextIsASetting) {
  EngineClient a;
  a.BuildCipherKey();
  EXPECT_EQ(std::string(a.KeyText()), vyk::u8(std::u16string(kDefaultCipherKeyText).substr(0, 15)));
  SetSz(kEngineSettingsKey, u"CipherKey", u"{0123456789abcdef-long}");
  EngineClient b;
  b.BuildCipherKey();
  EXPECT_EQ(std::string(b.KeyText()), "{0123456789abcd");
}

TEST(EngineExports, OrdinalsFollowTheAlphabet) {
  for (size_t i = 0; i < std::size(kEngineExports); ++i) {
    EXPECT_EQ(kEngineExports[i].ordinal, static_cast<int>(i + 1));
    if (i) {
      EXPECT_LT(std::string(kEngineExports[i - 1].name), std::string(kEngineExports[i].name));
    }
  }
}

}  // namespace
