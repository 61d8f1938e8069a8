#include "platform/base/status.h"

#include <cerrno>
#include <cstdio>

namespace vyk {
namespace {

template <typename Code>
struct Text {
  Code code;
  const char* text;
};

const Text<NTSTATUS> kNt[] = {
    {STATUS_SUCCESS, "The operation completed successfully."},
    {STATUS_TIMEOUT, "The wait timed out."},
    {STATUS_PENDING, "The operation is in progress."},
    {STATUS_BUFFER_OVERFLOW, "The data was too large for the buffer; it was cut."},
    {STATUS_UNSUCCESSFUL, "The operation was unsuccessful."},
    {STATUS_NOT_IMPLEMENTED, "The request is not implemented."},
    {STATUS_INVALID_PARAMETER, "An invalid parameter was passed."},
    {STATUS_INVALID_DEVICE_REQUEST, "The request is not valid for this device."},
    {STATUS_END_OF_FILE, "The end of the file was reached."},
    {STATUS_NO_MEMORY, "Not enough memory."},
    {STATUS_ACCESS_DENIED, "Access is denied."},
    {STATUS_IMAGE_ALREADY_LOADED, "The driver is loaded already."},
    {STATUS_DLL_NOT_FOUND, "A module that the driver imports from is not loaded."},
    {STATUS_DRIVER_ORDINAL_NOT_FOUND,
     "The driver imports an ordinal that its module does not export."},
    {STATUS_DRIVER_ENTRYPOINT_NOT_FOUND, "The driver module has no entry point."},
    {STATUS_FLT_NOT_INITIALIZED, "The filter manager is not running."},
    {STATUS_FLT_DELETING_OBJECT, "The filter is being unregistered."},
    {STATUS_FLT_DO_NOT_ATTACH, "The filter does not attach to this volume."},
    {STATUS_BUFFER_TOO_SMALL, "The buffer is too small."},
    {STATUS_OBJECT_NAME_NOT_FOUND, "The object name was not found."},
    {STATUS_OBJECT_NAME_COLLISION, "The object name already exists."},
    {STATUS_OBJECT_PATH_NOT_FOUND, "The object path was not found."},
    {STATUS_INSUFFICIENT_RESOURCES, "Insufficient system resources."},
    {STATUS_DEVICE_NOT_READY, "The device is not ready."},
    {STATUS_NOT_SUPPORTED, "The request is not supported."},
    {STATUS_CANCELLED, "The I/O request was cancelled."},
    {STATUS_IO_DEVICE_ERROR, "The I/O device reported an I/O error."},
    {STATUS_DRIVER_INTERNAL_ERROR, "The driver reported an internal error."},
    {STATUS_DISK_FULL, "The disk is full."},
    {STATUS_PROCEDURE_NOT_FOUND, "The specified procedure could not be found."},
    {STATUS_REGISTRY_CORRUPT, "The registry store or a saved key file is corrupt."},
    {STATUS_REGISTRY_IO_FAILED, "An I/O operation on the registry store failed."},
    {STATUS_KEY_DELETED, "The registry key has been deleted."},
    {STATUS_INVALID_HANDLE, "The handle is invalid."},
    {STATUS_DISK_CORRUPT_ERROR, "The file system structure on the disk is corrupt."},
    {STATUS_OBJECT_NAME_INVALID, "The object name is invalid."},
    {STATUS_OBJECT_TYPE_MISMATCH, "The object is not of the expected type."},
    {STATUS_NO_MORE_ENTRIES, "No more entries are available."},
    {STATUS_REQUEST_NOT_ACCEPTED,
     "No more connections can be made: this user holds as many as the server accepts."},
    {STATUS_NO_MORE_FILES, "No more files were found."},
    {STATUS_SHARING_VIOLATION, "The file is in use by another open."},
    {STATUS_NOT_LOCKED, "The volume is not locked."},
    {STATUS_VOLUME_DISMOUNTED, "The volume was dismounted."},
    {STATUS_DELETE_PENDING, "A delete is pending on the file."},
    {STATUS_NAME_TOO_LONG, "The name is too long."},
    {STATUS_NOT_FOUND, "The object was not found."},
    {STATUS_INTERNAL_ERROR, "An internal error occurred."},
    {STATUS_NO_SUCH_LOGON_SESSION, "A specified logon session does not exist."},
};

const Text<uint32_t> kWin32[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available."},
    {ERROR_INVALID_ADDRESS, "The address is not the start of a mapped view."},
    {ERROR_MAPPED_ALIGNMENT,
     "The offset of the view is not a multiple of the allocation granularity."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a call is too small."},
    {ERROR_ALREADY_EXISTS, "The file or object already exists."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT,
     "The structure of a registry file is corrupt, or a saved key file is not valid."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation on the registry store failed."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_INVALID_NAME, "The file name, directory name, or volume label syntax is incorrect."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_NOT_FOUND, "Element not found."},
    {1295, "The caller's share of the storage is used up."},  // ERROR_DISK_QUOTA_EXCEEDED
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_ABANDONED_WAIT_0, "The wait was abandoned: the handle was closed."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_REQ_NOT_ACCEP,
     "No more connections can be made: this user holds as many as the server accepts."},
    {ERROR_DIR_NOT_ROOT, "The directory is not a subdirectory of the root directory."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_INCORRECT_SIZE, "Incorrect size argument."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_NO_THREAD, "A thread could not be created for the service."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_INVALID_SERVICE_ACCOUNT, "The account name is invalid or does not exist."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started, because it is disabled."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_LOGON_FAILED, "The service did not start due to a logon failure."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_DUPLICATE_SERVICE_NAME,
     "The name is already in use as either a service name or a service display name."},
    {ERROR_SHUTDOWN_IN_PROGRESS, "A system shutdown is in progress."},
    {ERROR_NO_SHUTDOWN_IN_PROGRESS,
     "Unable to abort the system shutdown because no shutdown was in progress."},
    {ERROR_SERVICE_NOT_IN_EXE,
     "The executable program that this service is configured to run in does not implement the "
     "service."},
};

const Text<HRESULT> kHr[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "The operation completed; the answer is false."},
    {E_NOTIMPL, "Not implemented."},
    {E_NOINTERFACE, "No such interface supported."},
    {E_POINTER, "Invalid pointer."},
    {E_ABORT, "Operation aborted."},
    {E_FAIL, "Unspecified error."},
    {E_UNEXPECTED, "Catastrophic failure."},
    {E_ACCESSDENIED, "General access denied error."},
    {E_OUTOFMEMORY, "Ran out of memory."},
    {E_INVALIDARG, "One or more arguments are invalid."},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {RPC_E_TIMEOUT, "This operation returned because the timeout period expired."},
    {RPC_E_INVALID_DATA, "Invalid data was received from the other side."},
    {DISP_E_MEMBERNOTFOUND, "Member not found."},
    {DISP_E_BADVARTYPE, "Bad variable type."},
    {DISP_E_BADINDEX, "Invalid index."},
    {DISP_E_ARRAYISLOCKED, "Memory is locked."},
    {E_HANDLE, "Invalid handle."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)."},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class."},
    {CONNECT_E_NOCONNECTION, "There is no connection for this connection ID."},
    {CONNECT_E_ADVISELIMIT,
     "This implementation's limit for advisory connections has been reached."},
    {CONNECT_E_CANNOTCONNECT, "Connection attempt failed."},
    {DISP_E_UNKNOWNNAME, "Unknown name."},
    {DISP_E_TYPEMISMATCH, "Type mismatch."},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
    {RPC_E_SERVERFAULT, "The server threw an exception."},
    {CO_E_SERVER_EXEC_FAILURE, "Server execution failed."},
    {REGDB_E_CLASSNOTREG, "Class not registered."},
};

template <typename Code, size_t N>
const char* find(const Text<Code> (&table)[N], Code c) {
  for (const auto& t : table)
    if (t.code == c) return t.text;
  return nullptr;
}

std::string hex(const char* what, uint32_t v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s 0x%08X", what, v);
  return buf;
}

}  // namespace

