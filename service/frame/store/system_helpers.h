// Small system helpers of the service frame: privileges, reboot and its
// cancellation, WOW64 queries, disk and battery power checks.
#pragma once
#include <string>

#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

// The machine's shutdown and power facilities. By default shutdown requests
// go to the machine's service manager (InitiateSystemShutdownExW) and the
// power status comes from /sys/class/power_supply; tests install their own.
class SystemControl {
 public:
  virtual ~SystemControl() = default;
  // 0, or a Win32 error (ERROR_SHUTDOWN_IN_PROGRESS while one is pending).
  virtual DWORD InitiateShutdown(const std::u16string& message, DWORD timeout_s, bool force,
                                 bool reboot, DWORD reason) = 0;
  virtual DWORD AbortShutdown() = 0;
  // ac_line: 0 offline, 1 online, 255 unknown; battery_percent 255 unknown.
  virtual bool GetPowerStatus(BYTE* ac_line, BYTE* battery_percent) = 0;
};
// Null restores the default. The object must outlive its use.
void SetSystemControl(SystemControl* control);

constexpr DWORD kPlannedMaintenanceReboot = 0x80040001;  // planned, application, maintenance

// Nothing to enable: a service process runs with all its rights.
void EnableAllPrivileges();
// True when this process may shut the machine down (root).
bool EnableShutdownPrivilege();
// True when the reboot was scheduled or another shutdown is in progress.
bool SystemReboot(const char* message_utf8, DWORD timeout_s, bool force);
bool CancelSystemReboot();

// A 32-bit process on a 64-bit system.
bool IsWow64();
// No folder is redirected for this system's processes: nothing to switch.
void SetWow64FsRedirection(bool enable);

// The drive's physical disk ("\\.\PhysicalDriveN" of the disk the drive
// lies on), opened for reading; INVALID_HANDLE_VALUE without one.
HANDLE OpenPhysicalDriveOfLetter(char16_t letter);
// False only when the disk is known to be powered down (spun down).
bool HDDIsWorking(HANDLE h);
// On battery and below the threshold (an unknown percentage never is).
bool BatteriesAreLow(int threshold_percent);
