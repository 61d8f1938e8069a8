#include "platform/kernel/fsd/file_systems.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/kernel/fs/fsctl.h"
#include "platform/kernel/fs/volume.h"
#include "platform/kernel/storage/block_adapter.h"
#include "platform/kernel/storage/storage.h"
#include "platform/kernel/zw.h"
#include "platform/win/paths/paths.h"

namespace vyk::kernel::fsd {

// One open of a file or of the volume (FsContext of its file object).
struct OpenFile {
  bool volume = false;
  std::u16string path;  // below the root, '\'-separated, no leading '\'
  std::u16string key;   // upper-cased path, for sharing
  int fd = -1;          // the file in the host mount, when there is one
  bool directory = false;
  ACCESS_MASK access = 0;
  ULONG share = 0;
  PFILE_OBJECT file = nullptr;
  bool stale = false;  // opened before a dismount: only cleanup, close and unlock work
};

namespace {

std::u16string upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

FileSystems* g_instance = nullptr;

NTSTATUS dispatch_entry(PDEVICE_OBJECT device, PIRP irp) {
  return g_instance->dispatch(device, irp);
}
void unload_entry(PDRIVER_OBJECT) {}

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = dispatch_entry;
  driver->DriverUnload = unload_entry;
  return STATUS_SUCCESS;
}

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR information = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

bool reads_data(ACCESS_MASK a) { return a & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL); }
bool writes_data(ACCESS_MASK a) {
  return a & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL);
}
bool deletes(ACCESS_MASK a) { return a & (DELETE | GENERIC_ALL); }

// The sharing check of a new open against the opens already there.
bool share_conflict(const std::vector<OpenFile*>& opens, ACCESS_MASK access, ULONG share) {
  for (const OpenFile* o : opens) {
    if ((reads_data(access) && !(o->share & FILE_SHARE_READ)) ||
        (writes_data(access) && !(o->share & FILE_SHARE_WRITE)) ||
        (deletes(access) && !(o->share & FILE_SHARE_DELETE)) ||
        (reads_data(o->access) && !(share & FILE_SHARE_READ)) ||
        (writes_data(o->access) && !(share & FILE_SHARE_WRITE)) ||
        (deletes(o->access) && !(share & FILE_SHARE_DELETE)))
      return true;
  }
  return false;
}

int64_t filetime_of(const timespec& t) {
  return (static_cast<int64_t>(t.tv_sec) + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}

}  // namespace

// A mounted volume. Lives as long as the FileSystems (a dismounted volume
// keeps its record so that late requests on old handles find it).
struct Mounted {
  std::u16string name;
  PDEVICE_OBJECT pdo = nullptr;    // referenced; the device that carries the VPB
  PDEVICE_OBJECT fsdev = nullptr;  // our volume device
  // Handed to the files open at a dismount, so that their requests still
  // reach fsdev after the volume's own VPB no longer leads here.
  VPB spare_vpb{};
  std::unique_ptr<storage::DeviceBlockDevice> blocks;
  std::unique_ptr<kfs::FsVolume> reader;
  // Guards everything below; taken after FileSystems::mu_ when both are
  // held; never held across a hook.
  std::mutex mu;
  bool dismounted = false;
  PFILE_OBJECT locked_by = nullptr;
  std::map<std::u16string, std::vector<OpenFile*>> opens;  // by key ("" = the volume)
  size_t open_count = 0;
};

namespace {

// Takes an open out of the volume's sharing state; m.mu held.
void forget_open(Mounted& m, OpenFile* f) {
  auto& v = m.opens[f->key];
  std::erase(v, f);
  if (v.empty()) m.opens.erase(f->key);
  --m.open_count;
}

}  // namespace

bool FileSystems::held(Mounted& m, const char* call) {
  if (hooks_.wait_on_held_volumes || !VykVolumeWritesHeld(m.pdo)) return false;
  if (hooks_.held_call) {
    hooks_.held_call(m.name, call);
  } else {
    const std::string what =
        std::string(call) + " on " + vyk::u8(m.name) + " while its writes are held";
    ::vyk::kernel::assert_failed(what.c_str(), __FILE__, __LINE__);
  }
  return true;
}

