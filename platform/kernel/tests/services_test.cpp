// System threads, work items, reinitialisation and shutdown registration,
// the error log, boot screen and trace sinks, the registry routines and
// safe mode.
#include <cstring>
#include <thread>

#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

class ServicesTest : public KernelTest {};

NTSTATUS NullEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

TEST_F(ServicesTest, SystemThreadEndsCooperativelyAndSignalsItsObject) {
  struct Ctx {
    KEVENT go;
    int stage = 0;
    KIRQL irql = HIGH_LEVEL;
  } ctx;
  KeInitializeEvent(&ctx.go, NotificationEvent, FALSE);
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(
                &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID p) {
                  auto* c = static_cast<Ctx*>(p);
                  c->irql = KeGetCurrentIrql();
                  KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
                  c->stage = 1;
                  PsTerminateSystemThread(STATUS_SUCCESS);
                  c->stage = 2;  // never reached
                },
                &ctx),
            STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(h);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&ctx.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(ctx.stage, 1);
  EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
  EXPECT_THROW(PsTerminateSystemThread(STATUS_SUCCESS), KernelAssertion) << "not a system thread";
}

TEST_F(ServicesTest, WorkItemRunsAtPassiveWithItsDeviceReferenced) {
  PDRIVER_OBJECT driver;
  ASSERT_EQ(rt().load_driver(u"Worker", NullEntry, &driver), STATUS_SUCCESS);
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  struct Ctx {
    KEVENT go, done;
    PDEVICE_OBJECT device = nullptr;
    KIRQL irql = HIGH_LEVEL;
    PIO_WORKITEM item;
  } ctx;
  ctx.item = item;
  KeInitializeEvent(&ctx.go, NotificationEvent, FALSE);
  KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH_LEVEL, as from a completion routine
  IoQueueWorkItem(
      item,
      [](PDEVICE_OBJECT d, PVOID p) {
        auto* c = static_cast<Ctx*>(p);
        KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
        c->device = d;
        c->irql = KeGetCurrentIrql();
        IoFreeWorkItem(c->item);  // freeing its own item is allowed
        KeSetEvent(&c->done, 0, FALSE);
      },
      DelayedWorkQueue, &ctx);
  KeLowerIrql(old);
  IoDeleteDevice(device);  // the queued item keeps the device alive
  KeSetEvent(&ctx.go, 0, FALSE);
  KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr);
  rt().drain_work_items();
  EXPECT_EQ(ctx.device, device);
  EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
}

std::vector<std::pair<char, ULONG>> g_reinit_calls;

void Again(PDRIVER_OBJECT d, PVOID, ULONG count) {
  g_reinit_calls.emplace_back('n', count);
  if (count < 3) IoRegisterDriverReinitialization(d, Again, nullptr);
}
void Boot(PDRIVER_OBJECT, PVOID, ULONG count) { g_reinit_calls.emplace_back('b', count); }

