// The service frame's seams that reach the core monitoring driver, filled
// by its client: native paths of open files, and what a refused COM caller
// report loads into the driver.
#include <cstdlib>
#include <cstring>

#include "platform/win/device/device.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/protection/channel/compile_regexp.h"
#include "service/protection/channel/core_driver.h"

namespace {

bool native_path(int fd, char16_t* buffer, size_t bytes) {
  HANDLE file = vyk::win::descriptor_handle(fd);
  if (!file) return false;
  const bool ok = CoreDriverGetNativePath(file, buffer, static_cast<uint32_t>(bytes));
  CloseHandle(file);
  return ok;
}

void* plain_allocate(size_t size) { return std::malloc(size ? size : 1); }
void plain_release(void* block) { std::free(block); }

bool compile_group(const std::u16string& name, const std::vector<std::u16string>& patterns,
                   const std::vector<uint16_t>& ids, std::vector<uint8_t>* out) {
  void* block = nullptr;
  uint32_t size = 0;
  if (!CompileRegExp(name, patterns, ids, plain_allocate, plain_release, &block, &size))
    return false;
  out->assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  std::free(block);
  return true;
}

bool set_data(uint32_t kind, const void* data, size_t size) {
  return CoreDriverSetData(kind, data, static_cast<uint32_t>(size));
}

bool register_service_thread(bool on) { return CoreDriverRegisterServiceThread(on ? 1 : 0); }

}  // namespace

void InstallCoreDriverSeams() {
  SetCoreDriverNativePath(native_path);
  CoreDriverCalls calls;
  calls.compile_group = compile_group;
  calls.set_data = set_data;
  calls.register_service_thread = register_service_thread;
  SetCoreDriverCalls(calls);
}
