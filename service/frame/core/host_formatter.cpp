#include "service/frame/core/host_formatter.h"

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/paths/drives.h"

namespace {

class HostFormatter final : public VolumeFormatter {
 public:
  UINT GetDriveType(const char16_t* root) override { return GetDriveTypeW(root); }

  // The host formats in one go: no steps to report between start and end.
  void FormatEx(const char16_t* root, DWORD, const char16_t* file_system, const char16_t* label,
                BOOL quick, DWORD cluster_size, PFMIFSCALLBACK callback) override {
    const DWORD error =
        vyk::win::format_volume(root[0], file_system, label, quick != FALSE, cluster_size);
    if (error != ERROR_SUCCESS)
      applog_write(3, "FormatEx", "Formatting %s failed with error %u", vyk::u8(root).c_str(),
                   error);
    if (!callback) return;
    if (error == ERROR_SUCCESS) {
      DWORD percent = 100;
      callback(FMIFS_PROGRESS, 0, &percent);
    }
    BOOLEAN success = error == ERROR_SUCCESS;
    callback(FMIFS_DONE, 0, &success);
  }
};

}  // namespace

VolumeFormatter* KernelHostFormatter() {
  static HostFormatter formatter;
  return &formatter;
}
