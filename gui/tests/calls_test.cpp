// The service call wrappers, the state cache, the status composer, the
// languages and the small helpers, in process against the stand-in
// service (its call log shows what each wrapper sent).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <filesystem>
#include <functional>

#include "common/win_registry.h"
#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/error_handler.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/languages.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/shell/application.h"
#include "gui/shell/singleton_app.h"
#include "gui/tests/fake_host.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "tests/support/com.h"
#include "tests/support/run.h"

namespace {

using vyk::com::Variant;
using vyk::gui_test::FakeHost;

struct Reports : gui::IErrorCallBack {
  std::vector<HRESULT> hrs;
  void onHResult(const HRESULT& hr) override { hrs.push_back(hr); }
  void onError(int) override { hrs.push_back(1); }
  void showError(const char16_t*) override { hrs.push_back(2); }
};

class CallsTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-calls");
    std::filesystem::create_directories(root_ / "run");
    setenv("VYK_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ / "xdg");
    std::filesystem::permissions(root_ / "xdg", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
    log_ = (root_ / "calls.jsonl").string();
  }
  void TearDown() override {
    mediator_.reset();
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  gui::HostApiMediator& Connect() {
    host_ = std::make_unique<FakeHost>(FakeHost::Options{"", "", log_});
    EXPECT_EQ(host_->start(), S_OK);
    mediator_ = std::make_unique<gui::HostApiMediator>(false);
    EXPECT_TRUE(mediator_->isConnected());
    mediator_->setErrorCallback(&reports_);
    return *mediator_;
  }
  // The log lines written since the last call.
  std::vector<std::string> NewCalls() {
    std::string all = vyk::test::read_all(log_);
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i] != '\n')
        line += all[i];
      else
        lines.push_back(std::exchange(line, {}));
    }
    seen_ = all.size();
    return lines;
  }

  std::filesystem::path root_;
  std::string log_;
  size_t seen_ = 0;
  Reports reports_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<gui::HostApiMediator> mediator_;
};

std::string Line(const char* method, const char* args) {
  return std::string("{\"method\":\"") + method + "\",\"args\":[" + args + "]}";
}

