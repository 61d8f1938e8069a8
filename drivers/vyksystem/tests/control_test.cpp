// The control device's private requests, the direct-volume and virtual
// partition devices and additional partitions, driven in-process.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "drivers/vyksystem/additional_partitions.h"
#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/start.h"
#include "drivers/vyksystem/tests/control_fixture.h"
#include "drivers/vyksystem/tests/request_sizes.h"
#include "platform/base/utf.h"

namespace vyksystem::test {
namespace {

using vyk::kernel::test::sync_ioctl;

constexpr uint64_t kSystemOffset = 1 << 20;
constexpr uint64_t kSystemLength = 2 << 20;
constexpr uint64_t kSecondOffset = 4 << 20;
// Not a whole number of 32 KB blocks: the last block is partial.
constexpr uint64_t kSecondLength = (1 << 20) + 8192;

const std::u16string kHiddenUser = u"\\??\\83D7190E379A8418258E9BB516CD810F";

MountRecord Mount(ULONG letter, bool read_only, bool hidden, const std::u16string& path = u"") {
  MountRecord r{};
  r.LetterIndex = letter;
  r.ReadOnly = read_only;
  r.Hidden = hidden;
  std::memcpy(r.ImagePath, path.data(), path.size() * 2);
  return r;
}

EpspRecord Epsp(char letter, const std::u16string& store = u"") {
  EpspRecord r{};
  r.LetterIndex = static_cast<ULONG>(letter - 'A');
  std::memcpy(r.StorePath, store.data(), store.size() * 2);
  return r;
}

class PrivateRequests : public ControlTest {};

TEST_F(PrivateRequests, ShortOutputAndUnknownCodesAnswerWithoutBytes) {
  add_volume('C', kSystemOffset, kSystemLength);
  std::vector<uint8_t> buffer(16384, 0);
  for (const auto& c : vyksystem::test::kRequestSizes) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    ULONG_PTR info = 99;
    EXPECT_EQ(control(c.code, buffer.data(), c.needed, buffer.data(), c.needed - 1, &info),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(info, 0u);
  }
  // The nineteenth takes no buffer at all and pends; it has its own tests.
  for (ULONG function : {0xF23u, 0xF16u, 0xF48u, 0x800u}) {
    SCOPED_TRACE(function);
    ULONG_PTR info = 99;
    EXPECT_EQ(control(VykControlCode(function), buffer.data(), 512, buffer.data(), 512, &info),
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(info, 0u);
  }
  // The second control device answers every control request the same way.
  ULONG_PTR info = 99;
  EXPECT_EQ(sync_ioctl(g_Driver.SecondControlDevice, IOCTL_VYKSYSTEM_GET_STATUS, buffer.data(), 512,
                       buffer.data(), 512, &info),
            STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(info, 0u);
}

TEST_F(PrivateRequests, RequestsThatReadTheirInputRefuseShortInput) {
  add_volume('C', kSystemOffset, kSystemLength);
  std::vector<uint8_t> buffer(1024, 0);
  for (ULONG code : {IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER, IOCTL_VYKSYSTEM_WRITE_SECTORS,
                     IOCTL_VYKSYSTEM_SP_MOUNT, IOCTL_VYKSYSTEM_VP_MOUNT, IOCTL_VYKSYSTEM_EPSP_START,
                     IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION}) {
    SCOPED_TRACE(testing::Message() << std::hex << code);
    ULONG_PTR info = 99;
    EXPECT_EQ(control(code, buffer.data(), 4, buffer.data(), 1024, &info),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(info, 0u);
  }
  EXPECT_EQ(g_Driver.DirectVolumeDevice, nullptr);
  EXPECT_EQ(g_Driver.VirtualPartitionDevice, nullptr);
}

TEST_F(PrivateRequests, WithoutASystemVolumeTheVolumeRequestsFail) {
  std::vector<uint8_t> buffer(1024, 0);
  for (ULONG code : {IOCTL_VYKSYSTEM_GET_STATUS, IOCTL_VYKSYSTEM_ENABLE_PROTECTION,
                     IOCTL_VYKSYSTEM_READ_SECTORS, IOCTL_VYKSYSTEM_SP_MOUNT,
                     IOCTL_VYKSYSTEM_SP_DISMOUNT, IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION}) {
    SCOPED_TRACE(testing::Message() << std::hex << code);
    EXPECT_EQ(control(code, buffer.data(), 1024, buffer.data(), 1024), STATUS_NO_SUCH_DEVICE);
  }
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW, nullptr, 0, nullptr, 0),
            STATUS_UNSUCCESSFUL);
}

TEST_F(PrivateRequests, StatusReportsTheSystemVolumeAndTheRunParameter) {
  add_volume('C', kSystemOffset, kSystemLength);
  VolumeState* sys = StateOf(g_Driver.SystemVolumeFilter);
  g_Driver.RunParams.Magic = kRunParameterMagic;
  g_Driver.RunParams.Flags = 0x4400;
  g_Driver.RunParams.Marker = kRunParameterMarker;
  sys->FreeSectors = 1000;
  sys->TotalRedirectSectors = 2000;
  sys->FirstDataSector = 0x12345678;
  sys->SectorsPerCluster = 8;
  sys->ShutdownAction = kActionCommit;
  sys->CacheMode = kCacheFile;
  std::vector<uint8_t> out(600, 0xEE);
  ULONG_PTR info = 0;
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_GET_STATUS, out.data(), 600, out.data(), 600, &info),
            STATUS_SUCCESS);
  ASSERT_EQ(info, 512u);
  auto dword = [&](size_t at) {
    ULONG v;
    std::memcpy(&v, &out[at], 4);
    return v;
  };
  EXPECT_EQ(dword(0), kRunParameterMagic);
  EXPECT_EQ(dword(8), 0x4400u);
  EXPECT_EQ(dword(12), 1000u);
  EXPECT_EQ(dword(16), 2000u);
  EXPECT_EQ(out[28], kRunParameterMarker);
  EXPECT_EQ(out[31], kPhaseReady);
  EXPECT_EQ(out[32], 1);
  EXPECT_EQ(out[33], kCacheFile);
  EXPECT_EQ(dword(34), 0x12345678u);
  EXPECT_EQ(dword(38), 8u);
  for (size_t i = 42; i < 512; ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST_F(PrivateRequests, EnableProtectionNeedsAReadyVolumeAndLeavesAProtectedOneAlone) {
  add_volume('C', kSystemOffset, kSystemLength);
  VolumeState* sys = StateOf(g_Driver.SystemVolumeFilter);
  ControlRecord r{7, 8, 9};
  sys->Phase = kPhaseNotReady;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_ENABLE_PROTECTION, &r), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(sys->ProtectionState, kNotProtected);

  protect_system_volume(3000, 3999, false);
  ULONG_PTR info = 0;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_ENABLE_PROTECTION, &r, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 12u);
  EXPECT_EQ(sys->ProtectionState, kProtectedSinceStart);
  EXPECT_EQ(sys->FreeSectors, 1000u);
  EXPECT_EQ(r.Status, 7u);  // the record is not changed
}

TEST_F(PrivateRequests, ShutdownActionAndReadOnlyFlag) {
  add_volume('C', kSystemOffset, kSystemLength);
  VolumeState* sys = StateOf(g_Driver.SystemVolumeFilter);
  ControlRecord r{5, 0, 1};
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, &r), STATUS_SUCCESS);
  EXPECT_EQ(sys->ShutdownAction, 0) << "an unprotected volume keeps its action";
  protect_system_volume(3000, 3999, false);
  r = {5, 0, 2};
  ULONG_PTR info = 0;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, &r, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 12u);
  EXPECT_EQ(sys->ShutdownAction, 2);
  EXPECT_EQ(r.Status, 0u);

  ControlRecord ro{5, 1, 0};
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SET_VP_READ_ONLY, &ro, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 0u);
  EXPECT_TRUE(g_Driver.VpReadOnly);
  ro = {5, 0, 0};
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SET_VP_READ_ONLY, &ro), STATUS_SUCCESS);
  EXPECT_FALSE(g_Driver.VpReadOnly);
}

