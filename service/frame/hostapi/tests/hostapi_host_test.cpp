// The host methods: restore providers run for the recovery utility,
// injected commands, user policy, settings reloads, the metric, suspicious
// files and uploads. Calls go through the command-line client where the
// caller's identity matters.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/restore_provider.h"
#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/utility.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/hostapi/tests/hostapi_fixture.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "tests/support/log.h"

namespace hostapitest {
namespace {

namespace fs = std::filesystem;

const std::u16string kProvider = u"{snapprov}";

class HostMethods : public HostApiTest {
 protected:
  void SetUp() override {
    HostApiTest::SetUp();
    fs::permissions(root_, fs::perms(0755));
    ASSERT_TRUE(db_->SetFeature(hostapi::kFeatureSelfProtection, "0"));
  }
  void TearDown() override {
    SetUploadFactory(nullptr);
    SetMonitoringCalls(nullptr);
    HostApiTest::TearDown();
  }

  // snapprov on C: with two snapshots, registered for every operation.
  void InstallProvider() {
    home_ = root_ / "mnt" / "C" / "Snap Prov";
    fs::create_directories(home_ / "snapshots" / "a" / "C");
    fs::create_directories(root_ / "mnt" / "C" / "Windows" / "Temp");
    fs::copy_file(VYK_BINARY_DIR_PATH "/bin/snapprov", home_ / "snapprov.exe");
    std::ofstream(home_ / "snapprov.conf")
        << "device=\\Device\\HarddiskVolume1\nfolder=\\Snap Prov\n";
    std::ofstream(home_ / "snapshots" / "a" / "snapshot.ini")
        << "id=7\nname=Seven\ncreated=130000000000000000\n";
    const std::u16string prog = u"\"C:\\Snap Prov\\snapprov.exe\"";
    for (auto [op, sw] :
         std::vector<std::pair<std::u16string, std::u16string>>{{u"SVC.QueryUndoSnapshots", u" /R"},
                                                                {u"SVC.QueryFile", u" /Q %1"},
                                                                {u"SVC.Cleanup", u" /S %1"},
                                                                {u"GUI.About", u" /R"}}) {
      std::u16string key = std::u16string(kRestoreProvidersKey) + kProvider, value = prog + sw;
      ASSERT_EQ(win::reg_set_value(HKEY_LOCAL_MACHINE, key.c_str(), op.c_str(), value.c_str(),
                                   static_cast<DWORD>((value.size() + 1) * 2), REG_SZ),
                0u);
    }
  }
  std::string CallLog() { return vyk::test::read_all(home_ / "calls.log"); }

  // vyk-hostapi with the arguments, as root or as uid 65534; exit status and
  // output.
  int Tool(const std::vector<std::string>& args, std::string* output, bool nobody = false) {
    std::vector<std::string> argv{VYK_BINARY_DIR_PATH "/bin/vyk-hostapi", "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return vyk::test::run_program(argv, output, nobody);
  }

  fs::path home_;
};

TEST_F(HostMethods, ExecuteRestoreProviderElevatedRunsOnlyProviderOperations) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the client as another user";
  InstallProvider();
  StartServer(Context());
  std::string out;
  const std::string id = "bstr:" + vyk::u8(kProvider);
  ASSERT_EQ(Tool({"ExecuteRestoreProviderElevated", id, "bstr:SVC.QueryUndoSnapshots",
                  "bstr:", "i4:10000"},
                 &out),
            0)
      << out;
  EXPECT_NE(out.find("7,130000000000000000,Seven"), std::string::npos) << out;
  // An empty param passes no argument; a param one argument, blanks and all.
  EXPECT_NE(CallLog().find("[\"C:\\\\Snap Prov\\\\snapprov.exe\", \"/R\"]"), std::string::npos)
      << CallLog();
  ASSERT_EQ(Tool({"ExecuteRestoreProviderElevated", id, "bstr:SVC.QueryFile",
                  "bstr:\\Device\\HarddiskVolume1\\a b.txt", "i4:10000"},
                 &out),
            0);
  EXPECT_NE(out.find("7,130000000000000000,Seven"), std::string::npos) << out;
  EXPECT_NE(CallLog().find("\"/Q\", \"\\\\Device\\\\HarddiskVolume1\\\\a b.txt\"]"),
            std::string::npos)
      << CallLog();
  ASSERT_EQ(
      Tool({"ExecuteRestoreProviderElevated", id, "bstr:SVC.Cleanup", "bstr:", "i4:10000"}, &out),
      0);
  EXPECT_NE(CallLog().find("[\"C:\\\\Snap Prov\\\\snapprov.exe\", \"/S\", \"%1\"]"),
            std::string::npos)
      << "no argument for %1: it stays";