FileSystems::FileSystems(Runtime& rt, Hooks hooks) : rt_(rt), hooks_(std::move(hooks)) {
  g_instance = this;
  status_ = rt_.load_driver(u"Ntfs", driver_entry, &ntfs_);
  if (NT_SUCCESS(status_)) status_ = rt_.load_driver(u"Fastfat", driver_entry, &fat_);
}

FileSystems::~FileSystems() {
  std::map<std::u16string, std::unique_ptr<Mounted>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(volumes_);
  }
  for (auto& [key, m] : all) {
    if (!m->dismounted && m->pdo->Vpb) {
      m->pdo->Vpb->Flags &= ~VPB_MOUNTED;
      m->pdo->Vpb->DeviceObject = nullptr;
    }
    m->reader.reset();
    m->blocks.reset();
    IoDeleteDevice(m->fsdev);
    ObDereferenceObject(m->pdo);
  }
  if (ntfs_) rt_.unload_driver(ntfs_);
  if (fat_) rt_.unload_driver(fat_);
  if (g_instance == this) g_instance = nullptr;
}

NTSTATUS FileSystems::mount(const std::u16string& volume) {
  const std::u16string key = upper(volume);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(key);
    if (it != volumes_.end() && !it->second->dismounted) return STATUS_SUCCESS;
  }
  PDEVICE_OBJECT pdo = storage::reference_device_by_name(volume);
  if (!pdo) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!pdo->Vpb) {
    ObDereferenceObject(pdo);
    return STATUS_UNRECOGNIZED_VOLUME;
  }
  auto blocks = std::make_unique<storage::DeviceBlockDevice>(pdo);
  std::unique_ptr<kfs::FsVolume> reader;
  NTSTATUS st = blocks->status();
  if (NT_SUCCESS(st)) st = kfs::open_volume(*blocks, &reader);
  if (!NT_SUCCESS(st)) {
    ObDereferenceObject(pdo);
    return st;
  }
  const bool ntfs = reader->identity().file_system == u"NTFS";

  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = volumes_[key];
  if (slot) {  // a dismounted record: mount it again
    std::lock_guard<std::mutex> ml(slot->mu);
    ObDereferenceObject(pdo);
    if (!slot->dismounted) return STATUS_SUCCESS;  // a concurrent mount came first
    slot->reader = std::move(reader);
    slot->blocks = std::move(blocks);
    slot->dismounted = false;
    slot->pdo->Vpb->DeviceObject = slot->fsdev;
    slot->pdo->Vpb->Flags |= VPB_MOUNTED;
    return STATUS_SUCCESS;
  }
  PDEVICE_OBJECT fsdev = nullptr;
  st = IoCreateDevice(ntfs ? ntfs_ : fat_, sizeof(void*), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0,
                      FALSE, &fsdev);
  if (!NT_SUCCESS(st)) {
    volumes_.erase(key);
    ObDereferenceObject(pdo);
    return st;
  }
  auto m = std::make_unique<Mounted>();
  m->name = volume;
  m->pdo = pdo;
  m->fsdev = fsdev;
  m->blocks = std::move(blocks);
  m->reader = std::move(reader);
  *static_cast<Mounted**>(fsdev->DeviceExtension) = m.get();
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  fsdev->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  ObDereferenceObject(top);
  // Transfers come with MDLs, as the volume's stack below expects of
  // requests passed down from a volume handle.
  fsdev->Flags |= DO_DIRECT_IO;
  fsdev->Flags &= ~DO_DEVICE_INITIALIZING;
  const kfs::VolumeIdentity id = m->reader->identity();
  pdo->Vpb->SerialNumber = id.serial;
  const size_t label = std::min<size_t>(id.label.size(), 32);
  std::memcpy(pdo->Vpb->VolumeLabel, id.label.data(), label * 2);
  pdo->Vpb->VolumeLabelLength = static_cast<USHORT>(label * 2);
  pdo->Vpb->DeviceObject = fsdev;
  pdo->Vpb->RealDevice = pdo;
  pdo->Vpb->Flags |= VPB_MOUNTED;
  slot = std::move(m);
  return STATUS_SUCCESS;
}

