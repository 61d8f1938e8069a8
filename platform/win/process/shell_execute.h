// ShellExecuteW for documents and folders: the file is handed to the
// desktop's opener program (xdg-open unless the process names another),
// which shows a folder in the file manager and opens a file with its
// application. Programs are started with CreateProcessW, not here.
#pragma once
#include <string>

#include "platform/base/wintypes.h"

using HWND = void*;
using HINSTANCE = void*;

// Results at or below 32 are errors.
constexpr uintptr_t SE_ERR_FNF = 2;
constexpr uintptr_t SE_ERR_ACCESSDENIED = 5;
constexpr uintptr_t SE_ERR_NOASSOC = 31;

// verb null, "open" or "explore" ("explore" needs a folder, else
// SE_ERR_NOASSOC; any other verb too). A missing file: SE_ERR_FNF; one the
// caller may not read: SE_ERR_ACCESSDENIED; an opener that cannot be
// started: SE_ERR_NOASSOC. parameters and directory are not used for
// documents. The opener runs detached; success is 33.
HINSTANCE ShellExecuteW(HWND owner, PCWSTR verb, PCWSTR file, PCWSTR parameters, PCWSTR directory,
                        int show);

namespace vyk::win {

// The opener program for this process (a name found on PATH, or a path).
void set_shell_opener(std::string program);

}  // namespace vyk::win
