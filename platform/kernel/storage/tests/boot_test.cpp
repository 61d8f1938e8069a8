#include <unistd.h>

#include "platform/kernel/storage/tests/storage_fixture.h"
#include "platform/win/registry/regstore.h"

namespace vyk::kernel::storage::test {
namespace {

// A boot driver that waits for "\SystemRoot" the way the suite's driver does:
// its reinitialisation routine registers itself again until the link opens.
struct Probe {
  std::vector<std::string> events;
  ULONG safe_mode_seen = 99;
  PDEVICE_OBJECT plain = nullptr, last = nullptr;
};
Probe g_probe;

bool system_root_opens() {
  UNICODE_STRING n = RTL_CONSTANT_STRING(u"\\SystemRoot");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h = nullptr;
  if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &oa))) return false;
  ZwClose(h);
  return true;
}

void probe_reinit(PDRIVER_OBJECT driver, PVOID, ULONG count) {
  const bool found = system_root_opens();
  g_probe.events.push_back((found ? "found " : "missing ") + std::to_string(count));
  if (!found && count < 10) IoRegisterBootDriverReinitialization(driver, probe_reinit, nullptr);
}

NTSTATUS probe_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SHUTDOWN)
    filter_log().add(device == g_probe.plain ? "shutdown" : "last-chance");
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g_probe.safe_mode_seen = *InitSafeBootMode;
  for (auto& f : driver->MajorFunction) f = probe_dispatch;
  for (PDEVICE_OBJECT* d : {&g_probe.plain, &g_probe.last}) {
    NTSTATUS st = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, d);
    if (!NT_SUCCESS(st)) return st;
    (*d)->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  IoRegisterShutdownNotification(g_probe.plain);
  IoRegisterLastChanceShutdownNotification(g_probe.last);
  IoRegisterBootDriverReinitialization(driver, probe_reinit, nullptr);
  return STATUS_SUCCESS;
}

class BootTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    g_probe = Probe{};
  }
  void TearDown() override {
    if (machine_) {
      for (const VolumeInfo& v : machine_->storage().volumes())
        if (!v.removed) machine_->storage().remove_volume(v.number);
      machine_.reset();
    }
    for (PDEVICE_OBJECT d : {g_probe.plain, g_probe.last})
      if (d) IoDeleteDevice(d);
    StorageTest::TearDown();
  }
  BootOptions options(int system_root_round) {
    BootOptions o;
    o.disks.push_back({image_});
    ServiceEntry probe;
    probe.name = u"Probe";
    probe.entry = ProbeEntry;
    ServiceEntry filter;
    filter.name = u"VolFilt";
    filter.entry = VolumeFilterEntry;
    ServiceEntry missing;
    missing.name = u"NoModule";  // no entry point: skipped
    o.drivers = {probe, filter, missing};
    o.system_root_round = system_root_round;
    return o;
  }
  std::unique_ptr<Machine> machine_;
};

TEST_F(BootTest, ReinitialisationWaitsForTheSystemRoot) {
  set_upper_filters(rt(), {u"VolFilt"});
  machine_ = std::make_unique<Machine>(rt(), options(2));
  ASSERT_EQ(machine_->boot(), STATUS_SUCCESS);
  EXPECT_EQ(g_probe.events, (std::vector<std::string>{"missing 1", "missing 2", "found 3"}));
  EXPECT_EQ(g_probe.safe_mode_seen, 0u);
  EXPECT_EQ(machine_->driver_results().size(), 2u);
  const std::string status = machine_->status_text();
  for (const char* want :
       {"disk 0 \\Device\\Harddisk0\\DR0", "partition \\Device\\Harddisk0\\DP(1)",
        "volume \\Device\\HarddiskVolume1", "link \\??\\C: -> \\Device\\HarddiskVolume1",
        "link \\SystemRoot -> \\Device\\HarddiskVolume1\\Windows",
        "filter (unnamed) [\\Driver\\VolFilt] on \\Device\\HarddiskVolume1",
        "driver \\Driver\\Probe"})
    EXPECT_NE(status.find(want), std::string::npos) << want << "\n" << status;
}

TEST_F(BootTest, TestsCanHoldTheSystemRootBack) {
  auto o = options(-1);
  o.safe_mode = 1;
  machine_ = std::make_unique<Machine>(rt(), o);
  ASSERT_EQ(machine_->boot(), STATUS_SUCCESS);
  EXPECT_EQ(g_probe.safe_mode_seen, 1u);
  EXPECT_TRUE(g_probe.events.empty());
  EXPECT_EQ(machine_->run_reinit_round(), 1u);
  EXPECT_FALSE(machine_->system_root_available());
  ASSERT_TRUE(machine_->make_system_root_available());
  EXPECT_EQ(machine_->run_reinit_round(), 1u);
  EXPECT_EQ(g_probe.events, (std::vector<std::string>{"missing 1", "found 2"}));
  EXPECT_EQ(machine_->run_reinit_round(), 0u);
}

TEST_F(BootTest, ShutdownFlushesBetweenTheTwoNotifications) {
  set_upper_filters(rt(), {u"VolFilt"});
  machine_ = std::make_unique<Machine>(rt(), options(0));
  ASSERT_EQ(machine_->boot(), STATUS_SUCCESS);
  filter_log().take();
  machine_->shutdown();
  EXPECT_EQ(filter_log().take(),
            (std::vector<std::string>{"shutdown", "flush", "flush", "last-chance"}));
}

TEST(BootServices, KernelDriversInStartAndGroupOrder) {
  char tmpl[] = "/tmp/vyk-services-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  {
    auto store = vyk::reg::Store::open(dir / "registry.db");
    ASSERT_NE(store, nullptr);
    auto service = [&](const char16_t* name, uint32_t type, uint32_t start, const char16_t* group) {
      vyk::reg::KeyId k = 0;
      ASSERT_EQ(
          store->create_key(std::u16string(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\") + name,
                            vyk::reg::View::k64, &k),
          0u);
      store->set_value(k, u"Type", REG_DWORD, vyk::reg::dword_data(type));
      store->set_value(k, u"Start", REG_DWORD, vyk::reg::dword_data(start));
      if (group) store->set_value(k, u"Group", REG_SZ, vyk::reg::sz_data(group));
    };
    service(u"Afilter", 1, 0, u"Filter");
    service(u"Bbus", 1, 0, u"Boot Bus Extender");
    service(u"Csystem", 1, 1, nullptr);
    service(u"Ddemand", 1, 3, nullptr);
    service(u"Eservice", 16, 0, nullptr);
    service(u"Fnogroup", 2, 0, nullptr);
    vyk::reg::KeyId k = 0;
    ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder",
                                vyk::reg::View::k64, &k),
              0u);
    store->set_value(k, u"List", REG_MULTI_SZ,
                     vyk::reg::multi_sz_data({u"Boot Bus Extender", u"filter"}));
    std::vector<std::u16string> names;
    for (const auto& s : boot_services(*store)) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Bbus", u"Afilter", u"Fnogroup", u"Csystem"}));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vyk::kernel::storage::test
