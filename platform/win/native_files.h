// The native (ntdll) file calls that user-mode code makes on NT paths
// ("\??\C:\x", "\Device\HarddiskVolume1\x"), over the file API of files.h
// and its path mapper. Handles are files.h handles (closed by NtClose or
// CloseHandle). Not for code that includes the kernel stand-in's headers.
#pragma once
#include "platform/base/status.h"
#include "platform/base/wintypes.h"
#include "platform/win/files.h"

using ACCESS_MASK = DWORD;

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a NUL
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;  // must be null here
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};

enum FILE_INFORMATION_CLASS : int {
  FileBasicInformation = 4,
  FileDispositionInformation = 13,
};

// Access (the file rights; GENERIC_* too).
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

// Dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Options (accepted; every open here is synchronous). A folder opened with
// FILE_NON_DIRECTORY_FILE gives STATUS_FILE_IS_A_DIRECTORY.
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;

constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

NTSTATUS NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* io, LARGE_INTEGER* allocation, ULONG file_attributes,
                      ULONG share, ULONG disposition, ULONG options, PVOID ea, ULONG ea_length);
NTSTATUS NtOpenFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* io, ULONG share, ULONG options);
NTSTATUS NtQueryAttributesFile(OBJECT_ATTRIBUTES* attributes, FILE_BASIC_INFORMATION* info);
// A synchronous read at *offset (null: the handle's position); no event,
// routine or key is supported. STATUS_END_OF_FILE when nothing is left.
using PIO_APC_ROUTINE = void (*)(PVOID context, IO_STATUS_BLOCK* io, ULONG reserved);
NTSTATUS NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                    IO_STATUS_BLOCK* io, PVOID buffer, ULONG length, LARGE_INTEGER* offset,
                    ULONG* key);
// FileBasicInformation sets the attributes (zero times are left alone);
// FileDispositionInformation with DeleteFile removes the name at once (the
// open handle stays usable, as on POSIX).
NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS klass);
NTSTATUS NtClose(HANDLE handle);

// Symbolic links of the object namespace, as user mode sees them: the DOS
// device names ("\??\C:", "\DosDevices\X", "\GLOBAL??\X") through the drive
// table and the process's definitions (drives.h), and the table's other
// links ("\Device\HarddiskVolumeShadowCopy{GUID}"). Names are compared
// without case. STATUS_OBJECT_NAME_NOT_FOUND for a name that is no link.
// The handle is closed by NtClose.
constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
NTSTATUS NtOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// The target without a NUL. STATUS_BUFFER_TOO_SMALL, with the bytes needed
// in *returned_length, when target->MaximumLength cannot hold it.
NTSTATUS NtQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returned_length);

// The NTSTATUS of a Win32 code from the file API.
NTSTATUS ntstatus_from_file_error(DWORD error);