TEST_F(CallsTest, EveryWrapperSendsTheArgumentFormsOfItsMethod) {
  gui::HostApiMediator& m = Connect();
  int64_t t = 0;
  char16_t letter = u'?';
  std::vector<int> results;
  gui::SnapshotInfo snap;
  snap.providerId = u"prov";
  snap.snapshotId = u"snap";
  const struct {
    const char* what;
    std::function<void()> call;
    std::string want;  // empty: no call
  } cases[] = {
      {"session lock", [&] { m.setSessionLock(true); },
       Line("SetProtectionStatus",
            R"({"vt":3,"value":2},{"vt":3,"value":-1},{"vt":8,"value":null},{"vt":3,"value":0})")},
      {"protection off", [&] { m.setProtectionOff(false); },
       Line("SetProtectionStatus",
            R"({"vt":3,"value":0},{"vt":3,"value":0},{"vt":8,"value":null},{"vt":3,"value":0})")},
      {"dismount forced", [&] { m.dismountVirtualPartition(true); },
       Line("DismountVirtualPartition", R"({"vt":3,"value":-1})")},
      {"create", [&] { m.createVirtualPartition(u"C:\\v.img", 5); },
       Line("CreateVirtualPartition", R"({"vt":8,"value":"C:\\v.img"},{"vt":20,"value":5})")},
      {"format", [&] { m.formatDrive(u"E:\\", u"NTFS", u"", 4096, true); },
       Line(
           "FormatDrive",
           R"({"vt":8,"value":"E:\\"},{"vt":8,"value":"NTFS"},{"vt":8,"value":""},{"vt":19,"value":4096},{"vt":3,"value":-1})")},
      {"mount raw", [&] { EXPECT_TRUE(m.mountRealPartition(&letter, true)); },
       Line("MountRealPartition", R"({"vt":17,"value":0},{"vt":11,"value":-1})")},
      {"additional lock", [&] { m.additionalPartitionSessionLock(u"E:", false); },
       Line("AdditionalPartitionSessionLock", R"({"vt":8,"value":"E:"},{"vt":11,"value":0})")},
      {"additional reboot", [&] { m.additionalPartitionProtectOnReboot(u"F:", true); },
       Line("AdditionalPartitionProtectOnReboot", R"({"vt":8,"value":"F:"},{"vt":11,"value":-1})")},
      {"full scan", [&] { m.startFullScan(12, 3, t); },
       Line("StartFullScan", R"({"vt":19,"value":12},{"vt":19,"value":3},{"vt":0,"value":null})")},
      {"snapshot scan", [&] { m.startQuickScanOnSnapshot(snap, t); },
       Line("StartQuickScanOnSnaphot",
            R"({"vt":8,"value":"prov"},{"vt":8,"value":"snap"},{"vt":0,"value":null})")},
      {"marker", [&] { m.postMarker(5); }, Line("PostMarker", R"({"vt":3,"value":5})")},
      {"policy arrival", [&] { m.setupUserPolicyParameters(2, {u"E:"}); },
       Line("SetupUserPolicyParameters", R"({"vt":3,"value":1},{"vt":8200,"value":["E:"]})")},
      {"policy basic", [&] { m.setupUserPolicyParameters(1, {}); },
       Line("SetupUserPolicyParameters", R"({"vt":3,"value":0},{"vt":8200,"value":[]})")},
      {"policy unmapped", [&] { m.setupUserPolicyParameters(7, {}); },
       Line("SetupUserPolicyParameters", R"({"vt":3,"value":7},{"vt":8200,"value":[]})")},
      {"set file list",
       [&] {
         m.setFileList(3, {{u"C:\\a", true, 1}, {u"C:\\b", false, 0}});
       },
       Line(
           "SetFileList",
           R"({"vt":3,"value":3},{"vt":8200,"value":["C:\\a","C:\\b"]},{"vt":8203,"value":[-1,0]})")},
      {"item exists", [&] { m.fileListItemExists(1, u"x"); },
       Line("FileListItemExists",
            R"({"vt":3,"value":1},{"vt":8,"value":"x"},{"vt":0,"value":null})")},
      {"clean", [&] { m.cleanQuarantine({u"{Q1}"}); },
       Line("CleanQuarantine", R"({"vt":8200,"value":["{Q1}"]})")},
      {"restore, no path", [&] { m.restoreQuarantine({u"{Q1}"}, true, u"", results); },
       Line(
           "RestoreQuarantine",
           R"({"vt":8200,"value":["{Q1}"]},{"vt":3,"value":65535},{"vt":8,"value":null},{"vt":0,"value":null})")},
      {"restore to a path", [&] { m.restoreQuarantine({u"{Q2}"}, false, u"D:\\r", results); },
       Line(
           "RestoreQuarantine",
           R"({"vt":8200,"value":["{Q2}"]},{"vt":3,"value":0},{"vt":8,"value":"D:\\r"},{"vt":0,"value":null})")},
      {"move",
       [&] {
         m.moveToQuarantine({1, 1LL << 40});
       },
       Line("MoveToQuarantine", R"({"vt":8212,"value":[1,1099511627776]},{"vt":3,"value":0})")},
      {"move and restore", [&] { m.moveToQuarantineAndRestore({3}); },
       Line("MoveToQuarantine", R"({"vt":8212,"value":[3]},{"vt":3,"value":-1})")},
      {"exclude", [&] { m.addToExcludedListWithComment({4}, 1, u"ok"); },
       Line("AddToExcludedListWithComment",
            R"({"vt":8212,"value":[4]},{"vt":3,"value":1},{"vt":8,"value":"ok"})")},
      {"analysis, no ids", [&] { EXPECT_EQ(m.getSecurityAnalysisStatus({}), 0); },
       Line("GetSecurityAnalysisStatus", R"({"vt":8212,"value":[]},{"vt":19,"value":0})")},
      {"upload approved", [&] { m.setUploadStatus({5}, true); },
       Line("SetUploadStatus", R"({"vt":8212,"value":[5]},{"vt":3,"value":65535})")},
      {"upload refused", [&] { m.setUploadStatus({5}, false); },
       Line("SetUploadStatus", R"({"vt":8212,"value":[5]},{"vt":3,"value":0})")},
      {"message deleted", [&] { m.setMessagesStatus({7}, 3); },
       Line("SetMessagesStatus", R"({"vt":8212,"value":[7]},{"vt":3,"value":2})")},
      {"message unread", [&] { m.setMessagesStatus({7}, 2); },
       Line("SetMessagesStatus", R"({"vt":8212,"value":[7]},{"vt":3,"value":1})")},
      {"message status 0", [&] { m.setMessagesStatus({7}, 0); },
       Line("SetMessagesStatus", R"({"vt":8212,"value":[7]},{"vt":3,"value":0})")},
      {"message property", [&] { m.changeMessageProperty(7, 4, u"v"); },
       Line("ChangeMessageProperty",
            R"({"vt":20,"value":7},{"vt":3,"value":4},{"vt":8,"value":"v"})")},
      {"message list",
       [&] {
         m.getMessageList({1, 2}, 99);
       },
       Line("GetMessageList",
            R"({"vt":8195,"value":[1,2]},{"vt":0,"value":null},{"vt":20,"value":99})")},
      {"feature write", [&] { m.setVirusGuard(true); },
       Line("ChangeProductState", R"({"vt":8195,"value":[20201]},{"vt":8200,"value":["1"]})")},
      {"computed feature", [&] { m.setWizardCompleted(true); },
       Line("ChangeProductState", R"({"vt":8195,"value":[-65521]},{"vt":8200,"value":["1"]})")},
      {"shutdown action 3", [&] { m.setShutdownAction(3); }, ""},
      {"shutdown action 2", [&] { m.setShutdownAction(2); },
       Line("ChangeProductState", R"({"vt":8195,"value":[20106]},{"vt":8200,"value":["2"]})")},
      {"proxy no host", [&] { m.setProxyServer(u"", 8080); },
       Line("ChangeProductState", R"({"vt":8195,"value":[2]},{"vt":8200,"value":[""]})")},
      {"proxy port 0", [&] { m.setProxyServer(u"h", 0); },
       Line("ChangeProductState", R"({"vt":8195,"value":[2]},{"vt":8200,"value":[""]})")},
      {"proxy port 65536", [&] { m.setProxyServer(u"h", 65536); },
       Line("ChangeProductState", R"({"vt":8195,"value":[2]},{"vt":8200,"value":[""]})")},
      {"proxy", [&] { m.setProxyServer(u"proxy.lan", 8080); },
       Line("ChangeProductState",
            R"({"vt":8195,"value":[2]},{"vt":8200,"value":["proxy.lan:8080"]})")},
      {"credentials without user", [&] { m.setProxyCredentials(u"", u"pw"); },
       Line("ChangeProductState", R"({"vt":8195,"value":[3]},{"vt":8200,"value":[""]})")},
      {"credentials without password", [&] { m.setProxyCredentials(u"u", u""); },
       Line("ChangeProductState", R"({"vt":8195,"value":[3]},{"vt":8200,"value":["u/"]})")},
      {"free percent", [&] { m.setFreeDiskPercent(40); },
       Line("ChangeProductState", R"({"vt":8195,"value":[20114]},{"vt":8200,"value":["40"]})")},
      {"feature read", [&] { m.isPasswordProtectionOn(); },
       Line("GetProductState", R"({"vt":8195,"value":[20001]},{"vt":0,"value":null})")},
  };
  NewCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    std::vector<std::string> calls = NewCalls();
    if (c.want.empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.want);
  }
  EXPECT_EQ(letter, u'?');  // a raw mount does not return the letter
  EXPECT_TRUE(reports_.hrs.empty());
}

