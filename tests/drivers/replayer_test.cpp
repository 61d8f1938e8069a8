// The Filter Manager stand-in driven by the replayer, with the toy
// minifilter loaded beside the core monitoring stand-in: what each
// operation's callbacks see, completion and cancellation, raised IRQL and
// unregistering while a callback runs.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/kernel/flt/replayer.h"
#include "tests/drivers/modules_fixture.h"

namespace vyk::test {
namespace {

constexpr char16_t kDevice[] = u"\\Device\\HarddiskVolume7";

class ReplayerTest : public ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    if (HasFatalFailure()) return;
    folder_ = dir_->path() / "volume";
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "a.txt") << "hello";
    manager_ = std::make_unique<flt::FilterManager>(rt());
    flt::VolumeSpec v;
    v.device = kDevice;
    v.folder = folder_;
    ASSERT_FALSE(manager_->mount(v));  // no filter yet
    ASSERT_EQ(rt().load_driver_module(u"toyflt", module("vyk_toy_minifilter.so")), STATUS_SUCCESS)
        << log();
    ASSERT_TRUE(manager_->attached(kDevice));
    replayer_ = std::make_unique<flt::Replayer>(*manager_, kDevice, folder_);
    replayer_->caller.pid = 4242;
    replayer_->caller.tid = static_cast<pid_t>(syscall(SYS_gettid));
  }
  void TearDown() override {
    replayer_.reset();
    manager_.reset();
    ModulesTest::TearDown();
  }
  std::string seen() {
    using Seen = void (*)(char*, size_t);
    auto f = reinterpret_cast<Seen>(rt().module_symbol(u"toyflt", "ToyFilterSeen"));
    std::string buf(1 << 16, '\0');
    f(buf.data(), buf.size());
    return buf.c_str();
  }
  void control(const char* what, long value) {
    using Control = void (*)(const char*, long);
    reinterpret_cast<Control>(rt().module_symbol(u"toyflt", "ToyFilterControl"))(what, value);
  }
  static flt::ReplayStep open_step(const std::string& open, const std::u16string& name,
                                   ULONG disposition = FILE_OPEN,
                                   ACCESS_MASK access = FILE_GENERIC_READ) {
    flt::ReplayStep s;
    s.open = open;
    s.name = name;
    s.disposition = disposition;
    s.access = access;
    return s;
  }

  std::filesystem::path folder_;
  std::unique_ptr<flt::FilterManager> manager_;
  std::unique_ptr<flt::Replayer> replayer_;
};

