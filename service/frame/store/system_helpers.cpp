#include "service/frame/store/system_helpers.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "common/applog.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/svc/svc.h"
#include "service/frame/store/machine_identity.h"

namespace {

std::string ReadLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

class DefaultSystemControl : public SystemControl {
 public:
  DWORD InitiateShutdown(const std::u16string& message, DWORD timeout_s, bool force, bool reboot,
                         DWORD reason) override {
    return InitiateSystemShutdownExW(nullptr, message.c_str(), timeout_s, force, reboot, reason)
               ? 0
               : ::GetLastError();
  }
  DWORD AbortShutdown() override { return AbortSystemShutdownW(nullptr) ? 0 : ::GetLastError(); }
  bool GetPowerStatus(BYTE* ac_line, BYTE* battery_percent) override {
    *ac_line = 255;
    *battery_percent = 255;
    const std::string base = "/sys/class/power_supply/";
    DIR* d = ::opendir(base.c_str());
    if (!d) return true;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string dir = base + e->d_name + "/";
      std::string type = ReadLine(dir + "type");
      if (type == "Mains") {
        std::string online = ReadLine(dir + "online");
        if (online == "1")
          *ac_line = 1;
        else if (online == "0" && *ac_line != 1)
          *ac_line = 0;
      } else if (type == "Battery") {
        std::string cap = ReadLine(dir + "capacity");
        if (!cap.empty() && cap.find_first_not_of("0123456789") == std::string::npos &&
            cap.size() <= 3) {
          int v = std::stoi(cap);
          if (v <= 100 && (*battery_percent == 255 || v < *battery_percent))
            *battery_percent = BYTE(v);
        }
      }
    }
    ::closedir(d);
    return true;
  }
};

DefaultSystemControl g_default;
std::atomic<SystemControl*> g_control{nullptr};

SystemControl& Control() {
  SystemControl* c = g_control.load();
  return c ? *c : g_default;
}

}  // namespace

void SetSystemControl(SystemControl* control) { g_control = control; }

void EnableAllPrivileges() {}

bool EnableShutdownPrivilege() {
  if (::geteuid() == 0) return true;
  ::SetLastError(ERROR_PRIVILEGE_NOT_HELD);
  return false;
}

bool SystemReboot(const char* message_utf8, DWORD timeout_s, bool force) {
  constexpr const char* kWho = "SystemReboot";
  try {
    EnableShutdownPrivilege();
    DWORD rc = Control().InitiateShutdown(vyk::u16(message_utf8 ? message_utf8 : ""), timeout_s,
                                          force, true, kPlannedMaintenanceReboot);
    if (rc == 0 || rc == ERROR_SHUTDOWN_IN_PROGRESS) return true;
    ::SetLastError(rc);
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  applog_write(3, kWho, "Failed to reboot the system");
  return false;
}

bool CancelSystemReboot() {
  if (!EnableShutdownPrivilege()) return false;
  DWORD rc = Control().AbortShutdown();
  if (rc != 0) ::SetLastError(rc);
  return rc == 0;
}

bool IsWow64() {
  if (sizeof(void*) != 4) return false;
  struct utsname u;
  return ::uname(&u) == 0 && std::strstr(u.machine, "64") != nullptr;
}

void SetWow64FsRedirection(bool) {}

HANDLE OpenPhysicalDriveOfLetter(char16_t letter) {
  DWORD disk = 0;
  if (!GetDiskNumberOfDrive(letter, &disk)) return INVALID_HANDLE_VALUE;
  const std::u16string name = u"\\\\.\\PhysicalDrive" + vyk::u16(std::to_string(disk));
  return ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

bool HDDIsWorking(HANDLE disk) {
  if (disk == INVALID_HANDLE_VALUE) return true;
  BOOL on = TRUE;
  if (!GetDevicePowerState(disk, &on)) {
    applog_write(3, "HDDIsWorking", "GetDevicePowerState failed: %d",
                 static_cast<int>(::GetLastError()));
    return true;
  }
  return on != FALSE;
}

bool BatteriesAreLow(int threshold_percent) {
  BYTE ac = 255, pct = 255;
  if (!Control().GetPowerStatus(&ac, &pct)) {
    applog_write(3, "BatteriesAreLow", "GetSystemPowerStatus() failed: %d", int(::GetLastError()));
    return false;
  }
  return ac != 1 && pct != 255 && int(pct) < threshold_percent;
}