TEST_F(CallsTest, AnswersAreConvertedAsTheServiceGivesThem) {
  gui::HostApiMediator& m = Connect();
  // Snapshots dated 5, 9 and 7: newest first, provider key = provider id.
  std::vector<gui::SnapshotInfo> snaps = m.querySnapshots(1);
  ASSERT_EQ(snaps.size(), 3u);
  gui::SnapshotInfo nine;
  nine.providerId = u"prov";
  nine.snapshotId = u"s9";
  nine.date = 9;
  nine.name = u"nine";
  nine.providerKey = u"prov";
  EXPECT_EQ(snaps[0], nine);
  EXPECT_EQ(snaps[1].date, 7);
  EXPECT_EQ(snaps[2].date, 5);

  std::vector<gui::AdditionalPartitionEntry> parts{{u"Z:", true, true, true}};
  ASSERT_TRUE(m.additionalPartitionEnum(parts));
  EXPECT_EQ(parts, (std::vector<gui::AdditionalPartitionEntry>{{u"E:", true, true, false},
                                                               {u"F:", true, false, false},
                                                               {u"G:", false, true, false}}));

  char16_t letter = 0;
  ASSERT_TRUE(m.mountRealPartition(&letter, false));
  EXPECT_EQ(letter, u'R');

  // Two entries already there, three from the service: five, the new ones
  // with 0 in their third field; only VT_BOOL -1 is enabled.
  std::vector<gui::FileListEntry> list{{u"old1", true, 7}, {u"old2", false, 8}};
  SAFEARRAY* flags = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  Variant on = Variant::boolean(true), off = Variant::boolean(false), other = Variant::i4(-1);
  LONG i = 0;
  SafeArrayPutElement(flags, &i, on.get());
  i = 1;
  SafeArrayPutElement(flags, &i, off.get());
  i = 2;
  SafeArrayPutElement(flags, &i, other.get());
  host_->setAnswer("GetFileList",
                   {Variant::array(flags), vyk::test::bstr_array({u"a", u"b", u"c"})});
  m.getFileList(1, list);
  EXPECT_EQ(list, (std::vector<gui::FileListEntry>{{u"old1", true, 7},
                                                   {u"old2", false, 8},
                                                   {u"a", true, 0},
                                                   {u"b", false, 0},
                                                   {u"c", false, 0}}));
  host_->setAnswer("GetFileList", {});
  // E_OUTOFMEMORY is the service's answer for any failure: not reported.
  host_->failNext("GetFileList", E_OUTOFMEMORY, 1);
  m.getFileList(1, list);
  EXPECT_EQ(list.size(), 5u);

  m.setFileList(24, {{u"C:\\x.exe", true, 1}});
  EXPECT_TRUE(m.fileListItemExists(24, u"C:\\x.exe"));
  EXPECT_FALSE(m.fileListItemExists(24, u"C:\\y.exe"));
  host_->setAnswer("FileListItemExists", {Variant::i4(-1)});
  EXPECT_FALSE(m.fileListItemExists(24, u"C:\\x.exe"));
  host_->setAnswer("FileListItemExists", {});
  host_->failNext("FileListItemExists", E_FAIL, 1);
  EXPECT_FALSE(m.fileListItemExists(24, u"C:\\x.exe"));
  EXPECT_EQ(reports_.hrs, std::vector<HRESULT>{E_FAIL});
  reports_.hrs.clear();

  std::vector<gui::QuarantineItem> q = m.getQuarantine();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1], (gui::QuarantineItem{u"{Q2}", 1600000001000, u"C:\\worse.dll", u"", u"suspicious",
                                       1LL << 33}));
  std::vector<int> results{9};
  m.restoreQuarantine({u"{Q1}", u"{Q2}"}, false, u"", results);
  EXPECT_EQ(results, (std::vector<int>{9, 0, 0}));
  EXPECT_EQ(m.getSecurityAnalysisStatus({1, 2, 3}), 3);
  std::vector<gui::UploadQueueItem> uploads = m.getUploadQueue();
  EXPECT_EQ(uploads, (std::vector<gui::UploadQueueItem>{{11, u"upload one", true, 100, 50},
                                                        {12, u"upload two", false, 200, 0}}));

  std::vector<int64_t> queue;
  EXPECT_TRUE(m.getFmQueueStatus(queue));
  EXPECT_EQ(queue, (std::vector<int64_t>{100, 200}));
  EXPECT_FALSE(m.isFmSaveOperationInProgress());
  gui::ClientConfig config;
  ASSERT_TRUE(m.getClientConfig(config));
  EXPECT_EQ(config, (gui::ClientConfig{6, 1, 7601, u"Service Pack 1", u"en-US", u"Windows 7",
                                       u"3.2-b3", u"fakehost", 9, 4, 1, u"127.0.0.1"}));
  EXPECT_EQ(m.getClientId(), u"FAKE-CLIENT-ID");

  // Messages: user status 0 -> 1, 1 -> 2, 5 stays -1.
  gui::MessageRecord r8 = m.getMessageDetails(8);
  EXPECT_TRUE(r8.valid);
  EXPECT_EQ(r8.userStatus, 2);
  EXPECT_EQ(r8.arrival, 1700000001000);
  EXPECT_EQ(r8.kind, 9);
  host_->failNext("GetMessageDetails", E_FAIL, 1);
  gui::MessageRecord failed = m.getMessageDetails(8);
  EXPECT_EQ(failed.id, 8);
  EXPECT_FALSE(failed.valid);
  EXPECT_EQ(failed.userStatus, -1);
  EXPECT_EQ(reports_.hrs, std::vector<HRESULT>{E_FAIL});
  reports_.hrs.clear();
  std::vector<gui::MessageRecord> all = m.getMessagesDetails({7, 8, 9});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].userStatus, 1);
  EXPECT_EQ(all[2].userStatus, -1);
  // The service answers 9 and 7 only, in that order.
  auto col64 = [](std::vector<int64_t> v) {
    Variant x;
    gui::makeInt64Array(v, x.get());
    return x;
  };
  auto col32 = [](std::vector<int32_t> v) {
    Variant x;
    gui::makeInt32Array(v, x.get());
    return x;
  };
  host_->setAnswer("GetMessagesDetails",
                   {col64({9, 7}), vyk::test::bstr_array({u"nine", u"seven"}), col32({3, 1}),
                    col64({0, 0}), vyk::test::bstr_array({u"a", u"b"}), col64({0, 0}),
                    col64({0, 0}), col32({0, 0}), col64({0, 0}), col32({0, 0}), col32({1, 0})});
  all = m.getMessagesDetails({7, 8, 9});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 9);
  EXPECT_TRUE(all[0].valid);
  EXPECT_EQ(all[0].userStatus, 2);
  EXPECT_EQ(all[1].id, 7);
  EXPECT_EQ(all[1].content, u"seven");
  EXPECT_EQ(all[2].id, 8);
  EXPECT_FALSE(all[2].valid);
  NewCalls();
  EXPECT_TRUE(m.getMessagesDetails({}).empty());
  EXPECT_TRUE(NewCalls().empty());

  std::u16string value = u"kept";
  EXPECT_FALSE(m.getMessageProperty(7, 2, value));  // no such property: E_POINTER
  EXPECT_EQ(value, u"kept");
  EXPECT_TRUE(m.getMessageProperty(7, 1, value));
  EXPECT_EQ(value, u"property one");
  EXPECT_TRUE(reports_.hrs.empty());

  // Feature readers.
  const struct {
    const char* text;
    int tri;
    int32_t revision;
    bool on;
  } features[] = {{"1", 1, 1, true},       {"0", 0, 0, false},  {"", 0, -1, false},
                  {"12abc", 0, 12, false}, {"01", 0, 1, false}, {"true", 0, 0, false}};
  for (const auto& f : features) {
    SCOPED_TRACE(f.text);
    host_->setFeature(20100, f.text);
    host_->setFeature(7, f.text);
    host_->setFeature(20205, f.text);
    EXPECT_EQ(m.isProtectionOn(), f.tri);
    EXPECT_EQ(m.updateRevision(), f.revision);
    EXPECT_EQ(m.isInformationCollectionOn(), f.on);
  }
  host_->setFeature(0xFFFF0009, "");
  EXPECT_EQ(m.lastSuccessfulUpdate(), 0);
  const struct {
    const char* text;
    gui::RevisionTriple want;
  } revisions[] = {
      {"5;6;7", {5, 6, 7}}, {"3;;5", {3, 0, 5}}, {"1;2", {}}, {"1;2;3;4", {}}, {"", {}}};
  for (const auto& r : revisions) {
    host_->setFeature(0xFFFF001F, r.text);
    EXPECT_EQ(m.listsRevision(), r.want) << r.text;
  }
  EXPECT_TRUE(reports_.hrs.empty());

  // Failures: reported unless the wrapper maps the code.
  host_->failNext("GetProductState", E_ACCESSDENIED, 4);
  EXPECT_EQ(m.isProtectionOn(), -1);
  EXPECT_FALSE(m.isInformationCollectionOn());
  EXPECT_EQ(m.lastSuccessfulUpdate(), -1);
  EXPECT_EQ(m.listsRevision(), gui::RevisionTriple{});
  EXPECT_EQ(reports_.hrs.size(), 4u);
  reports_.hrs.clear();
  int64_t t = 77;
  const struct {
    HRESULT hr;
    int quick, full;
  } starts[] = {{E_FAIL, 1, 2}, {E_ABORT, 2, 2}, {E_ACCESSDENIED, 3, 3}};
  for (const auto& s : starts) {
    host_->failNext("StartQuickScan", s.hr, 1);
    host_->failNext("StartFullScan", s.hr, 1);
    EXPECT_EQ(m.startQuickScan(t), s.quick);
    EXPECT_EQ(t, 0);
    t = 77;
    EXPECT_EQ(m.startFullScan(1, 2, t), s.full);
    EXPECT_EQ(t, 0);
  }
  EXPECT_EQ(reports_.hrs, (std::vector<HRESULT>{E_ACCESSDENIED, E_ACCESSDENIED}));
  EXPECT_EQ(m.startQuickScan(t), 0);
  EXPECT_GT(t, 1700000000000);
  reports_.hrs.clear();
  host_->failNext("QuerySnapshots", E_FAIL, 1);
  EXPECT_TRUE(m.querySnapshots(2).empty());
  EXPECT_EQ(reports_.hrs, std::vector<HRESULT>{E_FAIL});
}