NTSTATUS ReinitEntry(PDRIVER_OBJECT d, PUNICODE_STRING path) {
  EXPECT_EQ(std::u16string(path->Buffer, path->Length / 2),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Reinit");
  IoRegisterDriverReinitialization(d, Again, nullptr);
  IoRegisterBootDriverReinitialization(d, Boot, nullptr);
  return STATUS_SUCCESS;
}

TEST_F(ServicesTest, ReinitializationRoutinesRunOncePerRoundAndCountCalls) {
  g_reinit_calls.clear();
  ASSERT_EQ(rt().load_driver(u"Reinit", ReinitEntry), STATUS_SUCCESS);
  EXPECT_EQ(rt().run_reinitialization(), 2u);
  EXPECT_EQ(rt().run_reinitialization(), 1u)
      << "a routine registered again waits for the next round";
  EXPECT_EQ(rt().run_reinitialization(), 0u);
  const std::vector<std::pair<char, ULONG>> expected = {{'b', 1}, {'n', 2}, {'n', 3}};
  // The count is the driver's: boot and plain routines share it.
  EXPECT_EQ(g_reinit_calls, expected);
}

TEST_F(ServicesTest, FailingEntryPointLeavesNoDriver) {
  EXPECT_EQ(rt().load_driver(u"Broken",
                             [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_UNSUCCESSFUL; }),
            STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(list_directory(u"\\Driver").empty());
  EXPECT_EQ(rt().load_driver(u"Fine", NullEntry), STATUS_SUCCESS);
  EXPECT_EQ(list_directory(u"\\Driver"), std::vector<std::u16string>{u"\\Driver\\Fine"});
}

std::vector<std::string> g_shutdowns;
NTSTATUS ShutdownDispatch(PDEVICE_OBJECT d, PIRP irp) {
  g_shutdowns.push_back(*static_cast<const char**>(d->DeviceExtension));
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(ServicesTest, ShutdownNotificationsInRegistrationOrderNewestFirst) {
  g_shutdowns.clear();
  PDRIVER_OBJECT driver;
  ASSERT_EQ(rt().load_driver(
                u"Shut",
                [](PDRIVER_OBJECT d, PUNICODE_STRING) {
                  d->MajorFunction[IRP_MJ_SHUTDOWN] = ShutdownDispatch;
                  return STATUS_SUCCESS;
                },
                &driver),
            STATUS_SUCCESS);
  const char* names[] = {"a", "b", "last"};
  PDEVICE_OBJECT devices[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(IoCreateDevice(driver, sizeof(const char*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &devices[i]),
              STATUS_SUCCESS);
    *static_cast<const char**>(devices[i]->DeviceExtension) = names[i];
  }
  IoRegisterShutdownNotification(devices[0]);
  IoRegisterShutdownNotification(devices[1]);
  IoRegisterLastChanceShutdownNotification(devices[2]);
  rt().send_shutdown_notifications();
  rt().send_last_chance_shutdown_notifications();
  EXPECT_EQ(g_shutdowns, (std::vector<std::string>{"b", "a", "last"}));
  IoUnregisterShutdownNotification(devices[1]);
  g_shutdowns.clear();
  rt().send_shutdown_notifications();
  EXPECT_EQ(g_shutdowns, std::vector<std::string>{"a"});
  for (auto* d : devices) IoDeleteDevice(d);  // also unregisters
}

TEST_F(ServicesTest, ErrorLogEntriesAreWrittenAsPacketsAndText) {
  PDRIVER_OBJECT driver;
  ASSERT_EQ(rt().load_driver(u"VykSystem", NullEntry, &driver), STATUS_SUCCESS);
  const struct {
    NTSTATUS code;
    ULONG unique;
    NTSTATUS status;
  } entries[] = {{1002, 4, STATUS_OBJECT_NAME_NOT_FOUND}, {5652, 9, STATUS_INSUFFICIENT_RESOURCES}};
  for (const auto& e : entries) {
    auto* p = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(driver, sizeof(IO_ERROR_LOG_PACKET)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->DumpDataSize, 0);
    p->ErrorCode = e.code;
    p->UniqueErrorValue = e.unique;
    p->FinalStatus = e.status;
    IoWriteErrorLogEntry(p);
  }
  EXPECT_EQ(IoAllocateErrorLogEntry(driver, 20), nullptr) << "below the packet size";
  rt().fail_nth_allocation(1);
  EXPECT_EQ(IoAllocateErrorLogEntry(driver, sizeof(IO_ERROR_LOG_PACKET)), nullptr);

  auto records = read_error_log(dir_ / "log" / "errorlog.bin");
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(records[i].size(), 48u);
    int32_t code, status;
    uint32_t unique;
    std::memcpy(&code, records[i].data() + 12, 4);
    std::memcpy(&unique, records[i].data() + 16, 4);
    std::memcpy(&status, records[i].data() + 20, 4);
    EXPECT_EQ(code, entries[i].code);
    EXPECT_EQ(unique, entries[i].unique);
    EXPECT_EQ(status, entries[i].status);
  }
  std::string text = read_log("errorlog.txt");
  EXPECT_NE(text.find("VykSystem code 1002 unique 4 status 0xC0000034"), std::string::npos) << text;
  EXPECT_NE(text.find("VykSystem code 5652 unique 9 status 0xC000009A"), std::string::npos) << text;
}

TEST_F(ServicesTest, ErrorLogEntryWithStringsKeepsItsLength) {
  PDRIVER_OBJECT driver;
  ASSERT_EQ(rt().load_driver(u"Strs", NullEntry, &driver), STATUS_SUCCESS);
  const size_t size = sizeof(IO_ERROR_LOG_PACKET) + 16;
  auto* p =
      static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver, static_cast<UCHAR>(size)));
  p->ErrorCode = 7;
  p->NumberOfStrings = 1;
  p->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
  std::memcpy(reinterpret_cast<char*>(p) + p->StringOffset, u"C:\\x", 10);
  IoWriteErrorLogEntry(p);
  auto* q = static_cast<PIO_ERROR_LOG_PACKET>(
      IoAllocateErrorLogEntry(driver, sizeof(IO_ERROR_LOG_PACKET)));
  q->ErrorCode = 8;
  IoWriteErrorLogEntry(q);
  auto records = read_error_log(dir_ / "log" / "errorlog.bin");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size(), 64u);
  EXPECT_EQ(records[1][12], 8);
  EXPECT_NE(read_log("errorlog.txt")
                .find("code 7 unique 0 status 0x00000000 (The operation completed successfully.) "
                      "\"C:\\x\""),
            std::string::npos);
}

