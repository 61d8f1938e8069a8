// NTFS through libntfs-3g, mounted read-only on a BlockDevice through device
// operations of our own (the live mount holds the exported device file
// exclusively, so this instance never opens it).
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

// Ours first: the library's headers define status macros of their own.
#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/kernel/fs/volume.h"

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
}
#undef STATUS_OK
#undef STATUS_ERROR
#undef STATUS_RESIDENT_ATTRIBUTE_FILLED_MFT
#undef STATUS_KEEP_SEARCHING
#undef STATUS_NOT_FOUND
#undef min
#undef max

namespace vyk::kfs {
namespace {

// What the device callbacks see: the block device and a file position for
// the read/write/seek style calls.
struct DeviceIo {
  BlockDevice* dev = nullptr;
  int64_t pos = 0;
};

DeviceIo* io_of(struct ntfs_device* d) { return static_cast<DeviceIo*>(d->d_private); }

int dev_open(struct ntfs_device* d, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;  // one writer per volume: the mount
    return -1;
  }
  d->d_state |= 1UL << ND_Open;
  d->d_state |= 1UL << ND_ReadOnly;
  d->d_state |= 1UL << ND_Block;
  io_of(d)->pos = 0;
  return 0;
}

int dev_close(struct ntfs_device* d) {
  d->d_state &= ~(1UL << ND_Open);
  return 0;
}

s64 dev_pread(struct ntfs_device* d, void* buf, s64 count, s64 offset) {
  BlockDevice& dev = *io_of(d)->dev;
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  uint64_t size = dev.size();
  if (static_cast<uint64_t>(offset) >= size) return 0;
  uint64_t n =
      std::min<uint64_t>(static_cast<uint64_t>(count), size - static_cast<uint64_t>(offset));
  NTSTATUS s = read_bytes(dev, static_cast<uint64_t>(offset),
                          {static_cast<uint8_t*>(buf), static_cast<size_t>(n)});
  if (!NT_SUCCESS(s)) {
    errno = EIO;
    return -1;
  }
  return static_cast<s64>(n);
}

s64 dev_read(struct ntfs_device* d, void* buf, s64 count) {
  s64 n = dev_pread(d, buf, count, io_of(d)->pos);
  if (n > 0) io_of(d)->pos += n;
  return n;
}

s64 dev_pwrite(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}

s64 dev_write(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}

s64 dev_seek(struct ntfs_device* d, s64 offset, int whence) {
  DeviceIo* io = io_of(d);
  s64 base = whence == SEEK_SET   ? 0
             : whence == SEEK_CUR ? io->pos
                                  : static_cast<s64>(io->dev->size());
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  io->pos = base + offset;
  return io->pos;
}

int dev_sync(struct ntfs_device*) { return 0; }

int dev_stat(struct ntfs_device* d, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFBLK | 0400;
  st->st_size = static_cast<off_t>(io_of(d)->dev->size());
  st->st_blksize = static_cast<blksize_t>(io_of(d)->dev->sector_size());
  return 0;
}

int dev_ioctl(struct ntfs_device* d, unsigned long request, void* argp) {
  BlockDevice& dev = *io_of(d)->dev;
  switch (request) {
    case BLKGETSIZE64:
      *static_cast<uint64_t*>(argp) = dev.size();
      return 0;
    case BLKGETSIZE:
      *static_cast<unsigned long*>(argp) = dev.size() / 512;
      return 0;
    case BLKSSZGET:
      *static_cast<int*>(argp) = static_cast<int>(dev.sector_size());
      return 0;
    case BLKBSZSET:
      return 0;
    default:
      errno = EOPNOTSUPP;
      return -1;
  }
}

struct ntfs_device_operations g_ops = {
    dev_open,  dev_close,  dev_seek, dev_read, dev_write,
    dev_pread, dev_pwrite, dev_sync, dev_stat, dev_ioctl,
};

NTSTATUS status_from_errno(int e) {
  switch (e) {
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case EIO:
      return STATUS_IO_DEVICE_ERROR;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EINVAL:
      return STATUS_DISK_CORRUPT_ERROR;
    default:
      return ntstatus_from_errno(e);
  }
}

class NtfsVolume final : public FsVolume {
 public:
  explicit NtfsVolume(BlockDevice& dev) { io_.dev = &dev; }
  ~NtfsVolume() override { unmount(); }
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  NTSTATUS mount() {
    unmount();
    uint8_t boot[512];
    NTSTATUS s = read_bytes(*io_.dev, 0, boot);
    if (!NT_SUCCESS(s)) return state_ = s;
    if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return state_ = STATUS_UNRECOGNIZED_VOLUME;
    ndev_ = ntfs_device_alloc("vyk-volume", 0, &g_ops, &io_);
    if (!ndev_) return state_ = STATUS_INSUFFICIENT_RESOURCES;
    vol_ = ntfs_device_mount(ndev_, NTFS_MNT_RDONLY | NTFS_MNT_IGNORE_HIBERFILE);
    if (!vol_) {
      int e = errno;
      if (ndev_->d_state & (1UL << ND_Open)) dev_close(ndev_);
      ntfs_device_free(ndev_);
      ndev_ = nullptr;
      return state_ = (e == EINVAL ? STATUS_UNRECOGNIZED_VOLUME : status_from_errno(e));
    }
    // Names are looked up as Windows does: without case.
    ntfs_set_ignore_case(vol_);
    id_ = {u"NTFS", vol_->vol_name ? vyk::u16(vol_->vol_name) : std::u16string(),
           le32(boot + 0x48)};
    free_valid_ = false;
    return state_ = STATUS_SUCCESS;
  }

