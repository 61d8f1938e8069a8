// The quarantine operations on detection messages in a machine folder
// without a kernel (C: is VYK_ROOT/mnt/C, known as \Device\HarddiskVolume1)
// with a service database: what a request writes into each message, the
// pending removal taken up again, the location walk, the restore outcomes,
// restores and cleaning by journal, and the device path forms.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/regstore.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "service/protection/quarantine/quarantine.h"
#include "service/protection/quarantine/quarantine_ops.h"
#include "service/protection/quarantine/restoration.h"
#include "service/protection/quarantine/tests/machine_folder_fixture.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kDetections = int32_t(0x80000002u);
const char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Fails the removal of every host path that contains `part`.
class UndeletableFiles : public vyk::win::FileEnvWrapper {
 public:
  explicit UndeletableFiles(std::string part)
      : FileEnvWrapper(vyk::win::default_file_env()), part_(std::move(part)) {
    before_ = vyk::win::set_file_env(this);
  }
  ~UndeletableFiles() override { vyk::win::set_file_env(before_); }
  DWORD unlink(const std::string& h) override {
    return h.find(part_) != std::string::npos ? ERROR_ACCESS_DENIED : next_.unlink(h);
  }

 private:
  std::string part_;
  vyk::win::FileEnv* before_ = nullptr;
};

class QuarantineOps : public prottest::MachineFolderTest {
 protected:
  int64_t Plant(AVDetectReport& r) {
    return Messaging::Instance().sendLocalMessage(vyk::u8(r.to_xml()).c_str(), 86400000, 0,
                                                  kDetections, db_.get());
  }
  // The request, with a token of uid 0 unless one is given.
  bool Move(std::vector<int64_t> ids, bool restore, HANDLE token = nullptr) {
    QuarantineMoveRequest rq;
    rq.message_ids = std::move(ids);
    rq.restore = restore;
    rq.token = token ? token : vyk::win::make_token({0, 0, {}});
    bool fixed = false;
    rq.fixed = &fixed;
    EXPECT_TRUE(QuarantineImpl(db_->path()).MoveToQuarantine(rq));
    return fixed;
  }
  std::vector<std::string> Journals() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(Host("Q1")))
      if (e.path().extension() == ".Q") out.push_back(e.path().filename().string());
    return out;
  }
  static AVDetectReport Report(const std::u16string& file) {
    AVDetectReport r;
    r.file = file;
    r.type = u"1";
    r.id = u"Trojan.Test";
    r.accuracy = u"100";
    return r;
  }
  static void SetValue(const char16_t* key, const char16_t* name) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              0u);
    auto data = vyk::reg::sz_data(u"x");
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, data.data(), DWORD(data.size())), 0u);
    RegCloseKey(k);
  }
  static bool ValueExists(const char16_t* key, const char16_t* name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k)) return false;
    const bool found =
        RegQueryValueExW(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    return found;
  }
};