namespace {

// The open fails from now on. Its descriptor number stays its own until the
// close, but no longer pins the host mount; a transfer still running on it
// ends on the old file.
void let_go(OpenFile* o) {
  o->stale = true;
  if (o->fd < 0) return;
  if (!o->directory) ::fsync(o->fd);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup3(null, o->fd, O_CLOEXEC);
    ::close(null);
  }
}

}  // namespace

void FileSystems::release_host_files(const std::u16string& volume) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(upper(volume));
  if (it == volumes_.end()) return;
  std::lock_guard<std::mutex> ml(it->second->mu);
  for (auto& [key, opens] : it->second->opens)
    for (OpenFile* o : opens)
      if (o->fd >= 0) let_go(o);
}

void FileSystems::dismount(const std::u16string& volume) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(upper(volume));
  if (it == volumes_.end()) return;
  Mounted& m = *it->second;
  std::lock_guard<std::mutex> ml(m.mu);
  if (m.dismounted) return;
  m.dismounted = true;
  m.spare_vpb = *m.pdo->Vpb;
  m.spare_vpb.DeviceObject = m.fsdev;
  for (auto& [key, opens] : m.opens)
    for (OpenFile* o : opens) {
      o->file->Vpb = &m.spare_vpb;
      let_go(o);
    }
  m.pdo->Vpb->Flags &= ~VPB_MOUNTED;
  m.pdo->Vpb->DeviceObject = nullptr;
  m.reader.reset();
  m.blocks.reset();
}

bool FileSystems::mounted(const std::u16string& volume) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(upper(volume));
  return it != volumes_.end() && !it->second->dismounted;
}

bool FileSystems::identity(const std::u16string& volume, kfs::VolumeIdentity* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = volumes_.find(upper(volume));
  if (it == volumes_.end() || it->second->dismounted) return false;
  std::lock_guard<std::mutex> ml(it->second->mu);
  *out = it->second->reader->identity();
  return true;
}

namespace {

// Host open flags for a create disposition; -1 for an unknown one.
int open_flags(ULONG disposition) {
  switch (disposition) {
    case FILE_OPEN:
      return 0;
    case FILE_CREATE:
      return O_CREAT | O_EXCL;
    case FILE_OPEN_IF:
      return O_CREAT;
    case FILE_OVERWRITE:
      return O_TRUNC;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      return O_CREAT | O_TRUNC;
    default:
      return -1;
  }
}

NTSTATUS status_of_errno(int e, bool directory_asked) {
  switch (e) {
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTDIR:
      return directory_asked ? STATUS_NOT_A_DIRECTORY : STATUS_OBJECT_PATH_NOT_FOUND;
    case EROFS:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case EXDEV:
      return STATUS_ACCESS_DENIED;  // a link leading out of the volume
    case ELOOP:
      return STATUS_ACCESS_DENIED;  // a link where none may be
    default:
      return ntstatus_from_errno(e);
  }
}

// Opens host (inside root) without following any link out of root: the
// mount's files are written by every program of the machine, and the kernel
// opens them with all rights.
// With no_links, no symbolic link is followed at all.
int open_beneath(const std::filesystem::path& root, const std::string& host, int flags, mode_t mode,
                 bool no_links = false) {
  const std::string r = root.string();
  if (host.size() <= r.size() || host.compare(0, r.size(), r) != 0 || host[r.size()] != '/') {
    errno = EACCES;
    return -1;
  }
  const int dir = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_links ? RESOLVE_NO_SYMLINKS : 0);
  const int fd =
      static_cast<int>(::syscall(SYS_openat2, dir, host.c_str() + r.size() + 1, &how, sizeof how));
  const int e = errno;
  ::close(dir);
  errno = e;
  return fd;
}

