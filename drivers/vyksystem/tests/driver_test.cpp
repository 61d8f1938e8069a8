// The driver's start-up, filter attachment and support routines on an
// in-process machine: storage stack, mount manager and a toy file system.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/vyksystem/tests/machine_fixture.h"
#include "platform/base/utf.h"

namespace vyksystem::test {
namespace {

using namespace vyk::kernel;
using namespace vyk::kernel::storage;

RunParameter ProtectingRecord() {
  RunParameter r = InitialRunParameter();
  r.ProtectOnBoot = 1;
  r.CacheMode = kCacheFile;
  return r;
}

bool HasCode(const std::vector<LogEntry>& log, ULONG code, NTSTATUS status) {
  for (const auto& e : log)
    if (e.code == code && e.status == status) return true;
  return false;
}

PDEVICE_OBJECT OurDeviceOn(PDEVICE_OBJECT bottom) {
  for (PDEVICE_OBJECT d = bottom->AttachedDevice; d; d = d->AttachedDevice)
    if (d->DriverObject == g_Driver.DriverObject) return d;
  return nullptr;
}

TEST_F(DriverTest, BootWithParametersAndSealedRecordProtectsSystemVolumeAndBootDisk) {
  const DriverParameters params = default_parameters();
  set_parameters(params);
  put_run_parameter(ProtectingRecord());
  boot();
  const VolumeInfo* system = machine_->storage().volume(1);
  ASSERT_NE(system, nullptr);

  // The volume came online before any reinitialisation round: its letter
  // already made it the system volume.
  PDEVICE_OBJECT filter = OurDeviceOn(system->pdo);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(g_Driver.SystemVolumeFilter, filter);
  EXPECT_EQ(StateOf(filter)->Kind, kKindSystemVolume);
  EXPECT_EQ(StateOf(filter)->TargetDevice, system->pdo);
  EXPECT_EQ(vyk::u8(std::u16string(StateOf(filter)->LinkName.Buffer,
                                   StateOf(filter)->LinkName.Length / 2)),
            "\\??\\C:");
  EXPECT_EQ(vyk::u8(std::u16string(StateOf(filter)->DeviceName.Buffer,
                                   StateOf(filter)->DeviceName.Length / 2)),
            "\\DEVICE\\HARDDISKVOLUME1");

  finish_boot();
  EXPECT_EQ(std::memcmp(&g_Driver.Params, &params, sizeof params), 0);
  EXPECT_TRUE(g_Driver.RunParameterLoaded);
  EXPECT_EQ(g_Driver.RunParams.Magic, kRunParameterMagic);
  EXPECT_EQ(g_Driver.RunParams.ProtectOnBoot, 1);
  EXPECT_EQ(StateOf(filter)->Phase, kPhaseReady);
  EXPECT_EQ(StateOf(filter)->ProtectionState, kProtectedSinceStart);

  // The whole-disk filter sits on the boot disk and saved its MBR.
  const DiskInfo disk = machine_->storage().disks().at(0);
  ASSERT_NE(g_Driver.WholeDiskFilter, nullptr);
  EXPECT_EQ(OurDeviceOn(disk.device), g_Driver.WholeDiskFilter);
  VolumeState* whole = StateOf(g_Driver.WholeDiskFilter);
  EXPECT_EQ(whole->Kind, kKindWholeDisk);
  EXPECT_EQ(whole->ProtectionState, kProtectedSinceStart);
  ASSERT_NE(whole->SavedSector, nullptr);
  EXPECT_EQ(whole->SavedSector[510], 0x55);
  EXPECT_EQ(whole->SavedSector[511], 0xAA);
  EXPECT_TRUE(error_log().empty());
  // Both control devices exist; the second one serves no private request.
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT control = nullptr;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\VYKSYSTEM");
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &control), STATUS_SUCCESS);
  EXPECT_EQ(control, g_Driver.ControlDevice);
  uint8_t out[512];
  EXPECT_EQ(vyk::kernel::test::sync_ioctl(g_Driver.SecondControlDevice, IOCTL_VYKSYSTEM_GET_STATUS,
                                          nullptr, 0, out, sizeof out),
            STATUS_NOT_IMPLEMENTED);
  ObDereferenceObject(file);
}

