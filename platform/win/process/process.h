// Child processes: CreateProcessW over the host's processes, process handles
// that can be waited on and give the exit code, and the Windows rules for
// splitting a command line into arguments.
//
// A process handle is signalled when the process ends; its exit code is
// STILL_ACTIVE until then, afterwards the code the program exited with (a
// process ended by a signal gives 128 + the signal's number, as a shell
// reports it). The thread handle of PROCESS_INFORMATION is a second handle
// of the same process.
//
// The child gets exactly three descriptors: its standard input, output and
// error. With STARTF_USESTDHANDLES and inheritance on, each is the given
// handle when that handle is inheritable (HANDLE_FLAG_INHERIT) and has a
// host descriptor; every other stream, and every stream without
// STARTF_USESTDHANDLES, reads from and writes to /dev/null. No other
// descriptor of the parent reaches the child.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/win/identity/token.h"
#include "platform/win/sync/sync.h"

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;

constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_TERMINATE = 0x0001;

struct STARTUPINFOW {
  DWORD cb;
  PWSTR lpReserved;
  PWSTR lpDesktop;
  PWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The program is `application` when given, else the first argument of the
// command line; its path is mapped like any file path. The arguments are
// the command line split by the Windows rules. The child has the caller's
// environment and working folder: `environment` and `current_directory`
// must be null (ERROR_NOT_SUPPORTED otherwise). Creation flags other than
// CREATE_NO_WINDOW are refused (ERROR_INVALID_PARAMETER). A program that
// cannot be started: FALSE with its Win32 code (ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT ...), and no process.
BOOL CreateProcessW(PCWSTR application, PWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, PCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information);

constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD_PROCESS = 1314;
// As CreateProcessW, as the token's identity (the caller must be root, else
// ERROR_PRIVILEGE_NOT_HELD): the program is opened by the caller and run by
// that identity. `environment` (with CREATE_UNICODE_ENVIRONMENT) is a block
// of "NAME=value" texts each ending in a NUL, the block in a second NUL; null
// is the caller's. `current_directory` is a Windows path; null the caller's.
BOOL CreateProcessAsUserW(HANDLE token, PCWSTR application, PWSTR command_line,
                          LPSECURITY_ATTRIBUTES process_attributes,
                          LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                          DWORD creation_flags, LPVOID environment, PCWSTR current_directory,
                          LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
DWORD GetProcessId(HANDLE process);
// Ends the process with SIGKILL; its exit code is then `exit_code`.
BOOL TerminateProcess(HANDLE process, UINT exit_code);

// The command line split by split_command_line below, as an array of
// *count texts (NUL-terminated) followed by a null, in one block freed with
// LocalFree. An empty line gives the program's own path. Null line or
// count: null with ERROR_INVALID_PARAMETER.
PWSTR* CommandLineToArgvW(PCWSTR command_line, int* count);

namespace vyk::win {

// The command line split as the C run-time of Windows splits it: the
// program name runs to the first blank outside double quotes, with the
// quotes dropped; every later argument ends at a blank outside quotes,
// 2n backslashes before a quote give n backslashes and the quote opens or
// closes quoting, 2n+1 give n and a literal quote, other backslashes stay,
// and inside quotes a doubled quote is one literal quote.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// Starts the program of an open file handle (as opened for reading by
// CreateFileW), so that what runs is the file that was opened and checked,
// whatever its name points to meanwhile. argv[0] is the name the program
// sees. The program must be a binary (a script needs its name to run). Standard handles,
// inheritance and flags as CreateProcessW.
BOOL create_process_from_file(HANDLE program, const std::vector<std::u16string>& argv,
                              BOOL inherit_handles, const STARTUPINFOW* startup_info,
                              LPPROCESS_INFORMATION process_information);

// What a child runs as and in: the identity (uid, gid and exactly these
// groups), its whole environment ("NAME=value" texts) and its working
// folder (a host path). Null parts are the caller's own.
struct ChildSetting {
  const vyk::win::TokenIdentity* identity = nullptr;
  const std::vector<std::string>* environment = nullptr;
  const std::string* host_directory = nullptr;
};
BOOL create_process_from_file(HANDLE program, const std::vector<std::u16string>& argv,
                              BOOL inherit_handles, const STARTUPINFOW* startup_info,
                              LPPROCESS_INFORMATION process_information,
                              const ChildSetting& setting);

}  // namespace vyk::win
