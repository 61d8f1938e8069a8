// The machine's device-change broadcast: what WM_DEVICECHANGE with a
// DEV_BROADCAST_VOLUME tells every top-level window of every session.
//
// A sender (the machine's owner: root, or the user whose machine it is)
// leaves one small file per notice in VYK_ROOT/run/notices, named so that
// names sort in sending order. Every user may read the folder; only its
// owner may write it, so a listener accepts a notice only when the folder
// and the file belong to the machine's owner and nobody else may write
// them. A listener watches the folder (inotify) and takes what is newer
// than what it has seen. The folder keeps the last few notices only.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace vyk::win {

struct DeviceChangeNotice {
  DWORD event = 0;       // DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE
  DWORD deviceType = 0;  // DBT_DEVTYP_VOLUME
  DWORD unitMask = 0;    // bit n: drive 'A' + n
};

// VYK_ROOT/run/notices.
std::filesystem::path device_notice_folder();

// Sends a notice; false when the caller may not (it is not the machine's
// owner) or the folder cannot be written.
bool broadcast_device_change(const DeviceChangeNotice& notice);

// A listener's position in the notices: made at start, it skips what was
// sent before it.
class DeviceNoticeReader {
 public:
  DeviceNoticeReader();
  // The notices sent since the last call, oldest first; forged ones
  // (wrong owner, writable by others) are skipped.
  std::vector<DeviceChangeNotice> takeNew();

 private:
  std::string last_;
};

}  // namespace vyk::win