TEST_F(CallsTest, AnUnconnectedMediatorAnswersItsFallbacksAndReportsNothing) {
  gui::HostApiMediator m(false);  // no service
  ASSERT_FALSE(m.isConnected());
  m.setErrorCallback(&reports_);
  int64_t t = 5;
  char16_t letter = u'?';
  std::vector<gui::FileListEntry> list{{u"x", true, 0}};
  std::vector<int> results;
  std::vector<int64_t> queue{1};
  std::vector<gui::AdditionalPartitionEntry> parts{{u"E:", true, true, false}};
  std::u16string value = u"v";
  gui::ClientConfig config;
  config.osMajor = 9;
  EXPECT_FALSE(m.setSessionLock(true));
  EXPECT_FALSE(m.mountVirtualPartition());
  EXPECT_FALSE(m.mountRealPartition(&letter, false));
  EXPECT_FALSE(m.additionalPartitionEnum(parts));
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(m.startQuickScan(t), 3);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(m.startFullScan(1, 1, t), 3);
  EXPECT_EQ(m.startFmSaveOperation(), 3);
  EXPECT_TRUE(m.querySnapshots(1).empty());
  EXPECT_FALSE(m.getFmQueueStatus(queue));
  EXPECT_FALSE(m.isFmSaveOperationInProgress());
  EXPECT_EQ(m.getClientId(), u"");
  EXPECT_FALSE(m.getClientConfig(config));
  EXPECT_EQ(config.osMajor, 0u);
  m.getFileList(1, list);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(m.fileListItemExists(1, u"x"));
  EXPECT_TRUE(m.getQuarantine().empty());
  m.restoreQuarantine({u"g"}, true, u"", results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(m.getSecurityAnalysisStatus({1}), -1);
  EXPECT_TRUE(m.getUploadQueue().empty());
  EXPECT_TRUE(m.getMessageList({1}, 0).empty());
  EXPECT_EQ(m.getMessageDetails(4).id, -1);
  EXPECT_EQ(m.getMessagesDetails({4, 5}).size(), 2u);
  EXPECT_TRUE(m.getMessageProperty(1, 1, value));
  EXPECT_EQ(value, u"v");
  EXPECT_FALSE(m.getFeature(20001, value));
  EXPECT_EQ(m.isProtectionOn(), -1);
  EXPECT_EQ(m.updateRevision(), -1);
  EXPECT_EQ(m.manualUpdateStart(), 0);
  EXPECT_FALSE(m.setVirtualDiskDriveLetter(u"E"));
  m.setVirusGuard(true);
  m.sendAndReceive();
  std::u16string root;
  EXPECT_FALSE(m.acquireRealPartition(root, false));
  EXPECT_TRUE(reports_.hrs.empty());
}

TEST_F(CallsTest, RealVolumeAccessIsCountedPerMode) {
  gui::HostApiMediator& m = Connect();
  NewCalls();
  auto methods = [&] {
    std::vector<std::string> names;
    for (const std::string& l : NewCalls()) names.push_back(l.substr(11, l.find('"', 11) - 11));
    return names;
  };
  std::u16string root;
  m.releaseRealPartition();  // nothing held: nothing happens
  EXPECT_TRUE(methods().empty());
  // The device path lists nothing here, so the first acquire mounts.
  ASSERT_TRUE(m.acquireRealPartition(root, true));
  EXPECT_EQ(root, gui::kDirectVolumePath);
  ASSERT_TRUE(m.acquireRealPartition(root, true));
  EXPECT_FALSE(m.acquireRealPartition(root, false));  // the other mode
  EXPECT_EQ(m.realPartitionUsers(), 2);
  m.releaseRealPartition();
  EXPECT_EQ(methods(), std::vector<std::string>{"MountRealPartition"});
  m.releaseRealPartition();
  EXPECT_EQ(methods(), std::vector<std::string>{"DismountRealPartition"});
  m.releaseRealPartition();
  EXPECT_TRUE(methods().empty());

  // Drive mode: a letter of this process names the service's letter.
  vyk::win::DriveRecord c;
  c.letter = u'C';
  c.device = u"\\Device\\HarddiskVolume1";
  ASSERT_EQ(vyk::win::set_drive(c), 0u);
  ASSERT_TRUE(m.acquireRealPartition(root, false));
  EXPECT_EQ(root, u"Z:");
  char16_t target[64] = {};
  ASSERT_GT(QueryDosDeviceW(u"Z:", target, 64), 0u);
  EXPECT_EQ(std::u16string(target), u"\\GLOBAL??\\R:");
  m.releaseRealPartition();
  EXPECT_EQ(QueryDosDeviceW(u"Z:", target, 64), 0u);
  EXPECT_EQ(methods(), (std::vector<std::string>{"MountRealPartition", "DismountRealPartition"}));
  // A failed mount leaves nothing held.
  host_->failNext("MountRealPartition", E_FAIL, 2);
  EXPECT_FALSE(m.acquireRealPartition(root, true));
  EXPECT_FALSE(m.acquireRealPartition(root, false));
  EXPECT_EQ(m.realPartitionUsers(), 0);
}

// ---- the state cache ----

class StateTest : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    Connect();
    settings_ = std::make_unique<gui::Settings>(nullptr);
    state_.init(gui::Application::instance(), qApp, mediator_.get(), settings_.get());
  }
  void TearDown() override {
    settings_.reset();
    CallsTest::TearDown();
  }
  std::unique_ptr<gui::Settings> settings_;
  ControlState state_;
};