// Opens (or creates) the file at host path as the create asks; the
// Information value on success.
NTSTATUS open_host(const std::filesystem::path& root, const std::string& host, ACCESS_MASK access,
                   ULONG disposition, ULONG options, OpenFile* f, ULONG_PTR* info) {
  const int extra = open_flags(disposition);
  if (extra < 0) return STATUS_INVALID_PARAMETER;
  const bool no_links = options & FILE_OPEN_REPARSE_POINT;
  struct stat before {};
  const bool existed =
      (no_links ? ::lstat(host.c_str(), &before) : ::stat(host.c_str(), &before)) == 0;
  const bool want_dir = options & FILE_DIRECTORY_FILE;
  if (existed && S_ISDIR(before.st_mode)) {
    if (options & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_FILE_IS_A_DIRECTORY;
  } else if (existed && want_dir) {
    return STATUS_NOT_A_DIRECTORY;
  }
  if (!existed && want_dir) {
    if (!(extra & O_CREAT)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (::mkdir(host.c_str(), 0755) != 0) return status_of_errno(errno, true);
  }
  if (want_dir || (existed && S_ISDIR(before.st_mode))) {
    f->fd = open_beneath(root, host, O_RDONLY | O_DIRECTORY, 0, no_links);
    if (f->fd < 0) return status_of_errno(errno, true);
    f->directory = true;
    *info = existed ? FILE_OPENED : FILE_CREATED;
    return STATUS_SUCCESS;
  }
  const int mode = writes_data(access) || (extra & O_TRUNC) ? O_RDWR : O_RDONLY;
  f->fd = open_beneath(root, host, mode | extra, 0644, no_links);
  if (f->fd < 0) return status_of_errno(errno, false);
  if (!existed)
    *info = FILE_CREATED;
  else if (disposition == FILE_SUPERSEDE)
    *info = FILE_SUPERSEDED;
  else if (extra & O_TRUNC)
    *info = FILE_OVERWRITTEN;
  else
    *info = FILE_OPENED;
  return STATUS_SUCCESS;
}

// Passes a request on to the top of the volume's stack.
NTSTATUS pass_to_volume(Mounted& m, PIRP irp) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(m.pdo);
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS st = IoCallDriver(top, irp);
  ObDereferenceObject(top);
  return st;
}

}  // namespace

