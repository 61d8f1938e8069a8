#include "platform/kernel/flt/replayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/casefold.h"
#include "platform/win/paths/paths.h"

namespace vyk::flt {

namespace {

FLT_PARAMETERS params_of(const ReplayStep& s, IO_SECURITY_CONTEXT* security) {
  FLT_PARAMETERS p{};
  switch (s.kind) {
    case ReplayStep::Create:
      security->DesiredAccess = s.access;
      security->FullCreateOptions = s.options;
      p.Create.SecurityContext = security;
      p.Create.Options = (s.disposition << 24) | (s.options & 0x00FFFFFF);
      p.Create.ShareAccess = static_cast<USHORT>(s.share);
      break;
    case ReplayStep::Write:
      p.Write.Length = static_cast<ULONG>(s.data.size());
      p.Write.ByteOffset.QuadPart = s.offset;
      p.Write.WriteBuffer = const_cast<uint8_t*>(s.data.data());
      break;
    case ReplayStep::SetInformation:
      p.SetFileInformation.Length = static_cast<ULONG>(s.info.size());
      p.SetFileInformation.FileInformationClass = s.info_class;
      p.SetFileInformation.InfoBuffer = const_cast<uint8_t*>(s.info.data());
      if ((s.info_class == FileRenameInformation || s.info_class == FileLinkInformation) &&
          !s.info.empty())
        p.SetFileInformation.ReplaceIfExists = s.info[0];
      break;
    case ReplayStep::FileSystemControl:
      p.FileSystemControl.Common.FsControlCode = s.code;
      break;
    case ReplayStep::DeviceControl:
      p.DeviceIoControl.Common.IoControlCode = s.code;
      break;
    case ReplayStep::SectionSync:
      p.AcquireForSectionSynchronization.SyncType = s.sync_type;
      p.AcquireForSectionSynchronization.PageProtection = s.page_protection;
      break;
    default:
      break;
  }
  return p;
}

UCHAR major_of(ReplayStep::Kind k) {
  switch (k) {
    case ReplayStep::Create:
      return IRP_MJ_CREATE;
    case ReplayStep::Write:
      return IRP_MJ_WRITE;
    case ReplayStep::SetInformation:
      return IRP_MJ_SET_INFORMATION;
    case ReplayStep::FileSystemControl:
      return IRP_MJ_FILE_SYSTEM_CONTROL;
    case ReplayStep::DeviceControl:
      return IRP_MJ_DEVICE_CONTROL;
    case ReplayStep::Cleanup:
      return IRP_MJ_CLEANUP;
    case ReplayStep::Close:
      return IRP_MJ_CLOSE;
    case ReplayStep::SectionSync:
      return IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION;
  }
  return IRP_MJ_CREATE;
}

NTSTATUS errno_status() { return vyk::ntstatus_from_errno(errno); }

}  // namespace

Replayer::Replayer(FilterManager& manager, std::u16string device, std::filesystem::path folder)
    : manager_(manager), device_(std::move(device)), folder_(std::move(folder)) {
  caller.pid = getpid();
}

Replayer::~Replayer() {
  for (auto& [name, file] : opens_) ObDereferenceObject(file);
}

PFILE_OBJECT Replayer::file(const std::string& open) const {
  auto it = opens_.find(open);
  return it == opens_.end() ? nullptr : it->second;
}

std::vector<uint8_t> Replayer::rename_information(const std::u16string& target, bool replace) {
  std::vector<uint8_t> out(offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * 2);
  FILE_RENAME_INFORMATION head{};
  head.ReplaceIfExists = replace;
  head.FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(out.data(), &head, offsetof(FILE_RENAME_INFORMATION, FileName));
  std::memcpy(out.data() + offsetof(FILE_RENAME_INFORMATION, FileName), target.data(),
              target.size() * 2);
  return out;
}

std::string Replayer::host_of(std::u16string_view rest) const {
  return host_path_below(folder_, rest);
}

std::vector<NTSTATUS> Replayer::run(const std::vector<ReplayStep>& steps) {
  std::vector<NTSTATUS> out;
  for (const ReplayStep& s : steps) out.push_back(step(s));
  return out;
}

NTSTATUS Replayer::step(const ReplayStep& s) {
  const Caller who = s.caller.pid ? s.caller : caller;
  IO_SECURITY_CONTEXT security{};
  Operation op;
  op.major = major_of(s.kind);
  op.minor = s.kind == ReplayStep::FileSystemControl ? s.minor : 0;
  op.params = params_of(s, &security);

  if (s.kind == ReplayStep::Create) {
    if (opens_.count(s.open)) return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT file = manager_.file_object(device_, s.name, -1, s.access, s.share);
    if (!file) return STATUS_INSUFFICIENT_RESOURCES;
    if (!s.filter_contexts)
      static_cast<FSRTL_COMMON_FCB_HEADER*>(file->FsContext)->Flags2 &=
          ~FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    op.file = file;
    op.perform = [&](IO_STATUS_BLOCK* io) {
      const std::string host = host_of(s.name);
      struct stat st;
      const bool exists = ::stat(host.c_str(), &st) == 0;
      const bool write =
          s.access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL);
      int flags = O_CLOEXEC | O_NOFOLLOW | (write ? O_RDWR : O_RDONLY);
      ULONG_PTR info = FILE_OPENED;
      switch (s.disposition) {
        case FILE_OPEN:
          if (!exists) return void(*io = {STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST});
          break;
        case FILE_CREATE:
          if (exists) return void(*io = {STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS});
          flags |= O_CREAT | O_EXCL;
          info = FILE_CREATED;
          break;
        case FILE_OPEN_IF:
          flags |= O_CREAT;
          info = exists ? FILE_OPENED : FILE_CREATED;
          break;
        case FILE_OVERWRITE:
          if (!exists) return void(*io = {STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST});
          flags = (flags & ~O_ACCMODE) | O_RDWR | O_TRUNC;
          info = FILE_OVERWRITTEN;
          break;
        case FILE_OVERWRITE_IF:
        case FILE_SUPERSEDE:
          flags = (flags & ~O_ACCMODE) | O_RDWR | O_CREAT | O_TRUNC;
          info = !exists                           ? FILE_CREATED
                 : s.disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                                                   : FILE_OVERWRITTEN;
          break;
        default:
          return void(*io = {STATUS_INVALID_PARAMETER, 0});
      }
      if (exists && S_ISDIR(st.st_mode)) flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      const int fd = ::open(host.c_str(), flags, 0644);
      if (fd < 0) return void(*io = {errno_status(), 0});
      FilterManager::set_file(file, fd, host);
      const NTSTATUS shared = manager_.check_share(file, s.access, s.share);
      if (!NT_SUCCESS(shared)) return void(*io = {shared, 0});
      *io = {STATUS_SUCCESS, info};
    };
    IO_STATUS_BLOCK io = manager_.run(device_, who, op);
    NTSTATUS st = io.Status;
    if (NT_SUCCESS(st) && FilterManager::cancelled(file)) st = STATUS_CANCELLED;
    if (!NT_SUCCESS(st)) {
      ObDereferenceObject(file);  // never opened as far as the caller knows
      return st;
    }
    opens_[s.open] = file;
    return st;
  }

