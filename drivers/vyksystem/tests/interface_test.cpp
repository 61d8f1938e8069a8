#include "drivers/vyksystem/vyksystem_interface.h"
#include "drivers/vyksystem/vyksystem_log_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vyksystem;

namespace {
template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &record, sizeof(T));
  return b;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}
}  // namespace

TEST(Interface, ControlCodes) {
  struct Row {
    ULONG code;
    ULONG expected;
  };
  const Row rows[] = {
      {IOCTL_VYKSYSTEM_GET_STATUS, 0x223C5C},
      {IOCTL_VYKSYSTEM_ENABLE_PROTECTION, 0x223C60},
      {IOCTL_VYKSYSTEM_READ_RUN_PARAMETER, 0x223C64},
      {IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER, 0x223C80},
      {IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, 0x223C84},
      {IOCTL_VYKSYSTEM_SET_VP_READ_ONLY, 0x223C88},
      {IOCTL_VYKSYSTEM_READ_SECTORS, 0x223C98},
      {IOCTL_VYKSYSTEM_WRITE_SECTORS, 0x223C9C},
      {IOCTL_VYKSYSTEM_SP_MOUNT, 0x223CA0},
      {IOCTL_VYKSYSTEM_SP_DISMOUNT, 0x223CA4},
      {IOCTL_VYKSYSTEM_SP_QUERY, 0x223CC0},
      {IOCTL_VYKSYSTEM_VP_MOUNT, 0x223CC4},
      {IOCTL_VYKSYSTEM_VP_DISMOUNT, 0x223CC8},
      {IOCTL_VYKSYSTEM_VP_QUERY, 0x223CCC},
      {IOCTL_VYKSYSTEM_RESCAN_EXCLUDED_FILES, 0x223CD4},
      {IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW, 0x223D00},
      {IOCTL_VYKSYSTEM_EPSP_START, 0x223D14},
      {IOCTL_VYKSYSTEM_EPSP_LIST, 0x223D18},
      {IOCTL_VYKSYSTEM_EPSP_STOP, 0x223D1C},
  };
  for (const Row& r : rows) EXPECT_EQ(r.code, r.expected) << std::hex << r.expected;
}

TEST(Interface, RunParameterBytesAtDocumentedOffsets) {
  RunParameter r{};
  r.Magic = kRunParameterMagic;
  r.Flags = kFlagScheduleProtected | kFlagRescanNeeded;
  r.NoProtectionInSafeMode = 1;
  r.ProtectOnBoot = 1;
  r.CacheMode = 1;
  r.BootPartitions[1] = 'E';
  r.Checksum = 0x7B;
  r.ScheduleOn = 1;
  r.Schedule[0] = '1';
  r.Schedule[kScheduleHours - 1] = '0';
  r.VpDriveLetter = 'V';
  r.VpReadOnly = 1;
  r.ShutdownAction = 2;
  r.Signature = kRecordSignature;
  const auto b = Bytes(r);
  EXPECT_EQ(U32(b, 0), 465282u);
  EXPECT_EQ(U32(b, 8), 0x4400u);
  EXPECT_EQ(b[18], 1);
  EXPECT_EQ(b[19], 1);
  EXPECT_EQ(b[22], 1);
  EXPECT_EQ(b[34], 'E');
  EXPECT_EQ(b[35], 0);
  EXPECT_EQ(b[128], 0x7B);
  EXPECT_EQ(b[176], 1);
  EXPECT_EQ(b[177], '1');
  EXPECT_EQ(b[344], '0');
  EXPECT_EQ(b[348], 'V');
  EXPECT_EQ(b[438], 1);
  EXPECT_EQ(b[448], 2);
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
}

TEST(Interface, DriverParametersBytesAtDocumentedOffsets) {
  DriverParameters p{};
  p.SystemDriveLetter = 'C';
  p.BootDiskNumber = 1;
  std::memcpy(p.KeyText, "0123456789ABCDE", 16);
  std::memcpy(p.RunParameterPath, u"C:\\X", 10);
  std::memcpy(p.SystemVolumeName, u"\\Device", 16);
  p.CachePath[0] = u'D';
  p.BootBcdPath[0] = u'B';
  p.Signature = kRecordSignature;
  const auto b = Bytes(p);
  EXPECT_EQ(b[0], 'C');
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[10], '0');
  EXPECT_EQ(b[24], 'E');
  EXPECT_EQ(b[25], 0);
  EXPECT_EQ(U16(b, 154), u'C');
  EXPECT_EQ(U16(b, 156), u':');
  EXPECT_EQ(U16(b, 160), u'X');
  EXPECT_EQ(U16(b, 1050), u'\\');
  EXPECT_EQ(U16(b, 1052), u'D');
  EXPECT_EQ(U16(b, 1178), u'D');
  EXPECT_EQ(U16(b, 1434), u'B');
  EXPECT_EQ(U16(b, 1562), 0xAA55);
}

