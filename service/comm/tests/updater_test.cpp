// The updater in-process: a stand-in engine hands it builder-made
// containers, a recording host plays the server handler and answers
// command 42 as the monitoring handler does, and a recording monitoring
// object applies the records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/comm/container_calls.h"
#include "service/comm/tests/pgp_fixture_dir.h"
#include "service/comm/updater.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/store/product_paths.h"
#include "tests/support/log.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using pgptest::Load;

struct Applied {
  int32_t id, kind, size, revision;
};

// Applies records as the engine would: a record of kind 8 raises
// "AVBaseRevision" to the container's revision.
class RecordingMonitoring : public IMonitoringCalls {
 public:
  int32_t IsSignatureTableLoaded() override { return 0; }
  void ReloadExclusions(DBHandlerGeneric&, int32_t) override {}
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>&,
                             int32_t) override {}
  bool SetOption(int32_t, int32_t) override { return true; }
  bool ProcessSecurityDataItem(int32_t id, int32_t kind, const uint8_t*, int32_t size,
                               const int32_t versions[2], DBHandlerGeneric& db) override {
    applied.push_back({id, kind, size, versions[0]});
    if (kind == 8) db.SetParameterInt32("AVBaseRevision", versions[0]);
    return true;
  }
  void ReEnableAVIfNeeded(DBHandlerGeneric&) override { ++re_enabled; }
  std::vector<Applied> applied;
  int re_enabled = 0;
};

class RecordingHost : public UpdaterHost {
 public:
  RecordingHost(IMonitoringCalls** monitoring, DBHandlerGeneric* db)
      : monitoring_(monitoring), db_(db) {}
  void PostCommand(int32_t id, CommandData* record) override {
    posted.push_back(id);
    if (id == QCMD_PROGRESS) {
      auto* p = reinterpret_cast<ProgressPayload*>(record->payload());
      progress.push_back({p->task_completion, vyk::u8(p->analysed_item)});
    }
    if (id == QCMD_RELOAD_SETTING && drop_records) {
      // The queue's drop at the quit: freed unanswered.
      ++dropped;
    } else if (id == QCMD_RELOAD_SETTING) {
      // The monitoring handler's answer.
      auto* p = reinterpret_cast<ReloadSettingPayload*>(record->payload());
      int32_t versions[2];
      std::memcpy(versions, p->zero, sizeof versions);
      p->result = *monitoring_ && (*monitoring_)
                                      ->ProcessSecurityDataItem(p->setting_id, p->minus_one,
                                                                p->data, p->size, versions, *db_);
      SetEvent(p->event);
    }
    if (id == QCMD_COMMIT_CRITICAL_FILES) commit_flag = record->payload()[0];
    if (record) FreeCommandData(record);
  }
  void SetUpdateResultTime(int64_t when, bool success) override {
    result_time = when;
    result_success = success;
  }
  bool IsStopping() override { return false; }

  bool drop_records = false;
  int dropped = 0;
  std::vector<int32_t> posted;
  std::vector<std::pair<int32_t, std::string>> progress;
  int commit_flag = -1;
  int64_t result_time = 0;
  bool result_success = false;

 private:
  IMonitoringCalls** monitoring_;
  DBHandlerGeneric* db_;
};

// What the stand-in engine saw and answers.
struct Engine {
  CommResult result = COMM_OK;
  std::vector<uint8_t> update, staging;
  bool saw_update = false, saw_staging = false;
  void Install() {
    SetUpdateFetch([this](CommSession*, const CommBlob* current, const CommBlob* stg,
                          CommBlob* new_update, CommBlob* new_staging, UpdateProgressFn progress,
                          void* arg) {
      saw_update = current != nullptr;
      saw_staging = stg != nullptr;
      UpdateProgress plan{0, "full 3\n", 0, 0};
      progress(&plan, arg);
      UpdateProgress step{1, "3.upd.bz2", 500, 1000};
      progress(&step, arg);
      auto give = [](const std::vector<uint8_t>& bytes, CommBlob* out) {
        if (bytes.empty()) return;
        out->data = static_cast<uint8_t*>(std::malloc(bytes.size()));
        std::memcpy(out->data, bytes.data(), bytes.size());
        out->length = static_cast<uint32_t>(bytes.size());
      };
      give(update, new_update);
      give(staging, new_staging);
      return result;
    });
  }
  ~Engine() { SetUpdateFetch(nullptr); }
};

class UpdaterTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db_ = dbtest::OpenServiceDatabase(path16("service.rdb"));
    ASSERT_TRUE(db_);
    pool_ = std::make_unique<SQLitePool>();
    pool_->set_path(path16("service.rdb"));
    SetConnectionPool(pool_.get());
    data_ = root_ / "mnt" / "C" / "cfg" / "Data";
    fs::create_directories(data_.parent_path());
    SetSignedContainerCalls(ServiceSignedContainerCalls());
    SetMonitoringCalls(&monitoring_);
    updater_ = std::make_unique<Updater>(db_.get(), u"C:\\cfg\\Data");
    host_ = RecordingHost(&monitoring_ptr_, db_.get());
    updater_->SetHost(&host_);
    engine_.Install();
  }
  void TearDown() override {
    SetMonitoringCalls(nullptr);
    SetSignedContainerCalls({});
    updater_.reset();
    SetConnectionPool(nullptr);
    pool_.reset();
    db_.reset();
    DbTest::TearDown();
  }
  std::string File(const char* name) { return vyk::test::read_all(data_ / name); }
  void Put(const char* name, const std::vector<uint8_t>& bytes) {
    fs::create_directories(data_);
    std::ofstream(data_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::string Feature(uint32_t id) {
    FeatureValue f{};
    f.id = id;
    EXPECT_TRUE(db_->GetFeatures(&f, 1));
    return f.value;
  }
  int64_t Time(const char* name) {
    auto v = db_->GetParameter(name);
    if (!v || v->size() != 8) return -1;
    int64_t t;
    std::memcpy(&t, v->data(), 8);
    return t;
  }
  static std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

  std::unique_ptr<DBHandler> db_;
  std::unique_ptr<SQLitePool> pool_;
  fs::path data_;
  RecordingMonitoring monitoring_;
  IMonitoringCalls* monitoring_ptr_ = &monitoring_;
  RecordingHost host_{&monitoring_ptr_, nullptr};
  Engine engine_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, AFirstCheckInstallsTheContainerAndHandsOnEveryRecordInOrder) {
  engine_.update = Load("c_good.upd");
  vyk::test::LogCapture log;
  EXPECT_TRUE(updater_->CheckForUpdates(nullptr));
  EXPECT_FALSE(engine_.saw_update);
  EXPECT_EQ(File("vykmon.upd"), Str(engine_.update));
  EXPECT_FALSE(fs::exists(data_ / "vykmon.upd.prv")) << "nothing to move";
  EXPECT_FALSE(fs::exists(data_ / "vykmon.stg"));
  ASSERT_EQ(monitoring_.applied.size(), 4u);
  const int32_t ids[] = {-1, 0, 100, 101}, kinds[] = {0, 1, 7, 8};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(monitoring_.applied[i].id, ids[i]);
    EXPECT_EQ(monitoring_.applied[i].kind, kinds[i]);
    EXPECT_EQ(monitoring_.applied[i].revision, 3);
  }
  EXPECT_EQ(Feature(7), "3");
  EXPECT_GT(Time("SuccessfulUpdate"), 0);
  EXPECT_TRUE(host_.result_success);
  EXPECT_EQ(monitoring_.re_enabled, 1);
  EXPECT_EQ(host_.commit_flag, 1);
  // Progress from 0 % through the download's 50 % to 100 %.
  ASSERT_EQ(host_.progress.size(), 3u);
  EXPECT_EQ(host_.progress[0].first, 0);
  EXPECT_EQ(host_.progress[1].first, 50);
  EXPECT_EQ(host_.progress[2],
            (std::pair<int32_t, std::string>{100, "Product was successfully updated"}));
  EXPECT_EQ(log.count("Will download the following revisions: full 3"), 1);
  // Definitions grew, but no scan was asked for.
  EXPECT_EQ(std::count(host_.posted.begin(), host_.posted.end(), QCMD_START_QUICK_SCAN_ON_UPDATE),
            0);
  EXPECT_EQ(host_.posted.back(), QCMD_PROGRESS);
  EXPECT_EQ(host_.posted[host_.posted.size() - 2], QCMD_CONFIGURATION_CHANGED);

  // The next check finds nothing new and keeps the file.
  engine_.update.clear();
  host_.posted.clear();
  EXPECT_TRUE(updater_->CheckForUpdates(nullptr));
  EXPECT_TRUE(engine_.saw_update);
  EXPECT_EQ(File("vykmon.upd"), Str(Load("c_good.upd")));
  EXPECT_EQ(std::count(host_.posted.begin(), host_.posted.end(), QCMD_CONFIGURATION_CHANGED), 1);
}

