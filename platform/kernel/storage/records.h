// Disk records the stack answers that drivers of the suite do not send
// themselves (so they are not in ntdddisk.h). Layouts as on Windows x64.
#pragma once
#include "platform/kernel/ntdddisk.h"

constexpr ULONG IOCTL_STORAGE_GET_MEDIA_TYPES =
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  LARGE_INTEGER DiskSize;
  UCHAR Data[1];
};
static_assert(offsetof(DISK_GEOMETRY_EX, Data) == 32);

struct DRIVE_LAYOUT_INFORMATION_MBR {
  ULONG Signature;
  ULONG CheckSum;
};
struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  LARGE_INTEGER StartingUsableOffset;
  LARGE_INTEGER UsableLength;
  ULONG MaxPartitionCount;
};
struct DRIVE_LAYOUT_INFORMATION_EX {
  ULONG PartitionStyle;
  ULONG PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192);

struct VERIFY_INFORMATION {
  LARGE_INTEGER StartingOffset;
  ULONG Length;
};
static_assert(sizeof(VERIFY_INFORMATION) == 16);

struct DISK_GROW_PARTITION {
  ULONG PartitionNumber;
  LARGE_INTEGER BytesToGrow;
};
static_assert(sizeof(DISK_GROW_PARTITION) == 16);
