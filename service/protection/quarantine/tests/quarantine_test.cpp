// The quarantine store on a machine folder without a kernel (C: is
// VYK_ROOT/mnt/C) and its registry store: journals read back by an
// independent reader (quarantine_reader.py), undo in place, over existing
// items and into a folder, the refusals of a damaged journal, pending
// removals, and a walk over every failure point of the file calls.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/le.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/registry/registry.h"
#include "service/protection/quarantine/quarantine.h"
#include "tests/support/file_faults.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kHklm64 = 0x80000002u | kQuarantineView64;
const char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class Quarantine : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("quarantine");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "mnt/C/data");
    setenv("VYK_ROOT", root_.c_str(), 1);
    vyk::reg::Store::reset_machine();
    ASSERT_EQ(SetQuarantineFolder(u"C:\\Q1"), 0u);
    ASSERT_TRUE(fs::is_directory(root_ / "mnt/C/Q1"));
  }
  void TearDown() override {
    vyk::reg::Store::reset_machine();
    fs::remove_all(root_);
  }
  fs::path Host(const std::string& rel) const { return root_ / "mnt/C" / rel; }
  std::vector<std::string> QuarantineFiles() const {
    std::vector<std::string> out;
    const std::string folder = vyk::u8(QuarantineFolder()).substr(3);
    for (auto& e : fs::directory_iterator(Host(folder)))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Python's reading of the journal, through a check script over its JSON.
  std::string Read(QuarantineJournal* j, const std::string& check) const {
    std::string host = vyk::u8(j->journal_path());
    host = (root_ / "mnt/C/Q1").string() + "/" + host.substr(host.find_last_of('\\') + 1);
    return vyk::test::run_command(
        "python3 " VYK_SOURCE_DIR_PATH
        "/service/protection/quarantine/tests/quarantine_reader.py '" +
        host + "' | python3 -c 'import json,sys; d=json.load(sys.stdin)\n" + check + "'");
  }
  static void SetValue(const char16_t* key, const char16_t* name, const std::u16string& text) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              0u);
    auto data = vyk::reg::sz_data(text);
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, data.data(), DWORD(data.size())), 0u);
    RegCloseKey(k);
  }
  static std::u16string GetValue(const char16_t* key, const char16_t* name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k)) return u"<no key>";
    BYTE buf[512];
    DWORD size = sizeof buf, type = 0;
    LSTATUS e = RegQueryValueExW(k, name, nullptr, &type, buf, &size);
    RegCloseKey(k);
    return e ? u"<none>" : vyk::reg::sz_from_data(std::span<const uint8_t>(buf, size));
  }
  static bool KeyExists(const char16_t* key) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k)) return false;
    RegCloseKey(k);
    return true;
  }
  bool StreamsWork() {
    const fs::path p = Host("probe");
    vyk::test::write_all(p, "x");
    const bool ok = setxattr(p.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(p);
    return ok;
  }

  fs::path root_;
};

QuarantineJournal* NewJournal(const char16_t* name = u"<QuarantinePurpose/>") {
  QuarantineJournal* j = nullptr;
  EXPECT_EQ(QuarantineJournal::Open(nullptr, name, reinterpret_cast<HANDLE>(1), &j), 0u);
  return j;
}

