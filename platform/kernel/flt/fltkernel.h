// The Filter Manager as a minifilter sees it: registration, instances on
// volumes, callback data of the operations it filters, and the file routines
// it calls through an instance. The operations come from this host's sources
// (frame.h): the replayer of tests and the kernel host's fanotify source.
#pragma once
#include "platform/kernel/ntddk.h"

struct FLT_FILTER;
struct FLT_INSTANCE;
struct FLT_VOLUME;
using PFLT_FILTER = FLT_FILTER*;
using PFLT_INSTANCE = FLT_INSTANCE*;
using PFLT_VOLUME = FLT_VOLUME*;

constexpr USHORT FLT_REGISTRATION_VERSION = 0x0200;
constexpr UCHAR IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION = 0xFF;
constexpr UCHAR IRP_MJ_OPERATION_END = 0x80;

enum FLT_PREOP_CALLBACK_STATUS : int {
  FLT_PREOP_SUCCESS_WITH_CALLBACK = 0,
  FLT_PREOP_SUCCESS_NO_CALLBACK = 1,
  FLT_PREOP_PENDING = 2,
  FLT_PREOP_DISALLOW_FASTIO = 3,
  FLT_PREOP_COMPLETE = 4,
  FLT_PREOP_SYNCHRONIZE = 5,
};
enum FLT_POSTOP_CALLBACK_STATUS : int {
  FLT_POSTOP_FINISHED_PROCESSING = 0,
  FLT_POSTOP_MORE_PROCESSING_REQUIRED = 1,
};
using FLT_POST_OPERATION_FLAGS = ULONG;
constexpr ULONG FLTFL_POST_OPERATION_DRAINING = 0x1;

enum FLT_FILESYSTEM_TYPE : int {
  FLT_FSTYPE_UNKNOWN = 0,
  FLT_FSTYPE_RAW = 1,
  FLT_FSTYPE_NTFS = 2,
  FLT_FSTYPE_FAT = 3,
};
using FLT_INSTANCE_SETUP_FLAGS = ULONG;
constexpr ULONG FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT = 0x1;
constexpr ULONG FLTFL_INSTANCE_SETUP_NEWLY_MOUNTED_VOLUME = 0x4;
using FLT_INSTANCE_TEARDOWN_FLAGS = ULONG;
constexpr ULONG FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD = 0x2;
constexpr ULONG FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT = 0x8;

struct FLT_RELATED_OBJECTS {
  USHORT Size;
  USHORT TransactionContext;
  PFLT_FILTER Filter;
  PFLT_VOLUME Volume;
  PFLT_INSTANCE Instance;
  PFILE_OBJECT FileObject;
  PVOID Transaction;
};
using PFLT_RELATED_OBJECTS = FLT_RELATED_OBJECTS*;
using PCFLT_RELATED_OBJECTS = const FLT_RELATED_OBJECTS*;

enum FS_FILTER_SECTION_SYNC_TYPE : int { SyncTypeOther = 0, SyncTypeCreateSection = 1 };

struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  char16_t FileName[1];
};
using FILE_LINK_INFORMATION = FILE_RENAME_INFORMATION;
struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};
struct FILE_ALLOCATION_INFORMATION {
  LARGE_INTEGER AllocationSize;
};

