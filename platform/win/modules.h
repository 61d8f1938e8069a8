// Modules and their functions, looked up by name as programs bind optional
// system functions at run time: GetModuleHandleW, LoadLibraryW and
// GetProcAddress over a table of the platform's own functions ("kernel32.dll",
// "KtmW32.dll" and "ntdll.dll" with what this layer implements of them). Names are
// compared without case; a path is matched by its last component. Tests
// leave modules or functions out of the table.
#pragma once
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

struct ModuleRecord;
using HMODULE = ModuleRecord*;
using FARPROC = void (*)();

// The module when it is "loaded" (kernel32.dll and ntdll.dll always are; others after a
// LoadLibraryW); null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(PCWSTR name);
HMODULE LoadLibraryW(PCWSTR path);
BOOL FreeLibrary(HMODULE module);
// Null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, const char* name);

namespace vyk::win {

// Leaves a module (name only) or one function of it (module and name) out
// of the table, or puts it back. For tests, between steps.
void hide_module(std::u16string_view module, bool hidden);
void hide_module_function(std::u16string_view module, std::string_view function, bool hidden);
// Everything back in the table, no module but kernel32.dll and ntdll.dll loaded.
void reset_module_table();

}  // namespace vyk::win