std::string nt_status_text(NTSTATUS s) {
  if (const char* t = find(kNt, s)) return t;
  return hex("NTSTATUS", static_cast<uint32_t>(s));
}

std::string win32_error_text(uint32_t e) {
  if (const char* t = find(kWin32, e)) return t;
  return "Win32 error " + std::to_string(e);
}

std::string hresult_text(HRESULT hr) {
  if (const char* t = find(kHr, hr)) return t;
  if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u)
    return win32_error_text(static_cast<uint32_t>(hr) & 0xFFFF);
  return hex("HRESULT", static_cast<uint32_t>(hr));
}

uint32_t win32_from_errno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
      return ERROR_BUSY;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EISDIR:
      return ERROR_DIRECTORY;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
      return ERROR_GEN_FAILURE;
    case ECONNREFUSED:
    case ENOTCONN:
    case ECONNRESET:
      return ERROR_PIPE_NOT_CONNECTED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

NTSTATUS ntstatus_from_errno(int err) {
  switch (err) {
    case 0:
      return STATUS_SUCCESS;
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EROFS:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case EBADF:
      return STATUS_INVALID_HANDLE;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EINVAL:
      return STATUS_INVALID_PARAMETER;
    case ENOSPC:
      return STATUS_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EBUSY:
      return STATUS_DEVICE_BUSY;
    case ENOTEMPTY:
      return STATUS_DIRECTORY_NOT_EMPTY;
    case ENAMETOOLONG:
      return STATUS_NAME_TOO_LONG;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ETIMEDOUT:
      return STATUS_IO_TIMEOUT;
    case ECANCELED:
      return STATUS_CANCELLED;
    case ENOTSUP:
      return STATUS_NOT_SUPPORTED;
    case EIO:
      return STATUS_DEVICE_DATA_ERROR;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

uint32_t win32_from_ntstatus(NTSTATUS s) {
  switch (s) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_PENDING:
      return ERROR_IO_PENDING;
    case STATUS_TIMEOUT:
      return ERROR_TIMEOUT;
    case STATUS_BUFFER_OVERFLOW:
      return ERROR_MORE_DATA;
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_INVALID_DEVICE_REQUEST:
      return ERROR_INVALID_FUNCTION;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_END_OF_FILE:
      return ERROR_HANDLE_EOF;
    case STATUS_NO_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_NO_SUCH_FILE:
      return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_SHARING_VIOLATION:
      return ERROR_SHARING_VIOLATION;
    case STATUS_REQUEST_NOT_ACCEPTED:
      return ERROR_REQ_NOT_ACCEP;
    case STATUS_DISK_FULL:
      return ERROR_DISK_FULL;
    case STATUS_DEVICE_NOT_READY:
    case STATUS_NO_MEDIA_IN_DEVICE:
      return ERROR_NOT_READY;
    case STATUS_MEDIA_WRITE_PROTECTED:
      return ERROR_WRITE_PROTECT;
    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case STATUS_DEVICE_BUSY:
      return ERROR_BUSY;
    case STATUS_NOT_FOUND:
      return ERROR_NOT_FOUND;
    case STATUS_REGISTRY_CORRUPT:
      return ERROR_REGISTRY_CORRUPT;
    case STATUS_REGISTRY_IO_FAILED:
      return ERROR_REGISTRY_IO_FAILED;
    case STATUS_KEY_DELETED:
      return ERROR_KEY_DELETED;
    case STATUS_UNRECOGNIZED_VOLUME:
      return ERROR_UNRECOGNIZED_VOLUME;
    case STATUS_DEVICE_DATA_ERROR:
    case STATUS_CRC_ERROR:
      return ERROR_CRC;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace vyk
