// The machine's Windows environment as the service sees it: the values under
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment, read
// from the registry at every call and never from the host process's own
// environment. Names compare without case. REG_EXPAND_SZ values are expanded
// against the REG_SZ values and the expandable values before them, as the
// block is built when Windows starts.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

namespace vyk::win {

struct EnvironmentVariable {
  std::u16string name;
  std::u16string value;
};

// The machine's block, in the key's value order; empty when the key is
// missing.
std::vector<EnvironmentVariable> system_environment();
// Every %NAME% whose NAME the block holds replaced by its value; unknown
// names, and a '%' without its pair, stay as they are.
std::u16string expand_environment(std::u16string_view text,
                                  const std::vector<EnvironmentVariable>& block);

}  // namespace vyk::win

// The value's length without its NUL when it fits into size units; else the
// size it needs with the NUL (buffer untouched). 0 with ERROR_ENVVAR_NOT_FOUND
// for a name the block does not hold.
DWORD GetEnvironmentVariableW(PCWSTR name, PWSTR buffer, DWORD size);
// The units the expanded text needs with its NUL; it is written only when
// that fits into size. 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsW(PCWSTR source, PWSTR destination, DWORD size);
