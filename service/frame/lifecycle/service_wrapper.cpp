#include "service/frame/lifecycle/service_wrapper.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/applog.h"
#include "common/win_error.h"
#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/db/file_layer.h"
#include "service/frame/db/sqlite_db.h"
#include "service/frame/lifecycle/console_ctrl.h"
#include "service/frame/lifecycle/os_version.h"
#include "service/frame/store/product_paths.h"

namespace {

std::atomic<ServiceWrapper*> g_instance{nullptr};
HANDLE g_shutdown_event = nullptr;  // created by the first instance, kept for the process
std::atomic<int32_t> g_check_point{0};

constexpr char16_t kBackupExclusionName[] = u"Karvesto Communication Service";
constexpr DWORD kPreshutdownTimeoutMs = 1200000;

// Closes a manager handle on every path.
struct ScHolder {
  SC_HANDLE h = nullptr;
  explicit ScHolder(SC_HANDLE x) : h(x) {}
  ~ScHolder() {
    if (h) CloseServiceHandle(h);
  }
  ScHolder(const ScHolder&) = delete;
  ScHolder& operator=(const ScHolder&) = delete;
};

void CheckPreviousDatabase() {
  std::u16string db_path = GetProductPaths().database_file;
  if (db_path.empty()) return;
  try {
    std::unique_ptr<SQLiteDB> probe;
    {
      // Only an existing file is checked; opening would create one.
      std::string host = DatabaseFilePath(db_path);
      if (host.empty() || ::access(host.c_str(), F_OK) != 0) return;
    }
    applog_write(1, "ServiceWrapper::Install", "Integrity check of previous db - db exists");
    SetServiceDatabasePath(db_path);
    probe = OpenServiceConnection(db_path);
    bool ok = probe->integrityCheck();
    probe.reset();
    if (ok) {
      WriteDefaultFeatures(db_path);
    } else {
      applog_write(1, "ServiceWrapper::Install", "Integrity check of previous db - db is bad");
      CreateRecoveryMarker();
    }
  } catch (const std::exception& e) {
    applog_write(2, "ServiceWrapper::Install", "%s in integrity check of previous db", e.what());
  }
}

}  // namespace

ServiceWrapper::ServiceWrapper(std::u16string name, std::u16string display_name,
                               std::u16string account, std::u16string dependencies,
                               const char16_t* stop_event_name)
    : name_(std::move(name)),
      display_name_(std::move(display_name)),
      account_(std::move(account)),
      dependencies_(std::move(dependencies)) {
  OsVersion v = GetOsVersion();
  controls_accepted_ = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
  if (v.major > 5) controls_accepted_ |= SERVICE_ACCEPT_PRESHUTDOWN;
  ServiceWrapper* expected = nullptr;
  if (!g_instance.compare_exchange_strong(expected, this))
    throw std::runtime_error("ServiceWrapper::ServiceWrapper");
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, stop_event_name);
  logoff_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_event_ || !logoff_event_) {
    if (stop_event_) CloseHandle(stop_event_);
    if (logoff_event_) CloseHandle(logoff_event_);
    g_instance = nullptr;
    throw win::os_error("ServiceWrapper::ServiceWrapper", GetLastError(), "CreateEvent");
  }
  if (!g_shutdown_event) g_shutdown_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ServiceWrapper::~ServiceWrapper() {
  ServiceWrapper* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  CloseHandle(logoff_event_);
  CloseHandle(stop_event_);
}

ServiceWrapper* ServiceWrapper::Instance() { return g_instance.load(); }
HANDLE ServiceWrapper::ShutdownEvent() { return g_shutdown_event; }

namespace {
RemoteScriptsCalls& RemoteCalls() {
  static RemoteScriptsCalls calls;  // set before the service starts
  return calls;
}
}  // namespace

void SetRemoteScriptsCalls(RemoteScriptsCalls calls) { RemoteCalls() = std::move(calls); }