union FLT_PARAMETERS {
  struct {
    PIO_SECURITY_CONTEXT SecurityContext;
    ULONG Options;  // the disposition in the high byte
    USHORT FileAttributes;
    USHORT ShareAccess;
    ULONG EaLength;
    PVOID EaBuffer;
    LARGE_INTEGER AllocationSize;
  } Create;
  struct {
    ULONG Length;
    ULONG Key;
    LARGE_INTEGER ByteOffset;
    PVOID WriteBuffer;
    PMDL MdlAddress;
  } Write;
  struct {
    ULONG Length;
    FILE_INFORMATION_CLASS FileInformationClass;
    PFILE_OBJECT ParentOfTarget;
    union {
      struct {
        BOOLEAN ReplaceIfExists;
        BOOLEAN AdvanceOnly;
      };
      ULONG ClusterCount;
      HANDLE DeleteHandle;
    };
    PVOID InfoBuffer;
  } SetFileInformation;
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
    } Common;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
      PVOID SystemBuffer;
    } Buffered;
  } FileSystemControl;
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
    } Common;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID SystemBuffer;
    } Buffered;
  } DeviceIoControl;
  struct {
    FS_FILTER_SECTION_SYNC_TYPE SyncType;
    ULONG PageProtection;
  } AcquireForSectionSynchronization;
};

struct FLT_IO_PARAMETER_BLOCK {
  ULONG IrpFlags;
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR OperationFlags;
  UCHAR Reserved;
  PFILE_OBJECT TargetFileObject;
  PFLT_INSTANCE TargetInstance;
  FLT_PARAMETERS Parameters;
};
using PFLT_IO_PARAMETER_BLOCK = FLT_IO_PARAMETER_BLOCK*;

constexpr ULONG FLTFL_CALLBACK_DATA_IRP_OPERATION = 0x2;
constexpr ULONG FLTFL_CALLBACK_DATA_FS_FILTER_OPERATION = 0x8;
struct FLT_CALLBACK_DATA {
  ULONG Flags;
  PETHREAD Thread;  // the opener's (PsLookupThreadByThreadId), null when it is unknown
  PFLT_IO_PARAMETER_BLOCK Iopb;
  IO_STATUS_BLOCK IoStatus;
  PVOID TagData;
  LIST_ENTRY QueueLinks;
  PVOID QueueContext[2];
  KPROCESSOR_MODE RequestorMode;
};
using PFLT_CALLBACK_DATA = FLT_CALLBACK_DATA*;

using PFLT_PRE_OPERATION_CALLBACK = FLT_PREOP_CALLBACK_STATUS (*)(PFLT_CALLBACK_DATA data,
                                                                  PCFLT_RELATED_OBJECTS objects,
                                                                  PVOID* completion_context);
using PFLT_POST_OPERATION_CALLBACK = FLT_POSTOP_CALLBACK_STATUS (*)(PFLT_CALLBACK_DATA data,
                                                                    PCFLT_RELATED_OBJECTS objects,
                                                                    PVOID completion_context,
                                                                    FLT_POST_OPERATION_FLAGS flags);
using PFLT_FILTER_UNLOAD_CALLBACK = NTSTATUS (*)(ULONG flags);
using PFLT_INSTANCE_SETUP_CALLBACK = NTSTATUS (*)(PCFLT_RELATED_OBJECTS objects,
                                                  FLT_INSTANCE_SETUP_FLAGS flags,
                                                  DEVICE_TYPE volume_device_type,
                                                  FLT_FILESYSTEM_TYPE volume_filesystem_type);
using PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK = NTSTATUS (*)(PCFLT_RELATED_OBJECTS objects,
                                                           ULONG flags);
using PFLT_INSTANCE_TEARDOWN_CALLBACK = void (*)(PCFLT_RELATED_OBJECTS objects,
                                                 FLT_INSTANCE_TEARDOWN_FLAGS reason);