TEST_F(UpdaterTest, GrownDefinitionsStartAQuickScanWhenTheSettingAsksForIt) {
  ASSERT_TRUE(db_->SetFeature(20212, "1"));
  updater_->ReloadSettings();
  engine_.update = Load("c_good.upd");
  EXPECT_TRUE(updater_->CheckForUpdates(nullptr));
  EXPECT_EQ(std::count(host_.posted.begin(), host_.posted.end(), QCMD_START_QUICK_SCAN_ON_UPDATE),
            1);
  // The same revision again: nothing grew.
  Put("vykmon.upd", Load("c_good.upd"));
  host_.posted.clear();
  EXPECT_TRUE(updater_->CheckForUpdates(nullptr));
  EXPECT_EQ(std::count(host_.posted.begin(), host_.posted.end(), QCMD_START_QUICK_SCAN_ON_UPDATE),
            0);
}

TEST_F(UpdaterTest, RefusedContainersLeaveTheInstalledFileAndCountAsFailed) {
  const auto installed = Load("c_end_mark.upd");  // revision 4
  const struct {
    const char* what;
    const char* file;
    const char* log;
  } cases[] = {
      {"signed by a key the master did not certify", "c_other_signer.upd",
       "key not signed with the master key"},
      {"a record outside the signed region", "c_after.upd", "Cannot verify the new update"},
      {"a lower revision", "c_good.upd", "update revision 3 is older than the installed 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put("vykmon.upd", installed);
    engine_.update = Load(c.file);
    monitoring_.applied.clear();
    vyk::test::LogCapture log;
    EXPECT_FALSE(updater_->CheckForUpdates(nullptr));
    EXPECT_EQ(File("vykmon.upd"), Str(installed));
    EXPECT_TRUE(monitoring_.applied.empty());
    EXPECT_GT(Time("FailedUpdate"), 0);
    EXPECT_FALSE(host_.result_success);
    EXPECT_EQ(host_.progress.back().second, "Failed to update product");
    EXPECT_GE(log.count(c.log), 1);
  }
}

TEST_F(UpdaterTest, ATamperedInstalledFileIsDroppedAndTheEngineStartsFromNothing) {
  auto tampered = Load("c_good.upd");
  tampered[tampered.size() / 3] ^= 1;
  Put("vykmon.upd", tampered);
  ASSERT_TRUE(db_->SetFeature(7, "3"));
  vyk::test::LogCapture log;
  EXPECT_TRUE(updater_->CheckForUpdates(nullptr));
  EXPECT_EQ(log.count("Updates structure corrupted"), 1);
  EXPECT_FALSE(engine_.saw_update) << "the engine gets no update blob";
  EXPECT_EQ(Feature(7), "0");
  EXPECT_EQ(std::count(host_.posted.begin(), host_.posted.end(), QCMD_NOTIFY_CONFIGURATION_CHANGED),
            1);
}

TEST_F(UpdaterTest, WithoutAMonitoringEngineTheStagingIsKeptAndNothingIsInstalled) {
  SetMonitoringCalls(nullptr);
  monitoring_ptr_ = nullptr;
  Put("vykmon.upd", Load("c_end_mark.upd"));
  Put("vykmon.stg", {1, 2, 3});
  engine_.update = Load("c_good.upd");
  engine_.staging = {9, 8, 7, 6};
  vyk::test::LogCapture log;
  EXPECT_FALSE(updater_->CheckForUpdates(nullptr));
  EXPECT_TRUE(engine_.saw_staging);
  EXPECT_EQ(log.count("CommFetchUpdates retuned OK"), 1);
  EXPECT_EQ(File("vykmon.upd"), Str(Load("c_end_mark.upd")));
  EXPECT_EQ(File("vykmon.stg"), std::string("\x09\x08\x07\x06", 4));
  EXPECT_EQ(File("vykmon.stg.prv"), std::string("\x01\x02\x03", 3));
  EXPECT_GT(Time("FailedUpdate"), 0);
  EXPECT_EQ(Time("SuccessfulUpdate"), -1);
}

TEST_F(UpdaterTest, RecordsTheQueueDropsEndTheInstallUnapplied) {
  engine_.update = Load("c_good.upd");
  host_.drop_records = true;
  vyk::test::LogCapture log;
  EXPECT_FALSE(updater_->CheckForUpdates(nullptr));
  EXPECT_EQ(host_.dropped, 1) << "no record after the dropped one";
  EXPECT_EQ(log.count("update records left unapplied"), 1);
  EXPECT_EQ(Feature(7), "0");
  EXPECT_GT(Time("FailedUpdate"), 0);
}

TEST(UpdaterProgressTest, DownloadPercentsStayBetweenOneAndNinetyNine) {
  const struct {
    uint32_t done, total, percent;
  } cases[] = {{0, 0, 1},
               {250, 250, 99},
               {0, 1000, 1},
               {5, 1000, 1},
               {500, 1000, 50},
               {999, 1000, 99},
               {4000000000u, 4000000000u, 99}};
  for (const auto& c : cases)
    EXPECT_EQ(Updater::ProgressPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(UpdateEnvironmentTest, TheToolsFolderJoinsPathAndAMissingPathFails) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::unsetenv("PATH");
  EXPECT_FALSE(UpdateEnvironment());
  ::setenv("PATH", "/usr/bin", 1);
  EXPECT_TRUE(UpdateEnvironment());
  const std::string now = std::getenv("PATH");
  EXPECT_EQ(now.rfind("/usr/bin:", 0), 0u) << now;
  EXPECT_EQ(now.substr(now.size() - 5), "utils");
  ::setenv("PATH", saved.c_str(), 1);
}

// Opens of one file fail with a sharing violation a given number of times.
class SharingEnv : public vyk::win::FileEnvWrapper {
 public:
  SharingEnv(std::string path, int refusals)
      : FileEnvWrapper(vyk::win::default_file_env()), path_(std::move(path)), refusals_(refusals) {}
  DWORD open(const std::string& host, int flags, mode_t mode, int* fd) override {
    if (host == path_ && refusals_ > 0) {
      --refusals_;
      ++refused;
      return ERROR_SHARING_VIOLATION;
    }
    return FileEnvWrapper::open(host, flags, mode, fd);
  }
  int refused = 0;

 private:
  std::string path_;
  int refusals_;
};

class ScriptLibraryTest : public dbtest::DbTest {};

TEST_F(ScriptLibraryTest, TheLibraryHeldOpenByAnotherProgramIsWrittenOnTheFourthTry) {
  const fs::path config = root_ / "cfg";
  fs::create_directories(config);
  const std::u16string value = vyk::u16(config.string());
  ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, kInstallerKey, u"ConfigPath", value.c_str(),
                               DWORD((value.size() + 1) * 2), REG_SZ),
            0u);
  InitProductPaths("00112233445566778899AABBCCDDEEFF", false);
  ASSERT_EQ(vyk::u8(GetProductPaths().remote_folder), config.string() + "/Remote")
      << "product paths";
  const fs::path target = config / "Remote" / "vyklib.js";
  SharingEnv env(target.string(), 3);
  vyk::win::FileEnv* before = vyk::win::set_file_env(&env);
  vyk::test::LogCapture log;
  remote_scheduler_bundle::process_if_needed(9000, reinterpret_cast<const uint8_t*>("var x;"), 6);
  vyk::win::set_file_env(before);
  EXPECT_EQ(env.refused, 3);
  EXPECT_EQ(log.count("One more try to save VYKLIB_JS - 32"), 3);
  EXPECT_EQ(vyk::test::read_all(target), "var x;");

  // Other ids, and an empty record, do nothing.
  fs::remove(target);
  remote_scheduler_bundle::process_if_needed(9001, reinterpret_cast<const uint8_t*>("x"), 1);
  remote_scheduler_bundle::process_if_needed(9000, nullptr, 0);
  EXPECT_FALSE(fs::exists(target));
}