TEST_F(ServicesTest, BootScreenShowsTextOnlyOnceTakenOver) {
  UCHAR early[] = "not shown\n";
  EXPECT_FALSE(InbvDisplayString(early));
  ASSERT_TRUE(InbvIsBootDriverInstalled());
  InbvAcquireDisplayOwnership();
  InbvResetDisplay();
  InbvSolidColorFill(0, 0, 639, 479, 4);
  InbvSetTextColor(15);
  InbvEnableDisplayString(TRUE);
  InbvSetScrollRegion(0, 0, 500, 800);
  UCHAR text[] = "MC_Shutdown :2381(0xc000009a).\n";
  EXPECT_TRUE(InbvDisplayString(text));
  EXPECT_EQ(read_log("bootscreen.txt"), "MC_Shutdown :2381(0xc000009a).\n");
  BootScreenState s = rt().boot_screen();
  EXPECT_TRUE(s.owned && s.reset && s.string_enabled);
  EXPECT_EQ(s.fill_color, 4u);
  EXPECT_EQ(s.fill_rect[2], 639u);
  EXPECT_EQ(s.text_color, 15u);
  EXPECT_EQ(s.scroll_region[3], 800u);
  rt().set_boot_video_installed(false);
  EXPECT_FALSE(InbvIsBootDriverInstalled());
  EXPECT_FALSE(InbvDisplayString(text));
}

TEST_F(ServicesTest, DebugPrintGoesToTheTrace) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\DEVICE\\HARDDISKVOLUME1");
  DbgPrint("VYK Built %s %s\n", "Jan  1 2024", "00:00:00");
  KdPrint(("Add Decice %wZ\n", &name));
  EXPECT_EQ(read_log("trace.txt"),
            "VYK Built Jan  1 2024 00:00:00\nAdd Decice \\DEVICE\\HARDDISKVOLUME1\n");
}

TEST_F(ServicesTest, SafeBootModeIsVisibleToDrivers) {
  EXPECT_EQ(*InitSafeBootMode, 0u);
  rt().set_safe_boot_mode(1);
  EXPECT_EQ(*InitSafeBootMode, 1u);
}

// ---- Registry ----

class RegistryTest : public KernelTest {
 protected:
  HANDLE open_service_key(NTSTATUS* st, bool create = false) {
    UNICODE_STRING path =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VykSystem");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE h = nullptr;
    ULONG disposition = 0;
    *st = create ? ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition)
                 : ZwOpenKey(&h, KEY_READ, &oa);
    return h;
  }
  void check_partial_information();
};

void RegistryTest::check_partial_information() {
  NTSTATUS st;
  HANDLE key = open_service_key(&st, true);
  ASSERT_EQ(st, STATUS_SUCCESS);
  std::vector<uint8_t> parameters(1564);
  for (size_t i = 0; i < parameters.size(); ++i) parameters[i] = static_cast<uint8_t>(i);
  UNICODE_STRING value = RTL_CONSTANT_STRING(u"Parameters");
  ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_BINARY, parameters.data(), 1564), STATUS_SUCCESS);
  ZwClose(key);

  key = open_service_key(&st);
  ASSERT_EQ(st, STATUS_SUCCESS);
  alignas(8) uint8_t buf[2048];
  ULONG result = 0;
  UNICODE_STRING other_case = RTL_CONSTANT_STRING(u"PARAMETERS");
  ASSERT_EQ(ZwQueryValueKey(key, &other_case, KeyValuePartialInformation, buf, sizeof buf, &result),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
  EXPECT_EQ(result, 12u + 1564u);
  EXPECT_EQ(info->Type, REG_BINARY);
  EXPECT_EQ(info->DataLength, 1564u);
  EXPECT_EQ(std::memcmp(info->Data, parameters.data(), 1564), 0);
  EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buf, 100, &result),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info->DataLength, 1564u) << "the fixed part is filled";
  EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buf, 8, &result),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, 12u + 1564u);
  UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Missing");
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buf, sizeof buf, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(ZwQueryValueKey(key, &value, KeyValueFullInformation, buf, sizeof buf, &result),
            STATUS_SUCCESS);
  auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buf);
  EXPECT_EQ(full->NameLength, 20u);
  EXPECT_EQ(std::memcmp(buf + full->DataOffset, parameters.data(), 1564), 0);
  ZwClose(key);

  UNICODE_STRING none = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\NoSuchKey");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &none, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE h;
  EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, PartialInformationLayoutInMemory) { check_partial_information(); }

class StoreRegistryTest : public RegistryTest {
 protected:
  void configure(Runtime::Options& o) override { o.registry = machine_registry(dir_); }
};

TEST_F(StoreRegistryTest, PartialInformationLayoutInTheMachineStore) {
  if (!std::filesystem::exists(dir_ / "registry.db"))
    GTEST_SKIP() << "built without the registry store";
  check_partial_information();
}

}  // namespace
}  // namespace vyk::kernel::test