TEST_F(Quarantine, FileValueAndKeyInOneJournalReadByPythonAndPutBack) {
  const std::string content = vyk::test::random_bytes(300000, 7);
  vyk::test::write_all(Host("data/evil.exe"), content);
  const bool streams = StreamsWork();
  if (streams) {
    ASSERT_EQ(setxattr(Host("data/evil.exe").c_str(), "user.zone", "id=3", 4, 0), 0);
  }
  SetValue(kRunKey, u"evil", u"C:\\data\\evil.exe");
  SetValue(u"SOFTWARE\\Evil\\Sub", u"x", u"1");
  SetValue(u"SOFTWARE\\Evil", u"y", u"2");

  QuarantineJournal* j = NewJournal();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(QuarantineJournal::AddFileRecord(j, u"C:\\data\\evil.exe", 0), 0u);
  EXPECT_EQ(QuarantineJournal::AddValueRecord(j, kHklm64, kRunKey, u"evil"), 0u);
  EXPECT_EQ(QuarantineJournal::AddKeyRecord(j, kHklm64, u"SOFTWARE\\Evil"), 0u);
  EXPECT_FALSE(fs::exists(Host("data/evil.exe")));
  EXPECT_EQ(GetValue(kRunKey, u"evil"), u"<none>");
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Evil"));

  EXPECT_EQ(Read(j, R"(r = d["records"]
print(d["version"], len(r), [x["kind"] for x in r], [x["state"] for x in r], d["name"])
print([x["backup"][-3:] for x in r])
s = r[0]["streams"]
data = [x for x in s if x["id"] == 1]
print(len(data), len(bytes.fromhex(data[0]["data"])), r[0]["path"])
print([(x["name"], bytes.fromhex(x["data"]).decode()) for x in s if x["id"] == 4])
print(r[1]["value_name"], r[1]["value_type"], bytes.fromhex(r[1]["value_data"]).decode("utf-16-le").rstrip("\0"), r[1]["view64"])
print(r[2]["key"], r[2]["saved_tree"]))"),
            "1 3 [0, 2, 1] [3, 3, 3] <QuarantinePurpose/>\n"
            "['Q00', 'Q01', 'Q02']\n"
            "1 300000 C:\\data\\evil.exe\n" +
                std::string(streams ? "[(':zone:$DATA', 'id=3')]\n" : "[]\n") +
                "evil 1 C:\\data\\evil.exe True\n"
                "SOFTWARE\\Evil VYKREGT1\n");
  // The data stream is the file's content byte for byte.
  vyk::test::write_all(root_ / "original", content);
  EXPECT_EQ(Read(j,
                 "s = d[\"records\"][0][\"streams\"]\n"
                 "print(open(\"" +
                     (root_ / "original").string() +
                     "\", \"rb\").read() == "
                     "bytes.fromhex([x for x in s if x[\"id\"] == 1][0][\"data\"]))"),
            "True\n");
  // The folder and its files are the service's alone.
  if (geteuid() == 0) {
    for (const std::string& f : QuarantineFiles()) {
      std::string out;
      EXPECT_NE(vyk::test::sh("setpriv --reuid=65534 --regid=65534 --clear-groups cat '" +
                                  Host("Q1/" + f).string() + "' >/dev/null",
                              &out),
                0)
          << f;
    }
    std::string out;
    EXPECT_NE(vyk::test::sh("setpriv --reuid=65534 --regid=65534 --clear-groups ls '" +
                                Host("Q1").string() + "'",
                            &out),
              0);
  }

  EXPECT_EQ(QuarantineJournal::Undo(j, nullptr), 0u);
  QuarantineJournal::Close(j);
  EXPECT_EQ(vyk::test::read_all(Host("data/evil.exe")), content);
  if (streams) {
    char v[16] = {};
    EXPECT_EQ(getxattr(Host("data/evil.exe").c_str(), "user.zone", v, sizeof v), 4);
    EXPECT_STREQ(v, "id=3");
  }
  EXPECT_EQ(GetValue(kRunKey, u"evil"), u"C:\\data\\evil.exe");
  EXPECT_EQ(GetValue(u"SOFTWARE\\Evil\\Sub", u"x"), u"1");
  EXPECT_EQ(GetValue(u"SOFTWARE\\Evil", u"y"), u"2");
  EXPECT_TRUE(
      QuarantineFiles().empty());  // the journal, its backups and the empty undo journal went
}

TEST_F(Quarantine, UndoOverAnExistingFileAndIntoAFolder) {
  vyk::test::write_all(Host("data/a.exe"), "original");
  QuarantineJournal* j = NewJournal(u"first");
  ASSERT_EQ(QuarantineJournal::AddFileRecord(j, u"C:\\data\\a.exe", 0), 0u);
  GUID guid;
  ASSERT_EQ(QuarantineJournal::GetGuid(j, &guid), 0u);
  QuarantineJournal::Close(j);

  vyk::test::write_all(Host("data/a.exe"), "newcomer");
  ASSERT_EQ(QuarantineJournal::Open(&guid, u"", reinterpret_cast<HANDLE>(1), &j), 0u);
  EXPECT_EQ(vyk::test::read_all(Host("data/a.exe")), "newcomer");  // not the saved file: left alone
  EXPECT_EQ(QuarantineJournal::Undo(j, nullptr), 0u);
  QuarantineJournal::Close(j);
  EXPECT_EQ(vyk::test::read_all(Host("data/a.exe")), "original");
  // The replaced file is in the undo journal, which stays.
  struct Found {
    std::vector<GUID> all;
  } found;
  EnumerateQuarantineJournals(
      [](const GUID& g, void* c) { return static_cast<Found*>(c)->all.push_back(g), true; },
      &found);
  ASSERT_EQ(found.all.size(), 1u);
  ASSERT_EQ(QuarantineJournal::Open(&found.all[0], u"", reinterpret_cast<HANDLE>(1), &j), 0u);
  std::u16string name;
  QuarantineJournal::GetInfo(j, &name, nullptr, nullptr);
  EXPECT_EQ(name, u"Undo record for first");
  ASSERT_EQ(j->record_count(), 1u);
  EXPECT_EQ(j->record(0)->GetState(),
            kQuarantineSaved | kQuarantineRemoved | kQuarantineUndoRecord);

  // Into a folder: only the first record, under its own name.
  fs::create_directories(Host("restored"));
  EXPECT_EQ(QuarantineJournal::Undo(j, u"C:\\restored"), 0u);
  QuarantineJournal::Close(j);
  EXPECT_EQ(vyk::test::read_all(Host("restored/a.exe")), "newcomer");
  EXPECT_EQ(vyk::test::read_all(Host("data/a.exe")), "original");
}

