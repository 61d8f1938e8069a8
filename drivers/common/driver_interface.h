// The requests and records of the two outside drivers, "\\.\vykmon" (the
// core monitoring driver) and "\\.\vykavd" (the antivirus driver), as the
// service sends them. The service is 64-bit here: the address and handle
// fields that are 32 bits wide in the 32-bit service are 64 bits wide.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vyk::drivers {

constexpr uint32_t ctl_code(uint32_t function) {
  return (0x8000u << 16) | (1u << 14) | (function << 2);
}

constexpr uint32_t IOCTL_VYKMON_SET_DATA = ctl_code(0x802);
constexpr uint32_t IOCTL_VYKMON_GET_NATIVE_PATH = ctl_code(0x803);
constexpr uint32_t IOCTL_VYKMON_REGISTER_SERVICE_THREAD = ctl_code(0x804);
constexpr uint32_t IOCTL_VYKMON_SET_OPTION = ctl_code(0x805);
constexpr uint32_t IOCTL_VYKMON_CHECK_INTERFACE_VERSION = ctl_code(0x806);
constexpr uint32_t IOCTL_VYKMON_QUERY_PROCESS = ctl_code(0x807);
constexpr uint32_t IOCTL_VYKMON_GET_PROCESS_PATHS = ctl_code(0x808);
constexpr uint32_t IOCTL_VYKMON_GET_PROCESS_LIST = ctl_code(0x809);
constexpr uint32_t IOCTL_VYKMON_CONNECT_CHANNEL = ctl_code(0x80A);
constexpr uint32_t IOCTL_VYKMON_DISCONNECT_CHANNEL = ctl_code(0x80B);
constexpr uint32_t IOCTL_VYKMON_POST_REQUEST = ctl_code(0x80C);
constexpr uint32_t IOCTL_VYKMON_SET_THREAD_SETTINGS = ctl_code(0x80D);
constexpr uint32_t IOCTL_VYKMON_CLEAR_THREAD_SETTINGS = ctl_code(0x80E);
static_assert(IOCTL_VYKMON_SET_DATA == 0x80006008u &&
              IOCTL_VYKMON_CLEAR_THREAD_SETTINGS == 0x80006038u);

constexpr uint32_t IOCTL_VYKAVD_SET_PROCESS_LIST = ctl_code(0x801);
constexpr uint32_t IOCTL_VYKAVD_CONNECT_CHANNEL = ctl_code(0x802);
constexpr uint32_t IOCTL_VYKAVD_ENABLE = ctl_code(0x803);
static_assert(IOCTL_VYKAVD_SET_PROCESS_LIST == 0x80006004u && IOCTL_VYKAVD_ENABLE == 0x8000600Cu);

constexpr uint32_t VYKMON_INTERFACE_VERSION = 1923;
constexpr uint32_t kChannelVersion = 2;

enum DriverDataKind : uint32_t {
  DRIVER_DATA_POLICY = 0,
  DRIVER_DATA_SECURITY = 1,
  DRIVER_DATA_GROUP = 2,
  DRIVER_DATA_ENVIRONMENT = 3,
  DRIVER_DATA_AV_PARAMETERS = 4,
  DRIVER_DATA_SETTINGS = 5,
};
constexpr uint32_t kDriverDataKinds = 6;

struct DriverDataBlock {
  uint32_t kind;
  uint32_t size;
  uint64_t address;
};
static_assert(sizeof(DriverDataBlock) == 16 && offsetof(DriverDataBlock, address) == 8);

struct OptionRecord {
  uint32_t size;  // 16
  uint32_t on;
  uint32_t one;  // 1
  uint32_t option;
};
static_assert(sizeof(OptionRecord) == 16);

struct ThreadSettingsRecord {
  int64_t thread_id;  // 0: the default of every thread
  uint32_t kind;      // 0 scan-option word, 1 scan kind
  uint32_t value_size;
  int64_t value_address;
};
static_assert(sizeof(ThreadSettingsRecord) == 24 &&
              offsetof(ThreadSettingsRecord, value_address) == 16);

// QUERY_PROCESS: in and out.
constexpr size_t kQueryProcessSize = 2136;
constexpr size_t kQueryProcessFlags = 16;
constexpr size_t kQueryProcessPath = 20;
constexpr size_t kQueryProcessPathEnd = 2068;
constexpr size_t kQueryProcessDigests[4] = {2068, 2084, 2100, 2116};

// GET_NATIVE_PATH input: the handle of a file the caller opened (lent with
// the request).
struct NativePathRequest {
  uint64_t file;
};
static_assert(sizeof(NativePathRequest) == 8);

struct ProcessPathsRequest {
  uint32_t size;  // bytes at address
  uint32_t reserved;
  uint64_t address;
};
static_assert(sizeof(ProcessPathsRequest) == 16);

// GET_PROCESS_LIST input: the array and its capacity in entries; the driver
// writes no more than that and answers the number of running processes.
struct ProcessListRequest {
  uint64_t address;
  uint32_t capacity;
  uint32_t reserved;
};
static_assert(sizeof(ProcessListRequest) == 16);

struct ProcessIdentity {
  int64_t pid;
  uint64_t start;  // FILETIME
};
static_assert(sizeof(ProcessIdentity) == 16);

// The head of a compiled pattern group (SET_PROCESS_LIST, SET_DATA kind 2).
constexpr size_t kPatternGroupHead = 516;

}  // namespace vyk::drivers
