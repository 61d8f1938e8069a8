// A filter over a RAM disk, driven the way the virtualization driver drives
// its volume: split requests with partial MDLs completing out of order,
// cancel of a pended request, allocation failures, METHOD_BUFFERED.
#include <algorithm>
#include <numeric>

#include "platform/kernel/tests/fixture.h"
#include "platform/kernel/tests/toy_drivers.h"

namespace vyk::kernel::test {
namespace {

class FilterTest : public KernelTest {
 protected:
  void configure(Runtime::Options& o) override {
    o.completion_threads = 1;  // random order, reproducible
    o.completion_seed = 7;
  }
  void SetUp() override {
    KernelTest::SetUp();
    ram_disk().config = RamDiskConfig{};
    filter_chunk() = 4096;
    ASSERT_EQ(rt().load_driver(u"RamDisk", RamDiskEntry, &ram_driver_), STATUS_SUCCESS);
    ASSERT_EQ(rt().load_driver(u"Filter", FilterEntry, &filter_driver_), STATUS_SUCCESS);
    filter_ = filter_device();
  }
  void TearDown() override {
    if (rt_) {
      rt().completion_pool().drain();
      EXPECT_EQ(rt().unload_driver(filter_driver_), STATUS_SUCCESS);
      EXPECT_EQ(rt().unload_driver(ram_driver_), STATUS_SUCCESS);
    }
    KernelTest::TearDown();
  }

  PDRIVER_OBJECT ram_driver_ = nullptr;
  PDRIVER_OBJECT filter_driver_ = nullptr;
  PDEVICE_OBJECT filter_ = nullptr;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return v;
}

struct CompletionCount {
  volatile LONG calls = 0;
  NTSTATUS status = 0;
  static NTSTATUS routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* self = static_cast<CompletionCount*>(context);
    EXPECT_EQ(device, nullptr);  // the caller's own location has no device
    InterlockedIncrement(&self->calls);
    self->status = irp->IoStatus.Status;
    return STATUS_SUCCESS;
  }
};

TEST_F(FilterTest, StackIsBuiltOverTheNamedDisk) {
  EXPECT_EQ(IoGetAttachedDevice(ram_disk().device), filter_);
  EXPECT_EQ(filter_->StackSize, 2);
  EXPECT_TRUE(filter_->Flags & DO_DIRECT_IO);
  PDEVICE_OBJECT lower = IoGetLowerDeviceObject(filter_);
  EXPECT_EQ(lower, ram_disk().device);
  ObDereferenceObject(lower);
}

// One request fans out into eight pieces that complete in random order on the
// pool; the parent completes once, with all the data in place.
TEST_F(FilterTest, SplitRequestCompletesOnceAfterOutOfOrderPieces) {
  auto data = pattern(8 * 4096, 3);
  rt().completion_pool().pause();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = 8192;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, filter_, data.data(),
                                          static_cast<ULONG>(data.size()), &offset, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  CompletionCount count;
  IoSetCompletionRoutine(irp, CompletionCount::routine, &count, TRUE, TRUE, TRUE);
  ASSERT_EQ(IoCallDriver(filter_, irp), STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  rt().completion_pool().resume();
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  rt().completion_pool().drain();

  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, data.size());
  EXPECT_EQ(count.calls, 1);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), ram_disk().data.begin() + 8192));
  auto order = ram_disk().completion_order;
  ASSERT_EQ(order.size(), 8u);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "the pieces completed in order";

  std::vector<uint8_t> back(data.size());
  ULONG_PTR info = 0;
  EXPECT_EQ(
      sync_rw(filter_, IRP_MJ_READ, back.data(), static_cast<ULONG>(back.size()), 8192, &info),
      STATUS_SUCCESS);
  EXPECT_EQ(info, back.size());
  EXPECT_EQ(back, data);
}

