// Binds the service to the machine's service manager: the dispatcher, the
// control handler, status reports with check points, stop / shutdown /
// log-off notices turned into events, and a console mode that runs the same
// code without the manager (-debug).
//
// One instance per process: a second construction throws
// std::runtime_error("ServiceWrapper::ServiceWrapper").
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win/svc/svc.h"
#include "platform/win/sync/handle.h"

// The remote scripts' part of installation (the account key) and removal
// (their tasks, folder, account and profile), installed by the scheduler's
// side; unset parts do nothing.
struct RemoteScriptsCalls {
  std::function<void()> install;
  std::function<void()> remove;
};
void SetRemoteScriptsCalls(RemoteScriptsCalls calls);

class ServiceWrapper {
 public:
  // Controls accepted outside START_PENDING.
  static constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                             SERVICE_ACCEPT_SESSIONCHANGE |
                                             SERVICE_ACCEPT_PRESHUTDOWN;
  static constexpr DWORD kStopWaitHintMs = 1200000;
  static constexpr DWORD kMainStartWaitHintMs = 30000;
  static constexpr DWORD kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

  ServiceWrapper(std::u16string name, std::u16string display_name, std::u16string account,
                 std::u16string dependencies, const char16_t* stop_event_name);
  ServiceWrapper(const ServiceWrapper&) = delete;
  ServiceWrapper& operator=(const ServiceWrapper&) = delete;
  virtual ~ServiceWrapper();

  // The body between start and stop; runs on the service main thread (or
  // the console thread).
  virtual bool Run(int argc, char16_t** argv) = 0;
  // Called at system shutdown from the control handler; nothing here.
  virtual void OnSystemShutdownNotice() {}

  // Installs the service with `arguments` after the quoted program path.
  // Throws win::os_error on a manager failure. Answers "<display name>
  // installed.".
  std::u16string Install(const std::u16string& arguments);
  // Flags: kRemovedStopped, kRemovedDeleted. Never throws.
  static constexpr int kRemovedStopped = 2;
  static constexpr int kRemovedDeleted = 4;
  int Remove();

  // Runs the service control dispatcher; returns once the service stopped.
  // Throws win::os_error ("ServiceWrapper::Dispatch") when it cannot start.
  void Dispatch();
  // The console run: Ctrl+C (SIGINT) and Ctrl+Break (SIGQUIT) stop it.
  void ConsoleRun(int argc, char16_t** argv);

  // A no-op answering true in console mode.
  bool ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint);

  const std::u16string& name() const { return name_; }
  const std::u16string& display_name() const { return display_name_; }
  bool console() const { return console_; }
  HANDLE stop_event() const { return stop_event_; }
  HANDLE logoff_event() const { return logoff_event_; }

  // The process's instance, or null.
  static ServiceWrapper* Instance();
  // Manual reset; set at system shutdown before the stop (file saving tells
  // shutdown from stop by it).
  static HANDLE ShutdownEvent();

  // The control handler and the console handler (public for the tests,
  // which drive them without a manager).
  static DWORD WINAPI service_ctrl(DWORD control, DWORD event_type, LPVOID event_data,
                                   LPVOID context);
  static bool console_ctrl(DWORD event);

 protected:
  void set_console(bool on) { console_ = on; }
  // Why the start failed, reported with SERVICE_STOPPED when Run answers
  // false: a Win32 code, or kServiceSpecificError with `specific`. Unset (or
  // 0), a failed start reports kServiceSpecificError with 1.
  void SetStartFailure(DWORD win32, DWORD specific = 0) {
    start_failure_ = win32;
    start_failure_specific_ = specific;
  }

 private:
  static void WINAPI service_main(DWORD argc, PWSTR* argv);

  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  SERVICE_STATUS status_{};  // written by the reporting threads, one report at a time
  HANDLE stop_event_ = nullptr;
  HANDLE logoff_event_ = nullptr;
  std::u16string name_;
  std::u16string display_name_;
  std::u16string account_;
  std::u16string dependencies_;
  bool console_ = false;
  DWORD controls_accepted_ = kControlsAccepted;
  DWORD start_failure_ = 0;  // set by Run's thread before it returns
  DWORD start_failure_specific_ = 0;
};

// Console control events.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