struct FLT_OPERATION_REGISTRATION {
  UCHAR MajorFunction;
  ULONG Flags;
  PFLT_PRE_OPERATION_CALLBACK PreOperation;
  PFLT_POST_OPERATION_CALLBACK PostOperation;
  PVOID Reserved1;
};
constexpr USHORT FLT_CONTEXT_END = 0xFFFF;
struct FLT_CONTEXT_REGISTRATION {
  USHORT ContextType;
  USHORT Flags;
  PVOID ContextCleanupCallback;
  SIZE_T Size;
  ULONG PoolTag;
};
struct FLT_REGISTRATION {
  USHORT Size;
  USHORT Version;
  ULONG Flags;
  const FLT_CONTEXT_REGISTRATION* ContextRegistration;
  const FLT_OPERATION_REGISTRATION* OperationRegistration;  // ended by IRP_MJ_OPERATION_END
  PFLT_FILTER_UNLOAD_CALLBACK FilterUnloadCallback;
  PFLT_INSTANCE_SETUP_CALLBACK InstanceSetupCallback;
  PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK InstanceQueryTeardownCallback;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownStartCallback;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownCompleteCallback;
  PVOID GenerateFileNameCallback;
  PVOID NormalizeNameComponentCallback;
  PVOID NormalizeContextCleanupCallback;
};

// Registration version 0x0200 only (else STATUS_INVALID_PARAMETER);
// STATUS_FLT_NOT_INITIALIZED when the host runs no filter manager.
NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration,
                           PFLT_FILTER* filter);
// Instance setup on every mounted volume now, and on each volume mounted later.
NTSTATUS FltStartFiltering(PFLT_FILTER filter);
// No new callbacks; waits for those in progress, then tears the instances down.
void FltUnregisterFilter(PFLT_FILTER filter);

struct FLT_VOLUME_PROPERTIES {
  DEVICE_TYPE DeviceType;
  ULONG DeviceCharacteristics;
  ULONG DeviceObjectFlags;
  ULONG AlignmentRequirement;
  USHORT SectorSize;
  USHORT Flags;
  UNICODE_STRING FileSystemDriverName;
  UNICODE_STRING FileSystemDeviceName;
  UNICODE_STRING RealDeviceName;
};
using PFLT_VOLUME_PROPERTIES = FLT_VOLUME_PROPERTIES*;
// With a buffer too small for the whole answer (the names follow the
// record): STATUS_BUFFER_TOO_SMALL and *returned the size needed.
NTSTATUS FltGetVolumeProperties(PFLT_VOLUME volume, PFLT_VOLUME_PROPERTIES properties, ULONG length,
                                PULONG returned);

using FLT_FILE_NAME_OPTIONS = ULONG;
constexpr ULONG FLT_FILE_NAME_NORMALIZED = 0x01;
constexpr ULONG FLT_FILE_NAME_OPENED = 0x02;
constexpr ULONG FLT_FILE_NAME_QUERY_DEFAULT = 0x0100;
struct FLT_FILE_NAME_INFORMATION {
  USHORT Size;
  USHORT NamesParsed;
  FLT_FILE_NAME_OPTIONS Format;
  UNICODE_STRING Name;  // "\Device\HarddiskVolume1\dir\a.txt"
  UNICODE_STRING Volume;
  UNICODE_STRING Share;
  UNICODE_STRING Extension;
  UNICODE_STRING Stream;
  UNICODE_STRING FinalComponent;
  UNICODE_STRING ParentDir;
};
using PFLT_FILE_NAME_INFORMATION = FLT_FILE_NAME_INFORMATION*;
// The opened name of the operation's file; at PASSIVE_LEVEL only. Parsed.
NTSTATUS FltGetFileNameInformation(PFLT_CALLBACK_DATA data, FLT_FILE_NAME_OPTIONS options,
                                   PFLT_FILE_NAME_INFORMATION* information);
// The name a rename or link of file_object to this name would give: an
// absolute NT or "\??\X:" name, or a name relative to the file's folder.
NTSTATUS FltGetDestinationFileNameInformation(PFLT_INSTANCE instance, PFILE_OBJECT file_object,
                                              HANDLE root_directory, PWSTR file_name,
                                              ULONG file_name_length, FLT_FILE_NAME_OPTIONS options,
                                              PFLT_FILE_NAME_INFORMATION* information);
void FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION information);

// FileStandardInformation and FileBasicInformation of a file of this host.
NTSTATUS FltQueryInformationFile(PFLT_INSTANCE instance, PFILE_OBJECT file_object,
                                 PVOID information, ULONG length, FILE_INFORMATION_CLASS info_class,
                                 PULONG returned);