TEST_F(QuarantineOps, ALocationOfTheSameFileAddsNoRecordAndTheWalkStopsAtAnError) {
  vyk::test::write_all(Host("data/evil.exe"), "evil");
  SetValue(kRunKey, u"evil");
  SetValue(u"SOFTWARE\\Evil", u"x");
  AVDetectReport r = Report(u"C:\\data\\evil.exe");
  r.locations.push_back(
      std::make_unique<StartupAreas::FileArea>(u"\\DEVICE\\HARDDISKVOLUME1\\DATA\\Evil.EXE"));
  r.locations.push_back(std::make_unique<StartupAreas::RegistryValueArea>(
      StartupAreas::kRootLocalMachine, kRunKey, u"evil", true));
  r.locations.push_back(std::make_unique<StartupAreas::RegistryKeyArea>(
      StartupAreas::kRootLocalMachine, u"SOFTWARE\\Evil", true));
  const int64_t id = Plant(r);
  EXPECT_TRUE(Move({id}, false));
  AVDetectReport after = Stored(id);
  EXPECT_EQ(after.quarantine_state, 2);
  EXPECT_TRUE(after.fixed);
  EXPECT_FALSE(after.failed);
  ASSERT_EQ(after.storage_guid.size(), 36u);
  EXPECT_FALSE(fs::exists(Host("data/evil.exe")));
  EXPECT_FALSE(ValueExists(kRunKey, u"evil"));
  EXPECT_FALSE(ValueExists(u"SOFTWARE\\Evil", u"x"));
  QuarantineJournal* j = nullptr;
  const GUID g = *vyk::guid_parse(after.storage_guid);
  ASSERT_EQ(QuarantineJournal::Open(&g, u"", nullptr, &j), 0u);
  ASSERT_EQ(j->record_count(), 3u);
  EXPECT_EQ(j->record(1)->options(), 0x80000002u | kQuarantineView64);
  std::u16string name;
  QuarantineJournal::GetInfo(j, &name, nullptr, nullptr);
  QuarantineJournal::Close(j);
  QuarantinePurposeReport purpose;
  ASSERT_TRUE(purpose.load_xml(name));
  EXPECT_EQ(purpose.id, u"Trojan.Test");
  // Done already: nothing more is quarantined.
  vyk::test::write_all(Host("data/evil.exe"), "again");
  EXPECT_TRUE(Move({id}, false));
  EXPECT_EQ(vyk::test::read_all(Host("data/evil.exe")), "again");
  EXPECT_EQ(Journals().size(), 1u);

  // A scheduled task cannot be quarantined: the file and the value before
  // it go back, and no journal stays.
  vyk::test::write_all(Host("data/task.exe"), "task");
  SetValue(kRunKey, u"task");
  AVDetectReport t = Report(u"C:\\data\\task.exe");
  t.locations.push_back(std::make_unique<StartupAreas::RegistryValueArea>(
      StartupAreas::kRootLocalMachine, kRunKey, u"task", true));
  t.locations.push_back(std::make_unique<StartupAreas::TaskArea>(u"\\", u"task"));
  t.locations.push_back(std::make_unique<StartupAreas::FileArea>(u"C:\\data\\evil.exe"));
  const int64_t tid = Plant(t);
  EXPECT_FALSE(Move({tid}, false));
  AVDetectReport failed = Stored(tid);
  EXPECT_EQ(failed.quarantine_state, 3);
  EXPECT_EQ(failed.quarantine_code, 87);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.failure_code, 87);
  EXPECT_FALSE(failed.fixed);
  EXPECT_TRUE(failed.storage_guid.empty());
  EXPECT_EQ(vyk::test::read_all(Host("data/task.exe")), "task");
  EXPECT_TRUE(ValueExists(kRunKey, u"task"));
  EXPECT_EQ(vyk::test::read_all(Host("data/evil.exe")), "again");  // after the error: untouched
  EXPECT_EQ(Journals().size(), 1u);
}

TEST_F(QuarantineOps, AFileThatCannotBeRemovedWaitsAndTheNextRequestFinishesIt) {
  vyk::test::write_all(Host("data/locked.exe"), "locked");
  SetValue(kRunKey, u"locked");
  AVDetectReport r = Report(u"C:\\data\\locked.exe");
  r.locations.push_back(std::make_unique<StartupAreas::RegistryValueArea>(
      StartupAreas::kRootLocalMachine, kRunKey, u"locked", true));
  const int64_t id = Plant(r);
  {
    UndeletableFiles held("locked.exe");
    EXPECT_FALSE(Move({id}, false));
  }
  AVDetectReport pending = Stored(id);
  EXPECT_EQ(pending.quarantine_state, 3);
  EXPECT_EQ(pending.quarantine_code, 350);
  EXPECT_TRUE(pending.locked);
  EXPECT_TRUE(fs::exists(Host("data/locked.exe")));
  ASSERT_EQ(Journals().size(), 1u);
  std::string upper = vyk::u8(pending.storage_guid);
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Journals()[0], "{" + upper + "}.Q");

  EXPECT_TRUE(Move({id}, false));
  AVDetectReport done = Stored(id);
  EXPECT_EQ(done.quarantine_state, 2);
  EXPECT_TRUE(done.fixed);
  EXPECT_FALSE(done.failed);
  EXPECT_EQ(done.storage_guid, pending.storage_guid);
  EXPECT_FALSE(fs::exists(Host("data/locked.exe")));
  EXPECT_FALSE(ValueExists(kRunKey, u"locked"));
  ASSERT_EQ(Journals().size(), 1u);
  QuarantineJournal* j = nullptr;
  const GUID g = *vyk::guid_parse(done.storage_guid);
  ASSERT_EQ(QuarantineJournal::Open(&g, u"", nullptr, &j), 0u);
  EXPECT_EQ(j->record_count(), 2u);
  for (size_t i = 0; i < j->record_count(); ++i)
    EXPECT_EQ(j->record(i)->GetState() & kQuarantineRemoved, kQuarantineRemoved);
  QuarantineJournal::Close(j);
}