  // Not a provider operation, or not a provider: an empty answer.
  const size_t runs = CallLog().size();
  ASSERT_EQ(
      Tool({"ExecuteRestoreProviderElevated", id, "bstr:GUI.About", "bstr:", "i4:10000"}, &out), 0)
      << out;
  ASSERT_EQ(Tool({"ExecuteRestoreProviderElevated", "bstr:..\\..\\Other",
                  "bstr:SVC.QueryUndoSnapshots", "bstr:", "i4:10000"},
                 &out),
            0);
  EXPECT_EQ(CallLog().size(), runs);
  // The operation's own failures are an empty text as well: a time limit of 0.
  std::ofstream(home_ / "control") << "sleep R 2000\n";
  ASSERT_EQ(
      Tool({"ExecuteRestoreProviderElevated", id, "bstr:SVC.QueryUndoSnapshots", "bstr:", "i4:0"},
           &out),
      0);
  EXPECT_EQ(out.find("Seven"), std::string::npos) << out;
}

TEST_F(HostMethods, InjectedChangeOfProductStateTakesEffectAtTheNextStart) {
  ASSERT_TRUE(db_->SetFeature(hostapi::kFeatureSelfProtection, "1"));
  StartServer(Context());
  // CMD_DO_CHANGE_PRODUCT_STATE as a server would send it.
  std::string hex = msgtest::PythonXdr(
      "import warnings\nwarnings.simplefilter('ignore')\nimport xdrlib\n"
      "p = xdrlib.Packer()\n"
      "p.pack_array([(20213, b'0')], lambda f: (p.pack_uint(f[0]), p.pack_string(f[1])))\n"
      "print(p.get_buffer().hex())\n",
      {});
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  ASSERT_FALSE(hex.empty());
  std::vector<uint8_t> body;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    body.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(body.size()));
  void* data = nullptr;
  SafeArrayAccessData(psa, &data);
  std::memcpy(data, body.data(), body.size());
  SafeArrayUnaccessData(psa);
  EXPECT_EQ(
      Call("AddIncomingCommand", {Variant::i4(201), Variant::i4(1),
                                  Variant::i8(GetUnixTimeMs() + 3600000), Variant::array(psa)}),
      S_OK);
  EXPECT_EQ(Call("AddIncomingCommand",
                 {Variant::i4(201), Variant::i4(1), Variant::i8(0), Variant::bstr(u"x")}),
            E_FAIL);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM incoming"), 1);

  // The next start processes the incoming rows.
  BLDatabaseHandler handler(queue_.get(), db_.get(), nullptr);
  ASSERT_TRUE(handler.Init());
  for (int round = 0; round < 3; ++round)
    Drain([&handler](int32_t id, CommandData* rec) {
      if (id == QCMD_PROCESS_INCOMING_MESSAGES || id == QCMD_APPLY_SERVER_FEATURES)
        handler.HandleCommand(id, rec);
    });
  handler.PrepareForStop();
  handler.Stop();
  std::vector<Variant> outs;
  ASSERT_EQ(Call("GetProductState", {i4_array({20213})}, &outs), S_OK);
  EXPECT_EQ(texts(*outs[1].get()), std::vector<std::u16string>{u"0"});
}

struct FakeMonitoring : IMonitoringCalls {
  int32_t IsSignatureTableLoaded() override { return 42; }
  void ReloadExclusions(DBHandlerGeneric&, int32_t) override { ++reloads; }
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>& r,
                             int32_t) override {
    roots = r;
  }
  bool SetOption(int32_t, int32_t) override { return true; }
  std::vector<std::u16string> roots;
  int reloads = 0;
};

