// Handle-based routines: files and devices opened by NT path, symbolic link
// objects, registry keys, and ZwClose for every kernel handle. All of them
// run at PASSIVE_LEVEL (kernel assertion otherwise) and complete
// synchronously: the runtime waits for pended requests itself.
#pragma once
#include "platform/kernel/io.h"
#include "platform/win/registry/regstore.h"  // REG_* value types

// ---- Files ----
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_ALL | SYNCHRONIZE | 0x1FF;
constexpr ACCESS_MASK FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA |
                                           FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                           FILE_APPEND_DATA | SYNCHRONIZE;

constexpr ULONG FILE_SHARE_READ = 0x00000001;
constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
constexpr ULONG FILE_SHARE_DELETE = 0x00000004;

constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr ULONG FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr ULONG FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr ULONG FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;

// Create dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_RANDOM_ACCESS = 0x00000800;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
// Here: no symbolic link is followed anywhere in the name, not only at its
// end (a file the kernel opens with all rights must be the one named).
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;

// IoStatus.Information after a create.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
constexpr ULONG_PTR FILE_EXISTS = 4;
constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);
struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);
struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};
struct FILE_FS_SIZE_INFORMATION {
  LARGE_INTEGER TotalAllocationUnits;
  LARGE_INTEGER AvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit;
  ULONG BytesPerSector;
};
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24);

using PIO_APC_ROUTINE = void (*)(PVOID context, PIO_STATUS_BLOCK io_status, ULONG reserved);

// Resolves the name through the namespace to a device and the rest of the
// path (which becomes FileObject->FileName), and sends IRP_MJ_CREATE to the
// top of that device's stack, or to the mounted file system when the
// device's VPB is mounted. STATUS_OBJECT_NAME_NOT_FOUND /
// STATUS_OBJECT_PATH_NOT_FOUND when the name does not lead to a device.
NTSTATUS ZwCreateFile(PHANDLE file_handle, ACCESS_MASK desired_access,
                      POBJECT_ATTRIBUTES object_attributes, PIO_STATUS_BLOCK io_status_block,
                      PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, PVOID ea_buffer,
                      ULONG ea_length);
NTSTATUS ZwOpenFile(PHANDLE file_handle, ACCESS_MASK desired_access,
                    POBJECT_ATTRIBUTES object_attributes, PIO_STATUS_BLOCK io_status_block,
                    ULONG share_access, ULONG open_options);
// Without an offset, synchronous files read and write at their current
// position, which then advances.
NTSTATUS ZwReadFile(HANDLE file_handle, HANDLE event, PIO_APC_ROUTINE apc_routine,
                    PVOID apc_context, PIO_STATUS_BLOCK io_status_block, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byte_offset, PULONG key);
NTSTATUS ZwWriteFile(HANDLE file_handle, HANDLE event, PIO_APC_ROUTINE apc_routine,
                     PVOID apc_context, PIO_STATUS_BLOCK io_status_block, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byte_offset, PULONG key);
NTSTATUS ZwDeviceIoControlFile(HANDLE file_handle, HANDLE event, PIO_APC_ROUTINE apc_routine,
                               PVOID apc_context, PIO_STATUS_BLOCK io_status_block,
                               ULONG io_control_code, PVOID input_buffer, ULONG input_buffer_length,
                               PVOID output_buffer, ULONG output_buffer_length);
NTSTATUS ZwFsControlFile(HANDLE file_handle, HANDLE event, PIO_APC_ROUTINE apc_routine,
                         PVOID apc_context, PIO_STATUS_BLOCK io_status_block, ULONG fs_control_code,
                         PVOID input_buffer, ULONG input_buffer_length, PVOID output_buffer,
                         ULONG output_buffer_length);
NTSTATUS ZwQueryInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block,
                                PVOID file_information, ULONG length,
                                FILE_INFORMATION_CLASS file_information_class);
NTSTATUS ZwSetInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block,
                              PVOID file_information, ULONG length,
                              FILE_INFORMATION_CLASS file_information_class);
NTSTATUS ZwQueryVolumeInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block,
                                      PVOID fs_information, ULONG length,
                                      FS_INFORMATION_CLASS fs_information_class);
NTSTATUS ZwFlushBuffersFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block);

// Closes any kernel handle. The last handle of a file sends IRP_MJ_CLEANUP;
// the last reference IRP_MJ_CLOSE.
NTSTATUS ZwClose(HANDLE handle);
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);

// ---- Symbolic links ----
constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
constexpr ACCESS_MASK SYMBOLIC_LINK_ALL_ACCESS = STANDARD_RIGHTS_ALL | 0x1;
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE link_handle, ACCESS_MASK desired_access,
                                  POBJECT_ATTRIBUTES object_attributes);
// The target as it was created. STATUS_BUFFER_TOO_SMALL (and the length
// needed in *returned_length) when link_target cannot hold it.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link_handle, PUNICODE_STRING link_target,
                                   PULONG returned_length);

// ---- Registry ----
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_OPTION_VOLATILE = 1;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;
  WCHAR Name[1];
};
struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
};
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

// Names are full registry paths ("\Registry\Machine\System\...") or, with a
// root directory handle, relative to that key; case-insensitive.
NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access,
                   POBJECT_ATTRIBUTES object_attributes);
NTSTATUS ZwCreateKey(PHANDLE key_handle, ACCESS_MASK desired_access,
                     POBJECT_ATTRIBUTES object_attributes, ULONG title_index,
                     PUNICODE_STRING class_name, ULONG create_options, PULONG disposition);
// STATUS_BUFFER_TOO_SMALL when even the fixed part does not fit;
// STATUS_BUFFER_OVERFLOW when only the fixed part fits (it is filled);
// *result_length is always the size of the whole answer.
NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name,
                         KEY_VALUE_INFORMATION_CLASS key_value_information_class,
                         PVOID key_value_information, ULONG length, PULONG result_length);
NTSTATUS ZwSetValueKey(HANDLE key_handle, PUNICODE_STRING value_name, ULONG title_index, ULONG type,
                       PVOID data, ULONG data_size);
NTSTATUS ZwDeleteValueKey(HANDLE key_handle, PUNICODE_STRING value_name);
NTSTATUS ZwFlushKey(HANDLE key_handle);

// ---- Virtual memory of the current process ----
// The kernel host's own address space: NtCurrentProcess() is the only
// process handle taken. MEM_COMMIT | MEM_RESERVE regions, zeroed; released
// whole (MEM_RELEASE with size 0).
#define NtCurrentProcess() (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
constexpr ULONG MEM_COMMIT = 0x1000;
constexpr ULONG MEM_RESERVE = 0x2000;
constexpr ULONG MEM_DECOMMIT = 0x4000;
constexpr ULONG MEM_RELEASE = 0x8000;
constexpr ULONG PAGE_NOACCESS = 0x01;
constexpr ULONG PAGE_READONLY = 0x02;
constexpr ULONG PAGE_READWRITE = 0x04;
constexpr ULONG PAGE_EXECUTE = 0x10;
constexpr ULONG PAGE_EXECUTE_READ = 0x20;
constexpr ULONG PAGE_EXECUTE_READWRITE = 0x40;
NTSTATUS ZwAllocateVirtualMemory(HANDLE process, PVOID* base, ULONG_PTR zero_bits, PSIZE_T size,
                                 ULONG type, ULONG protect);
NTSTATUS ZwFreeVirtualMemory(HANDLE process, PVOID* base, PSIZE_T size, ULONG type);