TEST(Interface, EngineStatusUnalignedGeometry) {
  EngineStatus s{};
  s.Magic = kRunParameterMagic;
  s.FreeSectors = 0x11223344;
  s.Word3 = 7;
  s.ProtectionState = kProtectedOnRequest;
  s.Phase = kPhaseCommitted;
  s.CacheMode = kCacheFile;
  s.FirstDataSector = 0xA1B2C3D4;
  s.SectorsPerCluster = 8;
  const auto b = Bytes(s);
  EXPECT_EQ(U32(b, 12), 0x11223344u);
  EXPECT_EQ(U32(b, 24), 7u);
  EXPECT_EQ(b[30], 2);
  EXPECT_EQ(b[31], 4);
  EXPECT_EQ(b[33], 1);
  EXPECT_EQ(U32(b, 34), 0xA1B2C3D4u);
  EXPECT_EQ(U32(b, 38), 8u);
  for (size_t i = 42; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(Interface, PartitionListIsStoredColumnByColumn) {
  AdditionalPartitionList l{};
  l.Count = 2;
  for (size_t i = 0; i < 2; ++i) {
    l.ProtectionState[i] = kProtectedOnRequest;
    l.LetterIndex[i] = static_cast<UCHAR>('D' - 'A' + i);
    l.CacheMode[i] = kCacheStoreFile;
    l.FreeSectors[i] = 1000 + static_cast<ULONG>(i);
    l.MapMemoryBytes[i] = 0xABCD0000 + static_cast<ULONG>(i);
    l.NameLength[i] = 3;
  }
  std::memcpy(l.Name[1], u"\\V2", 8);
  l.Name[25][0] = u'Z';  // last entry of the last column
  const auto b = Bytes(l);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1 + 1], 2);
  EXPECT_EQ(b[27 + 0], 3);
  EXPECT_EQ(b[27 + 1], 4);
  EXPECT_EQ(b[105 + 1], 2);
  EXPECT_EQ(U32(b, 131 + 4), 1001u);
  EXPECT_EQ(U32(b, 339 + 4), 0xABCD0001u);
  EXPECT_EQ(U16(b, 443 + 2), 3);
  EXPECT_EQ(U16(b, 495 + 520 + 2), u'V');
  EXPECT_EQ(U16(b, 495 + 25 * 520), u'Z');
  EXPECT_EQ(b.size(), 14015u);
}

TEST(Interface, MountAndEpspRecordsCarryPathAtSixteen) {
  MountRecord m{};
  m.LetterIndex = 'V' - 'A';
  m.Hidden = 1;
  std::memcpy(m.ImagePath, u"\\??\\C:\\a.img", 24);
  auto b = Bytes(m);
  EXPECT_EQ(U32(b, 4), 21u);
  EXPECT_EQ(U32(b, 12), 1u);
  EXPECT_EQ(U16(b, 16), u'\\');
  EXPECT_EQ(U16(b, 24), u'C');

  EpspRecord e{};
  e.SkipLetterCheck = 1;
  e.StorePath[0] = u'S';
  b = Bytes(e);
  EXPECT_EQ(U32(b, 12), 1u);
  EXPECT_EQ(U16(b, 16), u'S');
}

TEST(Interface, SectorTransferCountsWholeSectors) {
  struct Row {
    size_t length;
    size_t sectors;
  };
  const Row rows[] = {{0, 0},    {515, 0},  {516, 1},        {1000, 1},
                      {1027, 1}, {1028, 2}, {4 + 8 * 512, 8}};
  for (const Row& r : rows) EXPECT_EQ(SectorTransferCount(r.length), r.sectors) << r.length;
  EXPECT_EQ(SectorTransferLength(3), 1540u);
}

TEST(Interface, LogCodeTexts) {
  EXPECT_STREQ(LogCodeText(kLogParametersUnreadable), "the \"Parameters\" value could not be read");
  EXPECT_STREQ(LogCodeText(569051), "the whole-disk device has no lower device");
  EXPECT_EQ(LogCodeText(kLogNone), nullptr);
  EXPECT_EQ(LogCodeText(1003), nullptr);
}
