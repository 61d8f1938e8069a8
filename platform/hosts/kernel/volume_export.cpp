#define FUSE_USE_VERSION 312
#include "platform/hosts/kernel/volume_export.h"

#include "platform/hosts/kernel/host_mounts.h"

#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "platform/base/utf.h"
#include "platform/hosts/kernel/ntfs_batch.h"
#include "platform/kernel/storage/storage.h"

namespace vyk::hosts {

namespace {

VolumeExport* self() { return static_cast<VolumeExport*>(fuse_get_context()->private_data); }

// The volume whose request this thread serves: its own writes leave its
// pages alone (the kernel updated them), writes of any other origin not.
thread_local const VolumeExport::Entry* t_serving = nullptr;
struct Serving {
  explicit Serving(const VolumeExport::Entry* e) { t_serving = e; }
  ~Serving() { t_serving = nullptr; }
};

// A volume's file: the last name of its device ("HarddiskVolume1").
std::string file_name(const std::u16string& device) {
  const size_t slash = device.rfind(u'\\');
  return vyk::u8(slash == std::u16string::npos ? device : device.substr(slash + 1));
}

// NTSTATUS of a transfer as the errno a file system expects.
int errno_of(NTSTATUS st) {
  if (NT_SUCCESS(st)) return 0;
  if (st == STATUS_INVALID_PARAMETER) return EINVAL;
  if (st == STATUS_MEDIA_WRITE_PROTECTED) return EROFS;
  if (st == STATUS_INSUFFICIENT_RESOURCES || st == STATUS_NO_MEMORY) return ENOMEM;
  if (st == STATUS_DISK_FULL) return ENOSPC;
  return EIO;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  auto e = self()->find(path + 1);
  if (!e) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(e->blocks->size());
  st->st_blksize = 4096;
  st->st_blocks = st->st_size / 512;
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  for (const auto& [name, size] : self()->list())
    fill(buf, name.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  if (!self()->find(path + 1)) return -ENOENT;
  // Pages stay across opens: only a change by another path drops them.
  fi->direct_io = 0;
  fi->keep_cache = 1;
  return 0;
}

int op_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) {
  auto e = self()->find(path + 1);
  if (!e) return -ENOENT;
  const uint64_t total = e->blocks->size();
  if (off < 0) return -EINVAL;
  if (static_cast<uint64_t>(off) >= total) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, total - static_cast<uint64_t>(off)));
  Serving serving(e.get());
  NTSTATUS st = vyk::kfs::read_bytes(*e->blocks, static_cast<uint64_t>(off),
                                     std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), size));
  return NT_SUCCESS(st) ? static_cast<int>(size) : -errno_of(st);
}

// Writes [off, off + size) of the file, which lies within it; the bytes
// written or -errno.
int write_range(VolumeExport::Entry* e, const uint8_t* data, size_t size, uint64_t off) {
  const uint64_t sector = e->blocks->sector_size();
  const uint64_t start = off, end = start + size;
  const uint64_t a = start / sector * sector, b = (end + sector - 1) / sector * sector;
  // Writes of other sectors go on beside this one; one that shares a
  // sector with it waits, so that no read-patch-write undoes another write.
  VolumeExport::RangeLock::Hold hold(e->ranges, a, b);
  if (a == start && b == end) {
    NTSTATUS st = e->blocks->write(start, std::span<const uint8_t>(data, size));
    return NT_SUCCESS(st) ? static_cast<int>(size) : -errno_of(st);
  }
  // Partial sectors: only the edge sectors are read, then patched.
  std::vector<uint8_t> tmp(b - a);
  NTSTATUS st = STATUS_SUCCESS;
  if (start != a) st = e->blocks->read(a, std::span<uint8_t>(tmp.data(), sector));
  if (NT_SUCCESS(st) && end != b && (b - sector != a || start == a))
    st = e->blocks->read(b - sector, std::span<uint8_t>(tmp.data() + (b - sector - a), sector));
  if (NT_SUCCESS(st)) {
    std::memcpy(tmp.data() + (start - a), data, size);
    st = e->blocks->write(a, tmp);
  }
  return NT_SUCCESS(st) ? static_cast<int>(size) : -errno_of(st);
}

int op_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info*) {
  auto e = self()->find(path + 1);
  if (!e) return -ENOENT;
  const uint64_t total = e->blocks->size();
  if (off < 0) return -EINVAL;
  if (static_cast<uint64_t>(off) >= total) return size ? -ENOSPC : 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, total - static_cast<uint64_t>(off)));
  if (size == 0) return 0;
  Serving serving(e.get());
  const int n =
      write_range(e.get(), reinterpret_cast<const uint8_t*>(buf), size, static_cast<uint64_t>(off));
  // Not one of the batches: what ntfs-3g read ahead may be older.
  e->changed();
  return n;
}

