#include "tools/vss/privileges.h"

#include "platform/base/utf.h"
#include "platform/win/identity/token.h"

namespace vss {

void EnableTokenPrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const char16_t* name : {u"SeBackupPrivilege", u"SeRestorePrivilege", u"SeShutdownPrivilege",
                               u"SeDebugPrivilege", u"SeTakeOwnershipPrivilege"}) {
    TOKEN_PRIVILEGES p{};
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &p.Privileges[0].Luid))
      AdjustTokenPrivileges(token, FALSE, &p, sizeof p, nullptr, nullptr);
  }
  CloseHandle(token);
}

std::vector<std::u16string> WideArguments(int argc, char** argv) {
  std::vector<std::u16string> out;
  for (int i = 1; i < argc; ++i) out.push_back(vyk::u16(argv[i]));
  return out;
}

}  // namespace vss