TEST_F(HostMethods, PolicyParametersAndTheMetric) {
  StartServer(Context());
  EXPECT_EQ(Call("SetupUserPolicyParameters", {Variant::i4(2), Variant()}), E_INVALIDARG);
  std::vector<Variant> outs;
  EXPECT_EQ(Call("GetMetricValue", {Variant::i4(0)}, &outs), E_FAIL) << "no monitoring object";
  EXPECT_EQ(Call("SetupUserPolicyParameters", {Variant::i4(1), bstr_array({u"e", u"F:"})}), S_OK);
  // Without the engine's path areas nothing is stored.
  EXPECT_EQ(Call("SetupUserPolicyParameters", {Variant::i4(0), Variant()}), E_FAIL);

  FakeMonitoring mon;
  SetMonitoringCalls(&mon);
  outs.clear();
  EXPECT_EQ(Call("GetMetricValue", {Variant::i4(1)}, &outs), E_FAIL);
  outs.clear();
  ASSERT_EQ(Call("GetMetricValue", {Variant::i4(0)}, &outs), S_OK);
  EXPECT_EQ(std::u16string(outs[0]->bstrVal), u"42");
  EXPECT_EQ(Call("SetupUserPolicyParameters", {Variant::i4(1), bstr_array({u"e", u"F:"})}), S_OK);
  EXPECT_EQ(mon.roots, (std::vector<std::u16string>{u"e:\\", u"F:\\"}));

  // The user's areas become file lists, grouped by list; the driver names
  // the paths that exist.
  SetCoreDriverNativePath([](int, char16_t* buffer, size_t) {
    std::u16string n = u"\\DEVICE\\HARDDISKVOLUME1\\X";
    std::copy(n.begin(), n.end(), buffer);
    buffer[n.size()] = 0;
    return true;
  });
  fs::create_directories(root_ / "mnt" / "C" / "Users" / "u" / "Documents");
  SetBuildPathAreas(
      [](std::vector<std::u16string>* paths, std::vector<uint16_t>* ids, uid_t, int32_t) {
        *paths = {u"C:\\Users\\u\\Documents", u"C:\\Users\\u\\missing", u"C:\\Users\\u"};
        *ids = {5, 6, 5};
      });
  Drain();
  EXPECT_EQ(Call("SetupUserPolicyParameters", {Variant::i4(0), Variant()}), S_OK);
  SetBuildPathAreas(nullptr);
  SetCoreDriverNativePath(nullptr);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM filelist WHERE ListId = 5"), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM filelist WHERE ListId = 6"), 0);
  EXPECT_EQ(mon.reloads, 1);
  std::vector<int32_t> posted;
  Drain([&posted](int32_t id, CommandData* rec) {
    if (id == QCMD_FILE_LIST_SET) posted.push_back(CommandByte(rec));
  });
  EXPECT_EQ(posted, std::vector<int32_t>{5});
}

