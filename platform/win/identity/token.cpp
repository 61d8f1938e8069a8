#include "platform/win/identity/token.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "platform/hosts/peer.h"

namespace vyk::win {
namespace {

class Token final : public HandleObject {
 public:
  explicit Token(TokenIdentity id) : id_(std::move(id)) {}
  const TokenIdentity& identity() const { return id_; }

 private:
  const TokenIdentity id_;
};

struct ThreadState {
  bool impersonating = false;
  TokenIdentity as;
  std::vector<gid_t> own_groups;  // the thread's groups before it impersonated
};
thread_local ThreadState t_state;

std::vector<gid_t> thread_groups() {
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> g(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0 && ::getgroups(n, g.data()) != n) g.clear();
  return g;
}

// The raw call changes the calling thread only (the C library's setgroups
// changes every thread of the process).
bool set_thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool fs_ids_are(uid_t uid, gid_t gid) {
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
         static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}

}  // namespace

HANDLE make_token(const TokenIdentity& identity, DWORD access) {
  auto* t = new Token(identity);
  t->set_granted_access(access);
  return publish(t);
}

bool token_identity(HANDLE token, TokenIdentity* out) {
  ObjectRef holder;
  Token* t = resolve_as<Token>(token, holder);
  if (!t) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *out = t->identity();
  return true;
}

DWORD impersonate(const TokenIdentity& identity) {
  if (!t_state.impersonating) t_state.own_groups = thread_groups();
  // Groups first: while root's fs ids are still ours, the call is allowed.
  ::setfsuid(::geteuid());
  const bool groups_ok = set_thread_groups(identity.groups);
  ::setfsgid(identity.gid);
  ::setfsuid(identity.uid);
  t_state.impersonating = true;
  t_state.as = identity;
  if (!groups_ok || !fs_ids_are(identity.uid, identity.gid)) {
    revert_impersonation();
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

void revert_impersonation() {
  if (!t_state.impersonating) return;
  ::setfsgid(::getegid());
  ::setfsuid(::geteuid());
  set_thread_groups(t_state.own_groups);
  t_state = ThreadState{};
}

bool impersonated_identity(TokenIdentity* out) {
  if (!t_state.impersonating) return false;
  *out = t_state.as;
  return true;
}

void HivePrivileges::Set(bool on) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const char16_t* name : {u"SeRestorePrivilege", u"SeBackupPrivilege"}) {
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    if (!LookupPrivilegeValueW(nullptr, name, &p.Privileges[0].Luid)) continue;
    p.Privileges[0].Attributes = on ? SE_PRIVILEGE_ENABLED : 0;
    AdjustTokenPrivileges(token, FALSE, &p, sizeof p, nullptr, nullptr);
  }
  CloseHandle(token);
}

}  // namespace vyk::win

using namespace vyk::win;

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!token) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (process != GetCurrentProcess()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The process's own groups: a thread that impersonates has others.
  TokenIdentity id{::geteuid(), ::getegid(), {}};
  TokenIdentity as;
  id.groups = impersonated_identity(&as) ? t_state.own_groups : thread_groups();
  *token = make_token(id, access);
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL, PHANDLE token) {
  if (!token) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (thread != current_thread_pseudo()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  TokenIdentity id;
  if (!impersonated_identity(&id)) {
    ::SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = make_token(id, access);
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  ObjectRef holder;
  Token* t = resolve_as<Token>(token, holder);
  if (!t) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DWORD a = t->granted_access();
  if (!(a & TOKEN_QUERY) || !(a & (TOKEN_IMPERSONATE | TOKEN_DUPLICATE))) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (DWORD e = impersonate(t->identity())) {
    ::SetLastError(e);
    return FALSE;
  }
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RevertToSelf() {
  revert_impersonation();
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

constexpr const char16_t* kPrivileges[] = {u"SeBackupPrivilege", u"SeRestorePrivilege",
                                           u"SeShutdownPrivilege", u"SeDebugPrivilege",
                                           u"SeTakeOwnershipPrivilege"};
// The LUIDs Windows gives these privileges.
constexpr DWORD kLuids[] = {17, 18, 19, 20, 9};

bool HoldsPrivileges(const TokenIdentity& id) {
  if (id.uid == 0) return true;
  std::optional<gid_t> admin = vyk::hosts::admin_group();
  if (!admin) return false;
  if (id.gid == *admin) return true;
  for (gid_t g : id.groups)
    if (g == *admin) return true;
  return false;
}

}  // namespace

BOOL LookupPrivilegeValueW(PCWSTR system, PCWSTR name, LUID* luid) {
  if ((system && *system) || !name || !luid) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (size_t i = 0; i < std::size(kPrivileges); ++i) {
    if (std::u16string_view(name) == kPrivileges[i]) {
      *luid = LUID{kLuids[i], 0};
      ::SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  ::SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* privileges,
                           DWORD, TOKEN_PRIVILEGES* previous, DWORD* return_length) {
  ObjectRef holder;
  Token* t = resolve_as<Token>(token, holder);
  if (!t) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(t->granted_access() & TOKEN_ADJUST_PRIVILEGES) || previous) {
    ::SetLastError(previous ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (return_length) *return_length = 0;
  if (disable_all || !privileges) {
    ::SetLastError(disable_all ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
    return disable_all ? TRUE : FALSE;
  }
  bool all = true;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& p = privileges->Privileges[i];
    bool known = p.Luid.HighPart == 0 && std::find(std::begin(kLuids), std::end(kLuids),
                                                   p.Luid.LowPart) != std::end(kLuids);
    if (!known) {
      ::SetLastError(ERROR_NO_SUCH_PRIVILEGE);
      return FALSE;
    }
    if ((p.Attributes & SE_PRIVILEGE_ENABLED) && !HoldsPrivileges(t->identity())) all = false;
  }
  ::SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}
