// The Windows service API over the machine's service manager (vyk-scm, which
// listens on VYK_ROOT/run/scm.sock).
//
// Manager side: OpenSCManagerW and the calls on its handles. Access rights
// are granted by vyk-scm from the caller's credentials: root and members of
// the machine's admin group (the host group named by VYK_ADMIN_GROUP in
// vyk-scm's environment, "vykadmin" by default) get every right; other callers only the query
// rights (SC_MANAGER_CONNECT / ENUMERATE_SERVICE / QUERY_LOCK_STATUS,
// SERVICE_QUERY_CONFIG / QUERY_STATUS / INTERROGATE / ENUMERATE_DEPENDENTS,
// READ_CONTROL). Asking for more gives ERROR_ACCESS_DENIED at open time, as
// on Windows; every call is checked again against the handle's rights.
//
// Service side: a program started by vyk-scm calls StartServiceCtrlDispatcherW
// on its first thread. The dispatcher runs ServiceMain on a new thread and
// calls the control handler on the dispatcher's own thread (one control at a
// time, in arrival order); it returns when the service has reported
// SERVICE_STOPPED. A program not started by vyk-scm gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
//
// Errors: FALSE / null with the Win32 code in GetLastError (handle.h).
// Handles may be used by several threads at once.
#pragma once
#include <cstdint>
#include <string>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

struct VykScHandle;  // opaque
using SC_HANDLE = VykScHandle*;
using LPSC_HANDLE = SC_HANDLE*;
struct VykSvcStatusHandle;  // opaque
using SERVICE_STATUS_HANDLE = VykSvcStatusHandle*;

// Generic rights (shared with other Windows-shaped headers through the guard).
#ifndef VYK_GENERIC_RIGHTS_DEFINED
#define VYK_GENERIC_RIGHTS_DEFINED
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
#endif
constexpr DWORD WRITE_DAC = 0x00040000;
constexpr DWORD WRITE_OWNER = 0x00080000;

// Manager rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Service rights.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr DWORD SERVICE_ADAPTER = 0x04;
constexpr DWORD SERVICE_RECOGNIZER_DRIVER = 0x08;
constexpr DWORD SERVICE_DRIVER = 0x0B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = 0x30;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls. 128..255 are user-defined.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x004;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x008;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x010;
constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x020;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x040;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x080;
constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Session change event types (the event type of SERVICE_CONTROL_SESSIONCHANGE).
constexpr DWORD WTS_CONSOLE_CONNECT = 1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 2;
constexpr DWORD WTS_REMOTE_CONNECT = 3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 4;
constexpr DWORD WTS_SESSION_LOGON = 5;
constexpr DWORD WTS_SESSION_LOGOFF = 6;
constexpr DWORD WTS_SESSION_LOCK = 7;
constexpr DWORD WTS_SESSION_UNLOCK = 8;

// The event data of SERVICE_CONTROL_SESSIONCHANGE.
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
};
static_assert(sizeof(WTSSESSION_NOTIFICATION) == 8);

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

enum SC_STATUS_TYPE : int { SC_STATUS_PROCESS_INFO = 0 };

// QueryServiceConfigW fills this record and the strings it points to, all in
// the caller's buffer.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  PWSTR lpBinaryPathName;
  PWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  PWSTR lpDependencies;  // double-NUL-terminated list
  PWSTR lpServiceStartName;
  PWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

// ChangeServiceConfig2W / QueryServiceConfig2W levels.
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;

struct SERVICE_DESCRIPTIONW {
  PWSTR lpDescription;  // null: no change; "": removes the description
};
struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout;  // ms
};

enum SC_ACTION_TYPE : int {
  SC_ACTION_NONE = 0,
  SC_ACTION_RESTART = 1,
  SC_ACTION_REBOOT = 2,
  SC_ACTION_RUN_COMMAND = 3,
};
struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;  // ms
};
static_assert(sizeof(SC_ACTION) == 8);
struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;  // s; INFINITE keeps the failure count
  PWSTR lpRebootMsg;    // null: no change; "": removes it
  PWSTR lpCommand;      // null: no change; "": removes it
  DWORD cActions;       // with lpsaActions null: no change of the actions
  SC_ACTION* lpsaActions;
};

// ControlServiceExW.
constexpr DWORD SERVICE_CONTROL_STATUS_REASON_INFO = 1;
struct SERVICE_CONTROL_STATUS_REASON_PARAMSW {
  DWORD dwReason;
  PWSTR pszComment;
  SERVICE_STATUS_PROCESS ServiceStatus;  // out
};

// ---- manager side ----
// machine: null, empty or this host's name; database: null or
// "ServicesActive". RPC_S_SERVER_UNAVAILABLE when vyk-scm does not answer.
SC_HANDLE OpenSCManagerW(PCWSTR machine, PCWSTR database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD access);
// binary_path is the command line, parsed with the Windows quoting rules when
// the service starts; its program may be a host path or a drive path
// ("C:\x\prog.exe" = VYK_ROOT/mnt/C/x/prog.exe; a missing ".exe" program is
// also looked for without that suffix). dependencies is a double-NUL list.
// account null or "LocalSystem" runs the service as root; ".\name" or
// "name" as that host account; password is ignored. *tag gets 0.
SC_HANDLE CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         PCWSTR binary_path, PCWSTR load_order_group, DWORD* tag,
                         PCWSTR dependencies, PCWSTR account, PCWSTR password);