TEST_F(Quarantine, DamagedJournalsAreRefusedAndAMovedFolderStillOpens) {
  vyk::test::write_all(Host("data/b.exe"), "bbb");
  QuarantineJournal* j = NewJournal();
  ASSERT_EQ(QuarantineJournal::AddFileRecord(j, u"C:\\data\\b.exe", 0), 0u);
  GUID guid;
  QuarantineJournal::GetGuid(j, &guid);
  const std::string file = vyk::u8(j->journal_path()).substr(6);  // after "C:\Q1\"
  QuarantineJournal::Close(j);
  const fs::path jp = Host("Q1/" + file);
  const std::string good = vyk::test::read_all(jp);
  ASSERT_EQ(good.size(), kQuarantineHeaderSize + kQuarantineRecordSize);

  auto patched = [&](size_t at, uint32_t v) {  // a little-endian word, scrambled
    std::string s = good;
    uint8_t w[4];
    vyk::le32(w, v);
    for (int i = 0; i < 4; ++i) s[at + i] = char(w[i] ^ kQuarantineScramble);
    return s;
  };
  std::string long_name = good;
  for (size_t i = 28; i < 548; ++i) long_name[i] = char('A' ^ kQuarantineScramble);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"header only", good.substr(0, kQuarantineHeaderSize)},
      {"a torn record", good.substr(0, good.size() - 1)},
      {"another version", patched(0, 2)},
      {"another GUID", patched(4, 0x12345678)},
      {"a record not saved", patched(548 + 4, 2)},
      {"a name without its end", long_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vyk::test::write_all(jp, c.bytes);
    QuarantineJournal* bad = nullptr;
    EXPECT_EQ(QuarantineJournal::Open(&guid, u"", nullptr, &bad), 87u);
    EXPECT_EQ(bad, nullptr);
  }
  vyk::test::write_all(jp, good);

  fs::rename(Host("Q1"), Host("Q2"));
  ASSERT_EQ(SetQuarantineFolder(u"C:\\Q2"), 0u);
  ASSERT_EQ(QuarantineJournal::Open(&guid, u"", reinterpret_cast<HANDLE>(1), &j), 0u);
  EXPECT_EQ(vyk::u8(j->record(0)->backup_path()).substr(0, 6), "C:\\Q2\\");
  EXPECT_EQ(QuarantineJournal::Undo(j, nullptr), 0u);
  QuarantineJournal::Close(j);
  EXPECT_EQ(vyk::test::read_all(Host("data/b.exe")), "bbb");

  EXPECT_EQ(SetQuarantineFolder(std::u16string(200, u'x')), 87u);
  EXPECT_EQ(QuarantineFolder(), u"");
  ASSERT_EQ(SetQuarantineFolder(u"C:\\Q2"), 0u);

  j = NewJournal();
  for (int i = 0; i < 100; ++i) {
    vyk::test::write_all(Host("data/f" + std::to_string(i)), "x");
    ASSERT_EQ(QuarantineJournal::AddFileRecord(j, u"C:\\data\\f" + vyk::u16(std::to_string(i)), 0),
              0u)
        << i;
  }
  EXPECT_EQ(vyk::u8(j->record(10)->backup_path())
                .substr(vyk::u8(j->record(10)->backup_path()).size() - 4),
            ".Q10");
  vyk::test::write_all(Host("data/f100"), "x");
  EXPECT_EQ(QuarantineJournal::AddFileRecord(j, u"C:\\data\\f100", 0), QUARANTINE_INTERNAL);
  EXPECT_TRUE(fs::exists(Host("data/f100")));
  QuarantineJournal::MarkDiscarded(j);
  QuarantineJournal::Close(j);
  EXPECT_TRUE(QuarantineFiles().empty());
}

// Fails every unlink of the file API while installed.
class NoUnlink : public vyk::win::FileEnvWrapper {
 public:
  NoUnlink() : FileEnvWrapper(vyk::win::default_file_env()) {
    before_ = vyk::win::set_file_env(this);
  }
  ~NoUnlink() override { vyk::win::set_file_env(before_); }
  DWORD unlink(const std::string&) override { return ERROR_SHARING_VIOLATION; }
  vyk::win::FileEnv* before_;
};