  PFILE_OBJECT file = this->file(s.open);
  if (!file) return STATUS_INVALID_HANDLE;
  op.file = file;
  const int fd = FilterManager::fd_of(file);
  switch (s.kind) {
    case ReplayStep::Write:
      op.perform = [&](IO_STATUS_BLOCK* io) {
        const ssize_t n = pwrite(fd, s.data.data(), s.data.size(), static_cast<off_t>(s.offset));
        *io = n < 0 ? IO_STATUS_BLOCK{errno_status(), 0}
                    : IO_STATUS_BLOCK{STATUS_SUCCESS, static_cast<ULONG_PTR>(n)};
      };
      break;
    case ReplayStep::SetInformation:
      op.perform = [&](IO_STATUS_BLOCK* io) {
        *io = {STATUS_SUCCESS, 0};
        const std::string host = FilterManager::host_path_of(file);
        switch (s.info_class) {
          case FileRenameInformation:
          case FileLinkInformation: {
            if (s.info.size() < offsetof(FILE_RENAME_INFORMATION, FileName))
              return void(io->Status = STATUS_INVALID_PARAMETER);
            FILE_RENAME_INFORMATION head;
            std::memcpy(&head, s.info.data(), offsetof(FILE_RENAME_INFORMATION, FileName));
            std::u16string target(head.FileNameLength / 2, u'\0');
            std::memcpy(
                target.data(), s.info.data() + offsetof(FILE_RENAME_INFORMATION, FileName),
                std::min<size_t>(head.FileNameLength,
                                 s.info.size() - offsetof(FILE_RENAME_INFORMATION, FileName)));
            std::u16string rest;
            if (vyk::u16_istarts_with(target, device_ + u"\\"))
              rest = target.substr(device_.size());
            else if (!target.empty() && target[0] == u'\\')
              return void(io->Status = STATUS_NOT_SUPPORTED);
            else {
              const std::u16string from(file->FileName.Buffer, file->FileName.Length / 2);
              rest = from.substr(0, from.rfind(u'\\') + 1) + target;
            }
            const std::string to = host_of(rest);
            struct stat st;
            if (!head.ReplaceIfExists && ::lstat(to.c_str(), &st) == 0)
              return void(io->Status = STATUS_OBJECT_NAME_COLLISION);
            const int r = s.info_class == FileLinkInformation ? ::link(host.c_str(), to.c_str())
                                                              : ::rename(host.c_str(), to.c_str());
            if (r != 0) return void(io->Status = errno_status());
            if (s.info_class == FileRenameInformation) FilterManager::set_file(file, fd, to);
            return;
          }
          case FileDispositionInformation:
            FilterManager::delete_at_close(file, !s.info.empty() && s.info[0]);
            return;
          case FileAllocationInformation:
            return;
          case FileEndOfFileInformation: {
            FILE_END_OF_FILE_INFORMATION e{};
            std::memcpy(&e, s.info.data(), std::min(sizeof e, s.info.size()));
            if (ftruncate(fd, e.EndOfFile.QuadPart) != 0) io->Status = errno_status();
            return;
          }
          default:
            io->Status = FltSetInformationFile(nullptr, file, const_cast<uint8_t*>(s.info.data()),
                                               static_cast<ULONG>(s.info.size()), s.info_class);
        }
      };
      break;
    case ReplayStep::Cleanup:
      op.perform = [&](IO_STATUS_BLOCK* io) {
        manager_.release_share(file);
        if (FilterManager::deletes_at_close(file)) {
          ::unlink(FilterManager::host_path_of(file).c_str());
          FilterManager::delete_at_close(file, false);
        }
        *io = {STATUS_SUCCESS, 0};
      };
      break;
    case ReplayStep::Close:
      op.perform = [](IO_STATUS_BLOCK* io) { *io = {STATUS_SUCCESS, 0}; };
      break;
    default:  // controls and section synchronization pass below unchanged
      op.perform = [](IO_STATUS_BLOCK* io) { *io = {STATUS_SUCCESS, 0}; };
      break;
  }
  IO_STATUS_BLOCK io = manager_.run(device_, who, op);
  if (s.kind == ReplayStep::Close) {
    opens_.erase(s.open);
    ObDereferenceObject(file);
  }
  return io.Status;
}

}  // namespace vyk::flt
