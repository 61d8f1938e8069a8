// IRP mechanics: completion routines and their masks, pending propagation,
// stack locations, METHOD_BUFFERED and the direct and neither methods.
#include <cstring>

#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

// A two-device stack: "bottom" completes with what the test asks for; "top"
// either skips its location or copies it and watches the completion.
struct Stack {
  static inline NTSTATUS bottom_status = STATUS_SUCCESS;
  static inline bool bottom_pends = false;
  static inline bool top_skips = true;
  static inline int top_routine_calls = 0;
  static inline bool top_saw_pending = false;
  static inline NTSTATUS (*control)(PIRP) = nullptr;

  static NTSTATUS Bottom(PDEVICE_OBJECT, PIRP irp) {
    if (control) {
      NTSTATUS st = control(irp);
      irp->IoStatus.Status = st;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return st;
    }
    irp->IoStatus.Status = bottom_status;
    irp->IoStatus.Information = 0;
    if (bottom_pends) {
      IoMarkIrpPending(irp);
      Runtime::current().completion_pool().post([irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
      return STATUS_PENDING;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return bottom_status;
  }
  static NTSTATUS TopDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    top_routine_calls++;
    top_saw_pending = irp->PendingReturned;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
  }
  static NTSTATUS Top(PDEVICE_OBJECT device, PIRP irp) {
    auto* lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    if (top_skips) {
      IoSkipCurrentIrpStackLocation(irp);
    } else {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, TopDone, nullptr, TRUE, TRUE, TRUE);
    }
    return IoCallDriver(lower, irp);
  }
  static NTSTATUS BottomEntry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    for (auto& f : d->MajorFunction) f = Bottom;
    return STATUS_SUCCESS;
  }
  static NTSTATUS TopEntry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    for (auto& f : d->MajorFunction) f = Top;
    return STATUS_SUCCESS;
  }
};

class IrpTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Stack::bottom_status = STATUS_SUCCESS;
    Stack::bottom_pends = false;
    Stack::top_skips = true;
    Stack::top_routine_calls = 0;
    Stack::top_saw_pending = false;
    Stack::control = nullptr;
    ASSERT_EQ(rt().load_driver(u"Bottom", Stack::BottomEntry, &bottom_driver_), STATUS_SUCCESS);
    ASSERT_EQ(rt().load_driver(u"Top", Stack::TopEntry, &top_driver_), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\Bottom");
    ASSERT_EQ(IoCreateDevice(bottom_driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom_),
              STATUS_SUCCESS);
    bottom_->Flags |= DO_BUFFERED_IO;
    ASSERT_EQ(IoCreateDevice(top_driver_, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &top_),
              STATUS_SUCCESS);
    *static_cast<PDEVICE_OBJECT*>(top_->DeviceExtension) =
        IoAttachDeviceToDeviceStack(top_, bottom_);
    top_->Flags |= bottom_->Flags & DO_BUFFERED_IO;
  }
  void TearDown() override {
    if (rt_) {
      rt().completion_pool().drain();
      IoDetachDevice(bottom_);
      IoDeleteDevice(top_);
      IoDeleteDevice(bottom_);
    }
    KernelTest::TearDown();
  }

  PDRIVER_OBJECT bottom_driver_ = nullptr;
  PDRIVER_OBJECT top_driver_ = nullptr;
  PDEVICE_OBJECT bottom_ = nullptr;
  PDEVICE_OBJECT top_ = nullptr;
};

struct Seen {
  int calls = 0;
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
};
NTSTATUS Count(PDEVICE_OBJECT device, PIRP, PVOID context) {
  auto* seen = static_cast<Seen*>(context);
  seen->calls++;
  seen->device = device;
  return STATUS_SUCCESS;
}

TEST_F(IrpTest, CompletionRoutineRunsAsItsMaskAllows) {
  struct Case {
    NTSTATUS status;
    bool cancel;
    bool on_success, on_error, on_cancel;
    int calls;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, false, true, false, false, 1},
      {STATUS_SUCCESS, false, false, true, true, 0},
      {STATUS_UNSUCCESSFUL, false, false, true, false, 1},
      {STATUS_UNSUCCESSFUL, false, true, false, false, 0},
      {STATUS_BUFFER_OVERFLOW, false, false, true, false, 1},  // a warning is not a success
      {STATUS_CANCELLED, true, false, false, true, 1},
      {STATUS_SUCCESS, true, false, false, true, 1},
      {STATUS_CANCELLED, false, false, false, true, 0},
  };
  for (const auto& c : cases) {
    Stack::bottom_status = c.status;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, top_, nullptr, 0, nullptr, &event,
                                            &iosb);
    ASSERT_NE(irp, nullptr);
    irp->Cancel = c.cancel;
    Seen seen;
    IoSetCompletionRoutine(irp, Count, &seen, c.on_success, c.on_error, c.on_cancel);
    EXPECT_EQ(IoCallDriver(top_, irp), c.status);
    EXPECT_EQ(seen.calls, c.calls) << "status " << std::hex << c.status;
    if (seen.calls) {
      EXPECT_EQ(seen.device, nullptr);
    }
    EXPECT_EQ(iosb.Status, c.status);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
  }
}