TEST_F(DriverTest, WholeDiskFilterDropsWritesAndRefusesLayoutChangesWhileProtected) {
  set_parameters(default_parameters());
  put_run_parameter(ProtectingRecord());
  boot();
  finish_boot();
  ASSERT_NE(g_Driver.WholeDiskFilter, nullptr);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(machine_->storage().disks().at(0).device);

  std::vector<uint8_t> before(512), junk(512, 0xEE), after(512);
  ASSERT_EQ(vyk::kernel::test::sync_rw(top, IRP_MJ_READ, before.data(), 512, 0), STATUS_SUCCESS);
  ULONG_PTR written = 0;
  EXPECT_EQ(vyk::kernel::test::sync_rw(top, IRP_MJ_WRITE, junk.data(), 512, 0, &written),
            STATUS_SUCCESS);
  EXPECT_EQ(written, 512u);
  ASSERT_EQ(vyk::kernel::test::sync_rw(top, IRP_MJ_READ, after.data(), 512, 0), STATUS_SUCCESS);
  EXPECT_EQ(after, before) << "the MBR must not change while protected";

  DRIVE_LAYOUT_INFORMATION layout{};
  for (PDEVICE_OBJECT d : {top, IoGetAttachedDeviceReference(machine_->storage().volume(1)->pdo)}) {
    EXPECT_EQ(vyk::kernel::test::sync_ioctl(d, IOCTL_DISK_SET_DRIVE_LAYOUT, &layout, sizeof layout,
                                            nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(vyk::kernel::test::sync_ioctl(d, IOCTL_DISK_GROW_PARTITION, &layout, sizeof layout,
                                            nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // Other requests still reach the disk.
    GET_LENGTH_INFORMATION length{};
    EXPECT_EQ(vyk::kernel::test::sync_ioctl(d, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                            sizeof length),
              STATUS_SUCCESS);
    EXPECT_GT(length.Length.QuadPart, 0);
    if (d != top) ObDereferenceObject(d);
  }
  ObDereferenceObject(top);
}

TEST_F(DriverTest, LayoutRequestsPassWhileUnprotected) {
  set_parameters(default_parameters());
  RunParameter r = InitialRunParameter();
  put_run_parameter(r);
  boot();
  finish_boot();
  ASSERT_NE(g_Driver.SystemVolumeFilter, nullptr);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->ProtectionState, kNotProtected);
  const DiskInfo disk = machine_->storage().disks().at(0);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(disk.device);
  DRIVE_LAYOUT_INFORMATION layout{};
  // Whatever the disk answers, the filter answers the same.
  const NTSTATUS direct = vyk::kernel::test::sync_ioctl(disk.device, IOCTL_DISK_GROW_PARTITION,
                                                        &layout, sizeof layout, nullptr, 0);
  EXPECT_EQ(vyk::kernel::test::sync_ioctl(top, IOCTL_DISK_GROW_PARTITION, &layout, sizeof layout,
                                          nullptr, 0),
            direct);
  ObDereferenceObject(top);
}

TEST_F(DriverTest, RemovableDiskGetsNoFilterAndPnpRemoveDetaches) {
  set_parameters(default_parameters());
  put_run_parameter(ProtectingRecord());
  const auto stick = make_disk("stick.img", 8ull << 20, {Partition{0x0C, false, 2048, 8192}});
  const auto data = make_disk("data.img", 8ull << 20, {Partition{7, false, 2048, 8192}});
  system_disk_ = make_disk("system.img", 16ull << 20, {Partition{7, true, 2048, 16384}});
  boot({{system_disk_}, {stick, true}, {data}});
  finish_boot();
  const auto volumes = machine_->storage().volumes();
  ASSERT_EQ(volumes.size(), 3u);
  int filtered = 0;
  for (const VolumeInfo& v : volumes) {
    PDEVICE_OBJECT f = OurDeviceOn(v.pdo);
    if (v.disk == 1) {
      EXPECT_EQ(f, nullptr) << "removable volume filtered";
    } else if (f) {
      ++filtered;
    }
  }
  EXPECT_EQ(filtered, 2);

  // The data volume is an other volume; removing it leaves the system alone.
  const VolumeInfo* dv = nullptr;
  for (const VolumeInfo& v : volumes)
    if (v.disk == 2) dv = machine_->storage().volume(v.number);
  ASSERT_NE(dv, nullptr);
  EXPECT_EQ(StateOf(OurDeviceOn(dv->pdo))->Kind, kKindOtherVolume);
  EXPECT_EQ(machine_->storage().remove_volume(dv->number), STATUS_SUCCESS);
  EXPECT_NE(g_Driver.SystemVolumeFilter, nullptr);

  // Removing the system volume forgets its filter.
  EXPECT_EQ(machine_->storage().remove_volume(1), STATUS_SUCCESS);
  EXPECT_EQ(g_Driver.SystemVolumeFilter, nullptr);
  // TearDown unloads the driver and checks that no pool block is left.
}

TEST_F(DriverTest, PagingFileNotificationsToggleThePowerPageableFlag) {
  set_parameters(default_parameters());
  put_run_parameter(InitialRunParameter());
  boot();
  finish_boot();
  PDEVICE_OBJECT filter = g_Driver.SystemVolumeFilter;
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(filter->Flags & DO_POWER_PAGABLE);
  ASSERT_EQ(machine_->storage().usage_notification(1, DeviceUsageTypePaging, true), STATUS_SUCCESS);
  EXPECT_FALSE(filter->Flags & DO_POWER_PAGABLE);
  ASSERT_EQ(machine_->storage().usage_notification(1, DeviceUsageTypePaging, true), STATUS_SUCCESS);
  ASSERT_EQ(machine_->storage().usage_notification(1, DeviceUsageTypePaging, false),
            STATUS_SUCCESS);
  EXPECT_FALSE(filter->Flags & DO_POWER_PAGABLE) << "one paging file is still there";
  ASSERT_EQ(machine_->storage().usage_notification(1, DeviceUsageTypePaging, false),
            STATUS_SUCCESS);
  EXPECT_TRUE(filter->Flags & DO_POWER_PAGABLE);
  EXPECT_EQ(StateOf(filter)->PagingCount, 0u);
  EXPECT_EQ(machine_->storage().volume(1)->paging_files, 0u);
  // Power passes to the volume.
  EXPECT_EQ(machine_->storage().set_power(1, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(machine_->storage().volume(1)->power, PowerDeviceD3);
}

// ---- Start-up failures ----

TEST_F(DriverTest, ShortParametersValueStopsStartUpWithItsEntry) {
  const DriverParameters p = default_parameters();
  set_parameters_value(&p, 100);
  boot();
  EXPECT_TRUE(HasCode(error_log(), kLogParametersUnreadable, STATUS_INFO_LENGTH_MISMATCH));
  EXPECT_EQ(g_Driver.ControlDevice, nullptr);
  EXPECT_EQ(OurDeviceOn(machine_->storage().volume(1)->pdo), nullptr)
      << "no AddDevice without a configuration";
  EXPECT_EQ(rt().pending_reinitializations(), 0u);
}

TEST_F(DriverTest, MissingParametersValueStopsStartUpWithItsEntry) {
  boot();
  EXPECT_TRUE(HasCode(error_log(), kLogParametersUnreadable, STATUS_OBJECT_NAME_NOT_FOUND));
  EXPECT_EQ(g_Driver.ControlDevice, nullptr);
}

// Each allocation of DriverEntry that fails gives its own entry; nothing is
// left behind once the driver is unloaded (TearDown).
TEST_F(DriverTest, EachStartUpAllocationFailureGivesItsCode) {
  struct Case {
    uint64_t nth;
    ULONG code;
  };
  set_parameters(default_parameters());
  register_filter();
  const Case cases[] = {{1, kLogNoMemoryRegistryPath},
                        {2, kLogNoMemorySystemVolumeName},
                        {3, kLogParametersUnreadable}};
  size_t seen = 0;
  for (const Case& c : cases) {
    rt().fail_nth_allocation(c.nth, kPoolTag);
    PDRIVER_OBJECT d = nullptr;
    ASSERT_EQ(rt().load_driver(u"VykSystem", DriverEntry, &d), STATUS_SUCCESS);
    rt().fail_nth_allocation(0);
    const auto log = error_log();
    ASSERT_EQ(log.size(), seen + 1) << "n = " << c.nth;
    EXPECT_EQ(log.back().code, c.code);
    EXPECT_EQ(log.back().status, STATUS_INSUFFICIENT_RESOURCES);
    seen = log.size();
    EXPECT_EQ(g_Driver.ControlDevice, nullptr);
    EXPECT_EQ(rt().unload_driver(d), STATUS_SUCCESS);
  }
}

TEST_F(DriverTest, MissingRunParameterFileLeavesTheCacheModeFallback) {
  set_parameters(default_parameters());
  boot();
  finish_boot();
  EXPECT_FALSE(g_Driver.RunParameterLoaded);
  EXPECT_EQ(g_Driver.RunParams.Magic, 0u);
  EXPECT_EQ(g_Driver.RunParams.CacheMode, kCacheFile);
  EXPECT_EQ(g_Driver.RunParams.ProtectOnBoot, 0);
  ASSERT_NE(g_Driver.SystemVolumeFilter, nullptr);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->Phase, kPhaseReady);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->ProtectionState, kNotProtected);
  EXPECT_TRUE(error_log().empty()) << "an unreadable record is not an error-log event";
  EXPECT_NE(read_log("trace.txt").find("MC_ReadFile :"), std::string::npos);
}

TEST_F(DriverTest, RecordShorterThanOneSectorIsNotRead) {
  set_parameters(default_parameters());
  put_run_parameter(ProtectingRecord());
  fs_.files[u"\\VYK.DAT"].resize(100);
  boot();
  finish_boot();
  EXPECT_FALSE(g_Driver.RunParameterLoaded);
  EXPECT_EQ(g_Driver.RunParams.ProtectOnBoot, 0);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->ProtectionState, kNotProtected);
}

TEST_F(DriverTest, SystemRootNeverAppearingProceedsOnTheTwentiethCall) {
  set_parameters(default_parameters());
  put_run_parameter(ProtectingRecord());
  fs_.ready = false;  // neither "\SystemRoot" nor "C:\" opens
  boot();
  for (int call = 1; call < 20; ++call) {
    ASSERT_EQ(machine_->run_reinit_round(), 1u) << "call " << call;
    ASSERT_EQ(rt().pending_reinitializations(), 1u) << "call " << call;
  }
  EXPECT_EQ(read_log("trace.txt").find("MC_DriverReinitialization :"), std::string::npos);
  ASSERT_EQ(machine_->run_reinit_round(), 1u);
  EXPECT_EQ(rt().pending_reinitializations(), 0u);
  EXPECT_EQ(g_Driver.ReinitCalls, 20u);
  EXPECT_NE(read_log("trace.txt").find("MC_DriverReinitialization :1(0x      14)."),
            std::string::npos);
  // The record was tried and could not be read; the disk is still prepared.
  EXPECT_FALSE(g_Driver.RunParameterLoaded);
  EXPECT_EQ(g_Driver.RunParams.CacheMode, kCacheFile);
  EXPECT_NE(g_Driver.WholeDiskFilter, nullptr);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->ProtectionState, kNotProtected);
}

// ---- Run-parameter outcomes through a boot ----

struct RecordCase {
  const char* name;
  ULONG safe_mode;
  UCHAR protect_on_boot;
  UCHAR no_protection_in_safe_mode;
  bool schedule_on;
  char schedule_mark;  // at the boot hour
  int corrupt;         // 0 none, 1 checksum, 2 magic
  bool protected_after;
  ULONG flags;
};

class RecordTest : public DriverTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, BootOutcome) {
  const RecordCase& c = GetParam();
  // Tuesday 2024-01-09 14:30 local (the zone is UTC).
  TIME_FIELDS tf{2024, 1, 9, 14, 30, 0, 0, 0};
  LARGE_INTEGER when;
  ASSERT_TRUE(RtlTimeFieldsToTime(&tf, &when));
  rt().set_clock([t = when.QuadPart] { return t; });
  rt().set_time_zone_bias(0);