TEST_F(PrivateRequests, RunParameterRecordIsReadAndWrittenRaw) {
  add_volume('C', kSystemOffset, kSystemLength);
  std::vector<uint8_t> sealed = Pattern(9, 1);
  sealed.resize(700, 0x11);  // longer files are fine; only the head counts
  {
    std::ofstream f(host_file("vyk.dat"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(sealed.data()),
            static_cast<std::streamsize>(sealed.size()));
  }
  std::vector<uint8_t> out(512, 0);
  ULONG_PTR info = 0;
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_READ_RUN_PARAMETER, out.data(), 0, out.data(), 512, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(info, 512u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), sealed.begin()));

  std::vector<uint8_t> next = Pattern(10, 1);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER, next.data(), 512, next.data(), 512, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(info, 512u);
  std::ifstream f(host_file("vyk.dat"), std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 700u);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), file.begin()));

  // A file too short to hold the record is refused, not half copied.
  std::filesystem::resize_file(host_file("vyk.dat"), 100);
  std::fill(out.begin(), out.end(), 0xAB);
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_READ_RUN_PARAMETER, out.data(), 0, out.data(), 512, &info),
            STATUS_END_OF_FILE);
  EXPECT_EQ(info, 0u);
}

TEST_F(PrivateRequests, SectorRequestsReachTheRealSectorsWithinTheVolume) {
  add_volume('C', kSystemOffset, kSystemLength);
  // Protected: writes through the volume land elsewhere, the sector
  // requests see the real sectors.
  protect_system_volume(3000, 3999, false);
  ASSERT_EQ(write(g_Driver.SystemVolumeFilter, 10 * 512, Pattern(3, 1)), STATUS_SUCCESS);

  std::vector<uint8_t> buf(1000, 0);  // one whole sector and a partial one
  ULONG sector = 10;
  std::memcpy(buf.data(), &sector, 4);
  ULONG_PTR info = 0;
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_READ_SECTORS, buf.data(), 4, buf.data(), 1000, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(info, 1000u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 4, buf.begin() + 516),
            image_bytes(kSystemOffset + 10 * 512, 512));
  EXPECT_NE(std::vector<uint8_t>(buf.begin() + 4, buf.begin() + 516), Pattern(3, 1));

  // A write is sized by its input: two sectors sent, two written.
  std::vector<uint8_t> out(4 + 3 * 512, 0);
  std::vector<uint8_t> in(4 + 2 * 512);
  sector = 20;
  std::memcpy(in.data(), &sector, 4);
  const std::vector<uint8_t> data = Pattern(4, 2);
  std::memcpy(in.data() + 4, data.data(), data.size());
  const std::vector<uint8_t> third_before = image_bytes(kSystemOffset + 22 * 512, 512);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_WRITE_SECTORS, in.data(), static_cast<ULONG>(in.size()),
                    out.data(), static_cast<ULONG>(out.size()), &info),
            STATUS_SUCCESS);
  EXPECT_EQ(info, in.size());
  EXPECT_EQ(image_bytes(kSystemOffset + 20 * 512, 1024), data);
  EXPECT_EQ(image_bytes(kSystemOffset + 22 * 512, 512), third_before);

  // Past the volume's end nothing moves.
  const std::vector<uint8_t> beyond = image_bytes(kSystemOffset + kSystemLength, 512);
  const ULONG last = static_cast<ULONG>(kSystemLength / 512);
  for (ULONG bad : {last, last - 1}) {
    SCOPED_TRACE(bad);
    std::vector<uint8_t> two(4 + 1024, 0);
    std::memcpy(two.data(), &bad, 4);
    EXPECT_EQ(control(IOCTL_VYKSYSTEM_READ_SECTORS, two.data(), 4, two.data(), 1028, &info),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(control(IOCTL_VYKSYSTEM_WRITE_SECTORS, two.data(), 1028, two.data(), 1028, &info),
              STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(image_bytes(kSystemOffset + kSystemLength, 512), beyond);
}

// ---- WAIT_CACHE_OVERFLOW ----

struct PendingRequest {
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;
  NTSTATUS sent = STATUS_SUCCESS;
  bool done() { return KeReadStateEvent(&event) != 0; }
};

void SendOverflowWait(PendingRequest* p) {
  KeInitializeEvent(&p->event, NotificationEvent, FALSE);
  p->irp =
      IoBuildDeviceIoControlRequest(IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW, g_Driver.ControlDevice,
                                    nullptr, 0, nullptr, 0, FALSE, &p->event, &p->iosb);
  ASSERT_NE(p->irp, nullptr);
  p->sent = IoCallDriver(g_Driver.ControlDevice, p->irp);
}

TEST_F(PrivateRequests, OverflowWaitCompletesOnceWhenTheCacheRunsLow) {
  add_volume('C', kSystemOffset, kSystemLength);
  protect_system_volume(3000, 3099, true);
  PendingRequest wait;
  SendOverflowWait(&wait);
  ASSERT_EQ(wait.sent, STATUS_PENDING);
  EXPECT_FALSE(wait.done());

  // Half of the cache used: not yet.
  ASSERT_EQ(write(g_Driver.SystemVolumeFilter, 10 * 512, Pattern(1, 50)), STATUS_SUCCESS);
  EXPECT_FALSE(wait.done());
  ASSERT_EQ(write(g_Driver.SystemVolumeFilter, 60 * 512, Pattern(2, 40)), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&wait.event, Executive, KernelMode, FALSE, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(wait.iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(wait.iosb.Information, 0u);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->OverflowIrp, nullptr);
  // Nothing is left to complete a second time.
  EXPECT_EQ(write(g_Driver.SystemVolumeFilter, 11 * 512, Pattern(5, 1)), STATUS_SUCCESS);
}

// Low is measured on what the cache has left: a tenth, or under 1 GB once
// more than half of it is used. A small cache is not low from its start.
TEST_F(PrivateRequests, OverflowWaitCompletesOnlyWhenTheCacheIsNearItsLimit) {
  add_volume('C', kSystemOffset, kSystemLength);
  protect_system_volume(3000, 3099, true);
  VolumeState* v = StateOf(g_Driver.SystemVolumeFilter);
  constexpr ULONG kGB = 0x200000;  // sectors
  const struct {
    ULONG total, free;
    bool low;
  } cases[] = {
      {100, 100, false},
      {100, 60, false},
      {100, 50, false},
      {100, 49, true},
      {100, 10, true},
      {100, 0, true},
      {0, 0, true},
      {kGB + kGB / 2, kGB, false},
      {kGB + kGB / 2, kGB / 2 + 1, true},
      {kGB * 3, kGB - 1, true},
      {kGB * 3, kGB * 2, false},
      {kGB * 40, kGB, true},
  };
  for (const auto& c : cases) {
    PendingRequest wait;
    SendOverflowWait(&wait);
    ASSERT_EQ(wait.sent, STATUS_PENDING);
    v->TotalRedirectSectors = c.total;
    v->FreeSectors = c.free;
    MC_CheckCacheOverflow(v);
    EXPECT_EQ(wait.done(), c.low) << c.total << " sectors, " << c.free << " free";
    if (!wait.done()) IoCancelIrp(wait.irp);
    ASSERT_TRUE(wait.done());
  }
}

TEST_F(PrivateRequests, OverflowWaitIsCancelledOrReplaced) {
  add_volume('C', kSystemOffset, kSystemLength);
  PendingRequest first, second;
  SendOverflowWait(&first);
  ASSERT_EQ(first.sent, STATUS_PENDING);
  SendOverflowWait(&second);
  ASSERT_EQ(second.sent, STATUS_PENDING);
  // The replaced request ends at once instead of hanging forever.
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->OverflowIrp, second.irp);

  // Closing the caller's handle cancels what it has pending.
  IoCancelIrp(second.irp);
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(StateOf(g_Driver.SystemVolumeFilter)->OverflowIrp, nullptr);
}

// ---- Direct-volume device ----

class DirectVolume : public ControlTest {};

TEST_F(DirectVolume, ShowsTheRealSectorsWhileTheVirtualViewDiffers) {
  add_volume('C', kSystemOffset, kSystemLength);
  protect_system_volume(3000, 3999, false);
  const std::vector<uint8_t> changed = Pattern(6, 4);
  ASSERT_EQ(write(g_Driver.SystemVolumeFilter, 100 * 512, changed), STATUS_SUCCESS);

  MountRecord r = Mount(0, false, true);
  ULONG_PTR info = 0;
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, sizeof(MountRecord));
  PDEVICE_OBJECT dv = g_Driver.DirectVolumeDevice;
  ASSERT_NE(dv, nullptr);
  EXPECT_EQ(device_of(kHiddenUser), dv);
  EXPECT_TRUE(dv->Characteristics & FILE_DEVICE_SECURE_OPEN);

  std::vector<uint8_t> real, virt;
  ASSERT_EQ(read(dv, 98 * 512, 8 * 512, &real), STATUS_SUCCESS);
  EXPECT_EQ(real, image_bytes(kSystemOffset + 98 * 512, 8 * 512));
  ASSERT_EQ(read(g_Driver.SystemVolumeFilter, 100 * 512, 4 * 512, &virt), STATUS_SUCCESS);
  EXPECT_EQ(virt, changed);

  // Its last sector is there, the next is not.
  EXPECT_EQ(read(dv, kSystemLength - 512, 512, &real), STATUS_SUCCESS);
  EXPECT_EQ(read(dv, kSystemLength, 512, &real), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(read(dv, kSystemLength - 512, 1024, &real), STATUS_INVALID_PARAMETER);

  // A second mount changes nothing.
  r = Mount(0, true, false);
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(g_Driver.DirectVolumeDevice, dv);
  EXPECT_EQ(StateOf(dv)->ReadOnly, 0u);
}

TEST_F(DirectVolume, WritesReachTheRealVolumeUnlessMountedReadOnly) {
  add_volume('C', kSystemOffset, kSystemLength);
  MountRecord r = Mount(17, true, false);  // R:
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  PDEVICE_OBJECT dv = g_Driver.DirectVolumeDevice;
  EXPECT_EQ(device_of(u"\\??\\R:"), dv);
  EXPECT_EQ(device_of(kHiddenUser), nullptr);
  EXPECT_TRUE(dv->Characteristics & FILE_READ_ONLY_DEVICE);
  const std::vector<uint8_t> before = image_bytes(kSystemOffset + 50 * 512, 512);
  EXPECT_EQ(write(dv, 50 * 512, Pattern(7, 1)), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(image_bytes(kSystemOffset + 50 * 512, 512), before);
  EXPECT_EQ(sync_ioctl(dv, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0),
            STATUS_MEDIA_WRITE_PROTECTED);

  ControlRecord c{};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_DISMOUNT, &c), STATUS_SUCCESS);
  EXPECT_EQ(device_of(u"\\??\\R:"), nullptr);
  r = Mount(17, false, false);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  dv = g_Driver.DirectVolumeDevice;
  EXPECT_EQ(sync_ioctl(dv, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(write(dv, 50 * 512, Pattern(7, 1)), STATUS_SUCCESS);
  EXPECT_EQ(image_bytes(kSystemOffset + 50 * 512, 512), Pattern(7, 1));
}

// A file system mounted in the session reads its unchanged sectors from
// their native place: a write past the session must not change them there.
TEST_F(DirectVolume, WritesInASessionLeaveTheSessionsViewAlone) {
  add_volume('C', kSystemOffset, kSystemLength);
  protect_system_volume(3000, 3011, true);
  const std::vector<uint8_t> session = Pattern(6, 4);
  ASSERT_EQ(write(g_Driver.SystemVolumeFilter, 100 * 512, session), STATUS_SUCCESS);
  MountRecord r = Mount(0, false, true);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  PDEVICE_OBJECT dv = g_Driver.DirectVolumeDevice;
  const std::vector<uint8_t> before = image_bytes(kSystemOffset + 98 * 512, 8 * 512);

  // Sectors 98-105 around the session's 100-103: all reach the real volume;
  // the session still sees its own four and the former content of the rest.
  const std::vector<uint8_t> real = Pattern(8, 8, 98);
  ASSERT_EQ(write(dv, 98 * 512, real), STATUS_SUCCESS);
  EXPECT_EQ(image_bytes(kSystemOffset + 98 * 512, 8 * 512), real);
  std::vector<uint8_t> expected = before, got;
  std::copy(session.begin(), session.end(), expected.begin() + 2 * 512);
  ASSERT_EQ(read(g_Driver.SystemVolumeFilter, 98 * 512, 8 * 512, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, expected);
  // A second write of the same sectors keeps the first copy: the session's
  // view is the one it had.
  ASSERT_EQ(write(dv, 98 * 512, Pattern(9, 8, 98)), STATUS_SUCCESS);
  ASSERT_EQ(read(g_Driver.SystemVolumeFilter, 98 * 512, 8 * 512, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, expected);
  ASSERT_EQ(read(dv, 98 * 512, 8 * 512, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, Pattern(9, 8, 98));
  // The session's own later writes go to its places.
  ASSERT_EQ(write(g_Driver.SystemVolumeFilter, 98 * 512, Pattern(10, 1, 98)), STATUS_SUCCESS);
  ASSERT_EQ(read(g_Driver.SystemVolumeFilter, 98 * 512, 512, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, Pattern(10, 1, 98));
  EXPECT_EQ(image_bytes(kSystemOffset + 98 * 512, 512), Pattern(9, 1, 98));

  // Without room for the copy the write is refused and nothing changes.
  const std::vector<uint8_t> untouched = image_bytes(kSystemOffset + 200 * 512, 8 * 512);
  EXPECT_EQ(write(dv, 200 * 512, Pattern(11, 8, 200)), STATUS_DISK_FULL);
  EXPECT_EQ(image_bytes(kSystemOffset + 200 * 512, 8 * 512), untouched);
  ASSERT_EQ(read(g_Driver.SystemVolumeFilter, 200 * 512, 8 * 512, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, untouched);
}

// Free sectors reserved for writes past the session: the session's own
// writes cannot take them, the writes past it can, and a reservation larger
// than what is free is refused. A dismount gives them back.
TEST_F(DirectVolume, ReservedSectorsAreLeftForWritesPastTheSession) {
  add_volume('C', kSystemOffset, kSystemLength);
  protect_system_volume(3000, 3015, true);  // 16 free sectors
  MountRecord r = Mount(0, false, true);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  PDEVICE_OBJECT session = g_Driver.SystemVolumeFilter;
  auto reserve = [&](ULONG sectors) {
    ControlRecord c{};
    c.Value = sectors;
    EXPECT_EQ(control(IOCTL_VYKSYSTEM_SP_RESERVE, &c), STATUS_SUCCESS);
    return std::make_pair(static_cast<NTSTATUS>(c.Status), c.Value);
  };
  EXPECT_EQ(reserve(17), std::make_pair(STATUS_DISK_FULL, 16u));
  EXPECT_EQ(reserve(10), std::make_pair(STATUS_SUCCESS, 16u));
  ControlRecord c{};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_DISMOUNT, &c), STATUS_SUCCESS);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  PDEVICE_OBJECT dv = g_Driver.DirectVolumeDevice;
  EXPECT_EQ(write(session, 100 * 512, Pattern(1, 12)), STATUS_SUCCESS)
      << "the dismount gave them back";
  EXPECT_EQ(reserve(4), std::make_pair(STATUS_SUCCESS, 4u));
  EXPECT_EQ(write(session, 120 * 512, Pattern(2, 1)), STATUS_INSUFFICIENT_RESOURCES);

  // The copy past the session gets its four; the session's view stays.
  const std::vector<uint8_t> before = image_bytes(kSystemOffset + 200 * 512, 4 * 512);
  ASSERT_EQ(write(dv, 200 * 512, Pattern(3, 4, 200)), STATUS_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_EQ(read(session, 200 * 512, 4 * 512, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, before);
  EXPECT_EQ(image_bytes(kSystemOffset + 200 * 512, 4 * 512), Pattern(3, 4, 200));
  // Past the reservation, with nothing free: refused before the real
  // sectors change, and only that write.
  const std::vector<uint8_t> untouched = image_bytes(kSystemOffset + 300 * 512, 512);
  EXPECT_EQ(write(dv, 300 * 512, Pattern(4, 1, 300)), STATUS_DISK_FULL);
  EXPECT_EQ(image_bytes(kSystemOffset + 300 * 512, 512), untouched);
  EXPECT_EQ(write(dv, 200 * 512, Pattern(5, 4, 200)), STATUS_SUCCESS)
      << "copied already: no room needed";
}

TEST_F(DirectVolume, DismountWhileIdleAndRefusedWhileBusy) {
  add_volume('C', kSystemOffset, kSystemLength);
  ControlRecord c{};
  ULONG_PTR info = 99;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SP_DISMOUNT, &c, &info), STATUS_SUCCESS);  // nothing mounted
  EXPECT_EQ(info, 0u);

  MountRecord r = Mount(0, false, true);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  mount_fake_fs(g_Driver.DirectVolumeDevice);
  fake_fs_.busy = true;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SP_DISMOUNT, &c), STATUS_UNSUCCESSFUL);
  ASSERT_NE(g_Driver.DirectVolumeDevice, nullptr);
  EXPECT_EQ(device_of(kHiddenUser), g_Driver.DirectVolumeDevice);

  fake_fs_.busy = false;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_SP_DISMOUNT, &c, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 12u);
  EXPECT_EQ(fake_fs_.dismounts, 1);
  fake_fs_.mounted_on = nullptr;
  EXPECT_EQ(g_Driver.DirectVolumeDevice, nullptr);
  EXPECT_EQ(device_of(kHiddenUser), nullptr);
  MountState q{};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_QUERY, &q, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 8u);
  EXPECT_EQ(q.Status, static_cast<ULONG>(STATUS_NO_SUCH_DEVICE));

  // Mounted again in the same mode: its link is made anew.
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  EXPECT_EQ(device_of(kHiddenUser), g_Driver.DirectVolumeDevice);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_QUERY, &q), STATUS_SUCCESS);
  EXPECT_EQ(q.Status, 0u);
}