// The command loop's part, on its own thread.
class Loop {
 public:
  explicit Loop(std::function<void()> once)
      : thread_([this, once] {
          while (!stop_) {
            once();
            Sleep(5);
          }
        }) {}
  ~Loop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct LoadingWork : HandlerWork {
  void HandleCommand(int32_t id, CommandData* record) override {
    if (id != QCMD_RELOAD_SETTING) return;
    auto* p = reinterpret_cast<ReloadSettingPayload*>(record->payload());
    seen.assign(p->data, p->data + p->size);
    p->result = 1;
  }
  static inline std::string seen;
};

TEST_F(HostMethods, ReloadSettingIsAlwaysAnswered) {
  StartServer(Context());
  std::ofstream(path("setting.bin")) << "policy bytes";
  fs::create_symlink(path("setting.bin"), path("link.bin"));
  CallbackSlots slots;
  auto pump = [this](CommandHandler* mon) {
    return [this, mon] {
      Drain([mon](int32_t id, CommandData* rec) {
        if (mon->AcceptsCommand(id)) mon->HandleCommand(id, rec);
      });
    };
  };
  {
    // Without the engine: answered, not loaded.
    std::unique_ptr<CommandHandler> mon(CreateMonitoringHandler(*queue_, {}, db_.get(), slots));
    Loop loop(pump(mon.get()));
    EXPECT_EQ(Call("ReloadSetting", {Variant::i4(3), Variant::bstr(vyk::u16(path("missing.bin")))}),
              E_FAIL);
    EXPECT_EQ(Call("ReloadSetting", {Variant::i4(3), Variant::bstr(vyk::u16(path("setting.bin")))}),
              E_FAIL);
    mon->PrepareForStop();
    EXPECT_EQ(Call("ReloadSetting", {Variant::i4(3), Variant::bstr(vyk::u16(path("setting.bin")))}),
              E_FAIL);
  }
  SetHandlerWorkFactory("MonitoringHandler",
                        [](ServiceQueue&, const OptionMap&, DBHandlerGeneric*, CallbackSlots&) {
                          return std::make_unique<LoadingWork>();
                        });
  {
    std::unique_ptr<CommandHandler> mon(CreateMonitoringHandler(*queue_, {}, db_.get(), slots));
    Loop loop(pump(mon.get()));
    EXPECT_EQ(Call("ReloadSetting", {Variant::i4(3), Variant::bstr(vyk::u16(path("setting.bin")))}),
              S_OK);
    EXPECT_EQ(LoadingWork::seen, "policy bytes");
    EXPECT_EQ(Call("ReloadSetting", {Variant::i4(3), Variant::bstr(vyk::u16(path("link.bin")))}),
              E_FAIL)
        << "a link is not followed";
    if (::geteuid() == 0) {
      // Only an administrator loads a setting; nothing reaches the engine.
      fs::permissions(path("setting.bin"), fs::perms(0644));
      LoadingWork::seen.clear();
      std::string out;
      EXPECT_EQ(Tool({"ReloadSetting", "i4:2009", "bstr:" + path("setting.bin")}, &out, true), 1)
          << out;
      EXPECT_NE(out.find("0x80070005"), std::string::npos) << out;
      EXPECT_EQ(LoadingWork::seen, "");
    }
  }
  SetHandlerWorkFactory("MonitoringHandler", nullptr);
  // Nobody takes the command: the queue's drop ends the wait.
  std::thread dropper([this] {
    for (int i = 0; i < 100 && Drain().empty(); ++i) Sleep(10);
  });
  EXPECT_EQ(Call("ReloadSetting", {Variant::i4(3), Variant::bstr(vyk::u16(path("setting.bin")))}),
            E_FAIL);
  dropper.join();
}

TEST_F(HostMethods, SuspiciousFilesAsNineArrays) {
  StartServer(Context());
  auto* d = db_->db();
  ASSERT_NE(d, nullptr);
  std::string blobs[7] = {std::string(16, '\x01'),
                          "0123456789abcdef",
                          std::string(16, '\xff'),
                          std::string(16, '\0'),
                          "ab\0d",
                          "wxyz",
                          "\x80\x81\x82\x83"};
  blobs[4] = std::string("ab\0d", 4);
  for (int row = 0; row < 2; ++row) {
    SQLiteStatement st = d->compileStatement(
        "insert into sb_file (id, used_on, filename, sig0, sig1, sig2, sig3, sig4, sig5, sig6) "
        "values (?, 0, ?, ?, ?, "
        "?, ?, ?, ?, ?);");
    st.bind(1, int64_t{10 - row});
    st.bind(2, std::string_view(row ? "C:\\first.exe" : "C:\\second.exe"));
    for (int k = 0; k < 7; ++k) st.bind(3 + k, blobs[k].data(), static_cast<int>(blobs[k].size()));
    st.execDML();
  }
  std::vector<Variant> outs;
  ASSERT_EQ(Call("GetSuspiciousFiles", {}, &outs), S_OK);
  ASSERT_EQ(outs.size(), 9u);
  EXPECT_EQ(texts(*outs[1].get()),
            (std::vector<std::u16string>{u"C:\\first.exe", u"C:\\second.exe"}));
  // Python decodes each text to the stored bytes.
  std::string script = "import base64, sys\nwant = [";
  for (const auto& b : blobs) {
    script += "bytes.fromhex('";
    for (unsigned char c : b) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", c);
      script += h;
    }
    script += "'),";
  }
  script +=
      "]\ngot = sys.stdin.read().split()\nprint(all(base64.b64decode(g, validate=True) == want[i % "
      "7] for i, g in enumerate(got)), len(got))\n";
  std::string input;
  for (int row = 0; row < 2; ++row)
    for (int k = 0; k < 7; ++k) input += vyk::u8(texts(*outs[2 + k].get())[row]) + "\n";
  std::string py = path("b64.py"), in = path("b64.in");
  std::ofstream(py) << script;
  std::ofstream(in) << input;
  EXPECT_EQ(vyk::test::run_command("python3 " + py + " < " + in), "True 14\n");
}

