#include "platform/kernel/tests/fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vyk::kernel::test {

void KernelTest::SetUp() {
  char tmpl[] = "/tmp/vyk-kernel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  setenv("VYK_ROOT", dir_.c_str(), 1);
  set_assert_handler(throw_on_assert);
  Runtime::Options options;
  options.root = dir_;
  options.registry = memory_registry();
  options.on_leaks = [this](const std::string& report, const std::vector<PoolBlockInfo>&) {
    leak_report_ = report;
  };
  configure(options);
  rt_ = std::make_unique<Runtime>(std::move(options));
}

void KernelTest::end_runtime() {
  if (!rt_) return;
  rt_->completion_pool().drain();
  rt_->drain_work_items();
  EXPECT_TRUE(rt_->thread_assertions().empty()) << rt_->thread_assertions().front();
  rt_.reset();
}

void KernelTest::TearDown() {
  if (rt_) {
    end_runtime();  // the report comes after every runtime thread has ended
    EXPECT_EQ(leak_report_, "");
  }
  set_assert_handler({});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string KernelTest::read_log(const char* name) const {
  std::ifstream in(dir_ / "log" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

NTSTATUS sync_rw(PDEVICE_OBJECT device, UCHAR major, void* buffer, ULONG length, int64_t offset,
                 ULONG_PTR* information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &off, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  if (information) *information = iosb.Information;
  return st;
}

NTSTATUS sync_ioctl(PDEVICE_OBJECT device, ULONG code, void* in, ULONG in_length, void* out,
                    ULONG out_length, ULONG_PTR* information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, in_length, out, out_length, FALSE,
                                           &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  if (information) *information = iosb.Information;
  return st;
}

}  // namespace vyk::kernel::test