TEST_F(DirectVolume, AnswersTheDiskAndMountDeviceQueries) {
  add_volume('C', kSystemOffset, kSystemLength);
  MountRecord r = Mount(3, false, true);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SP_MOUNT, &r), STATUS_SUCCESS);
  PDEVICE_OBJECT dv = g_Driver.DirectVolumeDevice;
  ULONG_PTR info = 0;
  DISK_GEOMETRY g{};
  ASSERT_EQ(sync_ioctl(dv, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(g.Cylinders.QuadPart, static_cast<LONGLONG>(kSystemLength / 512));
  EXPECT_EQ(g.BytesPerSector, 512u);
  EXPECT_EQ(g.MediaType, FixedMedia);
  EXPECT_EQ(sync_ioctl(dv, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 23, &info),
            STATUS_BUFFER_OVERFLOW);
  GET_LENGTH_INFORMATION length{};
  ASSERT_EQ(sync_ioctl(dv, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length),
            STATUS_SUCCESS);
  EXPECT_EQ(length.Length.QuadPart, static_cast<LONGLONG>(kSystemLength));
  PARTITION_INFORMATION_EX px{};
  ASSERT_EQ(sync_ioctl(dv, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &px, sizeof px, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(info, 144u);
  EXPECT_EQ(px.PartitionLength.QuadPart, static_cast<LONGLONG>(kSystemLength));
  EXPECT_EQ(px.Mbr.HiddenSectors, 1u);

  uint8_t id[16] = {};
  EXPECT_EQ(sync_ioctl(dv, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, id, 4, &info),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info, 4u);
  EXPECT_EQ(id[0], 8);
  ASSERT_EQ(sync_ioctl(dv, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, id, sizeof id, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(info, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 2), 8), "OTKDISKD");

  uint8_t link[4] = {};
  EXPECT_EQ(sync_ioctl(dv, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, nullptr, 0, link, 4),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sync_ioctl(dv, 0x00070FFC, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
}

// A request that reaches a direct-volume or virtual-partition device after
// its dismount (through a reference taken while it was mounted, as an open
// handle holds one) is refused: the device is told by its own kind, not by
// the global that the dismount has already cleared.
TEST_F(DirectVolume, RequestsAfterTheDismountAreRefused) {
  add_volume('C', kSystemOffset, kSystemLength);
  {
    std::ofstream f(host_file("vp.img"), std::ios::binary);
    f << std::string(64 << 10, 'v');
  }
  struct Case {
    ULONG mount, dismount;
    MountRecord record;
    PDEVICE_OBJECT* global;
  };
  const Case cases[] = {
      {IOCTL_VYKSYSTEM_SP_MOUNT, IOCTL_VYKSYSTEM_SP_DISMOUNT, Mount(0, false, true),
       &g_Driver.DirectVolumeDevice},
      {IOCTL_VYKSYSTEM_VP_MOUNT, IOCTL_VYKSYSTEM_VP_DISMOUNT,
       Mount(21, false, false, u"\\??\\T:\\vp.img"), &g_Driver.VirtualPartitionDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount == IOCTL_VYKSYSTEM_SP_MOUNT ? "direct volume" : "virtual partition");
    MountRecord r = c.record;
    ASSERT_EQ(control(c.mount, &r), STATUS_SUCCESS);
    PDEVICE_OBJECT device = *c.global;
    ASSERT_NE(device, nullptr);
    ObReferenceObject(device);
    ControlRecord d{0, 0, 1};
    ASSERT_EQ(control(c.dismount, &d), STATUS_SUCCESS);
    ASSERT_EQ(*c.global, nullptr);
    std::vector<uint8_t> got;
    EXPECT_FALSE(NT_SUCCESS(read(device, 0, 512, &got)));
    EXPECT_FALSE(NT_SUCCESS(write(device, 0, Pattern(8, 1))));
    EXPECT_EQ(sync_ioctl(device, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0),
              STATUS_IO_DEVICE_ERROR);
    ObDereferenceObject(device);
  }
}

// ---- Virtual partition ----

class VirtualPartition : public ControlTest {
 protected:
  // An image file of the given size under "\??\T:".
  std::u16string make_image(const std::string& name, size_t bytes) {
    std::ofstream f(host_file(name), std::ios::binary);
    const std::vector<uint8_t> data = Pattern(8, static_cast<ULONG>(bytes / 512));
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(bytes));
    return u"\\??\\T:\\" + vyk::u16(name);
  }
  std::vector<uint8_t> file_bytes(const std::string& name, uint64_t offset, size_t length) {
    std::ifstream f(host_file(name), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> data(length);
    f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length));
    return data;
  }
};

TEST_F(VirtualPartition, MountedFromAnImageItsSectorsAreTheFilesBytes) {
  const std::u16string image = make_image("vp.img", 1 << 20);
  MountRecord r = Mount(21, false, false, image);  // V:
  ULONG_PTR info = 0;
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, sizeof(MountRecord));
  PDEVICE_OBJECT vp = g_Driver.VirtualPartitionDevice;
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(device_of(u"\\Device\\OTPVolumeV"), vp);
  EXPECT_EQ(device_of(u"\\??\\V:"), vp);
  MountState q{};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_QUERY, &q), STATUS_SUCCESS);
  EXPECT_EQ(q.Status, 0u);
  EXPECT_EQ(q.LetterIndex, 21u);

  std::vector<uint8_t> data;
  ASSERT_EQ(read(vp, (1 << 20) - 512, 512, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, file_bytes("vp.img", (1 << 20) - 512, 512));
  EXPECT_EQ(read(vp, 1 << 20, 512, &data), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(read(vp, 100, 512, &data), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(write(vp, (1 << 20) - 512, Pattern(11, 2)), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(write(vp, 4096, Pattern(11, 3)), STATUS_SUCCESS);
  EXPECT_EQ(file_bytes("vp.img", 4096, 3 * 512), Pattern(11, 3));

  // Dismounted and mounted again, the partition still holds what was written.
  ControlRecord c{0, 0, 0};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_DISMOUNT, &c, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 12u);
  EXPECT_EQ(g_Driver.VirtualPartitionDevice, nullptr);
  EXPECT_EQ(device_of(u"\\??\\V:"), nullptr);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r), STATUS_SUCCESS);
  ASSERT_EQ(read(g_Driver.VirtualPartitionDevice, 4096, 3 * 512, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, Pattern(11, 3));
}

TEST_F(VirtualPartition, AMissingImageFailsTheMountAndLeavesNoDevice) {
  MountRecord r = Mount(21, false, false, u"\\??\\T:\\absent.img");
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(g_Driver.VirtualPartitionDevice, nullptr);
  EXPECT_EQ(device_of(u"\\Device\\OTPVolumeV"), nullptr);
  MountState q{};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_QUERY, &q), STATUS_SUCCESS);
  EXPECT_EQ(q.Status, static_cast<ULONG>(STATUS_NO_SUCH_DEVICE));
  // A path that fills its whole field is cut there, not read past.
  for (auto& ch : r.ImagePath) ch = u'x';
  EXPECT_FALSE(NT_SUCCESS(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r)));
  r.LetterIndex = 26;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r), STATUS_INVALID_PARAMETER);
}