TEST_F(StateTest, OneReadRefreshesTheWholeTable) {
  // Before the first refresh everything is off, 0 or empty.
  EXPECT_FALSE(state_.isVirusGuardOn());
  EXPECT_EQ(state_.updateRevision(), 0);
  EXPECT_EQ(state_.versionText(), "");
  EXPECT_EQ(state_.virtualDiskInfo().state, 3);
  EXPECT_EQ(state_.virtualDiskInfo().offeredIndex, -1);

  NewCalls();
  state_.refreshFeatures();
  std::vector<std::string> calls = NewCalls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<int> ids = state_.featureIds();
  ASSERT_EQ(ids.size(), 54u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), static_cast<int>(0xFFFF0002));  // as int32, computed ids come first
  std::string want = "{\"method\":\"GetProductState\",\"args\":[{\"vt\":8195,\"value\":[";
  for (size_t i = 0; i < ids.size(); ++i) want += (i ? "," : "") + std::to_string(ids[i]);
  EXPECT_EQ(calls[0], want + "]},{\"vt\":0,\"value\":null}]}");
  EXPECT_TRUE(state_.isVirusGuardOn());  // the service's default
  EXPECT_EQ(state_.versionText(), "3.2-b3");
  EXPECT_EQ(state_.autoUpdateInterval(), 3600000);

  // Mismatched counts change nothing.
  host_->setAnswer("GetProductState",
                   {vyk::test::i4_array({20201}), vyk::test::bstr_array({u"0", u"0"})});
  state_.refreshFeatures();
  EXPECT_TRUE(state_.isVirusGuardOn());
  // A failed read keeps the values too.
  host_->setAnswer("GetProductState", {});
  host_->setFeature(20201, "0");
  host_->failNext("GetProductState", E_FAIL, 1);
  state_.refreshFeatures();
  EXPECT_TRUE(state_.isVirusGuardOn());
  state_.refreshFeatures();
  EXPECT_FALSE(state_.isVirusGuardOn());

  // The shutdown action and the drop-changes field.
  const struct {
    const char* text;
    int action;
    bool drop;
  } actions[] = {{"1", 1, false}, {"2", 2, true}, {"7", 3, true}, {"1", 1, false}, {"7", 3, false}};
  for (const auto& a : actions) {
    host_->setFeature(20106, a.text);
    state_.refreshFeatures();
    state_.rebuildDerivedState();
    EXPECT_EQ(state_.shutdownAction(), a.action) << a.text;
    EXPECT_EQ(state_.virtualModeSettings().dropChanges, a.drop) << a.text;
  }

  host_->setFeature(2, "proxy.lan:8080");
  host_->setFeature(3, "user");
  host_->setFeature(0xFFFF001F, "5;6;7");
  state_.refreshFeatures();
  QString host, user, password;
  int port = -1;
  state_.proxyServer(host, port);
  EXPECT_EQ(host, "proxy.lan");
  EXPECT_EQ(port, 8080);
  state_.proxyCredentials(user, password);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "");
  EXPECT_EQ(state_.listsRevision(), (gui::RevisionTriple{5, 6, 7}));
  host_->setFeature(2, "proxy.lan");
  state_.refreshFeatures();
  state_.proxyServer(host, port);
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 0);
}

TEST_F(StateTest, DiskLettersComeFromTheMachinesDriveTable) {
  for (char16_t l : {u'C', u'D', u'Z'}) {
    vyk::win::DriveRecord r;
    r.letter = l;
    r.device =
        u"\\Device\\HarddiskVolume" + std::u16string(1, static_cast<char16_t>(u'1' + (l - u'C')));
    ASSERT_EQ(vyk::win::set_drive(r), 0u);
  }
  state_.refreshAll();
  std::vector<QString> letters = state_.virtualDiskDriveLetters();
  ASSERT_EQ(letters.size(), 21u);  // E: .. Y:
  EXPECT_EQ(letters.front(), "E:");
  EXPECT_EQ(letters.back(), "Y:");
  EXPECT_EQ(state_.virtualDiskInfo().offeredIndex, 20);  // the last free letter
  EXPECT_EQ(state_.virtualDiskInfo().state, 3);

  // An image mounted at D: (a letter in use) with G: configured.
  host_->setFeature(20108, "C:\\Vyksystem.img");
  host_->setFeature(20109, "D");
  host_->setFeature(20110, "G");
  state_.refreshAll();
  letters = state_.virtualDiskDriveLetters();
  EXPECT_EQ(letters.front(), "D:");
  EXPECT_EQ(state_.virtualDiskInfo().state, 1);
  EXPECT_EQ(state_.virtualDiskInfo().announcedLetter, "D");
  EXPECT_EQ(letters[static_cast<size_t>(state_.virtualDiskInfo().offeredIndex)], "G:");
  host_->setFeature(20109, "");
  state_.refreshAll();
  EXPECT_EQ(state_.virtualDiskInfo().state, 2);
  EXPECT_EQ(state_.virtualDiskInfo().announcedLetter, "");

  // The lists of File Protection and of the saving queue.
  host_->control("feature 20201 1");
  mediator_->setFileList(1, {{u"C:\\Docs", true, 2}});
  mediator_->setFileList(3, {{u"C:\\a.txt", false, 1}, {u"C:\\b.txt", true, 1}});
  state_.refresh();
  EXPECT_EQ(state_.protectionList(), (std::vector<gui::FileListEntry>{{u"C:\\Docs", true, 0}}));
  EXPECT_EQ(state_.saveList().size(), 2u);
  EXPECT_EQ(state_.clientId(), "FAKE-CLIENT-ID");
  EXPECT_EQ(state_.clientConfig().hostName, u"fakehost");
  // The queue's size only while Virtual Mode is on.
  state_.refreshFileSavingQueueSize();
  EXPECT_EQ(state_.fileSavingQueueSize(), 0u);
  host_->setFeature(20102, "1");
  state_.refreshFeatures();
  state_.refreshFileSavingQueueSize();
  EXPECT_EQ(state_.fileSavingQueueSize(), 300u);
}