TEST_F(QuarantineOps, RestoreOutcomesAreWrittenIntoTheMessages) {
  vyk::test::write_all(Host("data/clean.exe"), "infected");
  fs::create_directories(Host("snap"));
  vyk::test::write_all(Host("snap/clean.exe"), "clean copy");
  AVDetectReport copy = Report(u"C:\\data\\clean.exe");
  copy.restore_analysis.state = 0;
  copy.restore_analysis.latest.uid = u"{none}";
  copy.restore_analysis.latest.snapshot = u"7";
  copy.restore_analysis.latest.path = u"\\Device\\HarddiskVolume1\\snap\\clean.exe";
  AVDetectReport missing = Report(u"C:\\data\\missing.exe");
  AVDetectReport fixed = Report(u"C:\\data\\fixed.exe");
  fixed.fixed = true;
  vyk::test::write_all(Host("data/fixed.exe"), "kept");
  const int64_t a = Plant(copy), b = Plant(missing), c = Plant(fixed);
  EXPECT_TRUE(Move({a, b, c}, true));

  AVDetectReport ra = Stored(a);
  EXPECT_EQ(ra.quarantine_state, 2);
  EXPECT_EQ(ra.restore_state, 2);
  EXPECT_TRUE(ra.fixed);
  // Written through the DOS name, upper-cased.
  EXPECT_EQ(vyk::test::read_all(Host("data/CLEAN.EXE")), "clean copy");

  AVDetectReport rb = Stored(b);
  EXPECT_EQ(rb.quarantine_state, 3);
  EXPECT_EQ(rb.quarantine_code, 2);
  EXPECT_EQ(rb.restore_state, 1);
  EXPECT_FALSE(rb.fixed);
  EXPECT_TRUE(rb.failed);
  EXPECT_EQ(rb.failure_code, 2);

  AVDetectReport rc = Stored(c);
  EXPECT_EQ(rc.quarantine_state, 2);
  EXPECT_TRUE(rc.storage_guid.empty());
  EXPECT_EQ(vyk::test::read_all(Host("data/fixed.exe")), "kept");
  EXPECT_EQ(Journals().size(), 1u);  // only the clean copy's detection
}