TEST_F(VirtualPartition, UnforcedDismountFailsWhileInUseForcedOneProceeds) {
  MountRecord r = Mount(21, false, false, make_image("vp.img", 256 << 10));
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r), STATUS_SUCCESS);
  mount_fake_fs(g_Driver.VirtualPartitionDevice);
  fake_fs_.busy = true;
  ControlRecord c{0, 0, 0};
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_VP_DISMOUNT, &c), STATUS_UNSUCCESSFUL);
  EXPECT_NE(g_Driver.VirtualPartitionDevice, nullptr);
  EXPECT_EQ(device_of(u"\\??\\V:"), g_Driver.VirtualPartitionDevice);

  c.Value = 1;
  EXPECT_EQ(control(IOCTL_VYKSYSTEM_VP_DISMOUNT, &c), STATUS_SUCCESS);
  fake_fs_.mounted_on = nullptr;
  EXPECT_EQ(g_Driver.VirtualPartitionDevice, nullptr);
  EXPECT_EQ(device_of(u"\\??\\V:"), nullptr);
  // The image is closed: it can be opened exclusively again.
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r), STATUS_SUCCESS);
}

TEST_F(VirtualPartition, ReadOnlyFlagTurnsTheWritableAnswerAtOnceAndTheDeviceAtTheNextMount) {
  MountRecord r = Mount(21, false, false, make_image("vp.img", 256 << 10));
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r), STATUS_SUCCESS);
  PDEVICE_OBJECT vp = g_Driver.VirtualPartitionDevice;
  EXPECT_EQ(sync_ioctl(vp, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  ControlRecord ro{0, 1, 0};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_SET_VP_READ_ONLY, &ro), STATUS_SUCCESS);
  EXPECT_EQ(sync_ioctl(vp, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0),
            STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_FALSE(vp->Characteristics & FILE_READ_ONLY_DEVICE);
  EXPECT_TRUE(vp->Characteristics & FILE_DEVICE_SECURE_OPEN);
  ControlRecord c{0, 0, 1};
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_DISMOUNT, &c), STATUS_SUCCESS);
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_VP_MOUNT, &r), STATUS_SUCCESS);
  EXPECT_TRUE(g_Driver.VirtualPartitionDevice->Characteristics & FILE_READ_ONLY_DEVICE);

  uint8_t id[16] = {};
  ULONG_PTR info = 0;
  ASSERT_EQ(sync_ioctl(g_Driver.VirtualPartitionDevice, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0,
                       id, sizeof id, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 2), 8), "OTPDISKV");
  uint8_t link[4] = {};
  EXPECT_EQ(sync_ioctl(g_Driver.VirtualPartitionDevice, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME,
                       nullptr, 0, link, 4, &info),
            STATUS_BUFFER_OVERFLOW);
}