TEST_F(StateTest, TheUnlockedMarkExistsWhileHeld) {
  EXPECT_FALSE(gui::interfaceLockMutexExists());
  state_.setUnlocked(true);
  state_.setUnlocked(true);
  EXPECT_TRUE(gui::interfaceLockMutexExists());
  EXPECT_EQ(state_.lockIconPath(), ":/main/images/unlocked.png");
  state_.setUnlocked(false);
  EXPECT_FALSE(gui::interfaceLockMutexExists());
  EXPECT_EQ(state_.lockIconPath(), ":/main/images/locked.png");
  state_.setUnlocked(true);
  EXPECT_TRUE(gui::interfaceLockMutexExists());
  state_.setUnlocked(false);
  // The mark is a file of the user's private folder.
  struct stat st {};
  ASSERT_EQ(::stat((gui::instance_folder() + "/KarvestoMutexLockGui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the composer ----

TEST_F(StateTest, TheComposerTurnsTheStateIntoTheControlsLooks) {
  gui::ComposerControlState* c = state_.composer();
  ASSERT_NE(c, nullptr);
  const QString green =
      "QWidget#HolderStateWidget{ border-top-left-radius: 8px; border-top-right-radius: 8px; "
      "background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(152, 216, "
      "93, 255), stop:1 rgba(255, 255, 255, 255)); }";
  QString yellow = green, red = green;
  yellow.replace("rgba(152, 216, 93, 255)", "rgba(245, 245, 95, 255)");
  red.replace("rgba(152, 216, 93, 255)", "rgba(250, 187, 178, 255)");
  const QString picture =
      "QWidget#PictureStateWidget{ background-repeat: no-repeat; background-position: right; "
      "background-image:url(:/main/images/%1); }";
  struct Want {
    int page;
    const char* name;
    QString text;
    QString style = {};
    int reason = 0;
    bool keepEnabled = false;
  };
  struct Case {
    const char* what;
    std::map<uint32_t, const char*> features;
    bool unlocked;
    bool pending;
    std::vector<Want> want;
    const char* tray;
  };
  const Case cases[] = {
      {"Virus Guard on, unlocked",
       {{20006, "0"},
        {20201, "1"},
        {20214, "1"},
        {20001, "1"},
        {7, "42"},
        {0xFFFF0009, "86400000"}},
       true,
       false,
       {{0, "HolderStateWidget", "", green},
        {0, "InfoLabel", "System Secure", "QLabel#InfoLabel { color:rgb(20, 100, 14); } "},
        {0, "ScanPushButton", "Start Scan"},
        {0, "ScanAdvancedLabel", "&nbsp;<a href=\"advanced\">advanced</a>", "", 0, true},
        {0, "StateProtectionLabel", "enabled"},
        {0, "ActionProtectionLabel", "<a href=\"switchavmove\">disable</a>", "", 0, true},
        {0, "ActionSystemRestoreLabel", "<a href=\"switchrestore\">disable</a>", "", 0, true},
        {0, "StateVirtualSystemLabel", "not started"},
        {0, "StateMessagesLabel", "3/10"},
        {12, "VirusDefActionLabel", "<a href=\"updatenow\">update now</a>", "", 0, true},
        {12, "RealProtStateLabel", "enabled"},
        // The version as the service reports it; no installer update yet.
        {12, "ProdVersionLabel", "3.2-b3"},
        {12, "ProdUpdateDateLabel", "N/A"},
        {14, "PictureStateWidget", "", picture.arg("protected.png")},
        {14, "LockInterfaceLabel", "<a href=\"lockinterface\">Lock the interface</a>"}},
       ":/main/images/shield_karvesto_green_16.png"},
      {"locked, Virus Guard off, Virtual Mode on but not reported",
       {{20006, "0"}, {20201, "0"}, {20102, "1"}, {20214, "0"}, {20001, "1"}},
       false,
       false,
       {{0, "HolderStateWidget", "", red},
        {0, "InfoLabel", "System Not Protected", "QLabel#InfoLabel { color:rgb(168, 30, 8) } "},
        {0, "ScanPushButton", "Turn ON Real-time Protection", "", 2},
        {0, "ActionProtectionLabel", "<font color=\"gray\"><u>enable</u></font>", "", 2, true},
        {0, "ActionVirtualSystemLabel", "<a href=\"virtualmode\">manage</a>", "", 0, true},
        {0, "StateVirtualSystemLabel", "started"},
        {0, "StateSystemRestoreLabel", "disabled"},
        {12, "VirusDefActionLabel", "<font color=\"gray\"><u>update now</u></font>", "", 2, true},
        {12, "RealProtActionLabel", "<a href=\"manage\">manage</a>", "", 0, true},
        {12, "VirusDefVersionLabel", "N/A"},
        {14, "PictureStateWidget", "", picture.arg("not_protected.png")},
        {14, "LockInterfaceLabel", "<a href=\"unlockinterface\">Unlock the interface</a>"}},
       ":/main/images/shield_karvesto_red_16.png"},
      // The switch is on but no definitions were ever loaded: nothing scans.
      {"Virus Guard on without an engine",
       {{20006, "0"}, {20201, "1"}},
       true,
       false,
       {{0, "HolderStateWidget", "", red},
        {0, "InfoLabel", "System Not Protected", "QLabel#InfoLabel { color:rgb(168, 30, 8) } "},
        {0, "StateProtectionLabel", "N/A"},
        {0, "ActionProtectionLabel", "<font color=\"gray\"><u>disable</u></font>", "", 8, true},
        {12, "RealProtStateLabel", "N/A"},
        {14, "PictureStateWidget", "", picture.arg("not_protected.png")}},
       ":/main/images/shield_karvesto_red_16.png"},
      {"Virtual Mode reported and on",
       {{20006, "1"}, {20201, "0"}, {20100, "1"}, {20001, "0"}},
       true,
       false,
       {{0, "HolderStateWidget", "", green},
        {0, "ScanPushButton", "Save Files"},
        {14, "LockInterfaceLabel", "<a href=\"enablepassword\">Enable password protection</a>"}},
       ":/main/images/shield_karvesto_green_16.png"},
      {"Virtual Mode reported and off",
       {{20006, "1"}, {20201, "1"}},
       true,
       false,
       {{0, "HolderStateWidget", "", red},
        {0, "ScanPushButton", "Start Virtual Mode"},
        {0, "InfoLabel", "System Not Protected", "QLabel#InfoLabel { color:rgb(168, 30, 8) } "}},
       ":/main/images/shield_karvesto_red_16.png"},
      {"condition pending, locked",
       {{20006, "0"}, {20201, "1"}},
       false,
       true,
       {{0, "HolderStateWidget", "", yellow},
        {0, "InfoLabel", "System Requires Attention ",
         "QLabel#InfoLabel { color:rgb(110, 84, 0); }"},
        {0, "ScanPushButton", "Save files now", "", 2},
        {0, "ScanAdvancedLabel", "&nbsp;<font color=\"gray\"><u>hide</u></font>", "", 2, true},
        {14, "PictureStateWidget", ""}},
       ":/main/images/shield_karvesto_yellow_16.png"},
      {"condition pending, unlocked",
       {{20006, "1"}, {20201, "0"}},
       true,
       true,
       {{0, "ScanAdvancedLabel", "&nbsp;<a href=\"addaction\">hide</a>", "", 0, true}},
       ":/main/images/shield_karvesto_yellow_16.png"},
      {"definitions known",
       {{7, "42"}, {0xFFFF0009, "86400000"}},
       true,
       false,
       {{12, "VirusDefVersionLabel",
         "3.2-b3.42 (" +
             QLocale::system().toString(QDateTime::fromSecsSinceEpoch(86400).date(),
                                        QLocale::ShortFormat) +
             ")"}},
       ":/main/images/shield_karvesto_red_16.png"},
  };
  state_.setMessageCount(10);
  state_.setUnreadMessageCount(3);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (uint32_t id : {20006u, 20201u, 20100u, 20102u, 20214u, 20001u, 7u, 0xFFFF0009u})
      host_->setFeature(id, "");
    for (const auto& [id, text] : k.features) host_->setFeature(id, text);
    state_.refreshFeatures();
    state_.setUnlocked(k.unlocked);
    state_.setConditionPrompt({k.pending, u"Save files now", u"hide"});
    for (const Want& w : k.want) {
      SCOPED_TRACE(w.name);
      gui::ControlAppearance a = c->compose(w.page, w.name);
      EXPECT_EQ(a.status, 1);
      EXPECT_EQ(a.text, w.text);
      EXPECT_EQ(a.styleSheet, w.style);
      EXPECT_EQ(a.reason, w.reason);
      EXPECT_EQ(a.keepEnabled, w.keepEnabled);
      EXPECT_TRUE(a.visible);
    }
    EXPECT_EQ(c->composeTrayState().iconPath, k.tray);
  }
  state_.setUnlocked(true);
  // A name without a binding keeps the form's looks.
  gui::ControlAppearance none = c->compose(0, "NoSuchLabel");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.reason, 0);
  EXPECT_EQ(c->compose(12, "InfoLabel").status, 0);  // the home page's name on another page
  // The lock background.
  state_.setUnlocked(false);
  for (int type : {0, 5, 9, 11, 12}) EXPECT_TRUE(c->showsLock(type)) << type;
  for (int type : {10, 13, 14, 15, -1}) EXPECT_FALSE(c->showsLock(type)) << type;
  state_.setUnlocked(true);
  EXPECT_FALSE(c->showsLock(0));
  host_->setFeature(20201, "1");
  host_->setFeature(20102, "");
  state_.refreshFeatures();
  EXPECT_EQ(c->composeTrayState().toolTip,
            " Karvesto Bastionel 2011\n Virus Guard: Enabled \n Virtual Mode: Disabled ");
}

// ---- languages ----

void WriteTs(const std::filesystem::path& ts, const char* context, const char* source,
             const char* translation) {
  vyk::test::write_all(ts, std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                                       "<TS version=\"2.1\" language=\"de_DE\"><context><name>") +
                               context + "</name><message><source>" + source +
                               "</source><translation>" + translation +
                               "</translation></message></context></TS>\n");
}

TEST_F(CallsTest, TranslationFilesOfTheLanguageFolder) {
  namespace fs = std::filesystem;
  if (vyk::test::sh("test -x /usr/lib/qt6/bin/lrelease") != 0) GTEST_SKIP() << "lrelease missing";
  fs::path folder = root_ / "language";
  fs::create_directories(folder);
  WriteTs(root_ / "main.ts", "gui::ComposerControlState", "enabled", "aktiviert");
  WriteTs(root_ / "extra.ts", "gui::Application", "Ok", "Jawohl");
  std::string out;
  ASSERT_EQ(
      vyk::test::sh("/usr/lib/qt6/bin/lrelease -silent " + (root_ / "main.ts").string() + " -qm " +
                        (folder / "vykgui_de_de.qm").string() +
                        " && /usr/lib/qt6/bin/lrelease -silent " + (root_ / "extra.ts").string() +
                        " -qm " + (folder / "vykgui_de_de_qt.qm").string(),
                    &out),
      0)
      << out;
  fs::copy_file(folder / "vykgui_de_de.qm", folder / "vykgui_de.qm");
  fs::copy_file(folder / "vykgui_de_de.qm", folder / "vykgui_xx_yy.qm");
  fs::copy_file(folder / "vykgui_de_de_qt.qm",
                folder / "vykgui_ab_cd_qt.qm");  // no main file before it
  fs::copy_file(folder / "vykgui_de_de.qm", folder / "vykgui_pt_br.qm");

  std::vector<gui::LanguageRecord> langs =
      gui::availableLanguages(QString::fromStdString(folder.string()));
  ASSERT_EQ(langs.size(), 3u);  // English, German, Portuguese, by English name
  EXPECT_EQ(langs[0].langId, 1033u);
  EXPECT_EQ(langs[0].languageFile, "");
  EXPECT_EQ(gui::languageDisplayName(langs[0]), "English");
  EXPECT_EQ(langs[1].langId, 1031u);
  EXPECT_EQ(langs[1].englishLanguageName, "German");
  EXPECT_TRUE(langs[1].languageFile.endsWith("/vykgui_de_de.qm"));
  ASSERT_EQ(langs[1].extFiles.size(), 1);
  EXPECT_TRUE(langs[1].extFiles[0].endsWith("/vykgui_de_de_qt.qm"));
  EXPECT_EQ(gui::languageDisplayName(langs[1]), "German - Deutsch");
  EXPECT_EQ(langs[2].langId, 1046u);
  EXPECT_TRUE(gui::languageDisplayName(langs[2]).startsWith("Portuguese (Brazil) - "));
  EXPECT_EQ(gui::availableLanguages(QString::fromStdString((root_ / "none").string())).size(), 1u);

  EXPECT_EQ(gui::languageIdFromCode("EN"), 9);
  EXPECT_EQ(gui::languageIdFromCode("de_de"), 1031);
  EXPECT_EQ(gui::languageIdFromCode("sr"), 3098);  // the first of two
  EXPECT_EQ(gui::languageIdFromCode("xx_yy"), 0xFFFF);
  EXPECT_EQ(gui::languageCodeFromFile("C:\\Karvesto\\language\\vykgui_de_de.qm"), "de_DE");
  EXPECT_EQ(gui::languageFileCode("C:\\My_Files\\vykgui_de_de.qm"),
            "Files");  // the first '_' of the path

  // Chosen, applied: German with its additional file; then the file goes.
  gui::Settings settings(nullptr);
  settings.setExtLangFiles(langs[1]);
  EXPECT_EQ(settings.languageCode(), "de_DE");
  gui::TranslationManager translations;
  gui::applyLanguage(&settings, &translations);
  EXPECT_EQ(translations.translatorCount(), 2u);
  EXPECT_EQ(QCoreApplication::translate("gui::ComposerControlState", "enabled"), "aktiviert");
  EXPECT_EQ(QCoreApplication::translate("gui::Application", "Ok"), "Jawohl");
  fs::remove(folder / "vykgui_de_de.qm");
  gui::applyLanguage(&settings, &translations);
  EXPECT_EQ(settings.extLangFiles().langId, 1033u);
  EXPECT_EQ(settings.extLangFiles().languageFile, "");
  EXPECT_EQ(translations.translatorCount(), 0u);
  EXPECT_EQ(QCoreApplication::translate("gui::ComposerControlState", "enabled"), "enabled");
  EXPECT_EQ(settings.languageCode(), "en_us");
}

// ---- installer values, restore providers, folder listing ----

void SetString(HKEY root, const char16_t* key, const char16_t* name, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(CallsTest, InstallerValuesProvidersAndFolderListing) {
  const char16_t kInstaller[] = u"SOFTWARE\\Karvesto\\VYK3\\Installer";
  EXPECT_EQ(gui::Settings::installerLastUpdate(), 0);
  EXPECT_EQ(gui::Settings::installerLanguage(), "");
  SetString(HKEY_LOCAL_MACHINE, kInstaller, u"LastUpdate", u"1700000000123");
  SetString(HKEY_LOCAL_MACHINE, kInstaller, u"Language", u"1031");
  EXPECT_EQ(gui::Settings::installerLastUpdate(), 1700000000123);
  EXPECT_EQ(gui::Settings::installerLanguage(), "1031");
  // A DWORD "Language" reads as missing.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstaller, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  DWORD number = 1031;
  RegSetValueExW(k, u"Language", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
  RegCloseKey(k);
  EXPECT_EQ(gui::Settings::installerLanguage(), "");

  // The user's own values, written into a key made for them.
  gui::Settings::setUninstallPopup("https://example.invalid/uninstall");
  std::u16string popup;
  ASSERT_EQ(win::reg_get_value(HKEY_CURRENT_USER, kInstaller, u"UninstallPopup", popup, u""), 0u);
  EXPECT_EQ(popup, u"https://example.invalid/uninstall");

  // No provider: every call looks again; then two, one without values.
  gui::Settings settings(nullptr);
  EXPECT_TRUE(settings.restoreProviders().empty());
  SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\Restore\\vss", u"", u"System Restore");
  SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\Restore\\vss", u"GUI.Restore",
            u"vykvssgui /restore");
  HKEY bare = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Karvesto\\Restore\\bare", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &bare, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(bare);
  std::vector<gui::RestoreProviderInfo> providers = settings.restoreProviders();
  ASSERT_EQ(providers.size(), 2u);
  std::sort(providers.begin(), providers.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(providers[0], (gui::RestoreProviderInfo{"bare", "", "", "", ""}));
  EXPECT_EQ(providers[1],
            (gui::RestoreProviderInfo{"vss", "System Restore", "", "", "vykvssgui /restore"}));

  // A folder's contents, each folder after its contents; a link is a file.
  namespace fs = std::filesystem;
  fs::path c = root_ / "mnt" / "C";
  fs::create_directories(c / "List" / "Sub");
  vyk::test::write_all(c / "List" / "a.txt", "a");
  vyk::test::write_all(c / "List" / "Sub" / "b.txt", "b");
  fs::create_directory_symlink(c / "List" / "Sub", c / "List" / "Link");
  std::vector<gui::FileListEntry> entries;
  gui::Settings::appendFolderContents(entries, u"C:\\List\\");
  EXPECT_EQ(entries, (std::vector<gui::FileListEntry>{{u"C:\\List\\a.txt", false, 1},
                                                      {u"C:\\List\\Link", false, 1},
                                                      {u"C:\\List\\Sub\\b.txt", false, 1},
                                                      {u"C:\\List\\Sub\\", false, 2}}));
}

// ---- helpers ----

TEST(Helpers, SizesNearestEntriesAndTimes) {
  const struct {
    int64_t value;
    bool exact;
    const char* want;
  } sizes[] = {{1023, true, "1023 B"},     {1024, false, "1 kB"},
               {1536, false, "2 kB"},      {1536, true, "1.50 kB"},
               {-2048, false, "-2 kB"},    {0, false, "0 B"},
               {1048576, true, "1.00 MB"}, {(1LL << 30) * 3, false, "3 GB"},
               {1048575, false, "1024 kB"}};
  for (const auto& s : sizes) EXPECT_EQ(gui::formatFileSize(s.value, s.exact), s.want) << s.value;

  const int table[] = {0, 5, 10};
  const int two[] = {0, 10};
  EXPECT_EQ(gui::findNearestIndex(7, table, 3), 1);
  EXPECT_EQ(gui::findNearestIndex(5, two, 2), 0);
  EXPECT_EQ(gui::findNearestIndex(100, table, 3), 2);
  EXPECT_EQ(gui::findNearestIndex(1, nullptr, 3), -1);
  EXPECT_EQ(gui::findNearestIndex(1, table, 0), -1);

  const struct {
    int duration, hover, want;
  } popups[] = {{5, 400, 5000},    {3, 400, 5000}, {200, 400, 5000},
                {9000, 400, 9000}, {0, 700, 7000}, {0, 100, 5000}};
  for (const auto& p : popups)
    EXPECT_EQ(gui::popupDisplayTime(p.duration, p.hover), p.want) << p.duration;

  EXPECT_EQ(gui::volumeUnitMask(u'E'), 0x10u);
  EXPECT_EQ(gui::volumeUnitMask(u'e'), 0x10u);
  EXPECT_EQ(gui::toUpper(u"ab\u00e9z1"), u"AB\u00e9Z1");
  EXPECT_EQ(gui::elevationError(126), gui::kErrorCancelled);
  EXPECT_EQ(gui::elevationError(127), gui::kErrorAccessDenied);
}

TEST_F(CallsTest, DriveLettersTempFilesAndElevation) {
  for (const std::u16string& l : gui::freeDriveLetters()) EXPECT_TRUE(l != u"A:" && l != u"B:");
  EXPECT_EQ(gui::freeDriveLetters().size(), 24u);
  char16_t top = 0;
  ASSERT_TRUE(gui::freeDriveLetterFromTop(&top));
  EXPECT_EQ(top, u'Z');

  QString a = gui::tempFileName(), b = gui::tempFileName();
  ASSERT_FALSE(a.isEmpty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.startsWith(QString::fromStdString(gui::instance_folder()) + "/Kar{"));
  EXPECT_TRUE(a.endsWith("}.dat"));
  struct stat st {};
  ASSERT_EQ(::lstat(a.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A dismissed prompt is silent; a refusal says so. (The modal box needs
  // an application loop that was not told to exit by an earlier test.)
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  std::string helper = (root_ / "elevator").string();
  vyk::test::write_all(helper, "#!/bin/sh\nexit ${ELEVATOR_EXIT:-126}\n");
  ::chmod(helper.c_str(), 0755);
  {
    gui::Settings s(nullptr);
    QSettings ini(s.hostFilePath(), QSettings::IniFormat);
    ini.setValue("Preference/Elevator", QString::fromStdString(helper));
  }
  int boxes = 0;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      ++boxes;
      box->reject();
    }
  });
  closer.start(20);
  EXPECT_FALSE(gui::runElevated(nullptr, "/bin/true", {}));
  EXPECT_EQ(boxes, 0);
  setenv("ELEVATOR_EXIT", "127", 1);
  EXPECT_FALSE(gui::runElevated(nullptr, "/bin/true", {}));
  setenv("ELEVATOR_EXIT", "", 1);
  EXPECT_EQ(boxes, 1);
  // A helper that becomes the program: started.
  vyk::test::write_all(helper, "#!/bin/sh\nexec \"$@\"\n");
  EXPECT_TRUE(gui::runElevated(nullptr, "/bin/true", {}));
}

}  // namespace