// A batch's writes up to this size (metadata, mostly) are put into the
// file's pages; larger ones drop them.
constexpr uint32_t kStoredWrite = 32 * 1024;

// Pushes the stack's caches down to the images.
int op_fsync(const char* path, int, fuse_file_info*) {
  auto e = self()->find(path + 1);
  if (!e) return -ENOENT;
  Serving serving(e.get());
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, e->top, nullptr, 0, nullptr, &event,
                                          &iosb);
  if (!irp) return -ENOMEM;
  NTSTATUS st = IoCallDriver(e->top, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return -errno_of(st);
}

int op_truncate(const char*, off_t, fuse_file_info*) { return -EPERM; }

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every write must reach the stack when it is made: the kernel's cache
  // writes through. A file's size never changes, so a cached read needs no
  // attribute check first.
  conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  // Attributes never change while a name stands (add() drops them when a
  // name is exported again).
  cfg->attr_timeout = 3600;
  cfg->entry_timeout = 0;
  cfg->use_ino = 0;
  return fuse_get_context()->private_data;
}

}  // namespace

VolumeExport::RangeLock::Hold::Hold(RangeLock& lock, uint64_t begin, uint64_t end) : lock_(lock) {
  std::unique_lock<std::mutex> guard(lock.mu_);
  lock.cv_.wait(guard, [&] {
    for (const auto& r : lock.held_)
      if (r.first < end && begin < r.second) return false;
    return true;
  });
  it_ = lock.held_.emplace(lock.held_.end(), begin, end);
}

VolumeExport::RangeLock::Hold::~Hold() {
  {
    std::lock_guard<std::mutex> guard(lock_.mu_);
    lock_.held_.erase(it_);
  }
  lock_.cv_.notify_all();
}

void VolumeExport::Entry::changed() {
  std::lock_guard<std::mutex> lock(watch_mu);
  for (uint64_t* c : watchers) __atomic_fetch_add(c, 1, __ATOMIC_SEQ_CST);
}

VolumeExport::Entry::~Entry() {
  if (top) ObDereferenceObject(top);
  if (base) ObDereferenceObject(base);
}

void VolumeExport::observe_write(void* context, PDEVICE_OBJECT device, uint64_t offset,
                                 uint32_t length) {
  auto* self = static_cast<VolumeExport*>(context);
  if (length == 0) return;
  std::vector<Stale> found;
  {
    std::shared_lock<std::shared_mutex> lock(self->mu_);
    for (const auto& [name, e] : self->entries_)
      if ((device == e->top || device == e->base) && t_serving != e.get()) {
        // Before the writer hears of it, so that no read ahead from before
        // it is used after.
        e->changed();
        found.push_back({e, offset, length});
      }
  }
  if (found.empty()) return;
  {
    std::lock_guard<std::mutex> lock(self->stale_mu_);
    if (self->stopping_) return;
    self->stale_.insert(self->stale_.end(), found.begin(), found.end());
  }
  self->stale_cv_.notify_one();
}

uint64_t VolumeExport::ino_of(Entry& e) {
  if (!e.ino) {
    struct stat st {};
    if (::stat((dir_ / e.name).c_str(), &st) == 0) e.ino = st.st_ino;
  }
  return e.ino;
}

void VolumeExport::store(Entry& e, uint64_t offset, const uint8_t* data, size_t size) {
  const uint64_t ino = ino_of(e);
  if (!ino) return invalidate(e, offset, size);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].mem = const_cast<uint8_t*>(data);
  if (fuse_lowlevel_notify_store(fuse_get_session(fuse_), ino, static_cast<off_t>(offset), &buf,
                                 static_cast<fuse_buf_copy_flags>(0)) != 0)
    invalidate(e, offset, size);
}

void VolumeExport::invalidate(Entry& e, uint64_t offset, uint64_t length) {
  if (const uint64_t ino = ino_of(e))
    fuse_lowlevel_notify_inval_inode(fuse_get_session(fuse_), ino, static_cast<off_t>(offset),
                                     static_cast<off_t>(length));
  else
    fuse_invalidate_path(fuse_, ("/" + e.name).c_str());
}

