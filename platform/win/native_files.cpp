#include "platform/win/native_files.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/dir_notify.h"
#include "platform/win/paths/drives.h"
#include "platform/win/sync/handle.h"

namespace {

NTSTATUS name_of(const OBJECT_ATTRIBUTES* a, std::u16string* out) {
  if (!a || !a->ObjectName || !a->ObjectName->Buffer || a->RootDirectory)
    return STATUS_INVALID_PARAMETER;
  *out = std::u16string(a->ObjectName->Buffer, a->ObjectName->Length / 2);
  return out->empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
}

NTSTATUS fail(IO_STATUS_BLOCK* io, NTSTATUS s) {
  if (io) {
    io->Status = s;
    io->Information = 0;
  }
  return s;
}

}  // namespace

NTSTATUS ntstatus_from_file_error(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_SHARING_VIOLATION:
      return STATUS_SHARING_VIOLATION;
    case ERROR_WRITE_PROTECT:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case ERROR_DISK_FULL:
      return STATUS_DISK_FULL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return STATUS_NO_MEMORY;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_NOT_SUPPORTED:
      return STATUS_NOT_SUPPORTED;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    default:
      return STATUS_IO_DEVICE_ERROR;
  }
}

NTSTATUS NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* io, LARGE_INTEGER*, ULONG, ULONG share, ULONG disposition,
                      ULONG options, PVOID, ULONG) {
  if (!file) return fail(io, STATUS_INVALID_PARAMETER);
  *file = INVALID_HANDLE_VALUE;
  std::u16string name;
  if (NTSTATUS s = name_of(attributes, &name)) return fail(io, s);
  DWORD win = 0;
  switch (disposition) {
    case FILE_OPEN:
      win = OPEN_EXISTING;
      break;
    case FILE_CREATE:
      win = CREATE_NEW;
      break;
    case FILE_OPEN_IF:
      win = OPEN_ALWAYS;
      break;
    case FILE_OVERWRITE:
      win = TRUNCATE_EXISTING;
      break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      win = CREATE_ALWAYS;
      break;
    default:
      return fail(io, STATUS_INVALID_PARAMETER);
  }
  if (disposition == FILE_OPEN) {
    // A folder opens for listing and change notification.
    DWORD e = ERROR_SUCCESS;
    const std::string host = vyk::win::host_file_path(name, &e);
    struct ::stat st {};
    if (!e && vyk::win::file_env().lstat(host, &st) == ERROR_SUCCESS && S_ISDIR(st.st_mode)) {
      if (options & FILE_NON_DIRECTORY_FILE) return fail(io, STATUS_FILE_IS_A_DIRECTORY);
      HANDLE h = vyk::win::open_directory_handle(host);
      if (h == INVALID_HANDLE_VALUE) return fail(io, ntstatus_from_file_error(::GetLastError()));
      *file = h;
      if (io) {
        io->Status = STATUS_SUCCESS;
        io->Information = FILE_OPENED;
      }
      return STATUS_SUCCESS;
    }
  }
  DWORD rights = 0;
  if (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) rights |= GENERIC_READ;
  if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA))
    rights |= GENERIC_WRITE;
  HANDLE h = vyk::win::create_file(name.c_str(), rights, share, win, 0);
  const DWORD e = ::GetLastError();
  if (h == INVALID_HANDLE_VALUE) return fail(io, ntstatus_from_file_error(e));
  *file = h;
  if (io) {
    io->Status = STATUS_SUCCESS;
    io->Information = win == CREATE_NEW ? FILE_CREATED
                      : win == CREATE_ALWAYS || win == TRUNCATE_EXISTING
                          ? (e == ERROR_ALREADY_EXISTS ? FILE_OVERWRITTEN : FILE_CREATED)
                      : win == OPEN_ALWAYS && e != ERROR_ALREADY_EXISTS ? FILE_CREATED
                                                                        : FILE_OPENED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NtOpenFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* io, ULONG share, ULONG options) {
  return NtCreateFile(file, access, attributes, io, nullptr, 0, share, FILE_OPEN, options, nullptr,
                      0);
}

