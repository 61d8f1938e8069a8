#include "tests/drivers/modules_fixture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drivers/common/driver_interface.h"
#include "peers/control_client.h"
#include "platform/base/utf.h"

namespace vyk::test {

namespace {
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegSz = 1;
}  // namespace

void ModulesTest::SetUp() {
  dir_ = std::make_unique<TempDir>("vyk-modules");
  setenv("VYK_ROOT", dir_->str().c_str(), 1);
  std::filesystem::create_directories(dir_->path() / "run");
  std::filesystem::create_directories(dir_->path() / "log");
  kernel::set_assert_handler(kernel::throw_on_assert);
  kernel::Runtime::Options o;
  o.root = dir_->path();
  o.registry = kernel::memory_registry();
  o.log = [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_ += line + "\n";
  };
  o.on_leaks = [](const std::string&, const std::vector<kernel::PoolBlockInfo>&) {};
  rt_ = std::make_unique<kernel::Runtime>(std::move(o));
  int64_t key = 0;
  bool created = false;
  ASSERT_EQ(rt_->registry().open_key(
                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\VykMachine", true,
                &created, &key),
            STATUS_SUCCESS);
  const uint32_t on = 1;
  rt_->registry().set_value(key, u"PeerTestControl", kRegDword, &on, 4);
  ASSERT_EQ(rt_->load_driver_module(u"vykmon", module("vykmon_standin.so")), STATUS_SUCCESS)
      << log();
}

void ModulesTest::TearDown() {
  if (rt_) {
    // Stops the stand-in's test control, as the host's shutdown does.
    rt_->send_shutdown_notifications();
    rt_.reset();
  }
  kernel::set_assert_handler({});
  unsetenv("VYK_ROOT");
  dir_.reset();
}

std::string ModulesTest::module(const std::string& file) {
  return std::string(VYK_BINARY_DIR_PATH) + "/lib/" + file;
}

std::string ModulesTest::log() {
  std::lock_guard<std::mutex> lock(log_mu_);
  return log_;
}

std::string ModulesTest::read_log(const char* name) const {
  std::ifstream in(dir_->path() / "log" / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ModulesTest::ctl(const std::vector<std::string>& args) {
  std::string reply;
  EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << args[0] << ": " << reply;
  return reply;
}

NTSTATUS ModulesTest::set_thread_setting(int64_t thread_id, uint32_t kind, uint32_t value) {
  kernel::Requestor me;
  me.pid = getpid();
  me.tid = static_cast<pid_t>(syscall(SYS_gettid));
  kernel::RequestorScope scope(&me);
  vyk::drivers::ThreadSettingsRecord r{thread_id, kind, 4,
                                       static_cast<int64_t>(reinterpret_cast<uintptr_t>(&value))};
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\vykmon");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS st = IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device);
  if (!NT_SUCCESS(st)) return st;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(vyk::drivers::IOCTL_VYKMON_SET_THREAD_SETTINGS, device,
                                           &r, sizeof r, nullptr, 0, FALSE, &event, &iosb);
  st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  ObDereferenceObject(file);
  return st;
}

void ModulesTest::set_service(const std::u16string& name, const std::string& path) {
  int64_t key = 0;
  bool created = false;
  ASSERT_EQ(
      rt_->registry().open_key(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name,
                               true, &created, &key),
      STATUS_SUCCESS);
  const uint32_t demand = 3, type = 1;
  rt_->registry().set_value(key, u"Start", kRegDword, &demand, 4);
  rt_->registry().set_value(key, u"Type", kRegDword, &type, 4);
  std::u16string text = vyk::u16(path);
  rt_->registry().set_value(key, u"VykModule", kRegSz, text.c_str(), (text.size() + 1) * 2);
}

}  // namespace vyk::test