TEST_F(Quarantine, PendingRemovalIsCompletedOnlyForTheSavedItem) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced meanwhile" : "unchanged");
    vyk::test::write_all(Host("data/locked.exe"), "locked");
    QuarantineJournal* j = NewJournal();
    {
      NoUnlink env;
      EXPECT_EQ(QuarantineJournal::AddFileRecord(j, u"C:\\data\\locked.exe", 0),
                QUARANTINE_RESTART_NEEDED);
    }
    EXPECT_EQ(j->record(0)->GetState(), kQuarantineSaved);
    GUID guid;
    QuarantineJournal::GetGuid(j, &guid);
    QuarantineJournal::Close(j);
    EXPECT_TRUE(fs::exists(Host("data/locked.exe")));
    if (replaced) vyk::test::write_all(Host("data/locked.exe"), "a new file");
    ASSERT_EQ(QuarantineJournal::Open(&guid, u"", reinterpret_cast<HANDLE>(1), &j), 0u);
    EXPECT_EQ(j->record(0)->GetState(), kQuarantineSaved | kQuarantineRemoved);
    EXPECT_EQ(fs::exists(Host("data/locked.exe")), replaced);
    if (replaced) {
      EXPECT_EQ(vyk::test::read_all(Host("data/locked.exe")), "a new file");
    }
    QuarantineJournal::MarkDiscarded(j);
    QuarantineJournal::Close(j);
    fs::remove(Host("data/locked.exe"));
  }
}

// After any failure every item is either in its place with its content, or
// recorded: a clean reopening and undo of every journal brings it back.
void ExpectInPlaceOrRecorded(const std::vector<std::pair<fs::path, std::string>>& items) {
  bool all_in_place = true;
  for (const auto& [item, content] : items)
    all_in_place &= fs::exists(item) && vyk::test::read_all(item) == content;
  if (all_in_place) return;
  std::vector<GUID> all;
  EnumerateQuarantineJournals(
      [](const GUID& g, void* c) { return static_cast<std::vector<GUID>*>(c)->push_back(g), true; },
      &all);
  for (const GUID& g : all) {
    QuarantineJournal* j = nullptr;
    const DWORD opened = QuarantineJournal::Open(&g, u"", reinterpret_cast<HANDLE>(1), &j);
    if (opened && !j) {
      ADD_FAILURE() << "a journal does not open: " << opened;
      continue;
    }
    if (const DWORD undone = QuarantineJournal::Undo(j, nullptr))
      ADD_FAILURE() << "a journal does not undo: " << undone;
    QuarantineJournal::Close(j);
  }
  for (const auto& [item, content] : items)
    EXPECT_TRUE(vyk::test::read_all(item) == content)
        << item << " holds " << vyk::test::read_all(item).size() << " bytes";
}

TEST_F(Quarantine, EveryFailurePointOfApplyAndUndoKeepsTheItems) {
  const std::vector<std::pair<fs::path, std::string>> items = {
      {Host("data/walk1.exe"), vyk::test::random_bytes(200000, 3)},
      {Host("data/walk2.exe"), vyk::test::random_bytes(1000, 4)},
  };
  const std::u16string paths[] = {u"C:\\data\\walk1.exe", u"C:\\data\\walk2.exe"};
  auto place = [&] {
    for (const auto& [item, content] : items) vyk::test::write_all(item, content);
  };
  auto clean = [&] {
    for (auto& e : fs::directory_iterator(Host("Q1"))) fs::remove(e.path());
  };
  int apply_points = 0, undo_points = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("apply, failing call " + std::to_string(n));
    place();
    QuarantineJournal* j = NewJournal();
    bool failed;
    {
      vyk::test::NthCallFailingFileEnv env(n, ERROR_GEN_FAILURE);
      for (const auto& p : paths) QuarantineJournal::AddFileRecord(j, p, 0);
      QuarantineJournal::Close(j);
      failed = env.failed();
    }
    ExpectInPlaceOrRecorded(items);
    clean();
    if (!failed) break;
    apply_points = n;
  }
  // Failures in the second item's restore roll the first one back.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("undo, failing call " + std::to_string(n));
    place();
    QuarantineJournal* j = NewJournal();
    for (const auto& p : paths) ASSERT_EQ(QuarantineJournal::AddFileRecord(j, p, 0), 0u);
    bool failed;
    DWORD e;
    {
      vyk::test::NthCallFailingFileEnv env(n, ERROR_GEN_FAILURE);
      e = QuarantineJournal::Undo(j, nullptr);
      QuarantineJournal::Close(j);
      failed = env.failed();
    }
    if (e) {  // all or nothing: a failed undo leaves both items quarantined
      EXPECT_FALSE(fs::exists(items[0].first) && fs::exists(items[1].first));
    }
    ExpectInPlaceOrRecorded(items);
    clean();
    if (!failed) break;
    undo_points = n;
  }
  EXPECT_GT(apply_points, 10);
  EXPECT_GT(undo_points, 10);
}

}  // namespace