std::u16string ServiceWrapper::Install(const std::u16string& arguments) {
  std::u16string program = GetModuleFilePath(nullptr, true);
  CheckPreviousDatabase();

  ScHolder manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager.h) throw win::os_error("ServiceWrapper::Install", GetLastError(), "OpenSCManager");
  std::u16string command = u"\"" + program + u"\" " + arguments;
  std::u16string deps = dependencies_;
  deps.push_back(u'\0');  // a double-NUL list
  ScHolder service(CreateServiceW(
      manager.h, name_.c_str(), display_name_.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
      u"UIGroup", nullptr, deps.c_str(), account_.empty() ? nullptr : account_.c_str(), nullptr));
  if (!service.h) throw win::os_error("ServiceWrapper::Install", GetLastError(), "CreateService");
  SERVICE_PRESHUTDOWN_INFO info{kPreshutdownTimeoutMs};
  if (!ChangeServiceConfig2W(service.h, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    applog_write(1, "ServiceWrapper::Install", "Cannot change service config - %i",
                 static_cast<int>(GetLastError()));
  std::u16string cache = GetProductPaths().config_folder + u"VYKSYSTEM.CCH";
  win::exclude_from_backup(kBackupExclusionName, cache.c_str(), false);
  if (RemoteCalls().install) RemoteCalls().install();
  return display_name_ + u" installed.";
}

int ServiceWrapper::Remove() {
  int flags = 0;
  try {
    ScHolder manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.h) throw win::os_error("ServiceWrapper::Remove", GetLastError(), "OpenSCManager");
    ScHolder service(OpenServiceW(manager.h, name_.c_str(), SERVICE_ALL_ACCESS));
    if (!service.h && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      // The first installation removes an entry that was never made.
      applog_write(6, "ServiceWrapper::Remove", "no service %s to remove", vyk::u8(name_).c_str());
      // What an earlier removal left of the remote scripts goes all the same.
      if (RemoteCalls().remove) RemoteCalls().remove();
      win::remove_backup_exclusion(kBackupExclusionName);
      return flags;
    }
    if (!service.h) throw win::os_error("ServiceWrapper::Remove", GetLastError(), "OpenService");
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(service.h, &st)) {
      applog_write(3, "ServiceWrapper::Remove", "query returns %ld",
                   static_cast<long>(GetLastError()));
    } else if (st.dwCurrentState == SERVICE_STOPPED) {
      flags |= kRemovedStopped;
    } else if (!ControlService(service.h, SERVICE_CONTROL_STOP, &st)) {
      applog_write(3, "ServiceWrapper::Remove", "stop returns %ld",
                   static_cast<long>(GetLastError()));
    } else {
      Sleep(1000);
      bool ok;
      while ((ok = QueryServiceStatus(service.h, &st)) && st.dwCurrentState == SERVICE_STOP_PENDING)
        Sleep(500);
      if (!ok)
        applog_write(3, "ServiceWrapper::Remove", "query returns %ld",
                     static_cast<long>(GetLastError()));
      else if (st.dwCurrentState == SERVICE_STOPPED)
        flags |= kRemovedStopped;
    }
    if (!DeleteService(service.h))
      throw win::os_error("ServiceWrapper::Remove", GetLastError(), "DeleteService");
    flags |= kRemovedDeleted;
  } catch (const std::exception& e) {
    applog_write(2, "ServiceWrapper::Remove", "%s", e.what());
  } catch (...) {
    applog_write(2, "ServiceWrapper::Remove", "Unknown exception");
  }
  // The remote scripts' tasks, folder and account go with the service.
  if (RemoteCalls().remove) RemoteCalls().remove();
  win::remove_backup_exclusion(kBackupExclusionName);
  return flags;
}

void ServiceWrapper::Dispatch() {
  std::u16string name = name_;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table))
    throw win::os_error("ServiceWrapper::Dispatch", GetLastError());
}

void WINAPI ServiceWrapper::service_main(DWORD argc, PWSTR* argv) {
  ServiceWrapper* self = Instance();
  if (!self) return;
  self->status_handle_ = RegisterServiceCtrlHandlerExW(self->name_.c_str(), service_ctrl, nullptr);
  if (!self->status_handle_) return;
  self->status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  self->status_.dwServiceSpecificExitCode = 0;
  bool ran = false;
  if (self->ReportStatus(SERVICE_START_PENDING, NO_ERROR, kMainStartWaitHintMs))
    ran = self->Run(static_cast<int>(argc), reinterpret_cast<char16_t**>(argv));
  if (!self->status_handle_) return;
  // A failed start says why, so that the manager's log and a query show
  // it; it is not a clean stop.
  DWORD exit_code = NO_ERROR;
  if (!ran) {
    exit_code = self->start_failure_ ? self->start_failure_ : kServiceSpecificError;
    if (exit_code == kServiceSpecificError)
      self->status_.dwServiceSpecificExitCode =
          self->start_failure_specific_ ? self->start_failure_specific_ : 1;
  }
  self->ReportStatus(SERVICE_STOPPED, exit_code, 0);
}

bool ServiceWrapper::ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
  if (console_) return true;
  status_.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : controls_accepted_;
  status_.dwWin32ExitCode = exit_code;
  status_.dwWaitHint = wait_hint;
  status_.dwCurrentState = state;
  status_.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED
                             ? 0
                             : static_cast<DWORD>(++g_check_point);
  return SetServiceStatus(status_handle_, &status_) != FALSE;
}

DWORD WINAPI ServiceWrapper::service_ctrl(DWORD control, DWORD event_type, LPVOID, LPVOID) {
  ServiceWrapper* self = Instance();
  if (!self) return ERROR_CALL_NOT_IMPLEMENTED;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      self->ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
      SetEvent(self->stop_event_);
      break;
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      applog_write(1, "ServiceWrapper::service_ctrl", "SHUTDOWN");
      SetEvent(g_shutdown_event);
      self->ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
      self->OnSystemShutdownNotice();
      SetEvent(self->stop_event_);
      break;
    case SERVICE_CONTROL_SESSIONCHANGE:
      applog_write(1, "ServiceWrapper::service_ctrl", "SERVICE_CONTROL_SESSIONCHANGE");
      if (event_type == WTS_SESSION_LOGOFF) SetEvent(self->logoff_event_);
      break;
    default:
      self->ReportStatus(self->status_.dwCurrentState, NO_ERROR, 0);
      break;
  }
  return NO_ERROR;
}

bool ServiceWrapper::console_ctrl(DWORD event) {
  ServiceWrapper* self = Instance();
  if (!self) return false;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    SetEvent(self->stop_event_);
    return true;
  }
  return false;
}

void ServiceWrapper::ConsoleRun(int argc, char16_t** argv) {
  console_ = true;
  SetConsoleCtrlHandler(console_ctrl, TRUE);
  Run(argc, argv);
  SetConsoleCtrlHandler(console_ctrl, FALSE);
}
