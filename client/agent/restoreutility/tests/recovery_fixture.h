// The recovery utility's tests' machine: snapprov registered as a restore
// provider on a machine folder without a kernel (C: is VYK_ROOT/mnt/C, on
// \Device\HarddiskVolume1), the service's provider call made in process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "client/agent/restoreutility/recovery_engine.h"

#include "common/strutil.h"
#include "common/win_registry.h"
#include "platform/win/paths/drives.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;
namespace rcvr_test {

using namespace rcvr;

inline const std::u16string kId = u"{snapprov-test}";
inline constexpr char kDevice[] = "\\Device\\HarddiskVolume1";

inline std::string Read(const fs::path& p) { return vyk::test::read_all(p.string()); }
inline void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  vyk::test::write_all(p.string(), data);
}
inline void SetTime(const fs::path& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}
inline time_t MTime(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

class RecoveryTest : public ::testing::Test {
 public:
  void SetUp() override {
    c_ = machine_.root() / "mnt" / "C";
    home_ = c_ / "Program Files" / "Snap Prov";
    fs::create_directories(home_ / "snapshots");
    fs::create_directories(c_ / "Windows" / "Temp");  // the runner keeps its output there
    fs::copy_file(VYK_BINARY_DIR_PATH "/bin/snapprov", home_ / "snapprov.exe");
    Write(home_ / "snapprov.conf",
          std::string("device=") + kDevice + "\nfolder=\\Program Files\\Snap Prov\n");
    const std::u16string program = u"\"C:\\Program Files\\Snap Prov\\snapprov.exe\"";
    const std::u16string key = std::u16string(kRestoreProvidersKey) + kId;
    Set(key, u"", u"Snapshot folders");
    for (const auto& [op, sw] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"SVC.QueryUndoSnapshots", u" /R"},
             {u"SVC.ListSnapshotContent", u" /L %1"},
             {u"SVC.MountSnapshot", u" /M %1"},
             {u"SVC.Cleanup", u" /S"},
             {u"SVC.NotifySnapshotProcessed", u" /K %1"}})
      Set(key, op.c_str(), program + sw);
    // The machine's TEMP, which a recovery never writes back to.
    Set(u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", u"TEMP",
        u"C:\\Windows\\Temp");
    ProviderVerifier::Instance().SetEnabled(false);
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
    ASSERT_EQ(vyk::win::set_volume_folder(c.device, c_), 0u);
    folder_ = c_ / "Recovered";
    fs::create_directories(folder_);
  }

  static void Set(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), name, value.c_str(),
                                 static_cast<DWORD>((value.size() + 1) * 2), REG_SZ),
              0u);
  }
  // One snapshot folder; its files under C/ are added by the test.
  fs::path AddSnapshot(const std::string& dir, const std::string& id,
                       const std::string& kind = "undo") {
    Write(
        home_ / "snapshots" / dir / "snapshot.ini",
        "id=" + id + "\nname=Snapshot " + id + "\ncreated=133000000000000000\nkind=" + kind + "\n");
    fs::create_directories(home_ / "snapshots" / dir / "C");
    return home_ / "snapshots" / dir / "C";
  }
  // What the service runs for the utility, in process.
  static ServiceCall Direct() {
    return [](const std::u16string& id, const std::u16string& op, const std::u16string& param) {
      std::vector<std::string> args{strutil::to_utf8(param)};
      return strutil::from_utf8(restore_provider_wrapper::execute_cmd_and_get_output(
          id, strutil::to_utf8(op), param.empty() ? nullptr : &args, INFINITE));
    };
  }
  // A run of the row with the given snapshot id into folder_; the events
  // in order.
  std::vector<WorkerEvent> RunRow(const std::u16string& snapshot_id, bool in_place = false,
                                  RecoveryEngine* engine = nullptr,
                                  RecoveryJob* job_out = nullptr) {
    rows_ = BuildSnapshotList(Direct());
    SnapshotEntry* row = nullptr;
    for (auto& r : rows_)
      if (r.snapshot_id == snapshot_id) row = &r;
    EXPECT_NE(row, nullptr);
    if (!row) return {};
    row->recovery_folder = u"C:\\Recovered";
    RecoveryEngine own(Direct());
    own.set_reserve(0);
    RecoveryEngine& e = engine ? *engine : own;
    RecoveryJob job{row, in_place, {}};
    std::vector<WorkerEvent> events;
    e.Run(job, [&](WorkerEvent k) { events.push_back(k); });
    if (job_out) *job_out = job;
    return events;
  }
  static std::map<WorkerEvent, int> Count(const std::vector<WorkerEvent>& events) {
    std::map<WorkerEvent, int> n;
    for (auto k : events) ++n[k];
    return n;
  }

  vyk::test::TempMachine machine_;
  fs::path c_, home_, folder_;
  std::vector<SnapshotEntry> rows_;
};

}  // namespace rcvr_test
