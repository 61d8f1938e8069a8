#include "service/protection/channel/core_driver.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win/device/device.h"
#include "service/protection/channel/icomm.h"

using namespace vyk::drivers;

namespace {

std::mutex g_open_mu;
HANDLE g_device = nullptr;  // written under g_open_mu

HANDLE device() {
  std::lock_guard<std::mutex> lock(g_open_mu);
  return g_device;
}

bool control(uint32_t code, const void* in, uint32_t in_size, void* out = nullptr,
             uint32_t out_size = 0, DWORD* returned = nullptr, const HANDLE* lent = nullptr,
             DWORD lent_count = 0) {
  HANDLE h = device();
  if (!h) return false;
  DWORD got = 0;
  const BOOL ok = vyk::win::device_io_control_lending(h, code, const_cast<void*>(in), in_size, out,
                                                      out_size, &got, lent, lent_count);
  if (returned) *returned = got;
  return ok != FALSE;
}

// The open and the version check every sender makes first.
bool ready() {
  return CoreDriverOpen() && CoreDriverCheckInterfaceVersion(VYKMON_INTERFACE_VERSION);
}

}  // namespace

bool CoreDriverOpen() {
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (g_device) return true;
  HANDLE h = CreateFileW(u"\\\\.\\vykmon", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  g_device = h;
  return true;
}

bool CoreDriverIsAvailable() { return CoreDriverOpen(); }

void CoreDriverCloseHandle() {
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (g_device) CloseHandle(g_device);
  g_device = nullptr;
}

bool CoreDriverCheckInterfaceVersion(uint32_t version) {
  if (!CoreDriverOpen()) return false;
  return control(IOCTL_VYKMON_CHECK_INTERFACE_VERSION, &version, sizeof version);
}

bool CoreDriverSetData(uint32_t kind, const void* data, uint32_t size) {
  if (!ready()) return false;
  const DriverDataBlock b{kind, size, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data))};
  return control(IOCTL_VYKMON_SET_DATA, &b, sizeof b);
}

bool CoreDriverGetNativePath(HANDLE file, char16_t* buffer, uint32_t size) {
  if (!ready()) return false;
  const NativePathRequest r{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(file))};
  return control(IOCTL_VYKMON_GET_NATIVE_PATH, &r, sizeof r, buffer, size, nullptr, &file, 1);
}

bool CoreDriverRegisterServiceThread(uint8_t on) {
  if (!ready()) return false;
  return control(IOCTL_VYKMON_REGISTER_SERVICE_THREAD, &on, 1);
}

bool CoreDriverSetOption(const void* record) {
  if (!record || !ready()) return false;
  uint32_t length = 0;
  std::memcpy(&length, record, 4);
  return control(IOCTL_VYKMON_SET_OPTION, record, length);
}

bool CoreDriverQueryProcess(uint32_t pid_low, uint32_t pid_high, uint32_t start_low,
                            uint32_t start_high, char16_t* path, uint32_t* path_size,
                            uint32_t* flags, uint32_t digest_size, uint8_t* digest1,
                            uint8_t* digest2, uint8_t* digest3, uint8_t* digest4) {
  if (digest_size != 16 || !path_size || !ready()) return false;
  std::vector<uint8_t> buf(kQueryProcessSize, 0);
  const uint32_t words[4] = {pid_low, pid_high, start_low, start_high};
  std::memcpy(buf.data(), words, sizeof words);
  if (!control(IOCTL_VYKMON_QUERY_PROCESS, buf.data(), kQueryProcessSize, buf.data(),
               kQueryProcessSize))
    return false;
  const auto* text = reinterpret_cast<const char16_t*>(buf.data() + kQueryProcessPath);
  const size_t max_units = (kQueryProcessPathEnd - kQueryProcessPath) / 2;
  size_t units = 0;
  while (units < max_units && text[units]) ++units;
  if (units == max_units) units = max_units - 1;  // a path the driver did not end
  const uint32_t needed = static_cast<uint32_t>((units + 1) * 2);
  const uint32_t room = *path_size;
  *path_size = needed;
  if (room < needed || !path) return false;
  std::memcpy(path, text, units * 2);
  path[units] = 0;
  if (flags) std::memcpy(flags, buf.data() + kQueryProcessFlags, 4);
  uint8_t* digests[4] = {digest1, digest2, digest3, digest4};
  for (int i = 0; i < 4; ++i)
    if (digests[i]) std::memcpy(digests[i], buf.data() + kQueryProcessDigests[i], 16);
  return true;
}

bool CoreDriverGetProcessPaths(void* buffer, uint32_t* size) {
  if (!size || !ready()) return false;
  const ProcessPathsRequest r{*size, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer))};
  uint32_t answer[2] = {};
  if (!control(IOCTL_VYKMON_GET_PROCESS_PATHS, &r, sizeof r, answer, sizeof answer)) return false;
  *size = answer[0] == r.size ? 0 : answer[0];
  return true;
}

bool CoreDriverGetProcessList(ProcessIdentity* array, uint32_t* count) {
  if (!count || !ready()) return false;
  const ProcessListRequest r{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(array)),
                             array ? *count : 0, 0};
  uint32_t total = 0;
  if (!control(IOCTL_VYKMON_GET_PROCESS_LIST, &r, sizeof r, &total, sizeof total)) return false;
  *count = total;
  return true;
}

bool SendChannelRecord(HANDLE device, uint32_t code, ICommChannel* channel) {
  if (!channel || !device) return false;
  const uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel));
  const HANDLE lent[4] = {icomm_handle(channel->section), icomm_handle(channel->data_ready),
                          icomm_handle(channel->stop), icomm_handle(channel->free_slot)};
  DWORD got = 0;
  return vyk::win::device_io_control_lending(device, code, const_cast<uint64_t*>(&address),
                                             sizeof address, nullptr, 0, &got, lent, 4) != FALSE;
}

bool CoreDriverConnectChannel(ICommChannel* channel) {
  if (!ready()) return false;
  return SendChannelRecord(device(), IOCTL_VYKMON_CONNECT_CHANNEL, channel);
}

bool CoreDriverDisconnectChannel() {
  if (!ready()) return false;
  return control(IOCTL_VYKMON_DISCONNECT_CHANNEL, nullptr, 0);
}

bool CoreDriverPostRequest(const void* buffer, uint32_t size) {
  if (!ready()) return false;
  return control(IOCTL_VYKMON_POST_REQUEST, buffer, size);
}

bool CoreDriverSetThreadSettings(int64_t thread_id, uint32_t kind, const void* value,
                                 uint32_t value_size) {
  if (!ready()) return false;
  const ThreadSettingsRecord r{thread_id, kind, value_size,
                               static_cast<int64_t>(reinterpret_cast<intptr_t>(value))};
  return control(IOCTL_VYKMON_SET_THREAD_SETTINGS, &r, sizeof r);
}

bool CoreDriverClearThreadSettings(int64_t thread_id, uint32_t kind) {
  if (!ready()) return false;
  const ThreadSettingsRecord r{thread_id, kind, 0, 0};
  return control(IOCTL_VYKMON_CLEAR_THREAD_SETTINGS, &r, sizeof r);
}