// ---- Additional partitions ----

class AdditionalPartitions : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    add_volume('C', kSystemOffset, kSystemLength);
    second_ = &add_volume('D', kSecondOffset, kSecondLength);
  }
  NTSTATUS start(char letter, const std::u16string& store = u"", ULONG* status = nullptr) {
    EpspRecord r = Epsp(letter, store);
    ULONG_PTR info = 0;
    NTSTATUS st = control(IOCTL_VYKSYSTEM_EPSP_START, &r, &info);
    EXPECT_EQ(info, 8u);
    if (status) *status = r.Status;
    return NT_SUCCESS(st) ? static_cast<NTSTATUS>(r.Status) : st;
  }
  NTSTATUS stop(char letter) {
    EpspRecord r = Epsp(letter);
    ULONG_PTR info = 0;
    NTSTATUS st = control(IOCTL_VYKSYSTEM_EPSP_STOP, &r, &info);
    EXPECT_EQ(info, sizeof(EpspRecord));
    return NT_SUCCESS(st) ? static_cast<NTSTATUS>(r.Status) : st;
  }
  VolumeState* state() { return StateOf(second_->filter); }
  std::vector<uint8_t> real(uint64_t offset, size_t length) {
    return image_bytes(kSecondOffset + offset, length);
  }

  TestVolume* second_ = nullptr;
};

TEST_F(AdditionalPartitions, BadOrUnknownLettersAreAnsweredInTheRecord) {
  ULONG status = 0;
  EpspRecord r = Epsp('A');
  r.LetterIndex = 30;
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_EPSP_START, &r), STATUS_SUCCESS);
  EXPECT_EQ(r.Status, 1u);
  EXPECT_EQ(start('Q', u"", &status), STATUS_NO_SUCH_DEVICE);
  // The system volume is not an additional partition.
  EXPECT_EQ(start('C', u"", &status), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(stop('Q'), STATUS_NO_SUCH_DEVICE);
}

TEST_F(AdditionalPartitions, FreeSpaceModeKeepsWritesAwayUntilStopped) {
  ASSERT_EQ(start('D'), STATUS_SUCCESS);
  EXPECT_EQ(state()->ProtectionState, kProtectedOnRequest);
  EXPECT_EQ(state()->CacheMode, kCacheFreeSpace);
  EXPECT_GT(state()->FreeSectors, 0u);
  EXPECT_EQ(start('D'), STATUS_SUCCESS);  // already protected: unchanged

  const std::vector<uint8_t> original = real(40 * 512, 4 * 512);
  const std::vector<uint8_t> changed = Pattern(12, 4);
  ASSERT_EQ(write(second_->filter, 40 * 512, changed), STATUS_SUCCESS);
  std::vector<uint8_t> seen;
  ASSERT_EQ(read(second_->filter, 40 * 512, 4 * 512, &seen), STATUS_SUCCESS);
  EXPECT_EQ(seen, changed);
  EXPECT_EQ(real(40 * 512, 4 * 512), original);

  const int dismounts = second_->dismounts;
  ASSERT_EQ(stop('D'), STATUS_SUCCESS);
  EXPECT_EQ(second_->dismounts, dismounts + 1);
  EXPECT_EQ(second_->unlocks, second_->locks.load());
  EXPECT_EQ(state()->ProtectionState, kNotProtected);
  EXPECT_EQ(state()->FreeSectors, 0u);
  ASSERT_EQ(read(second_->filter, 40 * 512, 4 * 512, &seen), STATUS_SUCCESS);
  EXPECT_EQ(seen, original);
}