TEST_F(QuarantineOps, RestoringIntoAFolderIsForTheJournalsUserAndAdministrators) {
  fs::create_directories(Host("out"));
  fs::permissions(Host("out"), fs::perms::all);
  fs::permissions(root_, fs::perms(0755));
  std::vector<std::u16string> guids;
  // The user's own files: a user quarantines only what the user could delete.
  for (const char* n : {"one", "two"}) {
    vyk::test::write_all(Host(std::string("data/") + n + ".exe"), n);
    if (geteuid() == 0) {
      ASSERT_EQ(::chown(Host("data").c_str(), 4321, 4321), 0);
    }
    AVDetectReport r = Report(u"C:\\data\\" + vyk::u16(n) + u".exe");
    const int64_t id = Plant(r);
    Move({id}, false, vyk::win::make_token({4321, 4321, {}}));
    guids.push_back(Stored(id).storage_guid);
    ASSERT_EQ(guids.back().size(), 36u);
  }
  std::vector<std::u16string> excluded;
  ExclusionTarget target = [&](const std::u16string& path, HANDLE) { excluded.push_back(path); };
  std::vector<int32_t> results;
  QuarantineImpl q(db_->path());

  q.RestoreQuarantine(guids, true, target, u"C:\\out", &results, nullptr,
                      vyk::win::make_token({1234, 1234, {}}));
  EXPECT_EQ(results, (std::vector<int32_t>{5, 5}));
  q.RestoreQuarantine(guids, true, target, u"C:\\out", &results, nullptr, nullptr);  // no caller
  EXPECT_EQ(results, (std::vector<int32_t>{5, 5}));
  EXPECT_TRUE(excluded.empty());
  EXPECT_TRUE(fs::is_empty(Host("out")));

  q.RestoreQuarantine({guids[0]}, true, target, u"C:\\out\\", &results, queue_.get(),
                      vyk::win::make_token({4321, 4321, {}}));
  EXPECT_EQ(results, (std::vector<int32_t>{0}));
  EXPECT_EQ(vyk::test::read_all(Host("out/one.exe")), "one");
  struct stat st {};
  ASSERT_EQ(::stat(Host("out/one.exe").c_str(), &st), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);  // made as the caller
  }
  EXPECT_EQ(excluded, (std::vector<std::u16string>{u"\\DEVICE\\HARDDISKVOLUME1\\OUT\\ONE.EXE"}));

  Drain();
  excluded.clear();
  const std::vector<std::u16string> three{u"not a guid", guids[1],
                                          u"01234567-89ab-cdef-0123-456789abcdef"};
  q.RestoreQuarantine(three, true, target, nullptr, &results, queue_.get(),
                      vyk::win::make_token({0, 0, {}}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_NE(results[2], 0);
  EXPECT_EQ(vyk::test::read_all(Host("data/two.exe")), "two");
  EXPECT_EQ(excluded, (std::vector<std::u16string>{u"C:\\data\\two.exe"}));
  std::vector<int32_t> current;
  Drain([&](int32_t cmd, CommandData* rec) {
    if (cmd != QCMD_PROGRESS) return;
    auto* p = reinterpret_cast<ProgressPayload*>(rec->payload());
    EXPECT_EQ(p->kind, 10);
    EXPECT_EQ(p->number_of_tasks, 3);
    current.push_back(p->current_task);
  });
  EXPECT_EQ(current, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(Journals().empty());

  // Cleaning: once, then nothing.
  vyk::test::write_all(Host("data/three.exe"), "3");
  AVDetectReport r = Report(u"C:\\data\\three.exe");
  const int64_t id = Plant(r);
  Move({id}, false);
  ASSERT_EQ(Journals().size(), 1u);
  q.CleanQuarantine({Stored(id).storage_guid, Stored(id).storage_guid});
  EXPECT_TRUE(fs::is_empty(Host("Q1")));
}

TEST_F(QuarantineOps, ListingGivesEachJournalsFirstFileNameDateAndSize) {
  vyk::test::write_all(Host("data/listed.exe"), std::string(5000, 'x'));
  SetValue(kRunKey, u"listed");
  AVDetectReport r = Report(u"C:\\data\\listed.exe");
  r.locations.push_back(std::make_unique<StartupAreas::RegistryValueArea>(
      StartupAreas::kRootLocalMachine, kRunKey, u"listed", true));
  const int64_t id = Plant(r);
  Move({id}, false);
  QuarantineListing l;
  ASSERT_TRUE(QuarantineImpl(db_->path()).GetQuarantine(&l));
  ASSERT_EQ(l.guids.size(), 1u);
  EXPECT_EQ(l.guids[0], Stored(id).storage_guid);
  EXPECT_EQ(l.paths[0], u"C:\\data\\listed.exe");
  EXPECT_NE(l.names[0].find(u"<QuarantinePurpose>"), std::u16string::npos);
  uint64_t size = 0;
  for (auto& e : fs::directory_iterator(Host("Q1")))
    if (e.path().filename().string().find(".user") == std::string::npos)
      size += fs::file_size(e.path());
  EXPECT_EQ(l.sizes[0], size);
  EXPECT_GT(l.created[0], 1700000000000);
}

TEST_F(QuarantineOps, DevicePathsMatchWholeComponentsOnly) {
  vyk::win::DriveRecord x;
  x.letter = u'X';
  x.device = u"\\Device\\HarddiskVolume10";
  ASSERT_EQ(vyk::win::set_drive(x), 0u);
  QuarantineImpl q(db_->path());
  q.LoadDosDeviceTable();
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"\\Device\\HarddiskVolume10\\a", u"\\\\?\\X:\\A"},
      {u"\\device\\harddiskvolume1\\b", u"\\\\?\\C:\\B"},
      {u"\\Device\\HarddiskVolume1", u"\\\\?\\C:"},
      {u"\\Device\\HarddiskVolume12\\c", u"\\DEVICE\\HARDDISKVOLUME12\\C"},
      {u"C:\\d", u"C:\\D"},
  };
  for (const auto& c : cases) EXPECT_EQ(q.DevicePathToDosPath(c.in), c.out) << vyk::u8(c.in);
  EXPECT_EQ(QuarantineComparablePath(u"c:\\Data\\x"), u"\\DEVICE\\HARDDISKVOLUME1\\DATA\\X");
  EXPECT_EQ(QuarantineComparablePath(u"\\??\\C:\\data\\x"), u"\\DEVICE\\HARDDISKVOLUME1\\DATA\\X");
  EXPECT_EQ(QuarantineComparablePath(u"X:\\y"), u"\\DEVICE\\HARDDISKVOLUME10\\Y");
  EXPECT_EQ(QuarantineComparablePath(u"C:x"), u"C:X");
}

TEST_F(QuarantineOps, AnExcludedPathIsEnabledOnceAndTheListAnnounced) {
  ASSERT_TRUE(SetFileList(*db_, 2, {u"\\Device\\HarddiskVolume1\\A.EXE"}, {0}, false, false, true));
  Drain();
  ASSERT_TRUE(AddFileToExcludedList(*db_, queue_.get(), u"\\DEVICE\\HARDDISKVOLUME1\\a.exe"));
  ASSERT_TRUE(AddFileToExcludedList(*db_, queue_.get(), u"\\DEVICE\\HARDDISKVOLUME1\\B.EXE"));
  FileList l;
  ASSERT_TRUE(GetFileList(*db_, 2, false, &l));
  EXPECT_EQ(l.values, (std::vector<std::u16string>{u"\\Device\\HarddiskVolume1\\A.EXE",
                                                   u"\\DEVICE\\HARDDISKVOLUME1\\B.EXE"}));
  EXPECT_EQ(l.enabled, (std::vector<int32_t>{1, 1}));
  std::vector<int> lists;
  Drain([&](int32_t cmd, CommandData* rec) {
    if (cmd == QCMD_FILE_LIST_SET) lists.push_back(CommandByte(rec));
  });
  EXPECT_EQ(lists, (std::vector<int>{2, 2}));
}

}  // namespace