struct FakeUpload : IUploadCalls {
  bool ListSources(bool include_uploaded, bool, std::vector<UploadSource>* out) override {
    *out = {{3, 1, "C:\\a.txt", "m\xc3\xa9ta", include_uploaded, 2, 1}};
    return true;
  }
  void Submit(int64_t purpose, const std::u16string& file, const UploadSourceAttributes& a,
              const std::string& meta) override {
    submitted.push_back(vyk::u8(file) + "|" + meta + "|" + std::to_string(purpose) + "|" +
                        std::to_string(a.priority));
  }
  bool ExportContent(int64_t, HANDLE file) override {
    DWORD n = 0;
    return WriteFile(file, "content", 7, &n, nullptr);
  }
  static inline std::vector<std::string> submitted;
};

TEST_F(HostMethods, UploadsGoThroughTheCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the client as another user";
  StartServer(Context());
  std::string out;
  // No upload manager: the failure, logged.
  EXPECT_EQ(Call("UploadFile",
                 {Variant::i8(1), Variant::bstr(u"/etc/hostname"), Variant::i4(1), Variant::i4(0),
                  Variant::i8(0), Variant::i8(0), Variant::bstr(u""), Variant::i8(0)}),
            E_FAIL);
  SetUploadFactory(
      [](DBHandlerGeneric&, const UploadLimits&) { return std::make_unique<FakeUpload>(); });
  FakeUpload::submitted.clear();

  std::ofstream(path("open.txt")) << "x";
  std::ofstream(path("secret.txt")) << "x";
  fs::permissions(path("open.txt"), fs::perms(0644));
  fs::permissions(path("secret.txt"), fs::perms(0600));
  auto upload = [&](const std::string& file) {
    return Tool(
        {"UploadFile", "i8:4", "bstr:" + file, "i4:1", "i4:2", "i8:0", "i8:0", "bstr:meta", "i8:0"},
        &out, true);
  };
  EXPECT_EQ(upload(path("open.txt")), 0) << out;
  EXPECT_EQ(upload(path("secret.txt")), 1) << out;
  EXPECT_NE(out.find("0x80004005"), std::string::npos) << out;
  EXPECT_EQ(FakeUpload::submitted, std::vector<std::string>{path("open.txt") + "|meta|4|2"});

  // The content lands only where the caller may write, never through a link.
  fs::create_directories(root_ / "pub");
  fs::permissions(root_ / "pub", fs::perms(0777));
  EXPECT_EQ(Tool({"GetUploadContent", "i8:3", "bstr:" + path("pub/item.bin")}, &out, true), 0)
      << out;
  EXPECT_EQ(vyk::test::read_all(path("pub/item.bin")), "content");
  EXPECT_EQ(Tool({"GetUploadContent", "i8:3", "bstr:" + path("item.bin")}, &out, true), 1)
      << "root's folder";
  fs::create_symlink(path("secret.txt"), path("pub/link.bin"));
  EXPECT_EQ(Tool({"GetUploadContent", "i8:3", "bstr:" + path("pub/link.bin")}, &out), 1) << out;
  EXPECT_EQ(vyk::test::read_all(path("secret.txt")), "x");

  std::vector<Variant> outs;
  ASSERT_EQ(Call("GetUploadQueue", {Variant::i4(VARIANT_TRUE), Variant::i4(0)}, &outs), S_OK);
  ASSERT_EQ(outs.size(), 7u);
  EXPECT_EQ(texts(*outs[3].get()), std::vector<std::u16string>{u"m\u00e9ta"});
  Drain();
  SAFEARRAY* ids = SafeArrayCreateVector(VT_I8, 0, 2);
  for (LONG i = 0; i < 2; ++i) {
    LONGLONG v = 100 + i;
    SafeArrayPutElement(ids, &i, &v);
  }
  EXPECT_EQ(Call("SetUploadStatus", {Variant::array(ids), Variant::i4(1)}), S_OK);
  EXPECT_EQ(Call("SetUploadStatus", {i4_array({1}), Variant::i4(1)}), E_FAIL);
  EXPECT_EQ(Call("DownloadUpdates", {}), S_OK);
  std::vector<uint8_t> payload;
  auto posted = Drain([&payload](int32_t id, CommandData* rec) {
    if (id == QCMD_SET_UPLOAD_STATUS)
      payload.assign(rec->payload(), rec->payload() + rec->payload_size);
  });
  EXPECT_EQ(posted, (std::vector<int32_t>{QCMD_SET_UPLOAD_STATUS, QCMD_CHECK_FOR_UPDATES}));
  ASSERT_EQ(payload.size(), 24u);
  int32_t head[2];
  int64_t second;
  std::memcpy(head, payload.data(), 8);
  std::memcpy(&second, payload.data() + 16, 8);
  EXPECT_EQ(head[0], 1);
  EXPECT_EQ(head[1], 2);
  EXPECT_EQ(second, 101);
}