// Reads the store file as a separate tool would: the index, then each
// copied block.
struct StoreView {
  std::vector<uint32_t> index;
  std::vector<uint8_t> file;
  ULONG index_bytes = 0;
  std::vector<uint8_t> block(size_t k) const {
    const uint32_t e = index[k];
    const size_t at = static_cast<size_t>(e & 0x3FFFFFFF) * 512;
    return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at),
                                file.begin() + static_cast<std::ptrdiff_t>(at + 32768));
  }
};

StoreView ReadStore(const std::filesystem::path& path, uint64_t partition_bytes) {
  StoreView v;
  std::ifstream f(path, std::ios::binary);
  v.file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // 4 bytes per whole block, one more entry when a partial block remains,
  // rounded up to whole sectors with at least one spare.
  uint64_t n = 4 * (partition_bytes / 32768);
  if (partition_bytes % 8192) n += 4;
  v.index_bytes = static_cast<ULONG>(512 * (n / 512 + 1));
  const size_t blocks = (partition_bytes + 32767) / 32768;
  v.index.resize(blocks);
  if (v.file.size() >= blocks * 4) std::memcpy(v.index.data(), v.file.data(), blocks * 4);
  return v;
}

class StoreFile : public AdditionalPartitions, public testing::WithParamInterface<bool> {};

// The same layout whether the index is kept in memory or, when that memory
// cannot be had, only in the file.
TEST_P(StoreFile, CopiesEachBlockOnFirstWrite) {
  const bool index_in_file = GetParam();
  const std::u16string store = u"\\??\\T:\\store.bin";
  // The store's second block of its tag is the in-memory index.
  if (index_in_file) rt().fail_nth_allocation(2, POOL_TAG("VySt"));
  ASSERT_EQ(start('D', store), STATUS_SUCCESS);
  rt().fail_nth_allocation(0);
  EXPECT_EQ(state()->StoreIndex == nullptr, index_in_file);
  EXPECT_EQ(state()->CacheMode, kCacheStoreFile);
  EXPECT_EQ(state()->Phase, kPhaseReady);
  const ULONG blocks = static_cast<ULONG>((kSecondLength + 32767) / 32768);
  const ULONG last_block = blocks - 1;

  std::vector<uint8_t> expect = real(0, kSecondLength);
  auto put = [&](ULONG sector, const std::vector<uint8_t>& data) {
    ASSERT_EQ(write(second_->filter, sector * 512ull, data), STATUS_SUCCESS);
    std::copy(data.begin(), data.end(), expect.begin() + sector * 512);
  };
  const std::vector<uint8_t> untouched = real(0, kSecondLength);
  put(3, Pattern(20, 1));                    // block 0: copied whole, sector overlaid
  put(5, Pattern(21, 1));                    // block 0 again: straight into the copy
  put(63, Pattern(22, 2));                   // spans blocks 0 and 1
  put(5 * 64, Pattern(23, 64));              // block 5 written whole
  put(last_block * 64 + 2, Pattern(24, 1));  // the partial last block

  EXPECT_EQ(real(0, kSecondLength), untouched);
  std::vector<uint8_t> seen;
  ASSERT_EQ(read(second_->filter, 0, static_cast<ULONG>(kSecondLength), &seen), STATUS_SUCCESS);
  EXPECT_TRUE(seen == expect);
  // A read across a copied and an uncopied block.
  ASSERT_EQ(read(second_->filter, 5 * 64 * 512 + 32768 - 1024, 2048, &seen), STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expect.begin() + 5 * 64 * 512 + 32768 - 1024));

  const StoreView view = ReadStore(host_file("store.bin"), kSecondLength);
  EXPECT_EQ(view.index_bytes, state()->StoreIndexSize);
  EXPECT_EQ(state()->StoreBlocksUsed, 4u);
  // Block copies follow the index in the order of their first write.
  const std::pair<ULONG, ULONG> order[] = {{0, 0}, {1, 1}, {5, 2}, {last_block, 3}};
  for (auto [block, k] : order) {
    SCOPED_TRACE(block);
    ASSERT_TRUE(view.index[block] & 0x80000000u);
    EXPECT_EQ(view.index[block] & 0x3FFFFFFF, view.index_bytes / 512 + 64 * k);
    std::vector<uint8_t> want(
        expect.begin() + block * 32768ull,
        expect.begin() + std::min<uint64_t>((block + 1) * 32768ull, kSecondLength));
    std::vector<uint8_t> got = view.block(block);
    got.resize(want.size());
    EXPECT_TRUE(got == want);
  }
  for (ULONG block : {2u, 3u, 4u, 6u}) EXPECT_EQ(view.index[block], 0u) << block;

  // Stopping gives back the real content.
  ASSERT_EQ(stop('D'), STATUS_SUCCESS);
  EXPECT_EQ(state()->StoreIndex, nullptr);
  ASSERT_EQ(read(second_->filter, 0, static_cast<ULONG>(kSecondLength), &seen), STATUS_SUCCESS);
  EXPECT_TRUE(seen == untouched);
}

INSTANTIATE_TEST_SUITE_P(Index, StoreFile, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "InFile" : "InMemory";
                         });

TEST_F(AdditionalPartitions, AStoreThatCannotBeOpenedFailsTheStart) {
  EXPECT_EQ(start('D', u"\\??\\T:\\no\\such\\store.bin"), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(state()->ProtectionState, kNotProtected);
  // Writes still reach the volume.
  ASSERT_EQ(write(second_->filter, 0, Pattern(30, 1)), STATUS_SUCCESS);
  EXPECT_EQ(real(0, 512), Pattern(30, 1));
}

TEST_F(AdditionalPartitions, ListReportsEachOtherVolumeColumnByColumn) {
  TestVolume& third = add_volume('E', 6 << 20, 1 << 20);
  ASSERT_EQ(start('E', u"\\??\\T:\\e.bin"), STATUS_SUCCESS);
  std::vector<uint8_t> list(sizeof(AdditionalPartitionList), 0xEE);
  ULONG_PTR info = 0;
  ASSERT_EQ(control(IOCTL_VYKSYSTEM_EPSP_LIST, list.data(), 0, list.data(),
                    static_cast<ULONG>(list.size()), &info),
            STATUS_SUCCESS);
  ASSERT_EQ(info, 14015u);
  ASSERT_EQ(list[0], 2);
  // Newest device first in the driver's list: E: then D:.
  auto name_at = [&](size_t i) {
    const size_t at = 495 + i * 520;
    USHORT chars;
    std::memcpy(&chars, &list[443 + i * 2], 2);
    std::u16string name(chars, u'\0');
    std::memcpy(name.data(), &list[at], chars * 2);
    EXPECT_EQ(list[at + chars * 2], 0);
    return name;
  };
  size_t e = name_at(0) == u"\\DEVICE\\VYKTESTVOLUME3" ? 0 : 1;
  size_t d = 1 - e;
  EXPECT_EQ(name_at(e), u"\\DEVICE\\VYKTESTVOLUME3");
  EXPECT_EQ(name_at(d), u"\\DEVICE\\VYKTESTVOLUME2");
  EXPECT_EQ(list[1 + e], kProtectedOnRequest);
  EXPECT_EQ(list[1 + d], kNotProtected);
  EXPECT_EQ(list[27 + e], 'E' - 'A');
  EXPECT_EQ(list[53 + e], kPhaseReady);
  EXPECT_EQ(list[105 + e], kCacheStoreFile);
  EXPECT_EQ(list[105 + d], kCacheFreeSpace);
  // Unused slots are zero, not left over bytes.
  for (size_t i = 2; i < 26; ++i) EXPECT_EQ(list[1 + i], 0);
  EXPECT_EQ(list[14014], 0);
  (void)third;
}

}  // namespace
}  // namespace vyksystem::test