TEST_F(IrpTest, PendingIsPropagatedThroughLayersWithoutRoutines) {
  Stack::bottom_pends = true;
  for (bool skips : {true, false}) {
    Stack::top_skips = skips;
    Stack::top_routine_calls = 0;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, top_, nullptr, 0, nullptr, &event,
                                            &iosb);
    struct Probe {
      static NTSTATUS routine(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        *static_cast<bool*>(context) = irp->PendingReturned;
        return STATUS_SUCCESS;
      }
    };
    bool pending_seen = false;
    IoSetCompletionRoutine(irp, Probe::routine, &pending_seen, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(pending_seen) << (skips ? "skipping layer" : "layer with a routine");
    EXPECT_EQ(Stack::top_routine_calls, skips ? 0 : 1);
    if (!skips) {
      EXPECT_TRUE(Stack::top_saw_pending);
    }
  }
}

// A routine that answers STATUS_MORE_PROCESSING_REQUIRED keeps the IRP: the
// layers above it see nothing, and the IRP can be sent again.
TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionAndIrpIsReusable) {
  PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  struct Keep {
    static NTSTATUS routine(PDEVICE_OBJECT device, PIRP, PVOID context) {
      EXPECT_EQ(device, nullptr);
      KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
  };
  KEVENT done;
  for (NTSTATUS status : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
    Stack::bottom_status = status;
    IoReuseIrp(irp, STATUS_SUCCESS);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(irp, Keep::routine, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top_, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, status);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
  }
  IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingWithACancelRoutineOrTwiceIsAnAssertion) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoSetNextIrpStackLocation(irp);
  IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
  irp->IoStatus.Status = STATUS_SUCCESS;
  EXPECT_THROW(IoCompleteRequest(irp, IO_NO_INCREMENT), KernelAssertion);
  EXPECT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
  irp->IoStatus.Status = STATUS_PENDING;
  EXPECT_THROW(IoCompleteRequest(irp, IO_NO_INCREMENT), KernelAssertion);
  IoFreeIrp(irp);
}

TEST_F(IrpTest, StackLocationsRunOut) {
  PIRP irp = IoAllocateIrp(1, FALSE);  // one location short for a two-device stack
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  Stack::top_skips = false;
  EXPECT_THROW(IoCallDriver(top_, irp), KernelAssertion);
  IoFreeIrp(irp);
}

// ---- Buffering methods ----

constexpr ULONG kSumGood = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kSumByOutputLength =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOverReport =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFailWithData =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kWarnWithData =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_NEITHER, FILE_ANY_ACCESS);

