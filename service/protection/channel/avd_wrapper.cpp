#include "service/protection/channel/avd_wrapper.h"

#include <cstdlib>
#include <cstring>

#include "common/applog.h"
#include "platform/win/device/device.h"
#include "service/protection/channel/compile_regexp.h"
#include "service/protection/channel/core_driver.h"

using namespace vyk::drivers;

namespace {

void* heap_allocate(void*, uint32_t size) { return std::malloc(size ? size : 1); }
void heap_free(void*, void* block) { std::free(block); }
void* plain_allocate(size_t size) { return std::malloc(size ? size : 1); }
void plain_release(void* block) { std::free(block); }

}  // namespace

AvdWrapper::~AvdWrapper() {
  if (channel_) ICommDestroy(channel_);
  channel_ = nullptr;
  std::free(process_list_);
  process_list_ = nullptr;
  if (device_) CloseHandle(device_);
  device_ = nullptr;
}

bool AvdWrapper::Init(NoticeCallback callback, const std::vector<std::u16string>& processes) {
  callback_ = std::move(callback);
  uint32_t size = 1000, count = 512;
  channel_ = ICommCreate(kChannelVersion, &size, &count, heap_allocate, heap_free, OnNotice, this);
  if (!channel_) {
    applog_write(3, "AvdWrapper::Init", "ICommCreate returned error");
    return true;
  }
  HANDLE h = CreateFileW(u"\\\\.\\vykavd", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(3, "AvdWrapper::Init", "CreateFile returned error - %i",
                 static_cast<int>(GetLastError()));
    return true;
  }
  device_ = h;
  if (SetProcessList(processes, device_)) Connect(device_);
  return true;
}

bool AvdWrapper::SetProcessList(const std::vector<std::u16string>& processes, HANDLE device) {
  if (processes.empty()) return true;
  const std::vector<uint16_t> ids(processes.size(), 1);
  void* compiled = nullptr;
  uint32_t size = 0;
  if (!CompileRegExp(u"AV", processes, ids, plain_allocate, plain_release, &compiled, &size)) {
    applog_write(3, "AvdWrapper::SetProcessList", "CompileRegExp returned error");
    return false;
  }
  std::free(process_list_);
  process_list_ = compiled;
  DWORD got = 0;
  if (!DeviceIoControl(device, IOCTL_VYKAVD_SET_PROCESS_LIST, compiled, size, nullptr, 0, &got,
                       nullptr)) {
    applog_write(2, "AvdWrapper::SetProcessList", "DeviceIoControl returned error - %i",
                 static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

bool AvdWrapper::Connect(HANDLE device) {
  if (!SendChannelRecord(device, IOCTL_VYKAVD_CONNECT_CHANNEL, channel_)) {
    applog_write(2, "AvdWrapper::Connect", "DeviceIoControl returned error - %i",
                 static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

bool AvdWrapper::Enable(bool on) {
  uint32_t value = on ? 1 : 0;
  DWORD got = 0;
  if (!device_ || !DeviceIoControl(device_, IOCTL_VYKAVD_ENABLE, &value, sizeof value, nullptr, 0,
                                   &got, nullptr)) {
    applog_write(2, "AvdWrapper::Enable", "DeviceIoControl returned error - %i",
                 static_cast<int>(device_ ? GetLastError() : ERROR_INVALID_HANDLE));
    return false;
  }
  return true;
}

bool AvdWrapper::OnNotice(void* user, void* data, uint32_t length) {
  auto* self = static_cast<AvdWrapper*>(user);
  auto* copy = static_cast<char16_t*>(std::malloc(length + 2));
  if (!copy) return false;
  std::memcpy(copy, data, length);
  copy[length / 2] = 0;  // a trailing odd byte is dropped
  if (self->callback_) self->callback_(copy);
  std::free(copy);
  return false;
}