NTSTATUS FileSystems::dispatch(PDEVICE_OBJECT device, PIRP irp) {
  Mounted& m = **static_cast<Mounted**>(device->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = s->FileObject;
  auto* f = file ? static_cast<OpenFile*>(file->FsContext) : nullptr;
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE:
      return create(m, device, irp);
    case IRP_MJ_CLEANUP:
      return cleanup(m, f, irp);
    case IRP_MJ_CLOSE:
      return close_file(f, irp);
    default:
      break;
  }
  if (!f) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if ((m.dismounted || f->stale) &&
        !(f->volume && s->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL &&
          s->Parameters.FileSystemControl.FsControlCode == FSCTL_UNLOCK_VOLUME))
      return complete(irp, STATUS_VOLUME_DISMOUNTED);
  }
  switch (s->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      return read_write(m, f, irp);
    case IRP_MJ_FLUSH_BUFFERS:
      return flush_buffers(m, f, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return f->volume ? pass_to_volume(m, irp) : complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_QUERY_INFORMATION:
      return query_information(m, f, irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return query_volume_information(m, irp);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      return file_system_control(m, f, irp);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// The checks of an open under m.mu, and the open counted when they pass;
// parts gets the names below the host mount's root when the host file is to
// be opened.
NTSTATUS FileSystems::admit_open(Mounted& m, OpenFile* nf, ULONG disposition, bool writing,
                                 bool in_host, std::vector<std::u16string>* parts) {
  const std::u16string& path = nf->path;
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.dismounted) return STATUS_VOLUME_DISMOUNTED;
  if (m.locked_by) return STATUS_ACCESS_DENIED;
  if (share_conflict(m.opens[nf->key], nf->access, nf->share)) return STATUS_SHARING_VIOLATION;
  // Each open reads the volume afresh: the mount may have written since.
  if (NTSTATUS st = m.reader->refresh(); !NT_SUCCESS(st)) return st;
  if (!nf->volume) {
    std::vector<std::u16string_view> names;
    if (!kfs::split_volume_path(path, &names)) return STATUS_OBJECT_NAME_INVALID;
    // '/' would climb out of the host mount; streams are not served.
    for (std::u16string_view n : names)
      if (n.find_first_of(u"/:") != std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;
    if (in_host) {
      parts->assign(names.begin(), names.end());
    } else {
      // Queries only: the file must exist, nothing may change.
      std::vector<kfs::Extent> runs;
      NTSTATUS st = m.reader->file_extents(path, &runs);
      if (!NT_SUCCESS(st)) {
        if (st == STATUS_OBJECT_NAME_NOT_FOUND && disposition != FILE_OPEN &&
            disposition != FILE_OVERWRITE)
          st = STATUS_MEDIA_WRITE_PROTECTED;
        return st;
      }
      if (writing) return STATUS_MEDIA_WRITE_PROTECTED;
    }
  }
  // The open counts (for sharing and locks) from here; the host file is
  // opened without the lock, so that a mount that is slow to answer
  // keeps no other open of the volume waiting.
  m.opens[nf->key].push_back(nf);
  ++m.open_count;
  return STATUS_SUCCESS;
}

// Opens a file or the volume: the sharing and lock rules under m.mu, the
// host file (when there is a mount) without it.
NTSTATUS FileSystems::create(Mounted& m, PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = s->FileObject;
  std::u16string path(file->FileName.Buffer, file->FileName.Length / 2);
  while (!path.empty() && path.front() == u'\\') path.erase(0, 1);
  // A name relative to an open folder continues that folder's path.
  if (file->RelatedFileObject && file->RelatedFileObject->FsContext) {
    const auto* dir = static_cast<const OpenFile*>(file->RelatedFileObject->FsContext);
    if (!dir->path.empty()) path = path.empty() ? dir->path : dir->path + u"\\" + path;
  }
  const ACCESS_MASK access = s->Parameters.Create.SecurityContext->DesiredAccess;
  const ULONG share = s->Parameters.Create.ShareAccess;
  const ULONG disposition = s->Parameters.Create.Options >> 24;
  const ULONG options = s->Parameters.Create.Options & 0x00FFFFFF;
  auto nf = std::make_unique<OpenFile>();
  nf->volume = path.empty();
  nf->path = path;
  nf->key = upper(path);
  nf->access = access;
  nf->share = share;
  nf->file = file;
  ULONG_PTR info = FILE_OPENED;
  // Only files live in the host mount. Only an open that writes waits for
  // a mount being made: a reader is served by the volume's reader, and
  // at boot the mount itself may wait for what a driver reads first.
  const bool writing =
      writes_data(access) || (disposition != FILE_OPEN && disposition != FILE_OPEN_IF);
  // With the volume's writes held the mount is not asked to flush: what
  // it wrote before the hold is on the volume (the holder flushed it
  // first), and it cannot write more until the hold ends. Files are
  // then opened for queries, from the reader.
  const bool writes_held = !hooks_.wait_on_held_volumes && VykVolumeWritesHeld(m.pdo);
  if (writes_held && writing && !path.empty() && held(m, "open for writing"))
    return complete(irp, STATUS_DEVICE_BUSY);
  if (hooks_.wait_on_held_volumes && VykVolumeWritesHeld(m.pdo)) {
    // The hang the hook is for: the mount's writer runs into a held write
    // first, then the flush below waits on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (hooks_.flush && !writes_held) hooks_.flush(m.name);
  std::filesystem::path host_root = hooks_.host_folder && !path.empty() && !writes_held
                                        ? hooks_.host_folder(m.name, writing)
                                        : std::filesystem::path{};
  std::vector<std::u16string> parts;
  if (NTSTATUS st = admit_open(m, nf.get(), disposition, writing, !host_root.empty(), &parts);
      !NT_SUCCESS(st))
    return complete(irp, st);
  if (!parts.empty()) {
    NTSTATUS st = open_host(host_root, vyk::win::lookup_host_path(host_root, parts), access,
                            disposition, options, nf.get(), &info);
    std::lock_guard<std::mutex> lock(m.mu);
    if (NT_SUCCESS(st) && nf->stale) st = STATUS_VOLUME_DISMOUNTED;  // dismounted meanwhile
    if (!NT_SUCCESS(st)) {
      forget_open(m, nf.get());
      if (nf->fd >= 0) ::close(nf->fd);
      return complete(irp, st);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(m.pdo);
    device->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    ObDereferenceObject(top);
  }
  file->FsContext = nf.release();
  return complete(irp, STATUS_SUCCESS, info);
}

NTSTATUS FileSystems::cleanup(Mounted& m, OpenFile* f, PIRP irp) {
  if (f) {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.locked_by == f->file) m.locked_by = nullptr;
    forget_open(m, f);
  }
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS FileSystems::close_file(OpenFile* f, PIRP irp) {
  if (f) {
    if (f->fd >= 0) ::close(f->fd);
    f->file->FsContext = nullptr;
    delete f;
  }
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS FileSystems::read_write(Mounted& m, OpenFile* f, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (f->volume) return pass_to_volume(m, irp);
  if (f->directory) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  if (f->fd < 0 && s->MajorFunction == IRP_MJ_WRITE)
    return complete(irp, STATUS_MEDIA_WRITE_PROTECTED);
  void* buf = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                              : (irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer
                                                                 : irp->UserBuffer);
  const ULONG len = s->Parameters.Read.Length;
  const off_t off = s->Parameters.Read.ByteOffset.QuadPart;
  if (f->fd < 0) {
    // No host mount yet (boot-start drivers read their files this early):
    // the in-process reader reads the data.
    if (off < 0) return complete(irp, STATUS_INVALID_PARAMETER);
    size_t got = 0;
    uint64_t size = 0;
    std::lock_guard<std::mutex> lock(m.mu);
    NTSTATUS rs =
        m.reader->read_file(f->path, static_cast<uint64_t>(off),
                            std::span<uint8_t>(static_cast<uint8_t*>(buf), len), &got, &size);
    if (!NT_SUCCESS(rs)) return complete(irp, rs);
    if (got == 0 && len > 0) return complete(irp, STATUS_END_OF_FILE);
    return complete(irp, STATUS_SUCCESS, got);
  }
  if (held(m, s->MajorFunction == IRP_MJ_READ ? "read" : "write"))
    return complete(irp, STATUS_DEVICE_BUSY);
  ssize_t n = s->MajorFunction == IRP_MJ_READ ? ::pread(f->fd, buf, len, off)
                                              : ::pwrite(f->fd, buf, len, off);
  if (n < 0) return complete(irp, status_of_errno(errno, false));
  if (s->MajorFunction == IRP_MJ_READ && n == 0 && len > 0)
    return complete(irp, STATUS_END_OF_FILE);
  return complete(irp, STATUS_SUCCESS, static_cast<ULONG_PTR>(n));
}

NTSTATUS FileSystems::flush_buffers(Mounted& m, OpenFile* f, PIRP irp) {
  if (f->volume) return pass_to_volume(m, irp);
  if (f->fd >= 0 && held(m, "flush")) return complete(irp, STATUS_DEVICE_BUSY);
  if (f->fd >= 0 && ::fsync(f->fd) != 0) return complete(irp, status_of_errno(errno, false));
  return complete(irp, STATUS_SUCCESS);
}

// What a file's information is made of: the host file when there is one,
// else what the in-process reader knows.
NTSTATUS FileSystems::file_stat(Mounted& m, OpenFile* f, struct stat* st) {
  if (f->fd >= 0) {
    if (held(m, "query information")) return STATUS_DEVICE_BUSY;
    if (::fstat(f->fd, st) != 0) return status_of_errno(errno, false);
  } else if (!f->volume) {
    // In-process: only the allocation is known.
    std::vector<kfs::Extent> runs;
    std::lock_guard<std::mutex> lock(m.mu);
    NTSTATUS rs = m.reader->file_extents(f->path, &runs);
    if (!NT_SUCCESS(rs)) return rs;
    kfs::SizeInfo si;
    m.reader->size_info(&si);
    uint64_t clusters = runs.empty() ? 0 : runs.back().vcn + runs.back().length;
    st->st_size = static_cast<off_t>(clusters * si.sectors_per_cluster * si.bytes_per_sector);
    st->st_blocks = st->st_size / 512;
    // The data's length where the reader knows it (a resident file has
    // no clusters at all).
    size_t got = 0;
    uint64_t size = 0;
    if (NT_SUCCESS(m.reader->read_file(f->path, 0, {}, &got, &size)))
      st->st_size = static_cast<off_t>(size);
    st->st_nlink = 1;
    st->st_mode = S_IFREG;
  } else {
    st->st_mode = S_IFDIR;
    st->st_nlink = 1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FileSystems::query_information(Mounted& m, OpenFile* f, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = s->FileObject;
  void* out = irp->AssociatedIrp.SystemBuffer;
  const ULONG len = s->Parameters.QueryFile.Length;
  struct stat st {};
  if (NTSTATUS rs = file_stat(m, f, &st); !NT_SUCCESS(rs)) return complete(irp, rs);
  switch (s->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation: {
      if (len < sizeof(FILE_STANDARD_INFORMATION))
        return complete(irp, STATUS_INFO_LENGTH_MISMATCH);
      FILE_STANDARD_INFORMATION r{};
      r.AllocationSize.QuadPart = static_cast<int64_t>(st.st_blocks) * 512;
      r.EndOfFile.QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
      r.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      r.Directory = S_ISDIR(st.st_mode);
      std::memcpy(out, &r, sizeof r);
      return complete(irp, STATUS_SUCCESS, sizeof r);
    }
    case FileBasicInformation: {
      if (len < sizeof(FILE_BASIC_INFORMATION)) return complete(irp, STATUS_INFO_LENGTH_MISMATCH);
      FILE_BASIC_INFORMATION r{};
      r.CreationTime.QuadPart = filetime_of(st.st_ctim);
      r.LastAccessTime.QuadPart = filetime_of(st.st_atim);
      r.LastWriteTime.QuadPart = filetime_of(st.st_mtim);
      r.ChangeTime.QuadPart = filetime_of(st.st_ctim);
      r.FileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      std::memcpy(out, &r, sizeof r);
      return complete(irp, STATUS_SUCCESS, sizeof r);
    }
    case FileVykHostPathInformation: {
      if (f->fd < 0) return complete(irp, STATUS_NOT_SUPPORTED);
      const std::string path = "/proc/self/fd/" + std::to_string(f->fd);
      if (len < path.size() + 1) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memcpy(out, path.c_str(), path.size() + 1);
      return complete(irp, STATUS_SUCCESS, path.size() + 1);
    }
    case FilePositionInformation: {
      if (len < sizeof(FILE_POSITION_INFORMATION))
        return complete(irp, STATUS_INFO_LENGTH_MISMATCH);
      FILE_POSITION_INFORMATION r{file->CurrentByteOffset};
      std::memcpy(out, &r, sizeof r);
      return complete(irp, STATUS_SUCCESS, sizeof r);
    }
    default:
      return complete(irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS FileSystems::query_volume_information(Mounted& m, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  kfs::SizeInfo si;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (NTSTATUS st = m.reader->size_info(&si); !NT_SUCCESS(st)) return complete(irp, st);
  }
  std::span<uint8_t> out(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer),
                         s->Parameters.QueryVolume.Length);
  size_t info = 0;
  NTSTATUS st;
  switch (s->Parameters.QueryVolume.FsInformationClass) {
    case FileFsSizeInformation:
      st = kfs::build_fs_size_information(si, out, &info);
      break;
    case FileFsFullSizeInformation:
      st = kfs::build_fs_full_size_information(si, out, &info);
      break;
    default:
      st = STATUS_INVALID_PARAMETER;
      break;
  }
  return complete(irp, st, NT_SUCCESS(st) ? info : 0);
}

NTSTATUS FileSystems::file_system_control(Mounted& m, OpenFile* f, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MinorFunction != IRP_MN_USER_FS_REQUEST)
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const ULONG code = s->Parameters.FileSystemControl.FsControlCode;
  const ULONG in_len = s->Parameters.FileSystemControl.InputBufferLength;
  const ULONG out_len = s->Parameters.FileSystemControl.OutputBufferLength;
  if (code == FSCTL_GET_RETRIEVAL_POINTERS || code == FSCTL_GET_VOLUME_BITMAP) {
    if (code == FSCTL_GET_RETRIEVAL_POINTERS && f->volume)
      return complete(irp, STATUS_INVALID_PARAMETER);
    if (code == FSCTL_GET_VOLUME_BITMAP && !f->volume)
      return complete(irp, STATUS_INVALID_PARAMETER);
    std::span<const uint8_t> in(
        static_cast<const uint8_t*>(s->Parameters.FileSystemControl.Type3InputBuffer),
        s->Parameters.FileSystemControl.Type3InputBuffer ? in_len : 0);
    std::span<uint8_t> out(static_cast<uint8_t*>(irp->UserBuffer), irp->UserBuffer ? out_len : 0);
    size_t info = 0;
    std::lock_guard<std::mutex> lock(m.mu);
    NTSTATUS st = code == FSCTL_GET_RETRIEVAL_POINTERS
                      ? kfs::query_retrieval_pointers(*m.reader, f->path, in, out, &info)
                      : kfs::build_volume_bitmap(*m.reader, in, out, &info);
    return complete(irp, st, info);
  }
  if (code == FSCTL_IS_VOLUME_MOUNTED) return complete(irp, STATUS_SUCCESS);
  if (!f->volume) return complete(irp, STATUS_INVALID_PARAMETER);
  return lock_control(m, f, code, irp);
}

// FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME and FSCTL_UNLOCK_VOLUME on a
// volume handle.
NTSTATUS FileSystems::lock_control(Mounted& m, OpenFile* f, ULONG code, PIRP irp) {
  PFILE_OBJECT file = f->file;
  if (code == FSCTL_LOCK_VOLUME) {
    const bool host_busy = hooks_.busy && hooks_.busy(m.name);
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.locked_by || m.open_count > 1 || host_busy) return complete(irp, STATUS_ACCESS_DENIED);
    m.locked_by = file;
    return complete(irp, STATUS_SUCCESS);
  }
  if (code == FSCTL_DISMOUNT_VOLUME) {
    if (held(m, "dismount")) return complete(irp, STATUS_DEVICE_BUSY);
    if (hooks_.flush) hooks_.flush(m.name);
    dismount(m.name);
    if (hooks_.dismounted) hooks_.dismounted(m.name);
    return complete(irp, STATUS_SUCCESS);
  }
  if (code == FSCTL_UNLOCK_VOLUME) {
    bool remount = false;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      if (m.locked_by != file) return complete(irp, STATUS_NOT_LOCKED);
      m.locked_by = nullptr;
      remount = m.dismounted;
    }
    if (remount && NT_SUCCESS(mount(m.name)) && hooks_.remounted) hooks_.remounted(m.name);
    return complete(irp, STATUS_SUCCESS);
  }
  return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace vyk::kernel::fsd