// A failing piece fails the parent whether it completes first or last.
TEST_F(FilterTest, FailedPieceFailsTheParent) {
  for (int64_t bad : {int64_t{0}, int64_t{7 * 4096}}) {
    ram_disk().config.fail_from = bad;
    ram_disk().config.fail_to = bad + 512;
    for (auto order : {CompletionPool::Order::Fifo, CompletionPool::Order::Lifo}) {
      rt().completion_pool().set_order(order);
      rt().completion_pool().pause();
      std::vector<uint8_t> buf(8 * 4096);
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb{};
      LARGE_INTEGER offset{};
      PIRP irp = IoBuildSynchronousFsdRequest(
          IRP_MJ_READ, filter_, buf.data(), static_cast<ULONG>(buf.size()), &offset, &event, &iosb);
      ASSERT_NE(irp, nullptr);
      CompletionCount count;
      IoSetCompletionRoutine(irp, CompletionCount::routine, &count, TRUE, TRUE, TRUE);
      ASSERT_EQ(IoCallDriver(filter_, irp), STATUS_PENDING);
      rt().completion_pool().resume();
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      rt().completion_pool().drain();
      EXPECT_EQ(iosb.Status, STATUS_DEVICE_DATA_ERROR) << "bad piece at " << bad;
      EXPECT_EQ(iosb.Information, 0u);
      EXPECT_EQ(count.calls, 1);
    }
  }
}

// Every allocation of a split write is made to fail in turn: the request
// fails cleanly, nothing reaches the disk and nothing leaks.
TEST_F(FilterTest, EveryAllocationFailureIsHandled) {
  auto data = pattern(4 * 4096, 9);
  const uint64_t before = rt().allocation_count();
  ASSERT_EQ(sync_rw(filter_, IRP_MJ_WRITE, data.data(), static_cast<ULONG>(data.size()), 0),
            STATUS_SUCCESS);
  rt().completion_pool().drain();
  const uint64_t points = rt().allocation_count() - before;
  ASSERT_GE(points,
            1u + 1u + 1u + 2u * 4u);  // request, its MDL, split context, a piece and MDL per chunk

  auto fresh = pattern(4 * 4096, 77);
  const size_t live_blocks = rt().pool_blocks().size();  // the two devices
  for (uint64_t n = 1; n <= points; ++n) {
    const auto disk_before = ram_disk().data;
    rt().fail_nth_allocation(n);
    NTSTATUS st = sync_rw(filter_, IRP_MJ_WRITE, fresh.data(), static_cast<ULONG>(fresh.size()), 0);
    rt().completion_pool().drain();
    EXPECT_EQ(rt().injected_failures(), n) << "failure point " << n;
    EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES) << "failure point " << n;
    EXPECT_EQ(ram_disk().data, disk_before) << "failure point " << n;
    EXPECT_EQ(rt().pool_blocks().size(), live_blocks) << "failure point " << n;
  }
  rt().fail_nth_allocation(0);
  EXPECT_EQ(sync_rw(filter_, IRP_MJ_WRITE, fresh.data(), static_cast<ULONG>(fresh.size()), 0),
            STATUS_SUCCESS);
}

// A request the disk holds is cancelled through the stack; one that was
// cancelled before it reached the disk is refused at once.
TEST_F(FilterTest, PendedRequestIsCancelled) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(kRamHold, filter_, nullptr, 0, nullptr, 0, FALSE, &event,
                                           &iosb);
  ASSERT_NE(irp, nullptr);
  ASSERT_EQ(IoCallDriver(filter_, irp), STATUS_PENDING);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_TRUE(IoCancelIrp(irp));
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);

  KeClearEvent(&event);
  irp = IoBuildDeviceIoControlRequest(kRamHold, filter_, nullptr, 0, nullptr, 0, FALSE, &event,
                                      &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet: only the flag is set
  EXPECT_EQ(IoCallDriver(filter_, irp), STATUS_CANCELLED);

  // A held request that is released normally is not cancelled.
  KeClearEvent(&event);
  irp = IoBuildDeviceIoControlRequest(kRamHold, filter_, nullptr, 0, nullptr, 0, FALSE, &event,
                                      &iosb);
  ASSERT_EQ(IoCallDriver(filter_, irp), STATUS_PENDING);
  EXPECT_EQ(sync_ioctl(filter_, kRamRelease, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
}

TEST_F(FilterTest, OpenThroughTheNamespaceReachesTheTopOfTheStack) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\RamDisk0");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &top), STATUS_SUCCESS);
  EXPECT_EQ(top, filter_);
  EXPECT_EQ(file->DeviceObject, ram_disk().device);
  EXPECT_EQ(ram_disk().device->ReferenceCount, 1);
  ObDereferenceObject(file);
  EXPECT_EQ(ram_disk().device->ReferenceCount, 0);
}

}  // namespace
}  // namespace vyk::kernel::test