NTSTATUS Controls(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const auto& p = s->Parameters.DeviceIoControl;
  auto* sys = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  auto sum_over = [&](ULONG n) {
    ULONG sum = 0;
    for (ULONG i = 0; i < n; ++i) sum += sys[i];
    std::memcpy(sys, &sum, sizeof sum);
    irp->IoStatus.Information = sizeof sum;
    return STATUS_SUCCESS;
  };
  switch (p.IoControlCode) {
    case kSumGood:
      return sum_over(p.InputBufferLength);
    case kSumByOutputLength:
      return sum_over(p.OutputBufferLength);  // the bug the 0xCC fill shows
    case kOverReport:
      std::memset(sys, 0xAB, p.OutputBufferLength);
      irp->IoStatus.Information = 1000;
      return STATUS_SUCCESS;
    case kFailWithData:
    case kWarnWithData:
      std::memset(sys, 0xEE, p.OutputBufferLength);
      irp->IoStatus.Information = p.OutputBufferLength;
      return p.IoControlCode == kFailWithData ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_OVERFLOW;
    case kOutDirect: {
      auto* out =
          static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      for (ULONG i = 0; i < p.OutputBufferLength; ++i) out[i] = static_cast<uint8_t>(sys[0] + i);
      irp->IoStatus.Information = p.OutputBufferLength;
      return STATUS_SUCCESS;
    }
    case kNeither: {
      auto* in = static_cast<uint8_t*>(p.Type3InputBuffer);
      auto* out = static_cast<uint8_t*>(irp->UserBuffer);
      out[0] = static_cast<uint8_t>(in[0] * 2);
      irp->IoStatus.Information = 1;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

TEST_F(IrpTest, MethodBufferedCopiesInputAndInformationBytesOnly) {
  Stack::control = Controls;
  uint8_t in[4] = {1, 2, 3, 4};
  struct {
    uint8_t out[16];
    uint8_t guard[16];
  } buf;

  std::memset(&buf, 0x55, sizeof buf);
  ULONG_PTR info = 0;
  ASSERT_EQ(sync_ioctl(top_, kSumGood, in, sizeof in, buf.out, sizeof buf.out, &info),
            STATUS_SUCCESS);
  ULONG sum;
  std::memcpy(&sum, buf.out, 4);
  EXPECT_EQ(sum, 10u);
  EXPECT_EQ(info, 4u);
  EXPECT_EQ(buf.out[4], 0x55) << "bytes past Information were copied back";

  // A driver that reads its input by the output length reads the fill.
  ASSERT_EQ(sync_ioctl(top_, kSumByOutputLength, in, sizeof in, buf.out, sizeof buf.out),
            STATUS_SUCCESS);
  std::memcpy(&sum, buf.out, 4);
  EXPECT_EQ(sum, 10u + 12u * 0xCC);

  // Information beyond the output buffer is cut to it.
  std::memset(&buf, 0x55, sizeof buf);
  ASSERT_EQ(sync_ioctl(top_, kOverReport, in, sizeof in, buf.out, sizeof buf.out, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(buf.out[15], 0xAB);
  EXPECT_EQ(buf.guard[0], 0x55);

  // Errors copy nothing back; warnings do.
  std::memset(&buf, 0x55, sizeof buf);
  EXPECT_EQ(sync_ioctl(top_, kFailWithData, in, sizeof in, buf.out, sizeof buf.out),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buf.out[0], 0x55);
  EXPECT_EQ(sync_ioctl(top_, kWarnWithData, in, sizeof in, buf.out, sizeof buf.out),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(buf.out[0], 0xEE);
}

TEST_F(IrpTest, DirectAndNeitherMethodsUseTheCallersBuffers) {
  Stack::control = Controls;
  uint8_t in[1] = {21};
  uint8_t out[8] = {};
  ASSERT_EQ(sync_ioctl(top_, kOutDirect, in, sizeof in, out, sizeof out), STATUS_SUCCESS);
  EXPECT_EQ(out[0], 21);
  EXPECT_EQ(out[7], 28);
  ASSERT_EQ(sync_ioctl(top_, kNeither, in, sizeof in, out, sizeof out), STATUS_SUCCESS);
  EXPECT_EQ(out[0], 42);
}

TEST_F(IrpTest, BufferedReadAndWriteGoThroughASystemBuffer) {
  struct Echo {
    static NTSTATUS rw(PIRP irp) {
      static uint8_t store[64];
      PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
      EXPECT_EQ(irp->MdlAddress, nullptr);
      EXPECT_NE(irp->AssociatedIrp.SystemBuffer, irp->UserBuffer);
      if (s->MajorFunction == IRP_MJ_WRITE)
        std::memcpy(store, irp->AssociatedIrp.SystemBuffer, s->Parameters.Write.Length);
      else
        std::memcpy(irp->AssociatedIrp.SystemBuffer, store, s->Parameters.Read.Length);
      irp->IoStatus.Information = s->Parameters.Read.Length;
      return STATUS_SUCCESS;
    }
  };
  Stack::control = Echo::rw;
  uint8_t data[64], back[64] = {};
  for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(sync_rw(top_, IRP_MJ_WRITE, data, 64, 0), STATUS_SUCCESS);
  ASSERT_EQ(sync_rw(top_, IRP_MJ_READ, back, 64, 0), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(data, back, 64), 0);
}

// ---- MDLs ----

TEST_F(IrpTest, PartialMdlDescribesPartOfItsSource) {
  std::vector<uint8_t> buffer(3 * PAGE_SIZE);
  uint8_t* base = buffer.data() + 100;
  PMDL source = IoAllocateMdl(base, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(source);
  PMDL part = IoAllocateMdl(base + 5000, 1000, FALSE, FALSE, nullptr);
  IoBuildPartialMdl(source, part, base + 5000, 1000);
  EXPECT_EQ(MmGetMdlByteCount(part), 1000u);
  EXPECT_EQ(MmGetMdlVirtualAddress(part), base + 5000);
  EXPECT_EQ(MmGetMdlByteOffset(part), reinterpret_cast<uintptr_t>(base + 5000) % PAGE_SIZE);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), base + 5000);
  IoBuildPartialMdl(source, part, base + PAGE_SIZE, 0);  // to the end of the source
  EXPECT_EQ(MmGetMdlByteCount(part), PAGE_SIZE);
  EXPECT_THROW(IoBuildPartialMdl(source, part, base + PAGE_SIZE, PAGE_SIZE + 1), KernelAssertion);
  IoFreeMdl(part);
  IoFreeMdl(source);
}

}  // namespace
}  // namespace vyk::kernel::test
