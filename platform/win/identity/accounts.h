// Local accounts of the machine: the user calls (NetUserAdd, NetUserDel),
// password logon (LogonUserW) and the profile folder of a logon.
//
// The host is shared, so no host account is ever made. A machine account
// lives in VYK_ROOT/security/accounts (root's, mode 0600), one line per
// account: "name<TAB>uid<TAB>salt<TAB>digest<TAB>comment<TAB>flags", the
// digest SHA-256 over the salt and the UTF-8 password, both hex. Its uid
// comes from a reserved range and is checked unused on the host; its gid
// is the same number (no host group, no supplementary groups). SIDs,
// LookupAccountNameW and the service manager's accounts read the same
// table (as root: other users cannot read it and see host accounts only).
//
// All functions are thread-safe; changes are made under a machine-wide
// lock and land whole (new file, fsync, rename).
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

using NET_API_STATUS = DWORD;
constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_BadUsername = 2202;
constexpr NET_API_STATUS NERR_UserNotFound = 2221;
constexpr NET_API_STATUS NERR_UserExists = 2224;
constexpr NET_API_STATUS NERR_PasswordTooShort = 2245;
constexpr NET_API_STATUS NERR_InvalidComputer = 2351;

constexpr DWORD USER_PRIV_USER = 1;
constexpr DWORD UF_SCRIPT = 0x0001;
constexpr DWORD UF_PASSWD_CANT_CHANGE = 0x0040;
constexpr DWORD UF_DONT_EXPIRE_PASSWD = 0x10000;

// A local user name: at most this many characters.
constexpr size_t kMaxLocalUserName = 20;

struct USER_INFO_1 {
  PWSTR usri1_name;
  PWSTR usri1_password;
  DWORD usri1_password_age;
  DWORD usri1_priv;
  PWSTR usri1_home_dir;
  PWSTR usri1_comment;
  DWORD usri1_flags;
  PWSTR usri1_script_path;
};

// Level 1 only (else ERROR_INVALID_LEVEL). Root only (else
// ERROR_ACCESS_DENIED). A name used by a machine or a host account:
// NERR_UserExists; an empty, too long or ill-formed name: NERR_BadUsername;
// an empty password: NERR_PasswordTooShort. `server` null or this machine.
NET_API_STATUS NetUserAdd(PCWSTR server, DWORD level, const BYTE* buffer, DWORD* parm_err);
// NERR_UserNotFound for a name without a machine account (host accounts
// are never deleted). Root only. The account's rights go with it.
NET_API_STATUS NetUserDel(PCWSTR server, PCWSTR name);

constexpr DWORD FILTER_NORMAL_ACCOUNT = 0x0002;
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;

struct USER_INFO_0 {
  PWSTR usri0_name;
};

// The machine's local accounts, level 0 only (else ERROR_INVALID_LEVEL):
// root, the host's login accounts (uids 1000 to 60000, as login.defs has
// them) whose home folder exists, then the machine accounts (readable as
// root only; others see the host's). All in one call: the buffer holds
// every entry whatever prefmaxlen says, *resume_handle is set to 0. The
// buffer is freed with NetApiBufferFree.
NET_API_STATUS NetUserEnum(PCWSTR server, DWORD level, DWORD filter, BYTE** buffer,
                           DWORD prefmaxlen, DWORD* entries_read, DWORD* total_entries,
                           DWORD* resume_handle);
NET_API_STATUS NetApiBufferFree(void* buffer);

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;
constexpr DWORD ERROR_LOGON_TYPE_NOT_GRANTED = 1385;

// Machine accounts only. A wrong name or password: ERROR_LOGON_FAILURE;
// batch logon without SeBatchLogonRight: ERROR_LOGON_TYPE_NOT_GRANTED. The
// first logon makes the profile folder (C:\Users\<name>, the account's,
// mode 0700). The token is closed with CloseHandle.
BOOL LogonUserW(PCWSTR user, PCWSTR domain, PCWSTR password, DWORD logon_type, DWORD provider,
                PHANDLE token);
// The profile folder of a token's machine account; ERROR_INVALID_PARAMETER
// for any other token. Buffer too small: ERROR_INSUFFICIENT_BUFFER and the
// needed size (characters with the NUL) in *size.
BOOL GetUserProfileDirectoryW(HANDLE token, PWSTR dir, DWORD* size);

namespace vyk::win {

struct LocalAccount {
  std::string name;
  uid_t uid = 0;
  std::string comment;
  DWORD flags = 0;
};

// Machine accounts by name (case-insensitive) or uid; nullopt when there is
// none or the table cannot be read.
std::optional<LocalAccount> local_account(std::string_view name);
std::optional<LocalAccount> local_account_by_uid(uid_t uid);
// True when the password is the account's.
bool check_local_password(std::string_view name, std::u16string_view password);
// The account table's digest of the account's password: when `password`
// is the account's (a proof that it logged on), and as it stands now (a
// proof taken earlier is still good while the two are equal).
std::optional<std::string> local_logon_proof(std::string_view name, std::u16string_view password);
std::optional<std::string> local_current_proof(std::string_view name);
// The account's profile folder as a host path, made (the account's, 0700)
// when missing, as a logon makes it; nullopt for no such account.
std::optional<std::string> make_local_profile(std::string_view name);
// "C:\Users\<name>".
std::u16string local_profile_path(std::string_view name);

}  // namespace vyk::win