// What changes the machine's security is for root and the admin group; the
// interface's other changes are every user's. The client is trusted, so
// only the caller's account decides.
TEST_F(HostMethods, SecurityChangesNeedAnAdministrator) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the client as other users";
  const group* admin = ::getgrnam("adm");
  if (!admin) admin = ::getgrgid(100);
  if (!admin) GTEST_SKIP() << "no group to stand for the admin group";
  const std::string admin_gid = std::to_string(admin->gr_gid);
  ::setenv("VYK_ADMIN_GROUP", admin->gr_name, 1);
  StartServer(Context());
  auto as = [&](bool administrator, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534"};
    argv.push_back(administrator ? "--groups=" + admin_gid : "--clear-groups");
    argv.insert(argv.end(), {VYK_BINARY_DIR_PATH "/bin/vyk-hostapi", "--socket", socket_});
    argv.insert(argv.end(), args.begin(), args.end());
    return vyk::test::run_program(argv, out);
  };
  const std::vector<std::vector<std::string>> calls{
      {"ChangeProductState", "i4[]:-65532", "bstr[]:\"\""},      // clears the password's digest
      {"ChangeProductState", "i4[]:20106,20001", "bstr[]:1,0"},  // password protection off
      {"ChangeProductState", "i4[]:20002", "bstr[]:1"},
      {"ChangeProductState", "i4[]:20003", "bstr[]:1"},
      {"ChangeProductState", "i4[]:20213", "bstr[]:0"},  // self-protection off
      {"DropServerState"},
      {"SetClientSeed", "bstr:seed"},
      {"RebootSystem", "bstr:now", "i8:3000"},
      {"CancelReboot"},
      {"SetupUserPolicyParameters", "i4:1", "bstr[]:E:"},  // re-letters the protection list
  };
  FakeMonitoring mon;
  SetMonitoringCalls(&mon);
  auto feature = [&](uint32_t id) {
    FeatureValue f(id, "");
    EXPECT_TRUE(db_->GetFeatures(&f, 1));
    return std::string(f.value);
  };
  ASSERT_TRUE(db_->SetFeature(20001, "1"));
  vyk::test::LogCapture log(7);
  for (const auto& call : calls) {
    std::string out;
    EXPECT_NE(as(false, call, &out), 0) << call[0];
    EXPECT_NE(out.find("hr 0x80070005"), std::string::npos)
        << call[0] << " " << call[1 % call.size()] << ": " << out;
  }
  EXPECT_TRUE(Drain().empty()) << "a refused call posted a command";
  EXPECT_EQ(feature(20001), "1");
  EXPECT_TRUE(mon.roots.empty()) << "a refused arrival reached the engine";
  EXPECT_EQ(log.count("refused: uid 65534 is no administrator"), static_cast<int>(calls.size()));

  std::string out;
  EXPECT_EQ(as(false, {"ChangeProductState", "i4[]:20106", "bstr[]:1"}, &out), 0)
      << "a preference: " << out;
  EXPECT_EQ(as(true, {"ChangeProductState", "i4[]:20213,20001", "bstr[]:0,0"}, &out), 0) << out;
  EXPECT_EQ(feature(20001), "0");
  EXPECT_EQ(as(true, {"DropServerState"}, &out), 0) << out;
  EXPECT_EQ(as(true, {"SetupUserPolicyParameters", "i4:1", "bstr[]:E:"}, &out), 0) << out;
  EXPECT_EQ(mon.roots, std::vector<std::u16string>{u"E:\\"});
  SetMonitoringCalls(nullptr);
  EXPECT_EQ(Drain(),
            std::vector<int32_t>({QCMD_CONFIGURATION_CHANGED, QCMD_NOTIFY_CONFIGURATION_CHANGED,
                                  QCMD_CONFIGURATION_CHANGED, QCMD_NOTIFY_CONFIGURATION_CHANGED,
                                  QCMD_DROP_SERVER_STATE}));
  ::unsetenv("VYK_ADMIN_GROUP");
}