NTSTATUS NtQueryAttributesFile(OBJECT_ATTRIBUTES* attributes, FILE_BASIC_INFORMATION* info) {
  std::u16string name;
  if (NTSTATUS s = name_of(attributes, &name)) return s;
  if (!info) return STATUS_INVALID_PARAMETER;
  const DWORD a = GetFileAttributesW(name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return ntstatus_from_file_error(::GetLastError());
  WIN32_FIND_DATAW fd{};
  std::memset(info, 0, sizeof *info);
  HANDLE f = FindFirstFileW(name.c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    info->CreationTime.QuadPart = vyk::filetime_ticks(fd.ftCreationTime);
    info->LastAccessTime.QuadPart = vyk::filetime_ticks(fd.ftLastAccessTime);
    info->LastWriteTime.QuadPart = vyk::filetime_ticks(fd.ftLastWriteTime);
    info->ChangeTime = info->LastWriteTime;
    FindClose(f);
  }
  info->FileAttributes = a;
  return STATUS_SUCCESS;
}

NTSTATUS NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID, IO_STATUS_BLOCK* io,
                    PVOID buffer, ULONG length, LARGE_INTEGER* offset, ULONG* key) {
  if (event || apc || key || !io || (!buffer && length)) return fail(io, STATUS_INVALID_PARAMETER);
  if (!vyk::win::is_file_handle(file)) return fail(io, STATUS_INVALID_HANDLE);
  if (offset && offset->QuadPart < 0) return fail(io, STATUS_INVALID_PARAMETER);
  uint64_t at = offset ? uint64_t(offset->QuadPart) : 0;
  DWORD done = 0;
  if (!vyk::win::file_read(file, buffer, length, &done, offset ? &at : nullptr))
    return fail(io, ntstatus_from_file_error(::GetLastError()));
  if (done == 0 && length != 0) return fail(io, STATUS_END_OF_FILE);
  io->Status = STATUS_SUCCESS;
  io->Information = done;
  return STATUS_SUCCESS;
}

NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS klass) {
  const std::string host = vyk::win::file_host_path(file);
  if (host.empty()) return fail(io, STATUS_INVALID_HANDLE);
  if (!info) return fail(io, STATUS_INVALID_PARAMETER);
  DWORD e = ERROR_SUCCESS;
  const std::u16string path = vyk::u16(host);
  switch (klass) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return fail(io, STATUS_INFO_LENGTH_MISMATCH);
      const ULONG a = static_cast<FILE_BASIC_INFORMATION*>(info)->FileAttributes;
      if (a && !SetFileAttributesW(path.c_str(), a)) e = ::GetLastError();
      break;
    }
    case FileDispositionInformation:
      if (length < sizeof(FILE_DISPOSITION_INFORMATION))
        return fail(io, STATUS_INFO_LENGTH_MISMATCH);
      if (static_cast<FILE_DISPOSITION_INFORMATION*>(info)->DeleteFile &&
          !DeleteFileW(path.c_str()))
        e = ::GetLastError();
      break;
    default:
      return fail(io, STATUS_INVALID_INFO_CLASS);
  }
  const NTSTATUS s = ntstatus_from_file_error(e);
  return fail(io, s);
}

NTSTATUS NtClose(HANDLE handle) {
  return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// ---- symbolic links ----

namespace {

class SymbolicLink final : public vyk::win::HandleObject {
 public:
  explicit SymbolicLink(std::u16string target) : target_(std::move(target)) {}
  const std::u16string& target() const { return target_; }

 private:
  const std::u16string target_;
};

// What a link name leads to: the DOS device names first, then the table's
// other links.
std::optional<std::u16string> link_target(const std::u16string& name) {
  for (std::u16string_view prefix :
       {std::u16string_view(u"\\??\\"), std::u16string_view(u"\\DosDevices\\"),
        std::u16string_view(u"\\GLOBAL??\\")}) {
    if (!vyk::u16_istarts_with(name, prefix)) continue;
    const std::u16string rest = name.substr(prefix.size());
    if (rest.empty() || rest.find(u'\\') != std::u16string::npos) return std::nullopt;
    const bool global = prefix == u"\\GLOBAL??\\";
    auto targets =
        global ? vyk::win::global_dos_device_targets(rest) : vyk::win::dos_device_targets(rest);
    if (targets.empty()) return std::nullopt;
    return targets.front();
  }
  return vyk::win::object_link_target(name);
}

}  // namespace

NTSTATUS NtOpenSymbolicLinkObject(HANDLE* link, ACCESS_MASK, OBJECT_ATTRIBUTES* attributes) {
  if (!link) return STATUS_INVALID_PARAMETER;
  *link = nullptr;
  std::u16string name;
  if (NTSTATUS s = name_of(attributes, &name); s != STATUS_SUCCESS) return s;
  auto target = link_target(name);
  if (!target) return STATUS_OBJECT_NAME_NOT_FOUND;
  *link = vyk::win::publish(new SymbolicLink(*target));
  return STATUS_SUCCESS;
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returned_length) {
  vyk::win::ObjectRef holder;
  auto* l = vyk::win::resolve_as<SymbolicLink>(link, holder);
  if (!l) return STATUS_INVALID_HANDLE;
  if (!target) return STATUS_INVALID_PARAMETER;
  const size_t bytes = l->target().size() * 2;
  if (returned_length) *returned_length = static_cast<ULONG>(bytes);
  if (bytes > target->MaximumLength || (bytes && !target->Buffer)) return STATUS_BUFFER_TOO_SMALL;
  if (bytes) std::memcpy(target->Buffer, l->target().data(), bytes);
  target->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}
