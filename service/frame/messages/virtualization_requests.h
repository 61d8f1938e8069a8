// The records the host interface posts to the virtualization handler:
// protection status requests (commands 4 and 5), the creation and mount of
// the virtual partition (6 and 7). Commands 8 to 10 carry a
// RealPartitionRequest (frame_helpers.h): 8 with `mount` the forced flag,
// 9 with forced, trust test and hidden in `mount`, `second` and `value` (the
// cell answers the mounted letter, 0 on failure), 10 with the cell alone.
//
// They live inside the service process only; handles and pointers keep
// their own size.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/win/sync/handle.h"

struct ResultCell;

enum ProtectionStatus : int32_t {
  PROTECTION_OFF = 0,
  PROTECTION_ON = 1,
  SESSION_LOCK = 2,
};

// Payload of QCMD_PROTECTION_STATUS_CHANGING and QCMD_SET_PROTECTION_STATUS;
// the server reference follows its length.
struct ProtectionStatusRequest {
  int32_t status;
  uint8_t reboot_allowed;
  uint8_t pad[3];
  int64_t reboot_timeout;
  char reason[512];  // UTF-8, NUL-terminated
  uint32_t reference_length;
  uint8_t reference[4];
};
static_assert(sizeof(ProtectionStatusRequest) == 536);
static_assert(offsetof(ProtectionStatusRequest, reboot_timeout) == 8);
static_assert(offsetof(ProtectionStatusRequest, reason) == 16);
static_assert(offsetof(ProtectionStatusRequest, reference_length) == 528);
constexpr size_t kProtectionStatusRequestHead = offsetof(ProtectionStatusRequest, reference);

// Payload of QCMD_CREATE_VIRTUAL_PARTITION. The handler closes the token.
struct CreateVirtualPartitionRequest {
  int64_t size;
  char image_path[260];  // file-API code page, NUL-terminated
  HANDLE token;          // the caller's, or null
};

// Payload of QCMD_MOUNT_VIRTUAL_PARTITION. The cell (the record's
// reference, may be null) gets 1 or 0; the event (the record's handle, may
// be null) is signalled and closed; the handler closes the token.
struct VirtualMountRequest {
  ResultCell* cell;
  HANDLE event;
  HANDLE token;
};