  const DriverParameters params = default_parameters();
  set_parameters(params);
  RunParameter r = InitialRunParameter();
  r.ProtectOnBoot = c.protect_on_boot;
  r.NoProtectionInSafeMode = c.no_protection_in_safe_mode;
  r.ScheduleOn = c.schedule_on ? 1 : 0;
  std::memset(r.Schedule, c.schedule_mark == '0' ? '1' : '0', sizeof r.Schedule);
  r.Schedule[2 * 24 + 14] = c.schedule_mark;
  put_run_parameter(r, params);
  auto& file = fs_.files[u"\\VYK.DAT"];
  if (c.corrupt) {
    // Re-seal with a wrong field so only the intended check fails.
    RunParameter plain = DecipherRunParameter(std::span<const uint8_t, 512>(file.data(), 512),
                                              CipherKeyFromText(params.KeyText));
    if (c.corrupt == 1) plain.Checksum = static_cast<UCHAR>(plain.Checksum + 1);
    if (c.corrupt == 2) {
      plain.Magic = 0x71983;
      plain.Checksum = RunParameterChecksum(plain);
    }
    std::memcpy(file.data(), &plain, 512);
    CipherKeyFromText(params.KeyText).Encipher(std::span<uint8_t>(file.data(), 512));
  }
  boot();
  rt().set_safe_boot_mode(
      c.safe_mode);  // read by the reinitialisation routine, after the boot's own setting
  finish_boot();
  ASSERT_NE(g_Driver.SystemVolumeFilter, nullptr);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->ProtectionState != kNotProtected,
            c.protected_after);
  EXPECT_EQ(StateOf(g_Driver.WholeDiskFilter)->ProtectionState != kNotProtected, c.protected_after);
  EXPECT_EQ(g_Driver.RunParams.Flags, c.flags);
  EXPECT_EQ(g_Driver.RunParams.Magic, c.corrupt ? 0u : kRunParameterMagic);
  EXPECT_TRUE(error_log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordTest,
    ::testing::Values(
        RecordCase{"plain", 0, 1, 0, false, '1', 0, true, 0},
        RecordCase{"off", 0, 0, 0, false, '1', 0, false, 0},
        RecordCase{"safe_mode_wins_over_schedule", 1, 1, 1, true, '1', 0, false,
                   kFlagSafeModeNoProtection},
        RecordCase{"safe_mode_without_byte18", 1, 1, 0, false, '1', 0, true, 0},
        RecordCase{"schedule_turns_on", 0, 0, 0, true, '1', 0, true, kFlagScheduleProtected},
        RecordCase{"schedule_turns_off", 0, 1, 0, true, '0', 0, false, kFlagScheduleUnprotected},
        RecordCase{"checksum_off_by_one", 0, 1, 0, false, '1', 1, false, 0},
        RecordCase{"wrong_magic", 0, 1, 0, false, '1', 2, false, 0}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

// ---- Support routines ----

TEST_F(DriverTest, ReadFileRefusesShortFilesAndWriteFileRoundTrips) {
  set_parameters(default_parameters());
  boot();
  finish_boot();
  fs_.files[u"\\SHORT.BIN"] = std::vector<uint8_t>(100, 0x11);
  fs_.files[u"\\LONG.BIN"] = std::vector<uint8_t>(1024, 0x22);
  uint8_t buffer[512];
  std::memset(buffer, 0x5A, sizeof buffer);
  UNICODE_STRING shortp = RTL_CONSTANT_STRING(u"\\??\\C:\\short.bin");
  EXPECT_EQ(MC_ReadFile(&shortp, buffer), STATUS_END_OF_FILE);
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(buffer[511], 0x5A);
  UNICODE_STRING longp = RTL_CONSTANT_STRING(u"\\??\\C:\\LONG.bin");
  ASSERT_EQ(MC_ReadFile(&longp, buffer), STATUS_SUCCESS);
  EXPECT_EQ(buffer[511], 0x22);
  std::memset(buffer, 0x33, sizeof buffer);
  ASSERT_EQ(MC_WriteFile(&longp, buffer), STATUS_SUCCESS);
  EXPECT_EQ(fs_.files[u"\\LONG.BIN"][511], 0x33);
  EXPECT_EQ(fs_.files[u"\\LONG.BIN"][512], 0x22);
  UNICODE_STRING missing = RTL_CONSTANT_STRING(u"\\??\\C:\\none.bin");
  EXPECT_EQ(MC_ReadFile(&missing, buffer), STATUS_OBJECT_NAME_NOT_FOUND);
  UNICODE_STRING dir = RTL_CONSTANT_STRING(u"\\SystemRoot");
  EXPECT_TRUE(MC_FileExists(&dir));
  EXPECT_FALSE(MC_FileExists(&longp));
}

TEST_F(DriverTest, MountLetterRequestsRoundTripThroughTheMountManager) {
  set_parameters(default_parameters());
  boot();
  finish_boot();
  VolumeState* sys = StateOf(g_Driver.SystemVolumeFilter);
  WCHAR target_buffer[130];
  UNICODE_STRING target{0, sizeof target_buffer, target_buffer};
  UNICODE_STRING c = RTL_CONSTANT_STRING(u"\\??\\C:");
  ASSERT_EQ(MC_QueryLinkTarget(&c, &target), STATUS_SUCCESS);
  EXPECT_TRUE(RtlEqualUnicodeString(&target, &sys->DeviceName, TRUE));

  ASSERT_EQ(MC_DeleteMountLetter(sys), STATUS_SUCCESS);
  EXPECT_FALSE(machine_->mount_manager().letter_of(u"\\Device\\HarddiskVolume1").has_value());
  EXPECT_NE(MC_QueryLinkTarget(&c, &target), STATUS_SUCCESS);
  ASSERT_EQ(MC_NotifyMountLetter(sys), STATUS_SUCCESS);
  EXPECT_EQ(machine_->mount_manager().letter_of(u"\\Device\\HarddiskVolume1"), u'C');

  ULONG disk = 99, partition = 99;
  ASSERT_EQ(MC_GetDeviceNumber(&disk, &partition), STATUS_SUCCESS);
  EXPECT_EQ(disk, 0u);
  EXPECT_EQ(partition, 1u);
  EXPECT_EQ(MC_FlushVolume(sys), STATUS_SUCCESS);
}

TEST_F(DriverTest, BootScreenTakesTheDisplayOnceAndCutsLongText) {
  g_Driver = DriverGlobals{};
  const std::string long_text(300, 'x');
  MC_BootScreenMessage("%s", long_text.c_str());
  MC_BootScreenMessage("MC_Shutdown :%d(0x%8x).\n", 2381, STATUS_INSUFFICIENT_RESOURCES);
  const BootScreenState screen = rt().boot_screen();
  EXPECT_TRUE(screen.owned);
  EXPECT_TRUE(screen.string_enabled);
  EXPECT_EQ(screen.fill_color, 4u);
  EXPECT_EQ(screen.text_color, 15u);
  EXPECT_EQ(screen.fill_rect[2], 639u);
  EXPECT_EQ(screen.fill_rect[3], 479u);
  const std::string shown = read_log("bootscreen.txt");
  EXPECT_EQ(shown, std::string(255, 'x') + "MC_Shutdown :2381(0xc000009a).\n");
}

TEST_F(DriverTest, AccessRequestOfZeroSectorsIsAnEmptyTransfer) {
  set_parameters(default_parameters());
  boot();
  PDEVICE_OBJECT disk = machine_->storage().disks().at(0).device;
  uint8_t sector[512] = {};
  IO_STATUS_BLOCK iosb{};
  iosb.Information = 77;
  EXPECT_EQ(MC_AccessRequest(disk, IRP_MJ_READ, sector, 0, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 0u);
  ASSERT_EQ(MC_AccessRequest(disk, IRP_MJ_READ, sector, 0, 1, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 512u);
  EXPECT_EQ(sector[510], 0x55);
}

}  // namespace
}  // namespace vyksystem::test