// Drops stale pages off the request path: an invalidation waits for the
// pages that requests of the same file hold.
void VolumeExport::invalidator_loop() {
  std::unique_lock<std::mutex> lock(stale_mu_);
  for (;;) {
    stale_cv_.wait(lock, [this] { return stopping_ || !stale_.empty(); });
    if (stopping_) return;
    std::deque<Stale> batch;
    batch.swap(stale_);
    lock.unlock();
    // Runs that touch or continue each other become one; a long batch for
    // one file drops it whole.
    std::map<Entry*, std::pair<std::shared_ptr<Entry>, std::vector<std::pair<uint64_t, uint64_t>>>>
        by_entry;
    for (const Stale& s : batch)
      if (auto e = s.entry.lock()) {
        auto& [keep, ranges] = by_entry[e.get()];
        keep = e;
        ranges.emplace_back(s.offset, s.offset + s.length);
      }
    for (auto& [raw, item] : by_entry) {
      auto& ranges = item.second;
      std::sort(ranges.begin(), ranges.end());
      std::vector<std::pair<uint64_t, uint64_t>> merged;
      for (const auto& r : ranges)
        if (!merged.empty() && r.first <= merged.back().second)
          merged.back().second = std::max(merged.back().second, r.second);
        else
          merged.push_back(r);
      if (merged.size() > 64) merged = {{0, 0}};
      for (const auto& [a, b] : merged) invalidate(*raw, a, b - a);
    }
    lock.lock();
  }
}

void VolumeExport::serve_batches(const std::u16string& device, int fd, int mem) {
  auto e = find(file_name(device));
  void* area = ::mmap(nullptr, ntfs_batch::kAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
  ::close(mem);
  std::lock_guard<std::mutex> lock(batch_mu_);
  if (!e || !fuse_ || area == MAP_FAILED) {
    if (area != MAP_FAILED) ::munmap(area, ntfs_batch::kAreaBytes);
    ::close(fd);
    return;
  }
  // Threads of batches that ended are joined here, off their own thread.
  for (auto it = batchers_.begin(); it != batchers_.end();)
    if (it->first < 0) {
      it->second.join();
      it = batchers_.erase(it);
    } else {
      ++it;
    }
  auto& slot = batchers_.emplace_back(fd, std::thread());
  auto* changes = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(area) + ntfs_batch::kReadAt);
  {
    std::lock_guard<std::mutex> watch(e->watch_mu);
    e->watchers.push_back(changes);
  }
  slot.second = std::thread([this, e, fd, area, changes, &slot] {
    batch_loop(e, fd, static_cast<uint8_t*>(area));
    {
      std::lock_guard<std::mutex> watch(e->watch_mu);
      e->watchers.erase(std::find(e->watchers.begin(), e->watchers.end(), changes));
    }
    ::munmap(area, ntfs_batch::kAreaBytes);
    std::lock_guard<std::mutex> lock(batch_mu_);
    ::close(fd);
    slot.first = -1;
  });
}

void VolumeExport::batch_loop(std::shared_ptr<Entry> e, int fd, uint8_t* area) {
  namespace nb = ntfs_batch;
  for (;;) {
    nb::Header h{};
    if (!nb::recv_all(fd, &h, sizeof h)) return;
    if (h.magic == nb::kFetchMagic) {
      int32_t got = -EINVAL;
      if (h.count < nb::kReadSlots && h.bytes <= nb::kSlotBytes) {
        const uint64_t total = e->blocks->size();
        const uint64_t n = h.offset >= total ? 0 : std::min<uint64_t>(h.bytes, total - h.offset);
        Serving serving(e.get());
        const NTSTATUS st =
            n ? vyk::kfs::read_bytes(
                    *e->blocks, h.offset,
                    std::span<uint8_t>(area + nb::kSlotsAt + uint64_t{h.count} * nb::kSlotBytes, n))
              : STATUS_SUCCESS;
        got = NT_SUCCESS(st) ? static_cast<int32_t>(n) : -errno_of(st);
      }
      if (::send(fd, &got, sizeof got, MSG_NOSIGNAL) != sizeof got) return;
      continue;
    }
    // A malformed batch ends the exchange: the peer's writes fail from then on.
    if (h.magic != nb::kMagic || h.count > nb::kMaxRecords || h.bytes > nb::kMaxBytes) return;
    int32_t answer = 0;
    // The records and their bytes, in the area; the peer waits meanwhile
    // (and whatever it changed there would only be its own writes).
    const uint8_t* data = area + sizeof(nb::Header);
    const size_t size = size_t{h.count} * sizeof(nb::Record) + h.bytes;
    const uint64_t total = e->blocks->size();
    {
      // The kernel's pages of the file get each write here, before the
      // answer, as they would have had it come through the file.
      Serving serving(e.get());
      size_t at = 0;
      for (uint32_t i = 0; i < h.count; ++i) {
        nb::Record r{};
        if (size - at < sizeof r) return;
        std::memcpy(&r, data + at, sizeof r);
        at += sizeof r;
        if (r.length > size - at) return;
        const uint8_t* bytes = data + at;
        at += r.length;
        if (answer != 0 || r.length == 0) continue;
        if (r.offset >= total || r.length > total - r.offset) {
          answer = ENOSPC;
          continue;
        }
        const int n = write_range(e.get(), bytes, r.length, r.offset);
        if (n < 0) {
          answer = -n;
          invalidate(*e, r.offset, r.length);
        } else if (r.length > kStoredWrite) {
          // File data, which ntfs-3g seldom reads back: its pages go.
          invalidate(*e, r.offset, r.length);
        } else {
          store(*e, r.offset, bytes, r.length);
        }
      }
      if (at != size) return;
    }
    if (::send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) return;
  }
}

