// The real system volume past the virtualization, for the windows that
// browse or copy it: counted, so that the first holder makes it reachable
// and the last release takes it away again.
#include <chrono>
#include <thread>
#include <utility>

#include "gui/frame/copy_files.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/win_helpers.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"

namespace gui {

using vyk::win::DDD_NO_BROADCAST_SYSTEM;
using vyk::win::DDD_RAW_TARGET_PATH;
using vyk::win::DDD_REMOVE_DEFINITION;

bool HostApiMediator::acquireRealPartition(std::u16string& root, bool deviceMode) {
  if (!real_root_.empty() || real_users_ != 0) {
    if (deviceMode != real_device_mode_) return false;
    ++real_users_;
    root = real_root_;
    return true;
  }
  if (deviceMode) {
    real_root_ = kDirectVolumePath;
    auto lists = [&] {
      WIN32_FIND_DATAW data{};
      std::u16string pattern = real_root_ + u"\\*";
      HANDLE find = FindFirstFileW(pattern.c_str(), &data);
      if (find == INVALID_HANDLE_VALUE) return false;
      FindClose(find);
      return true;
    };
    // The service counts its holders across processes: it is asked even
    // when another process made the device reachable, or that process's
    // access would go with this one's release.
    const bool mounted = mountRealPartition(nullptr, true);
    bool reachable = lists();
    if (!reachable && mounted) {
      // The machine mounts the device's folder just after the request
      // returns: wait for it (bounded), so that the caller's first look
      // finds the files.
      reachable = true;
      for (int i = 0; i < 200 && !lists(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reachable) {
      real_root_.clear();
      return false;
    }
    root = real_root_;
    real_users_ = 1;
    real_device_mode_ = true;
    real_mounted_ = mounted;
    return true;
  }
  char16_t service_letter = 0;
  if (!mountRealPartition(&service_letter, false)) return false;
  char16_t mine = 0;
  if (!freeDriveLetterFromTop(&mine)) return false;
  std::u16string name{mine, u':'};
  std::u16string target = u"\\GLOBAL??\\" + std::u16string{service_letter, u':'};
  if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_NO_BROADCAST_SYSTEM, name.c_str(),
                        target.c_str()))
    return false;
  real_root_ = name;
  real_users_ = 1;
  real_device_mode_ = false;
  real_mounted_ = true;
  root = real_root_;
  return true;
}

void HostApiMediator::releaseRealPartition() {
  if (real_root_.empty() || real_users_ == 0) return;
  if (--real_users_ > 0) return;
  if (!real_device_mode_) DefineDosDeviceW(DDD_REMOVE_DEFINITION, real_root_.c_str(), nullptr);
  real_root_.clear();
  // Only a mount the service counted for this process is given back.
  if (std::exchange(real_mounted_, false)) dismountRealPartition();
}

bool HostApiMediator::copyToRealSystem(
    const std::vector<std::pair<std::u16string, std::u16string>>& entries, bool quiet) {
  return copyFilesToRealSystem(this, entries, 1, quiet);
}

}  // namespace gui