TEST_F(HostMethods, UploadLimitsFromTheStore) {
  UploadLimits l = ReadUploadLimits(*db_);
  EXPECT_EQ(l.processing_window, 100);
  ASSERT_TRUE(db_->SetFeature(20218, "4096"));
  ASSERT_TRUE(db_->SetParameter("SBMessagesProcessingWindow", "250", 3));
  l = ReadUploadLimits(*db_);
  EXPECT_EQ(l.size_limit, 4294967296LL);
  EXPECT_EQ(l.processing_window, 250);
}

}  // namespace
}  // namespace hostapitest

namespace hostapitest {
namespace {

// The service formats with its own rights: another user may format only the
// mounted virtual partition.
TEST_F(HostMethods, FormatDriveOutsideTheAdminGroupOnlyOfTheVirtualPartition) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the client as another user";
  CallbackSlot slot;
  slot.text = [](uint32_t id, char* buffer, size_t size) {
    if (id != 20109 || size < 2) return false;
    std::strcpy(buffer, "V");
    return true;
  };
  slots_.Set(0, slot);
  StartServer(Context());
  std::string out;
  EXPECT_EQ(Tool({"FormatDrive", "bstr:C:\\", "bstr:NTFS", "bstr:x", "ui4:0", "i4:-1"}, &out, true),
            1)
      << out;
  EXPECT_NE(out.find("0x80070005"), std::string::npos) << out;
  EXPECT_EQ(Tool({"FormatDrive", "bstr:v:\\", "bstr:NTFS", "bstr:x", "ui4:0", "i4:-1"}, &out, true),
            0)
      << out;
}

}  // namespace
}  // namespace hostapitest