// In a child: the first write of the update file (or of one beside it) stops
// after half its bytes, says so on the pipe and waits to be killed.
class StallingEnv : public vyk::win::FileEnvWrapper {
 public:
  explicit StallingEnv(int signal_fd)
      : FileEnvWrapper(vyk::win::default_file_env()), signal_fd_(signal_fd) {}
  DWORD open(const std::string& host, int flags, mode_t mode, int* fd) override {
    const DWORD e = FileEnvWrapper::open(host, flags, mode, fd);
    if (e == ERROR_SUCCESS && (flags & (O_WRONLY | O_RDWR)) &&
        host.find("vykmon.upd") != std::string::npos)
      beside_ = *fd;
    return e;
  }
  DWORD write(int fd, const void* buffer, size_t size, size_t* done) override {
    if (fd != beside_) return FileEnvWrapper::write(fd, buffer, size, done);
    size_t half = 0;
    FileEnvWrapper::write(fd, buffer, size / 2, &half);
    if (::write(signal_fd_, "w", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }

 private:
  int signal_fd_;
  int beside_ = -1;
};

class SaveBlobTest : public dbtest::DbTest {};

TEST_F(SaveBlobTest, AKillMidWriteLeavesTheOldFileWholeAndAWrittenOneStays) {
  const fs::path folder = root_ / "mnt" / "C" / "Data";
  fs::create_directories(folder);
  const std::string old_bytes(100000, 'o'), new_bytes(300000, 'n');
  struct Case {
    const char* name;
    bool stall;
    const std::string& expect;
  } cases[] = {{"killed while writing", true, old_bytes},
               {"killed after writing", false, new_bytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(folder / "vykmon.upd", std::ios::binary | std::ios::trunc) << old_bytes;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      StallingEnv env(pipe_fds[1]);
      if (c.stall) vyk::win::set_file_env(&env);
      const bool saved = Updater::SaveBlobToFile(
          new_bytes.data(), static_cast<uint32_t>(new_bytes.size()), u"C:\\Data\\vykmon.upd");
      // Acknowledged: the caller may now count on the file.
      if (!saved || ::write(pipe_fds[1], "d", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    char said = 0;
    ASSERT_EQ(::read(pipe_fds[0], &said, 1), 1);
    EXPECT_EQ(said, c.stall ? 'w' : 'd');
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    EXPECT_TRUE(vyk::test::read_all(folder / "vykmon.upd") == c.expect);
  }
}

}  // namespace
