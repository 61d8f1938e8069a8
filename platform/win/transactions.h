// File-system transactions (the kernel transaction manager's calls and the
// transacted file calls), as staged writes: a transacted copy writes a
// staging file beside its target; a new folder is made whole under a
// staging name, the files and folders copied into it under their own names;
// deletions and folder removals are recorded. CommitTransaction flushes the
// staged files (one flush of their file system, none when a flush that began
// after their last write has been made already, as by the commit of another
// transaction staged at the same time) and renames them and the new folders
// into place, then carries out the deletions and removals in the order they
// were made; these reach the disk with the next flush (the next commit's, or
// vyk::win::flush_volume). RollbackTransaction removes what was staged.
// Staging files and folders that a crash left behind are removed the next
// time a transaction uses their folder. A transaction belongs to one thread
// at a time.
//
// Besides, the Win32 calls on files that these need and files.h lacks:
// CopyFileExW with its progress routine, GetFileAttributesExW.
//
// Neither side of a copy goes through a symbolic link: a link at the source
// or on the way to the target gives ERROR_STOPPED_ON_SYMLINK.
#pragma once
#include <cstdint>

#include "platform/base/filetime.h"
#include "platform/base/guid.h"
#include "platform/base/wintypes.h"
#include "platform/win/files.h"

constexpr DWORD ERROR_REQUEST_ABORTED = 1235;
constexpr DWORD ERROR_STOPPED_ON_SYMLINK = 681;
constexpr DWORD ERROR_TRANSACTIONAL_CONFLICT = 6800;
constexpr DWORD ERROR_TRANSACTION_NOT_ACTIVE = 6701;

constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x00000001;
constexpr DWORD PROGRESS_CONTINUE = 0;
constexpr DWORD PROGRESS_CANCEL = 1;
constexpr DWORD PROGRESS_STOP = 2;
constexpr DWORD PROGRESS_QUIET = 3;
constexpr DWORD CALLBACK_CHUNK_FINISHED = 0;
constexpr DWORD CALLBACK_STREAM_SWITCH = 1;

using LPPROGRESS_ROUTINE = DWORD (*)(LARGE_INTEGER total, LARGE_INTEGER transferred,
                                     LARGE_INTEGER stream_size, LARGE_INTEGER stream_transferred,
                                     DWORD stream_number, DWORD reason, HANDLE source,
                                     HANDLE target, LPVOID data);

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

// A link is reported with FILE_ATTRIBUTE_REPARSE_POINT and is not followed.
BOOL GetFileAttributesExW(PCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// The copy keeps the source's last write time. A progress routine answering
// PROGRESS_CANCEL or PROGRESS_STOP (or *cancel set) ends it with
// ERROR_REQUEST_ABORTED and no target (an existing one stays as it was: the
// copy is written beside it and renamed over it).
BOOL CopyFileExW(PCWSTR existing, PCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID data,
                 BOOL* cancel, DWORD flags);

// A folder with the mode and owner of the template folder (when one is
// given and the process may give them), else 0700.
BOOL CreateDirectoryExW(PCWSTR template_folder, PCWSTR path, LPSECURITY_ATTRIBUTES sa);

// ---- KtmW32.dll ----
HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES sa, GUID* unit_of_work, DWORD options,
                         DWORD isolation_level, DWORD isolation_flags, DWORD timeout,
                         PWSTR description);
BOOL CommitTransaction(HANDLE transaction);
BOOL RollbackTransaction(HANDLE transaction);

// ---- kernel32.dll, transacted ----
BOOL CopyFileTransactedW(PCWSTR existing, PCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID data,
                         BOOL* cancel, DWORD flags, HANDLE transaction);
BOOL DeleteFileTransactedW(PCWSTR path, HANDLE transaction);
BOOL CreateDirectoryTransactedW(PCWSTR template_folder, PCWSTR path, LPSECURITY_ATTRIBUTES sa,
                                HANDLE transaction);
BOOL RemoveDirectoryTransactedW(PCWSTR path, HANDLE transaction);
BOOL SetFileAttributesTransactedW(PCWSTR path, DWORD attributes, HANDLE transaction);

namespace vyk::win {
// The prefix of staging files' names.
inline constexpr char kStagingPrefix[] = ".~vyktx.";
}  // namespace vyk::win
