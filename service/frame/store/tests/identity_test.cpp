// The client identifier from the machine's storage and the salt file, the
// product paths, the removal of product files and the system helpers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/frame/store/machine_identity.h"
#include "service/frame/store/product_paths.h"
#include "service/frame/store/system_helpers.h"
#include "tests/support/file_faults.h"

namespace {

namespace fs = std::filesystem;

void SetSz(const std::u16string& key, const char16_t* name, const std::u16string& value) {
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), name, value.c_str(),
                               DWORD((value.size() + 1) * 2), REG_SZ),
            0u);
}

using vyk::test::read_all;

// The machine's storage as the tests configure it, in the registry:
//   "Links"    REG_SZ values named by link, holding its target
//   "Disk<n>"  REG_SZ "SerialNumber" (as the device reports it), "ProductId"
//   "Volumes"  REG_DWORD values named by drive ("C:"), holding the serial
class ConfiguredStorage : public StorageIdentitySource {
 public:
  static constexpr char16_t kKey[] = u"SYSTEM\\VykTest\\Storage";
  bool QuerySymbolicLink(const std::u16string& name, std::u16string* target) override {
    std::u16string key = std::u16string(kKey) + u"\\Links";
    return win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), *target, u"") == 0 &&
           !target->empty();
  }
  bool QueryStorageDescriptor(DWORD disk, std::vector<uint8_t>* descriptor) override {
    std::u16string key = std::u16string(kKey) + u"\\Disk" + vyk::u16(std::to_string(disk));
    std::u16string serial, product;
    DWORD e1 = win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), u"SerialNumber", serial, u"");
    DWORD e2 = win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), u"ProductId", product, u"");
    if (e1 != 0 && e2 != 0) return false;
    *descriptor = BuildStorageDescriptor("", vyk::u8(product), vyk::u8(serial));
    return true;
  }
  bool GetVolumeSerial(const std::u16string& root, DWORD* serial) override {
    std::u16string key = std::u16string(kKey) + u"\\Volumes";
    return win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), root.substr(0, 2).c_str(), *serial,
                              0) == 0;
  }
};

class IdentityTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    SetStorageIdentitySource(&storage_);
    config_ = root_ / "cfg";
    fs::create_directories(config_);
    SetSz(kInstallerKey, u"ConfigPath", vyk::u16(config_.string()));
    InitProductPaths(nullptr, true);
  }
  // The system drive C: on disk 0, partition 1.
  void ConfigureDisk(const std::u16string& serial, const std::u16string& product, DWORD volume) {
    std::u16string key = ConfiguredStorage::kKey;
    SetSz(key + u"\\Links", u"\\??\\C:", u"\\Device\\HarddiskVolume1");
    SetSz(key + u"\\Links", u"\\Device\\Harddisk0\\Partition0", u"\\Device\\Harddisk0\\DR0");
    SetSz(key + u"\\Links", u"\\Device\\Harddisk0\\Partition1", u"\\Device\\HarddiskVolume1");
    if (!serial.empty()) {
      SetSz(key + u"\\Disk0", u"SerialNumber", serial);
    } else {
      win::reg_set_value(HKEY_LOCAL_MACHINE, (key + u"\\Disk0").c_str(), u"SerialNumber", nullptr,
                         0, REG_SZ);
    }
    SetSz(key + u"\\Disk0", u"ProductId", product);
    ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, (key + u"\\Volumes").c_str(), u"C:", &volume,
                                 4, REG_DWORD),
              0u);
  }
  // MD5 of the 1024-byte buffer built by Python from the same inputs.
  static std::string PythonId(const std::string& text, const fs::path& salt) {
    std::string cmd =
        "python3 -c \"import hashlib,os,sys; t=sys.argv[1].encode(); "
        "s=open(sys.argv[2],'rb').read() if os.path.exists(sys.argv[2]) else b''; "
        "b=(t+s)[:1024]; b+=bytes(1024-len(b)); "
        "print(hashlib.md5(b).hexdigest().upper())\" '" +
        text + "' '" + salt.string() + "'";
    std::string out = vyk::test::run_command(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  void TearDown() override {
    SetStorageIdentitySource(nullptr);
    DbTest::TearDown();
  }
  fs::path config_;
  ConfiguredStorage storage_;
};

TEST_F(IdentityTest, IdentifierEqualsAnIndependentDigest) {
  // The device reports its serial with each pair of characters swapped.
  ConfigureDisk(u"DWW-AC1V3254", u"WDC WD10EZEX", 0x1A2B3C4D);
  ASSERT_TRUE(CreateSaltFile("seed-of-this-machine"));
  char id[33];
  ASSERT_TRUE(CalculateClientIdString(id, sizeof id));
  EXPECT_EQ(std::string(id), PythonId("WD-WCAV1234"
                                      "5"
                                      "1A2B3C4D",
                                      config_ / "VYKMON.salt"))
      << "the swapped serial, the volume serial, then the salt";

  // The identifier names the database; older names move to it.
  std::ofstream(config_ / (std::string(id) + ".rdb")) << "older";
  std::ofstream(config_ / (std::string(id) + ".vykdb")) << "old";
  InitProductPaths(id, false);
  ProductPaths p = GetProductPaths();
  EXPECT_EQ(vyk::u8(p.database_file), (config_ / (std::string(id) + ".rdb")).string());
  EXPECT_EQ(read_all(config_ / (std::string(id) + ".rdb")), "old");
  EXPECT_FALSE(fs::exists(config_ / (std::string(id) + ".vykdb")));
  std::ofstream(config_ / (std::string(id) + ".db")) << "oldest";
  InitProductPaths(id, false);
  EXPECT_EQ(read_all(config_ / (std::string(id) + ".rdb")), "oldest");
  EXPECT_EQ(vyk::u8(p.data_folder), (config_ / "Data").string());
  EXPECT_EQ(vyk::u8(p.salt_file), (config_ / "VYKMON.salt").string());
  EXPECT_EQ(vyk::u8(p.product_root), "C:\\Karvesto\\");
  EXPECT_EQ(vyk::u8(p.shared_data_folder), "C:\\Karvesto\\Data");

  DBHandlerGeneric db(vyk::u16(path("ids.rdb")));
  ASSERT_TRUE(db.OpenDB(true));
  db.db()->execDML("CREATE TABLE config (name CHAR(20) PRIMARY KEY, value BLOB DEFAULT NULL);");
  EXPECT_FALSE(StoredClientIdMatches(db));
  ASSERT_TRUE(db.SetParameter("ClientID", id, 33));  // with its terminator
  EXPECT_TRUE(StoredClientIdMatches(db));
  ASSERT_TRUE(db.SetParameter("ClientID", "0123", 4));
  EXPECT_FALSE(StoredClientIdMatches(db));
}

TEST_F(IdentityTest, SaltFileOnlyWhenTheDiskCannotNameTheMachine) {
  // A readable serial and no salt file: serial, volume and zeros.
  ConfigureDisk(u"1234", u"Disk", 0xCAFE);
  char id[33];
  ASSERT_TRUE(CalculateClientIdString(id, sizeof id));
  EXPECT_EQ(std::string(id), PythonId("2143"
                                      "0000CAFE",
                                      config_ / "VYKMON.salt"));
  EXPECT_FALSE(fs::exists(config_ / "VYKMON.salt"));

  // A virtual machine's disk: the salt is made first, and it changes the
  // identifier.
  ConfigureDisk(u"", u"VBOX HARDDRIVE", 0xCAFE);
  char vm_id[33];
  ASSERT_TRUE(CalculateClientIdString(vm_id, sizeof vm_id));
  ASSERT_EQ(fs::file_size(config_ / "VYKMON.salt"), 1024u);
  EXPECT_EQ(std::string(vm_id), PythonId("VBOX HARDDRIVE"
                                         "0000CAFE",
                                         config_ / "VYKMON.salt"));
}

TEST_F(IdentityTest, SaltSeeds) {
  ASSERT_TRUE(CreateSaltFile(std::string(1500, 's').c_str()));
  EXPECT_EQ(read_all(config_ / "VYKMON.salt"), std::string(1024, 's'));
  ASSERT_TRUE(CreateSaltFile("abc"));
  std::string a = read_all(config_ / "VYKMON.salt");
  ASSERT_TRUE(CreateSaltFile("abc"));
  std::string b = read_all(config_ / "VYKMON.salt");
  ASSERT_EQ(a.size(), 1024u);
  EXPECT_EQ(a.substr(0, 3), "abc");
  EXPECT_NE(a, b);  // random after the seed
  EXPECT_FALSE(fs::exists(config_ / "VYKMON.salt.new"));

  // Nothing can be written: the old salt stays whole.
  ::chmod(config_.c_str(), 0500);
  bool root = ::geteuid() == 0;  // root writes anyway
  bool wrote = CreateSaltFile("zzz");
  ::chmod(config_.c_str(), 0700);
  if (!root) {
    EXPECT_FALSE(wrote);
    EXPECT_EQ(read_all(config_ / "VYKMON.salt"), b);
  }
}

// A failing write, flush or rename of the salt file is reported with its
// Win32 code and leaves the old salt whole and no temporary behind.
TEST_F(IdentityTest, FailedSaltWritesAreReported) {
  ASSERT_TRUE(CreateSaltFile("old"));
  const std::string old = read_all(config_ / "VYKMON.salt");
  struct Case {
    vyk::test::FailingFileEnv::Call call;
    const char* line;
  } cases[] = {
      {vyk::test::FailingFileEnv::kWrite, "fail write: 0/112"},
      {vyk::test::FailingFileEnv::kSync, "fail write: 1024/112"},
      {vyk::test::FailingFileEnv::kRename, "fail create: 112"},
  };
  for (const Case& c : cases) {
    vyk::test::LogCapture log;
    vyk::test::FailingFileEnv env(c.call, ERROR_DISK_FULL);
    EXPECT_FALSE(CreateSaltFile("new")) << c.line;
    EXPECT_GT(env.failures(), 0) << c.line;
    EXPECT_EQ(log.count(c.line), 1) << c.line;
    EXPECT_EQ(read_all(config_ / "VYKMON.salt"), old) << c.line;
    EXPECT_FALSE(fs::exists(config_ / "VYKMON.salt.new")) << c.line;
  }
}

TEST(DiskSerial, Decoding) {
  struct Case {
    const char* stored;
    bool swap;
    const char* text;
  } cases[] = {
      {"3 3132", true, "10"},      // hex digits, space as '0', odd length loses one
      {"41424344", true, "BADC"},  // hex digits of "ABCD"
      {"ABCD", true, "BADC"},      // hex reading gives unprintable bytes: taken as is
      {"ABCD", false, "ABCD"},
      {"XYZ", true, "YX"},
      {"  X1Y2  ", true, "1X2Y"},  // trimmed after the swap
      {"\x01zz", true, ""},        // unprintable
      {"", true, ""},
  };
  for (const Case& c : cases) {
    auto d = BuildStorageDescriptor("", "", c.stored);
    int64_t off = c.stored[0] ? int64_t(d[storage_descriptor::kSerialNumberOffset]) : 0;
    EXPECT_EQ(DecodeDiskSerial(d, off, c.swap), c.text) << "\"" << c.stored << "\"";
  }
  std::vector<uint8_t> d = BuildStorageDescriptor("", "", "1234");
  EXPECT_EQ(DecodeDiskSerial(d, int64_t(d.size()) + 5, true), "");  // outside the descriptor
  EXPECT_EQ(DecodeDiskSerial(d, -1, true), "");

  EXPECT_TRUE(IsVirtualDiskName("vbox harddrive 1"));
  EXPECT_TRUE(IsVirtualDiskName("QEMU HARDDISK"));
  EXPECT_TRUE(IsVirtualDiskName("Msft Virtual HD"));
  EXPECT_FALSE(IsVirtualDiskName("Samsung SSD 860"));
}

TEST_F(IdentityTest, PathsAndInstallerValues) {
  SetSz(kInstallerKey, u"ConfigPath", vyk::u16((root_ / "missing").string()));
  InitProductPaths(nullptr, true);
  ProductPaths p = GetProductPaths();
  EXPECT_EQ(p.config_folder, GetModuleFilePath(nullptr, false));
  EXPECT_EQ(p.salt_file, GetModuleFilePath(u"VYKMON.salt", false));
  EXPECT_EQ(GetSystemRootPath(u"Karvesto"), u"C:\\Karvesto");
  char buf[64];
  ASSERT_TRUE(GetWindowsDriveProductFolder(buf, sizeof buf));
  EXPECT_STREQ(buf, "C:\\Karvesto\\");
  EXPECT_FALSE(GetWindowsDriveProductFolder(buf, 5));

  EXPECT_EQ(GetInstallerVendor(), 0);
  BYTE vendor[] = {7, 9};
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, u"Software\\Karvesto\\Ozv\\Installer", u"Vendor",
                               vendor, 2, REG_BINARY),
            0u);
  EXPECT_EQ(GetInstallerVendor(), 7);
}

