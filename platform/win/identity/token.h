// Access tokens: the identity of a process or of an impersonating thread
// (uid, gid and supplementary groups) behind a handle, closed by
// CloseHandle.
//
// Impersonation changes only the calling thread: its file-system uid and
// gid (setfsuid, setfsgid) and its supplementary groups (the raw setgroups
// call, which acts on one thread); everything else of the process stays.
// It needs a process that may take the identity (root): otherwise
// ImpersonateLoggedOnUser fails with ERROR_ACCESS_DENIED and nothing
// changes. A thread started while its creator impersonates starts with
// that identity (host threads inherit it); revert before starting threads
// that should run as the process. The automation server's CoImpersonateClient impersonates the
// same way, so OpenThreadToken inside it gives the caller's token.
#pragma once
#include <sys/types.h>

#include <vector>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;

// Only the current process (GetCurrentProcess()): its effective ids and
// groups. ERROR_INVALID_HANDLE for any other process handle.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Only the current thread (GetCurrentThread()): the identity it
// impersonates; ERROR_NO_TOKEN when it impersonates nobody. open_as_self
// does not matter here (the token is read from this thread's own state).
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, PHANDLE token);
// The calling thread takes the token's identity; a second call replaces
// the first. Needs TOKEN_QUERY and TOKEN_IMPERSONATE (or TOKEN_DUPLICATE)
// on the handle, else ERROR_ACCESS_DENIED.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// The calling thread's own identity again; TRUE also when it impersonated
// nobody.
BOOL RevertToSelf();

// Privileges. Here a token holds the backup, restore, shutdown, debug and
// take-ownership privileges when its identity is root or in the machine's
// admin group; enabling one it does not hold succeeds with
// ERROR_NOT_ALL_ASSIGNED in GetLastError, as on Windows.
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
// system must be null (this machine); ERROR_NO_SUCH_PRIVILEGE for a name
// not known here.
BOOL LookupPrivilegeValueW(PCWSTR system, PCWSTR name, LUID* luid);
// Needs TOKEN_ADJUST_PRIVILEGES on the handle. The enabled set lives with
// the token handle; disabling everything (disable_all) is accepted. The
// previous state is not reported (previous must be null).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* privileges,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous, DWORD* return_length);

namespace vyk::win {

struct TokenIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// A new token handle of that identity, with the access given.
HANDLE make_token(const TokenIdentity& identity, DWORD access = TOKEN_ALL_ACCESS);
// The identity behind a token handle; false (ERROR_INVALID_HANDLE) for a
// handle that is no token.
bool token_identity(HANDLE token, TokenIdentity* out);
// The thread-level operations behind ImpersonateLoggedOnUser and
// RevertToSelf. impersonate answers 0 or ERROR_ACCESS_DENIED.
DWORD impersonate(const TokenIdentity& identity);
void revert_impersonation();
// The identity this thread impersonates, if any.
bool impersonated_identity(TokenIdentity* out);

// The restore and backup privileges enabled in the process's token for the
// life of the object (loading and unloading hives needs them).
class HivePrivileges {
 public:
  HivePrivileges() { Set(true); }
  ~HivePrivileges() { Set(false); }
  HivePrivileges(const HivePrivileges&) = delete;
  HivePrivileges& operator=(const HivePrivileges&) = delete;

 private:
  static void Set(bool on);
};

}  // namespace vyk::win
