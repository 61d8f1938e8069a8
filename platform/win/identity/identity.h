// Accounts, SIDs, LSA policy and logon sessions, and the signer look-up.
//
// Host accounts stand for local Windows accounts: a user with uid U has the
// SID S-1-22-1-U, a group with gid G the SID S-1-22-2-G (the usual mapping of
// Unix identities into SID space). The local domain is the host name in
// upper case. Account rights granted through the LSA policy are kept in
// VYK_ROOT/security/account-rights, one "SID<TAB>right" per line.
// Interactive logon sessions are the login records of the host (utmp).
//
// All functions are thread-safe.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"

using PSID = void*;
using ACCESS_MASK = DWORD;
using HLOCAL = void*;
using LSA_HANDLE = void*;
using PLSA_HANDLE = LSA_HANDLE*;

enum SID_NAME_USE : int {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

constexpr DWORD SECURITY_MAX_SID_SIZE = 68;
constexpr DWORD ERROR_INVALID_SID = 1337;

// Local heap: blocks handed out by the calls below are freed with LocalFree.
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success (as on Windows).
HLOCAL LocalFree(HLOCAL block);

// ---- SIDs and accounts ----
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
// `system` null or empty (or this host's name) is the local machine; another
// machine gives RPC_S_SERVER_UNAVAILABLE. `account` is "name", ".\name" or
// "DOMAIN\name". Buffers too small: FALSE, ERROR_INSUFFICIENT_BUFFER and the
// needed sizes (domain in characters with its NUL). Unknown account:
// ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(PCWSTR system, PCWSTR account, PSID sid, DWORD* sid_size, PWSTR domain,
                        DWORD* domain_chars, SID_NAME_USE* use);
// "S-1-..." in a block freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, PWSTR* text);
// The binary SID of "S-1-..." in a block freed with LocalFree;
// ERROR_INVALID_SID for a text of another form.
BOOL ConvertStringSidToSidW(PCWSTR text, PSID* sid);

// The service accounts' SIDs: S-1-5-18, S-1-5-19 and S-1-5-20.
enum WELL_KNOWN_SID_TYPE : int {
  WinLocalSystemSid = 22,
  WinLocalServiceSid = 23,
  WinNetworkServiceSid = 24,
};
// domain must be null. *size: in, the buffer's bytes; out, the SID's (also
// with ERROR_INSUFFICIENT_BUFFER). Another type: ERROR_INVALID_PARAMETER.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size);
// The account of a SID: a host user (S-1-22-1-<uid>: its name, the decimal
// uid for a uid the host has no entry for) or group (S-1-22-2-<gid>) in the
// local domain, or a service account ("SYSTEM", "LOCAL SERVICE", "NETWORK
// SERVICE" in "NT AUTHORITY"). Sizes in characters: in, the buffers'; out,
// the lengths without the NUL, or with ERROR_INSUFFICIENT_BUFFER the sizes
// needed with it. Any other SID: ERROR_NONE_MAPPED.
BOOL LookupAccountSidW(PCWSTR system, PSID sid, PWSTR name, DWORD* name_chars, PWSTR domain,
                       DWORD* domain_chars, SID_NAME_USE* use);

namespace vyk::win {

// Account name and SID text of a uid ("S-1-22-1-<uid>"); the name is the
// decimal uid when the host has no entry for it.
std::u16string user_name_of(uid_t uid);
std::u16string user_sid_text_of(uid_t uid);
// The binary SID of a uid.
std::vector<uint8_t> user_sid_of(uid_t uid);
// The same for the process's effective uid.
std::u16string current_user_name();
std::u16string current_user_sid_text();

// The signer of a program file from the trust list (platform/win/identity/trust.h);
// nullopt for a program that is not on it.
std::optional<std::u16string> file_signer_name(std::u16string_view path);

}  // namespace vyk::win

// ---- LSA ----
struct LSA_UNICODE_STRING {
  USHORT Length;         // bytes, without a NUL
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
  ULONG Length;
  PVOID RootDirectory;
  PLSA_UNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x00000001;
constexpr ACCESS_MASK POLICY_CREATE_ACCOUNT = 0x00000010;
constexpr ACCESS_MASK POLICY_LOOKUP_NAMES = 0x00000800;
constexpr ACCESS_MASK POLICY_ALL_ACCESS = 0x000F0FFF;

// Changing rights needs root; a policy opened by another user may only look
// names up (else STATUS_ACCESS_DENIED). Another machine:
// STATUS_NOT_SUPPORTED.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING system, LSA_OBJECT_ATTRIBUTES* attributes,
                       ACCESS_MASK access, PLSA_HANDLE policy);
NTSTATUS LsaClose(LSA_HANDLE policy);
// Rights already held (or already absent) are not an error.
NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, PSID sid, PLSA_UNICODE_STRING rights, ULONG count);
NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, PSID sid, BOOLEAN all_rights,
                                PLSA_UNICODE_STRING rights, ULONG count);
// The rights of one account (for callers that check what was granted).
// STATUS_OBJECT_NAME_NOT_FOUND when it holds none. Freed with
// LsaFreeReturnBuffer.
NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, PSID sid, PLSA_UNICODE_STRING* rights,
                                   ULONG* count);

using PLUID = LUID*;

enum SECURITY_LOGON_TYPE : ULONG {
  UndefinedLogonType = 0,
  Interactive = 2,
  Network = 3,
  Batch = 4,
  Service = 5,
  RemoteInteractive = 10,
};

struct SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  ULONG LogonType;
  ULONG Session;
  PSID Sid;
};
using PSECURITY_LOGON_SESSION_DATA = SECURITY_LOGON_SESSION_DATA*;

// One session per login record of the host: a local terminal or display is
// Interactive, a login from another host RemoteInteractive.
NTSTATUS LsaEnumerateLogonSessions(ULONG* count, PLUID* sessions);
// STATUS_NO_SUCH_LOGON_SESSION once the session has ended.
NTSTATUS LsaGetLogonSessionData(PLUID session, PSECURITY_LOGON_SESSION_DATA* data);
NTSTATUS LsaFreeReturnBuffer(PVOID buffer);