TEST_F(IdentityTest, RemovalKeepsUpdatesAndNeverFollowsLinks) {
  fs::path data = config_ / "Data", outside = root_ / "outside";
  fs::create_directories(data / "sub");
  fs::create_directories(data / "sub2" / "deep");
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  std::ofstream(data / "a.txt") << "x";
  std::ofstream(data / "VYKMON.UPD") << "u";
  std::ofstream(data / "sub" / "Vykmon.upd") << "u";
  std::ofstream(data / "sub" / "b.txt") << "x";
  std::ofstream(data / "sub2" / "deep" / "c.txt") << "x";
  fs::create_directory_symlink(outside, data / "link");

  ASSERT_TRUE(EmptyDataFolder(vyk::u16(data.string())));
  EXPECT_TRUE(fs::exists(data / "VYKMON.UPD"));
  EXPECT_TRUE(fs::exists(data / "sub" / "Vykmon.upd"));
  EXPECT_FALSE(fs::exists(data / "sub" / "b.txt"));
  EXPECT_FALSE(fs::exists(data / "a.txt"));
  EXPECT_FALSE(fs::exists(data / "sub2"));
  EXPECT_FALSE(fs::is_symlink(data / "link"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  char id[] = "00112233445566778899AABBCCDDEEFF";
  InitProductPaths(id, false);
  fs::create_directory_symlink(outside, data / "link");
  fs::path q = root_ / "q1";
  fs::create_directories(q / "x");
  SetProductQuarantineFolder(vyk::u16(q.string()));
  ASSERT_TRUE(RemoveProductFolders(false));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(q));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  ASSERT_TRUE(RemoveProductFolders(true));  // the data folder is already gone: no failure
  EXPECT_FALSE(fs::exists(q));
}

class FakeControl : public SystemControl {
 public:
  DWORD shutdown_answer = 0;
  BYTE ac = 1, pct = 255;
  std::u16string message;
  DWORD reason = 0;
  DWORD InitiateShutdown(const std::u16string& m, DWORD, bool, bool, DWORD r) override {
    message = m;
    reason = r;
    return shutdown_answer;
  }
  DWORD AbortShutdown() override { return shutdown_answer; }
  bool GetPowerStatus(BYTE* a, BYTE* p) override {
    *a = ac;
    *p = pct;
    return true;
  }
};

TEST(SystemHelpers, RebootAndPower) {
  EXPECT_FALSE(SystemReboot("no machine host", 30, false));  // nothing can reboot yet
  FakeControl fake;
  SetSystemControl(&fake);
  struct Case {
    DWORD answer;
    bool ok;
  } reboots[] = {{0, true}, {ERROR_SHUTDOWN_IN_PROGRESS, true}, {ERROR_ACCESS_DENIED, false}};
  for (const Case& c : reboots) {
    fake.shutdown_answer = c.answer;
    EXPECT_EQ(SystemReboot("Updating \xC3\xA9", 30, true), c.ok) << c.answer;
  }
  EXPECT_EQ(fake.message, u"Updating \u00E9");
  EXPECT_EQ(fake.reason, 0x80040001u);

  struct Power {
    BYTE ac, pct;
    bool low;
  } power[] = {{0, 10, true}, {1, 10, false}, {0, 255, false}, {255, 30, false}, {255, 5, true}};
  for (const Power& c : power) {
    fake.ac = c.ac;
    fake.pct = c.pct;
    EXPECT_EQ(BatteriesAreLow(20), c.low) << int(c.ac) << " " << int(c.pct);
  }
  SetSystemControl(nullptr);
  EXPECT_FALSE(IsWow64());
  EXPECT_TRUE(HDDIsWorking(INVALID_HANDLE_VALUE));
}

}  // namespace