  NTSTATUS read_file(std::u16string_view path, uint64_t offset, std::span<uint8_t> out, size_t* got,
                     uint64_t* size) override {
    std::lock_guard<std::mutex> g(mu_);
    *got = 0;
    *size = 0;
    if (!NT_SUCCESS(state_)) return state_;
    ntfs_inode* ni = nullptr;
    if (NTSTATUS s = open_path(path, &ni); !NT_SUCCESS(s)) return s;
    NTSTATUS s = STATUS_SUCCESS;
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
      s = STATUS_FILE_IS_A_DIRECTORY;
    } else if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
      *size = static_cast<uint64_t>(na->data_size);
      if (offset < *size && !out.empty()) {
        const s64 n =
            ntfs_attr_pread(na, static_cast<s64>(offset), static_cast<s64>(out.size()), out.data());
        if (n < 0)
          s = status_from_errno(errno);
        else
          *got = static_cast<size_t>(n);
      }
      ntfs_attr_close(na);
    } else if (errno != ENOENT) {  // no data attribute: an empty file
      s = status_from_errno(errno);
    }
    ntfs_inode_close(ni);
    return s;
  }

  NTSTATUS file_extents(std::u16string_view path, std::vector<Extent>* out) override {
    std::lock_guard<std::mutex> g(mu_);
    out->clear();
    if (!NT_SUCCESS(state_)) return state_;
    ntfs_inode* ni = nullptr;
    if (NTSTATUS s = open_path(path, &ni); !NT_SUCCESS(s)) return s;
    NTSTATUS s = runs_of(ni, out);
    ntfs_inode_close(ni);
    return s;
  }

 private:
  // The inode at path; the caller closes it. Caller holds mu_.
  NTSTATUS open_path(std::u16string_view path, ntfs_inode** out) {
    std::vector<std::u16string_view> names;
    if (!split_volume_path(path, &names)) return STATUS_OBJECT_NAME_INVALID;
    ntfs_inode* ni = ntfs_inode_open(vol_, FILE_root);
    if (!ni) return status_from_errno(errno);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!(ni->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
        ntfs_inode_close(ni);
        return STATUS_OBJECT_PATH_NOT_FOUND;
      }
      std::vector<ntfschar> uname(names[i].begin(), names[i].end());
      u64 mref = ntfs_inode_lookup_by_name(ni, uname.data(), static_cast<int>(uname.size()));
      int e = errno;
      ntfs_inode_close(ni);
      if (mref == static_cast<u64>(-1)) {
        if (e != ENOENT) return status_from_errno(e);
        return i + 1 == names.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
      }
      ni = ntfs_inode_open(vol_, MREF(mref));
      if (!ni) return status_from_errno(errno);
    }
    *out = ni;
    return STATUS_SUCCESS;
  }

 public:
  NTSTATUS read_bitmap(uint64_t first, uint64_t count, std::span<uint8_t> out) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!NT_SUCCESS(state_)) return state_;
    return read_bits(first, count, out);
  }

  uint64_t total_clusters() const override {
    std::lock_guard<std::mutex> g(mu_);
    return NT_SUCCESS(state_) ? static_cast<uint64_t>(vol_->nr_clusters) : 0;
  }

  NTSTATUS size_info(SizeInfo* out) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!NT_SUCCESS(state_)) return state_;
    if (!free_valid_) {
      NTSTATUS s = count_free(&free_);
      if (!NT_SUCCESS(s)) return s;
      free_valid_ = true;
    }
    out->total_clusters = static_cast<uint64_t>(vol_->nr_clusters);
    out->free_clusters = free_;
    out->bytes_per_sector = vol_->sector_size;
    out->sectors_per_cluster = vol_->cluster_size / vol_->sector_size;
    return STATUS_SUCCESS;
  }

  VolumeIdentity identity() const override {
    std::lock_guard<std::mutex> g(mu_);
    return id_;
  }

  NTSTATUS refresh() override {
    std::lock_guard<std::mutex> g(mu_);
    return mount();
  }

 private:
  void unmount() {
    if (vol_) ntfs_umount(vol_, FALSE);  // frees the device too
    vol_ = nullptr;
    ndev_ = nullptr;
    state_ = STATUS_UNRECOGNIZED_VOLUME;
  }

  // A directory's clusters are those of its index allocation.
  NTSTATUS runs_of(ntfs_inode* ni, std::vector<Extent>* out) {
    bool dir = ni->mrec->flags & MFT_RECORD_IS_DIRECTORY;
    ntfs_attr* na = dir ? ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4)
                        : ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) return errno == ENOENT ? STATUS_SUCCESS : status_from_errno(errno);  // no clusters
    NTSTATUS s = STATUS_SUCCESS;
    if (NAttrNonResident(na)) {
      if (ntfs_attr_map_whole_runlist(na) != 0) {
        s = status_from_errno(errno);
      } else {
        for (runlist_element* rl = na->rl; rl && rl->length; ++rl) {
          if (rl->lcn < LCN_HOLE) {
            s = STATUS_FILE_CORRUPT_ERROR;
            break;
          }
          append_extent(
              *out, {static_cast<uint64_t>(rl->vcn), rl->lcn, static_cast<uint64_t>(rl->length)});
        }
      }
    }
    ntfs_attr_close(na);
    if (!NT_SUCCESS(s)) out->clear();
    return s;
  }

  NTSTATUS read_bits(uint64_t first, uint64_t count, std::span<uint8_t> out) {
    uint64_t total = static_cast<uint64_t>(vol_->nr_clusters);
    size_t bytes = static_cast<size_t>((count + 7) / 8);
    if (first % 8 || out.size() < bytes) return STATUS_INVALID_PARAMETER;
    std::memset(out.data(), 0xFF, bytes);
    if (first >= total) return STATUS_SUCCESS;
    uint64_t have = std::min(count, total - first);
    s64 want = static_cast<s64>((have + 7) / 8);
    s64 got = ntfs_attr_pread(vol_->lcnbmp_na, static_cast<s64>(first / 8), want, out.data());
    if (got != want) return got < 0 ? status_from_errno(errno) : STATUS_FILE_CORRUPT_ERROR;
    if (have % 8) out[have / 8] |= static_cast<uint8_t>(0xFF << (have % 8));
    return STATUS_SUCCESS;
  }

  NTSTATUS count_free(uint64_t* free) {
    uint64_t total = static_cast<uint64_t>(vol_->nr_clusters);
    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t used = 0;
    for (uint64_t at = 0; at < total; at += chunk.size() * 8) {
      uint64_t n = std::min<uint64_t>(chunk.size() * 8, total - at);
      NTSTATUS s = read_bits(at, n, chunk);
      if (!NT_SUCCESS(s)) return s;
      for (size_t i = 0; i < (n + 7) / 8; ++i)
        used += static_cast<uint64_t>(std::popcount(chunk[i]));
    }
    *free = total + (total % 8 ? 8 - total % 8 : 0) - used;  // padding bits were set
    return STATUS_SUCCESS;
  }

  mutable std::mutex mu_;  // guards everything below and every libntfs-3g call on vol_
  DeviceIo io_;
  struct ntfs_device* ndev_ = nullptr;
  ntfs_volume* vol_ = nullptr;
  NTSTATUS state_ = STATUS_UNRECOGNIZED_VOLUME;
  VolumeIdentity id_;
  bool free_valid_ = false;
  uint64_t free_ = 0;
};

}  // namespace

NTSTATUS open_ntfs(BlockDevice& dev, std::unique_ptr<FsVolume>* out) {
  out->reset();
  static std::once_flag quiet;
  // The library reports to stderr by default; failures reach callers as
  // statuses instead.
  std::call_once(quiet, [] { ntfs_log_set_handler(ntfs_log_handler_null); });
  auto v = std::make_unique<NtfsVolume>(dev);
  NTSTATUS s = v->mount();
  if (!NT_SUCCESS(s)) return s;
  *out = std::move(v);
  return STATUS_SUCCESS;
}

}  // namespace vyk::kfs