// Marks the service for deletion; it goes once it is stopped and its last
// handle is closed. ERROR_SERVICE_MARKED_FOR_DELETE when already marked.
BOOL DeleteService(SC_HANDLE service);
// Returns once the service's ServiceMain thread runs (state START_PENDING or
// later); ERROR_SERVICE_REQUEST_TIMEOUT when the program does not reach its
// dispatcher in time.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, PCWSTR* argv);
// Waits for the control handler's answer (ERROR_SERVICE_REQUEST_TIMEOUT after
// 30 s). A handler that answers an error makes the call fail with it; status
// is filled in either case once the control was delivered.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL ControlServiceExW(SC_HANDLE service, DWORD control, DWORD info_level, PVOID params);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size,
                          DWORD* needed);
// Buffer too small (or null): ERROR_INSUFFICIENT_BUFFER with *needed set.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size,
                         DWORD* needed);
// SERVICE_NO_CHANGE / null leave a field as it is.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, PCWSTR binary_path, PCWSTR load_order_group,
                          DWORD* tag, PCWSTR dependencies, PCWSTR account, PCWSTR password,
                          PCWSTR display_name);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD level, PVOID info);
BOOL QueryServiceConfig2W(SC_HANDLE service, DWORD level, BYTE* buffer, DWORD size, DWORD* needed);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- service side ----
using LPSERVICE_MAIN_FUNCTIONW = void(WINAPI*)(DWORD argc, PWSTR* argv);
using LPHANDLER_FUNCTION = void(WINAPI*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD(WINAPI*)(DWORD control, DWORD event_type, LPVOID event_data,
                                             LPVOID context);

struct SERVICE_TABLE_ENTRYW {
  PWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// The table ends with an entry of nulls. argv[0] of ServiceMain is the
// service name, then the arguments given to StartServiceW.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(PCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(PCWSTR name, LPHANDLER_FUNCTION handler);
// Forwards the status to vyk-scm. ERROR_INVALID_DATA for a state outside
// 1..7; ERROR_INVALID_HANDLE for an unknown status handle.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

namespace vyk::win {

// The listening socket vyk-scm handed to this service because the service
// key names one in "VykActivationSocket" (the service was started by a
// client's connect, or will be reached through it). The caller owns the
// descriptor (close-on-exec). -1 when none was handed, or it was taken.
int take_service_listen_socket();

// Names the socket through which the service's clients reach it ("path",
// relative to the machine folder unless absolute; empty for none): vyk-scm
// listens there whenever the service is stopped, starts it at the first
// connection and hands it the listener. When this returns (0), a stopped
// service's socket is listened on. Needs SERVICE_CHANGE_CONFIG; a Win32
// code (ERROR_ALREADY_EXISTS: another process listens on the path).
DWORD set_service_activation_socket(SC_HANDLE service, const char16_t* path);

// Path of the manager's socket (VYK_ROOT/run/scm.sock).
std::string scm_socket_path();

// Machine shutdown: pre-shutdown to the services that accept it, then
// shutdown, each within its time-out; then vyk-scm ends what is left and
// exits. Returns once every service process has ended (a Win32 code; root or
// the admin group only).
DWORD scm_request_shutdown();
// A session change notice (SERVICE_CONTROL_SESSIONCHANGE with a
// WTSSESSION_NOTIFICATION) to every running service that accepts it; waits
// for their handlers. *notified gets how many answered.
DWORD scm_session_change(DWORD event_type, DWORD session_id, DWORD* notified);

}  // namespace vyk::win

// ---- Machine restart ----
//
// A shutdown or restart asked of vyk-scm: after the time-out it runs the
// machine's clean stop (services, then the kernel host's shutdown path) and,
// for a restart, boots the machine again, as `vyk-machine reboot` does. Root
// and the machine's admin group only (ERROR_ACCESS_DENIED). The machine name
// must be null, empty or this host (else ERROR_BAD_NETPATH). A request while
// one waits or runs: ERROR_SHUTDOWN_IN_PROGRESS; a time-out above
// MAX_SHUTDOWN_TIMEOUT: ERROR_INVALID_PARAMETER. The message and the reason
// go to vyk-scm's log.
constexpr DWORD MAX_SHUTDOWN_TIMEOUT = 10 * 365 * 24 * 60 * 60;
constexpr DWORD SHTDN_REASON_FLAG_PLANNED = 0x80000000;
constexpr DWORD SHTDN_REASON_MAJOR_APPLICATION = 0x00040000;
constexpr DWORD SHTDN_REASON_MINOR_MAINTENANCE = 0x00000001;

BOOL InitiateSystemShutdownExW(PCWSTR machine_name, PCWSTR message, DWORD timeout_s,
                               BOOL force_apps_closed, BOOL reboot_after_shutdown, DWORD reason);
// The interactive user's restart: EWX_REBOOT (with EWX_FORCE and
// EWX_FORCEIFHUNG, which change nothing here: vyk-scm ends what is left) is
// the machine's clean restart at once, through vyk-scm as above, for root
// and the admin group only. EWX_SHUTDOWN and EWX_POWEROFF stop it. Other
// flags: ERROR_INVALID_PARAMETER.
constexpr UINT EWX_LOGOFF = 0x00000000;
constexpr UINT EWX_SHUTDOWN = 0x00000001;
constexpr UINT EWX_REBOOT = 0x00000002;
constexpr UINT EWX_FORCE = 0x00000004;
constexpr UINT EWX_POWEROFF = 0x00000008;
constexpr UINT EWX_FORCEIFHUNG = 0x00000010;
BOOL ExitWindowsEx(UINT flags, DWORD reason);
// Cancels a shutdown still in its time-out; ERROR_NO_SHUTDOWN_IN_PROGRESS
// when none waits (also once it has begun).
BOOL AbortSystemShutdownW(PCWSTR machine_name);