TEST_F(ReplayerTest, EachOperationsCallbacksSeeItsFields) {
  EXPECT_NE(seen(), "");  // the instance setup's line
  const std::string who =
      " irql 0 tid " + std::to_string(replayer_->caller.tid) + " pid 4242 thread-object yes";
  using S = flt::ReplayStep;
  auto step = [](S::Kind k) {
    S s;
    s.kind = k;
    s.open = "f";
    return s;
  };
  auto info = [&](FILE_INFORMATION_CLASS c, std::vector<uint8_t> buffer) {
    S s = step(S::SetInformation);
    s.info_class = c;
    s.info = std::move(buffer);
    return s;
  };
  auto control_step = [&](S::Kind k, ULONG code, UCHAR minor) {
    S s = step(k);
    s.code = code;
    s.minor = minor;
    return s;
  };
  S write = step(S::Write);
  write.data = {'1', '2', '3', '4', '5'};
  write.offset = 3;
  S created = open_step("f", u"\\new.bin", FILE_CREATE, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  created.options = FILE_NON_DIRECTORY_FILE;
  struct Row {
    const char* what;
    std::vector<S> before;  // steps to get there, not checked
    S step;
    std::string pre, post;       // what the callbacks noted ("" for none)
    const char* made = nullptr;  // a file the operation made below the filter
  };
  std::vector<Row> rows = {
      {"open",
       {},
       open_step("f", u"\\a.txt"),
       "pre major 0x0 minor 0x0" + who +
           " file \\a.txt access 0x120089 options 0x1000000 share 0x7",
       "post major 0x0 minor 0x0" + who +
           " file \\a.txt access 0x120089 options 0x1000000 share 0x7 status 0x0"},
      {"create",
       {},
       created,
       "file \\new.bin access 0x12019f options 0x2000040",
       "options 0x2000040 share 0x7 status 0x0"},
      {"write",
       {created},
       write,
       "pre major 0x4 minor 0x0" + who + " file \\new.bin length 5 offset 3",
       ""},
      {"rename",
       {created},
       info(FileRenameInformation, flt::Replayer::rename_information(u"moved.bin", false)),
       "pre major 0x6 minor 0x0" + who + " file \\new.bin class 10 length 38",
       "class 10 length 38 status 0x0",
       "moved.bin"},
      {"link",
       {created},
       info(FileLinkInformation, flt::Replayer::rename_information(u"linked.bin", false)),
       "class 11 length 40",
       "class 11 length 40 status 0x0",
       "linked.bin"},
      {"disposition",
       {created},
       info(FileDispositionInformation, {1}),
       "class 13 length 1",
       "class 13 length 1 status 0x0"},
      {"allocation",
       {created},
       info(FileAllocationInformation, std::vector<uint8_t>(8)),
       "class 19 length 8",
       "status 0x0"},
      {"end of file",
       {created},
       info(FileEndOfFileInformation, std::vector<uint8_t>(8)),
       "class 20 length 8",
       "status 0x0"},
      {"basic",
       {created},
       info(FileBasicInformation, std::vector<uint8_t>(40)),
       "class 4 length 40",
       "class 4 length 40 status 0x0"},
      {"lock volume",
       {created},
       control_step(S::FileSystemControl, 0x90018, IRP_MN_USER_FS_REQUEST),
       "pre major 0xd minor 0x0" + who + " file \\new.bin code 0x90018",
       ""},
      {"zero data",
       {created},
       control_step(S::FileSystemControl, 0x980C8, IRP_MN_KERNEL_CALL),
       "pre major 0xd minor 0x4" + who + " file \\new.bin code 0x980c8",
       ""},
      {"device control",
       {created},
       control_step(S::DeviceControl, 0x53C000, 0),
       "pre major 0xe minor 0x0" + who + " file \\new.bin code 0x53c000",
       ""},
      {"section",
       {created},
       step(S::SectionSync),
       "pre major 0xff minor 0x0" + who + " file \\new.bin sync 1 protection 0x10",
       ""},
      {"cleanup",
       {created},
       step(S::Cleanup),
       "pre major 0x12 minor 0x0" + who + " file \\new.bin",
       "post major 0x12"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(folder_ / "new.bin");
    std::filesystem::remove(folder_ / "moved.bin");
    std::filesystem::remove(folder_ / "linked.bin");
    for (NTSTATUS st : replayer_->run(r.before)) ASSERT_EQ(st, STATUS_SUCCESS);
    seen();
    EXPECT_EQ(replayer_->run(r.step), STATUS_SUCCESS);
    const std::string lines = seen();
    const size_t pre_at = lines.find("pre ");
    const std::string pre_line =
        pre_at == std::string::npos ? "" : lines.substr(pre_at, lines.find('\n', pre_at) - pre_at);
    const size_t post_at = lines.find("post ");
    const std::string post_line = post_at == std::string::npos
                                      ? ""
                                      : lines.substr(post_at, lines.find('\n', post_at) - post_at);
    EXPECT_NE(pre_line.find(r.pre), std::string::npos) << lines;
    if (r.post.empty()) {
      EXPECT_EQ(post_line, "") << lines;
    } else {
      EXPECT_NE(post_line.find(r.post), std::string::npos) << lines;
    }
    if (r.made) {
      EXPECT_TRUE(std::filesystem::exists(folder_ / r.made));
    }
    replayer_->run(step(S::Close));
  }
}

TEST_F(ReplayerTest, CompletedPreOperationFailsTheRequest) {
  ASSERT_EQ(
      replayer_->run(open_step("f", u"\\A.TXT", FILE_OPEN, FILE_GENERIC_READ | FILE_GENERIC_WRITE)),
      STATUS_SUCCESS);
  control("pre-write", static_cast<long>(STATUS_ACCESS_DENIED));
  flt::ReplayStep w;
  w.kind = flt::ReplayStep::Write;
  w.open = "f";
  w.data = {'X'};
  EXPECT_EQ(replayer_->run(w), STATUS_ACCESS_DENIED);
  control("pre-write", 0);
  std::ifstream in(folder_ / "a.txt");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "hello");
  EXPECT_EQ(replayer_->run(w), STATUS_SUCCESS);
}

TEST_F(ReplayerTest, RefusedOpenIsCancelledAtPostCreate) {
  std::ofstream(folder_ / "b.deny") << "no";
  ctl({"refuse", "0x10", "*.DENY"});
  EXPECT_EQ(replayer_->run(open_step("d", u"\\b.deny")), STATUS_ACCESS_DENIED);
  EXPECT_EQ(replayer_->file("d"), nullptr);
  EXPECT_EQ(replayer_->run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  const std::string judged = ctl({"dump", "judged"});
  EXPECT_NE(judged.find("thread " + std::to_string(replayer_->caller.tid) +
                        " process 4242 name "
                        "\\Device\\HarddiskVolume7\\b.deny answer refused"),
            std::string::npos)
      << judged;
  EXPECT_NE(judged.find("name \\Device\\HarddiskVolume7\\a.txt answer allowed"), std::string::npos)
      << judged;
}

TEST_F(ReplayerTest, OpensBelowTheFilterHonourSharingUnlessTheyIgnoreIt) {
  using Open = NTSTATUS (*)(const char16_t*, ULONG);
  auto open = reinterpret_cast<Open>(rt().module_symbol(u"toyflt", "ToyFilterOpen"));
  const char16_t* name = u"\\Device\\HarddiskVolume7\\A.TXT";
  seen();
  EXPECT_EQ(open(name, 0), STATUS_SUCCESS);
  EXPECT_EQ(seen(), "");  // below the filter: no callbacks
  // A replayed open that shares nothing.
  flt::ReplayStep exclusive = open_step("x", u"\\a.txt");
  exclusive.share = 0;
  ASSERT_EQ(replayer_->run(exclusive), STATUS_SUCCESS);
  EXPECT_EQ(open(name, 0), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(open(name, IO_IGNORE_SHARE_ACCESS_CHECK), STATUS_SUCCESS);
  flt::ReplayStep second = open_step("y", u"\\a.txt");
  EXPECT_EQ(replayer_->run(second), STATUS_SHARING_VIOLATION);
  flt::ReplayStep cleanup;
  cleanup.kind = flt::ReplayStep::Cleanup;
  cleanup.open = "x";
  replayer_->run(cleanup);
  EXPECT_EQ(open(name, 0), STATUS_SUCCESS);
  EXPECT_EQ(open(u"\\Device\\HarddiskVolume7\\missing.txt", 0), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(u"\\Device\\HarddiskVolume8\\a.txt", 0), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(ReplayerTest, CallbacksAtRaisedIrqlAreTheFiltersToSkip) {
  seen();
  flt::ReplayStep s = open_step("f", u"\\a.txt");
  s.caller = replayer_->caller;
  s.caller.irql = DISPATCH_LEVEL;
  EXPECT_EQ(replayer_->run(s), STATUS_SUCCESS);
  const std::string lines = seen();
  EXPECT_NE(lines.find("pre major 0x0 minor 0x0 irql 2"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("post "), std::string::npos) << lines;
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ReplayerTest, UnregisterWaitsForACallbackInProgress) {
  control("slow", 400);
  seen();
  std::thread opener([&] {
    flt::Replayer r(*manager_, kDevice, folder_);
    r.caller.pid = 4242;
    EXPECT_EQ(r.run(open_step("s", u"\\a.txt")), STATUS_SUCCESS);
  });
  std::string lines;
  while (lines.find("pre major 0x0") == std::string::npos) {
    lines += seen();
    std::this_thread::yield();
  }
  control("unregister", 0);
  // The unregistration waited for the open's callbacks, its post one
  // included; the replay's own return may come a moment later.
  lines += seen();
  EXPECT_NE(lines.find("post major 0x0"), std::string::npos) << lines;
  opener.join();
  EXPECT_NE((lines + seen()).find("teardown 0x2"), std::string::npos);
  EXPECT_FALSE(manager_->attached(kDevice));
}

}  // namespace
}  // namespace vyk::test