namespace vyksystem::test {
namespace {

// Every allocation of a mount may fail: the mount then fails cleanly, leaves
// no device behind and loses no pool block (checked at teardown).
class MountFailures : public ControlTest {};

TEST_F(MountFailures, EveryFailedAllocationUnwindsTheMount) {
  add_volume('C', kSystemOffset, kSystemLength);
  {
    std::ofstream f(host_file("vp.img"), std::ios::binary);
    f << std::string(64 << 10, 'v');
  }
  struct Case {
    const char* name;
    ULONG mount, dismount;
    MountRecord record;
    PDEVICE_OBJECT* device;
  };
  Case cases[] = {
      {"direct hidden", IOCTL_VYKSYSTEM_SP_MOUNT, IOCTL_VYKSYSTEM_SP_DISMOUNT,
       Mount(0, false, true), &g_Driver.DirectVolumeDevice},
      {"direct lettered", IOCTL_VYKSYSTEM_SP_MOUNT, IOCTL_VYKSYSTEM_SP_DISMOUNT,
       Mount(17, false, false), &g_Driver.DirectVolumeDevice},
      {"virtual", IOCTL_VYKSYSTEM_VP_MOUNT, IOCTL_VYKSYSTEM_VP_DISMOUNT,
       Mount(21, false, false, u"\\??\\T:\\vp.img"), &g_Driver.VirtualPartitionDevice},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    for (uint64_t n = 1; n < 200; ++n) {
      const uint64_t injected = rt().injected_failures();
      rt().fail_nth_allocation(n);
      MountRecord r = c.record;
      const NTSTATUS st = control(c.mount, &r);
      rt().fail_nth_allocation(0);
      if (!NT_SUCCESS(st)) {
        ++failures;
        EXPECT_EQ(*c.device, nullptr) << n;
        continue;
      }
      ASSERT_NE(*c.device, nullptr) << n;
      ControlRecord d{0, 0, 1};
      ASSERT_EQ(control(c.dismount, &d), STATUS_SUCCESS) << n;
      ASSERT_EQ(*c.device, nullptr);
      // Past the mount's last allocation the injection no longer bites.
      if (rt().injected_failures() == injected) break;
    }
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
}  // namespace vyksystem::test

namespace vyksystem::test {
namespace {

class ConcurrentRequests : public ControlTest {};

// Mounts and dismounts from several callers at once: each device is created
// and deleted exactly once, whatever the interleaving.
TEST_F(ConcurrentRequests, MountsAndDismountsFromManyCallers) {
  add_volume('C', kSystemOffset, kSystemLength);
  {
    std::ofstream f(host_file("vp.img"), std::ios::binary);
    f << std::string(64 << 10, 'v');
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        MountRecord sp = Mount(0, false, true);
        MountRecord vp = Mount(21, false, false, u"\\??\\T:\\vp.img");
        ControlRecord d{0, 0, 1};
        const bool direct = (t + i) % 2 == 0;
        NTSTATUS a = control(direct ? IOCTL_VYKSYSTEM_SP_MOUNT : IOCTL_VYKSYSTEM_VP_MOUNT,
                             direct ? &sp : &vp);
        NTSTATUS b =
            control(direct ? IOCTL_VYKSYSTEM_SP_DISMOUNT : IOCTL_VYKSYSTEM_VP_DISMOUNT, &d);
        if (!NT_SUCCESS(a) || !NT_SUCCESS(b)) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(g_Driver.DirectVolumeDevice, nullptr);
  EXPECT_EQ(g_Driver.VirtualPartitionDevice, nullptr);
}

}  // namespace
}  // namespace vyksystem::test

namespace vyksystem::test {
namespace {

using Cut = vyk::kernel::storage::FaultPlan::Cut;

vyk::kernel::storage::FaultPlan CutPlan(uint64_t cut_at, Cut mode, uint32_t seed) {
  vyk::kernel::storage::FaultPlan plan = UnflushedPlan();
  plan.cut_after_writes = cut_at;
  plan.cut = mode;
  plan.tear_seed = seed;
  return plan;
}

// The run-parameter file on the system volume's disk while a session runs
// over it: the service saves the record through the driver's file request
// and below the virtualisation, the volume's own writes are redirected, and
// a power cut comes after any one of the disk's writes. The next start must
// find one whole record that was saved, and start as that record says.
class RunParameterWalk : public ControlTest {
 protected:
  static constexpr ULONG kRecordSector = 200;  // in use: the file's one cluster
  void SetUp() override {
    ControlTest::SetUp();
    add_volume('C', kSystemOffset, kSystemLength);
    place_on_disk("vyk.dat", kSystemOffset + kRecordSector * 512, 512);
    // A: protect from start-up over free space. B: protect, asking for the
    // cache file (there is none: free space with its log entry). C: do not
    // protect. Each has its own shutdown choice, to tell them apart.
    RunParameter a = InitialRunParameter();
    a.ProtectOnBoot = 1;
    a.CacheMode = kCacheFreeSpace;
    a.ShutdownAction = 0;
    RunParameter b = a;
    b.CacheMode = kCacheFile;
    b.ShutdownAction = 1;
    RunParameter c = a;
    c.ProtectOnBoot = 0;
    c.ShutdownAction = 2;
    for (const RunParameter& r : {a, b, c}) {
      const auto sealed = SealRunParameter(r, g_Driver.Key);
      records_.emplace_back(sealed.begin(), sealed.end());
    }
    int fd = ::open(image_.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, records_[0].data(), 512, kSystemOffset + kRecordSector * 512), 512);
    ::close(fd);
    original_ = image_bytes(0, 8 << 20);
  }
  // The next start: the driver anew, and its reinitialisation round.
  void Boot() {
    restart_driver();
    MC_DriverReinitialization(g_Driver.DriverObject, nullptr, 1);
  }
  NTSTATUS SaveThroughTheDriver(size_t k) {
    std::vector<uint8_t> r = records_[k];
    ULONG_PTR info = 0;
    const NTSTATUS st =
        control(IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER, r.data(), 512, r.data(), 512, &info);
    EXPECT_TRUE(NT_SUCCESS(st) || disk_->powered_off()) << std::hex << st;
    return st;
  }
  NTSTATUS SaveBelowTheVolume(size_t k) {
    std::vector<uint8_t> in(516), out(516);
    const ULONG sector = kRecordSector;
    std::memcpy(in.data(), &sector, 4);
    std::memcpy(in.data() + 4, records_[k].data(), 512);
    ULONG_PTR info = 0;
    const NTSTATUS st =
        control(IOCTL_VYKSYSTEM_WRITE_SECTORS, in.data(), 516, out.data(), 516, &info);
    EXPECT_TRUE(NT_SUCCESS(st) || disk_->powered_off()) << std::hex << st;
    return st;
  }
  void Put(ULONG sector, uint8_t seed, ULONG sectors) {
    const NTSTATUS st =
        write(g_Driver.SystemVolumeFilter, sector * 512ull, Pattern(seed, sectors, sector));
    EXPECT_TRUE(NT_SUCCESS(st) || disk_->powered_off()) << std::hex << st;
  }
  // Which records may be on the disk after the session: from the last one
  // a flush made durable to the last one written.
  // acknowledged: the last save whose request succeeded.
  struct Saved {
    size_t durable = 0, latest = 0, acknowledged = 0;
    uint64_t writes = 0;
  };
  // One session from the original image, its disk losing power after the
  // cut_at-th write (0: never); then the power goes either way.
  Saved Session(uint64_t cut_at, Cut mode, uint32_t seed) {
    int fd = ::open(image_.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, original_.data(), original_.size(), 0),
              static_cast<ssize_t>(original_.size()));
    ::close(fd);
    Boot();
    EXPECT_EQ(ProtectionOf(StateOf(g_Driver.SystemVolumeFilter)), kProtectedSinceStart);
    disk_->set_faults(CutPlan(cut_at, mode, seed));
    Saved s;
    // A save begun while the power is on may reach the disk.
    auto saving = [&](size_t k) {
      if (!disk_->powered_off()) s.latest = k;
    };
    auto flushed = [&] {
      const NTSTATUS st = flush(g_Driver.SystemVolumeFilter);
      if (NT_SUCCESS(st) && !disk_->powered_off()) s.durable = s.latest;
    };
    Put(100, 1, 8);
    saving(1);
    if (NT_SUCCESS(SaveThroughTheDriver(1))) s.acknowledged = 1;
    Put(300, 2, 16);
    flushed();
    Put(100, 3, 8);
    saving(2);
    if (NT_SUCCESS(SaveBelowTheVolume(2))) s.acknowledged = 2;
    Put(1200, 4, 24);
    if (!disk_->powered_off()) {
      EXPECT_EQ(shutdown(), STATUS_SUCCESS);  // discards the session
      if (NT_SUCCESS(disk_->flush()) && !disk_->powered_off()) s.durable = s.latest;
    }
    s.writes = disk_->writes();
    power_cut();
    return s;
  }

  std::vector<std::vector<uint8_t>> records_;
  std::vector<uint8_t> original_;
};

// A power cut after every write of the session (dropping or tearing what
// was not flushed): the next start reads a whole record, one that had been
// saved and not older than the last one answered, starts protection as it says,
// and finds the volume's sectors in use as before the session.
TEST_F(RunParameterWalk, PowerCutAfterEveryWriteLeavesOneWholeSavedRecord) {
  const Saved all = Session(0, Cut::Drop, 0);
  ASSERT_EQ(all.durable, 2u);
  ASSERT_GE(all.writes, 6u);
  const uint64_t in_use_end = kSystemOffset + (kSystemLength / 2);  // the fake bitmap's used half
  for (uint64_t n = 1; n <= all.writes; ++n) {
    for (Cut mode : {Cut::Drop, Cut::Tear}) {
      SCOPED_TRACE("power cut after write " + std::to_string(n) +
                   (mode == Cut::Drop ? ", dropped" : ", torn"));
      const Saved s = Session(n, mode, static_cast<uint32_t>(n));
      const std::vector<uint8_t> now = image_bytes(0, 8 << 20);
      for (uint64_t at = kSystemOffset; at < in_use_end; at += 512) {
        if (at == kSystemOffset + kRecordSector * 512) continue;
        ASSERT_EQ(0, std::memcmp(now.data() + at, original_.data() + at, 512))
            << "volume sector " << (at - kSystemOffset) / 512;
      }
      const std::vector<uint8_t> record(now.begin() + kSystemOffset + kRecordSector * 512,
                                        now.begin() + kSystemOffset + kRecordSector * 512 + 512);
      size_t found = records_.size();
      for (size_t k = 0; k < records_.size(); ++k)
        if (record == records_[k]) found = k;
      ASSERT_LT(found, records_.size()) << "not one whole saved record";
      EXPECT_GE(found, s.durable);
      EXPECT_LE(found, s.latest);
      EXPECT_GE(found, s.acknowledged) << "a save that was answered is lost";

      Boot();
      EXPECT_TRUE(g_Driver.RunParameterLoaded);
      EXPECT_EQ(g_Driver.RunParams.ShutdownAction, found);
      VolumeState* sys = StateOf(g_Driver.SystemVolumeFilter);
      EXPECT_EQ(ProtectionOf(sys), found == 2 ? kNotProtected : kProtectedSinceStart);
      EXPECT_EQ(PhaseOf(sys), kPhaseReady);
      // This machine has no whole disk to attach to; record B asks for a
      // cache file that is not there.
      for (ULONG code : logged_codes())
        EXPECT_TRUE(code == kLogWholeDiskAttachByNameFailed || code == kLogWholeDiskAttachFailed ||
                    code == kLogCacheExtentsUnreadable)
            << code;
    }
  }
}

// The store file of an additional partition, on the same disk as the
// partition: a power cut after every write of a store-file session (the
// index in memory or in the file). The partition's real sectors never
// change, and the next start over the store that the cut left shows the
// partition's real content, not a block of the lost session.
class StoreFileWalk : public AdditionalPartitions, public testing::WithParamInterface<bool> {
 protected:
  static constexpr uint64_t kStoreOffset = 6 << 20;
  void SetUp() override {
    AdditionalPartitions::SetUp();
    place_on_disk("store.bin", kStoreOffset, 1 << 20);
    original_ = real(0, kSecondLength);
  }
  NTSTATUS Start() {
    const bool index_in_file = GetParam();
    // The store's second block of its tag is the in-memory index.
    if (index_in_file) rt().fail_nth_allocation(2, POOL_TAG("VySt"));
    const NTSTATUS st = start('D', kStore);
    rt().fail_nth_allocation(0);
    if (NT_SUCCESS(st)) {
      EXPECT_EQ(state()->StoreIndex == nullptr, index_in_file);
    }
    return st;
  }
  void Put(ULONG sector, uint8_t seed, ULONG sectors) {
    const NTSTATUS st = write(second_->filter, sector * 512ull, Pattern(seed, sectors, sector));
    EXPECT_TRUE(NT_SUCCESS(st) || disk_->powered_off()) << std::hex << st;
  }
  uint64_t Session(uint64_t cut_at, Cut mode, uint32_t seed) {
    restart_driver();
    disk_->set_faults(CutPlan(cut_at, mode, seed));
    const NTSTATUS st = Start();
    EXPECT_TRUE(NT_SUCCESS(st) || disk_->powered_off()) << std::hex << st;
    if (NT_SUCCESS(st)) {
      Put(3, 1, 1);   // a block copied whole, one sector overlaid
      Put(5, 2, 1);   // the same block's copy
      Put(63, 3, 2);  // across two blocks
      flush(second_->filter);
      Put(5 * 64, 4, 64);      // a whole block
      Put(32 * 64 + 2, 5, 1);  // the partial last block
      if (!disk_->powered_off()) {
        EXPECT_EQ(shutdown(), STATUS_SUCCESS);
        disk_->flush();
      }
    }
    const uint64_t writes = disk_->writes();
    power_cut();
    return writes;
  }

  const std::u16string kStore = u"\\??\\T:\\store.bin";
  std::vector<uint8_t> original_;
};

TEST_P(StoreFileWalk, PowerCutAfterEveryWriteKeepsThePartitionsRealSectors) {
  const uint64_t all = Session(0, Cut::Drop, 0);
  ASSERT_GE(all, 5u);
  std::printf("store-file walk (index %s): %llu writes\n", GetParam() ? "in the file" : "in memory",
              static_cast<unsigned long long>(all));
  for (uint64_t n = 1; n <= all; ++n) {
    for (Cut mode : {Cut::Drop, Cut::Tear}) {
      SCOPED_TRACE("power cut after write " + std::to_string(n) +
                   (mode == Cut::Drop ? ", dropped" : ", torn"));
      Session(n, mode, static_cast<uint32_t>(n));
      ASSERT_TRUE(real(0, kSecondLength) == original_);
      // The next start, over the store the cut left behind.
      restart_driver();
      ASSERT_EQ(Start(), STATUS_SUCCESS);
      std::vector<uint8_t> seen;
      ASSERT_EQ(read(second_->filter, 0, static_cast<ULONG>(kSecondLength), &seen), STATUS_SUCCESS);
      ASSERT_TRUE(seen == original_) << "a block of the lost session shows";
      ASSERT_EQ(write(second_->filter, 5 * 512, Pattern(9, 1)), STATUS_SUCCESS);
      ASSERT_EQ(read(second_->filter, 5 * 512, 512, &seen), STATUS_SUCCESS);
      EXPECT_EQ(seen, Pattern(9, 1));
      ASSERT_EQ(stop('D'), STATUS_SUCCESS);
      EXPECT_TRUE(real(0, kSecondLength) == original_);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Index, StoreFileWalk, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "InFile" : "InMemory";
                         });

}  // namespace
}  // namespace vyksystem::test