VolumeExport::~VolumeExport() { stop(); }

int VolumeExport::start(const std::filesystem::path& dir) {
  if (fuse_) return EALREADY;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return ENODEV;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  dir_ = dir;
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.getattr = op_getattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.fsync = op_fsync;
    o.truncate = op_truncate;
    o.init = op_init;
    return o;
  }();
  const char* argv[] = {"vyk-kernel", "-o", "fsname=vyk-volumes,subtype=vyk,default_permissions",
                        nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse_) return EIO;
  if (fuse_mount(fuse_, dir.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return EIO;
  }
  {
    std::lock_guard<std::mutex> lock(stale_mu_);
    stopping_ = false;
  }
  invalidator_ = std::thread([this] { invalidator_loop(); });
  vyk::kernel::set_write_observer(&VolumeExport::observe_write, this);
  struct fuse* f = fuse_;
  stopping_loop_ = false;
  loop_ = std::thread([this, f] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 16);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
    if (!stopping_loop_ && log_)
      log_("the FUSE connection of " + dir_.string() +
           " ended without a stop (aborted from outside): the volumes' files fail until the "
           "next boot");
  });
  return 0;
}

void VolumeExport::stop() {
  {
    // Their ntfs-3g are gone by now; a batch still arriving is refused.
    std::unique_lock<std::mutex> lock(batch_mu_);
    for (auto& [fd, t] : batchers_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    std::list<std::pair<int, std::thread>> ending;
    ending.swap(batchers_);
    lock.unlock();
    for (auto& [fd, t] : ending) t.join();
  }
  if (fuse_) {
    vyk::kernel::set_write_observer(nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(stale_mu_);
      stopping_ = true;
      stale_.clear();
    }
    stale_cv_.notify_all();
    if (invalidator_.joinable()) invalidator_.join();
    const vyk::hosts::FuseConnection connection = vyk::hosts::FuseConnection::of(dir_);
    stopping_loop_ = true;
    fuse_exit(fuse_);
    // The unmount ends the connection, which wakes the loop's threads; a
    // copy of the mount in another namespace would keep it, and them, alive.
    fuse_unmount(fuse_);
    vyk::hosts::end_held_connection(connection);
    if (loop_.joinable()) loop_.join();
    fuse_destroy(fuse_);
    fuse_ = nullptr;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  entries_.clear();
}

bool VolumeExport::add(const std::u16string& device) {
  const std::string name = file_name(device);
  if (name.empty()) return false;
  // Every mount of the file reads the volume anew, as after a dismount
  // (which may have come with a change of the stack's view, a partition's
  // protection ending): nothing cached of it stands, nor of another volume
  // the name served before.
  auto drop_cached = [&] {
    if (fuse_) fuse_invalidate_path(fuse_, ("/" + name).c_str());
  };
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (entries_.count(name)) {
      lock.unlock();
      drop_cached();
      return true;
    }
  }
  PDEVICE_OBJECT d = vyk::kernel::storage::reference_device_by_name(device);
  if (!d) return false;
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->blocks = std::make_unique<vyk::kernel::storage::DeviceBlockDevice>(d);
  e->top = IoGetAttachedDeviceReference(d);
  e->base = d;
  if (!NT_SUCCESS(e->blocks->status())) return false;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (!entries_.emplace(name, std::move(e)).second) return true;
  }
  drop_cached();
  return true;
}

void VolumeExport::remove(const std::u16string& device) {
  const std::string name = file_name(device);
  std::unique_lock<std::shared_mutex> lock(mu_);
  entries_.erase(name);
}

std::string VolumeExport::file_of(const std::u16string& device) const {
  const std::string name = file_name(device);
  std::shared_lock<std::shared_mutex> lock(mu_);
  return entries_.count(name) ? (dir_ / name).string() : std::string{};
}

std::shared_ptr<VolumeExport::Entry> VolumeExport::find(const std::string& file) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = entries_.find(file);
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, uint64_t>> VolumeExport::list() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [name, e] : entries_) out.emplace_back(name, e->blocks->size());
  return out;
}

}  // namespace vyk::hosts