// FileBasicInformation sets the access and write times (nonzero ones; the
// change time cannot be set here), FileDispositionInformation deletes the
// file at its close, FileEndOfFileInformation sets its size.
NTSTATUS FltSetInformationFile(PFLT_INSTANCE instance, PFILE_OBJECT file_object, PVOID information,
                               ULONG length, FILE_INFORMATION_CLASS info_class);
using FLT_IO_OPERATION_FLAGS = ULONG;
// Synchronous only (no callback routine); STATUS_END_OF_FILE at or past the end.
NTSTATUS FltReadFile(PFLT_INSTANCE instance, PFILE_OBJECT file_object, PLARGE_INTEGER byte_offset,
                     ULONG length, PVOID buffer, FLT_IO_OPERATION_FLAGS flags, PULONG bytes_read,
                     PVOID callback, PVOID callback_context);
constexpr ULONG IO_IGNORE_SHARE_ACCESS_CHECK = 0x0800;
// Opens a file of the instance's volume below every filter (no callbacks).
// The sharing of the volume's other opens of that file is checked unless
// flags has IO_IGNORE_SHARE_ACCESS_CHECK. *file_object (optional) is
// referenced.
NTSTATUS FltCreateFileEx(PFLT_FILTER filter, PFLT_INSTANCE instance, PHANDLE file_handle,
                         PFILE_OBJECT* file_object, ACCESS_MASK desired_access,
                         POBJECT_ATTRIBUTES object_attributes, PIO_STATUS_BLOCK io_status,
                         PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share_access,
                         ULONG create_disposition, ULONG create_options, PVOID ea_buffer,
                         ULONG ea_length, ULONG flags);
NTSTATUS FltClose(HANDLE file_handle);
// At post-create: the open fails (with the status the filter set in the
// callback data) and the file is closed below the filter.
void FltCancelFileOpen(PFLT_INSTANCE instance, PFILE_OBJECT file_object);

// Aligned to the volume's sector size.
PVOID FltAllocatePoolAlignedWithTag(PFLT_INSTANCE instance, POOL_TYPE type, SIZE_T size, ULONG tag);
void FltFreePoolAlignedWithTag(PFLT_INSTANCE instance, PVOID buffer, ULONG tag);

// Paging files do not exist on this host.
BOOLEAN FsRtlIsPagingFile(PFILE_OBJECT file_object);

// The file system's header of a file (FsContext points at it).
constexpr UCHAR FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS = 0x02;
struct FSRTL_COMMON_FCB_HEADER {
  CSHORT NodeTypeCode;
  CSHORT NodeByteSize;
  UCHAR Flags;
  UCHAR IsFastIoPossible;
  UCHAR Flags2;
  UCHAR Reserved;
  PVOID Resource;
  PVOID PagingIoResource;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER FileSize;
  LARGE_INTEGER ValidDataLength;
};
inline bool FsRtlSupportsPerStreamContexts(PFILE_OBJECT file) {
  return file && file->FsContext &&
         (static_cast<FSRTL_COMMON_FCB_HEADER*>(file->FsContext)->Flags2 &
          FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS);
}

// For the core monitoring driver's stand-in, within a report of an open:
// its answer depended only on the file's content, the options and the
// definitions, not on the opening thread or process, so the source may let
// the file's next opens through unreported until it is modified.
void VykDeclareRepeatableOpen();
// For a filter, within a report of an open: a verdict it answered with
// could not be computed (the file could not be read, no definitions were
// loaded), so the answer holds for this open only, whatever the core
// monitoring driver declared: the file's next open is reported again.
void VykDeclareUnrepeatableOpen();
// Its answers may differ from now on (a mask, option, thread setting or
// definitions changed): every open is reported again.
void VykFlushRepeatableOpens();
