// The volumes of the kernel host as files for file systems to mount: a FUSE
// file system (libfuse3, multithreaded) at VYK_ROOT/dev holding one file per
// volume ("dev/HarddiskVolume1"), whose reads and writes are requests to the
// top of that volume's stack, filters included. It never mounts anything
// itself (see HostMounts).
//
// Reads are served by the kernel's page cache of each file; writes go
// through it to the stack at once (no write-back), so the stack always holds
// every write a file system was answered for. The ntfs-3g of a mount sends
// its writes in batches (serve_batches, ntfs_batch.h) instead, each applied
// and put into the file's pages before ntfs-3g answers its own request. Pages go stale only when
// the stack's view changes by another path: a write sent into a volume's stack (at its top or its
// base) by anything but that volume's own file drops the pages of its range once it completes, from
// a thread of the export's own, never from inside a request of the file; and each mount of the file
// starts with none cached (see add()). Its large reads in sequence come
// through the batch channel too, read ahead into the shared area.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/kernel/storage/block_adapter.h"

struct fuse;

namespace vyk::hosts {

class VolumeExport {
 public:
  VolumeExport() = default;
  // Stops the export if it still runs.
  ~VolumeExport();
  VolumeExport(const VolumeExport&) = delete;
  VolumeExport& operator=(const VolumeExport&) = delete;

  // Mounts the FUSE file system at dir (created) and starts its threads;
  // an errno value on failure (ENODEV when FUSE is not available).
  int start(const std::filesystem::path& dir);
  // Unmounts it and joins its threads; the volumes' references go.
  // Whatever mounted a file of it must be unmounted first.
  void stop();
  bool running() const { return fuse_ != nullptr; }
  // Where the export says that its FUSE connection ended without a stop
  // (aborted from outside): every mount of its files fails from then on.
  // Set before start().
  void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  // Exports the volume named device ("\Device\HarddiskVolume1") as the file
  // of its last name; a second call for the same name keeps the first. Each
  // call drops the file's cached pages: called before each mount.
  // PASSIVE_LEVEL.
  bool add(const std::u16string& device);
  // Withdraws the volume's file (its mount must be gone); the stack's
  // reference goes when the last request on it ends.
  void remove(const std::u16string& device);
  // The host path of the volume's file ("" when not exported).
  std::string file_of(const std::u16string& device) const;

  // Byte ranges held by writes in progress; a hold waits until no held
  // range overlaps its own.
  class RangeLock {
   public:
    class Hold {
     public:
      Hold(RangeLock& lock, uint64_t begin, uint64_t end);
      ~Hold();
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;

     private:
      RangeLock& lock_;
      std::list<std::pair<uint64_t, uint64_t>>::iterator it_;
    };

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<std::pair<uint64_t, uint64_t>> held_;  // guarded by mu_
  };

  struct Entry {
    Entry() = default;
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    PDEVICE_OBJECT top = nullptr;   // referenced: flushes go here
    PDEVICE_OBJECT base = nullptr;  // referenced: the volume's own device
    std::string name;
    std::atomic<uint64_t> ino{0};  // the file's inode in the kernel; 0 unknown
    std::unique_ptr<vyk::kernel::storage::DeviceBlockDevice> blocks;
    RangeLock ranges;  // writes sharing a sector wait for each other
    // The change counters of the read slots of this volume's ntfs-3g (in
    // their shared areas): each write that did not come from it moves them.
    void changed();
    std::mutex watch_mu;
    std::vector<uint64_t*> watchers;  // guarded by watch_mu
  };
  // Applies the write batches of the ntfs-3g that mounts the volume's file
  // (ntfs_batch.h), announced on socket fd and laid out in the memory file
  // mem, on a thread of its own, until fd closes or the export stops; both
  // are ours from here. Each batch is in the file's pages before it is
  // answered.
  void serve_batches(const std::u16string& device, int fd, int mem);

  // For the FUSE callbacks.
  std::shared_ptr<Entry> find(const std::string& file) const;
  std::vector<std::pair<std::string, uint64_t>> list() const;

 private:
  struct Stale {
    std::weak_ptr<Entry> entry;
    uint64_t offset;
    uint64_t length;  // 0: the whole file
  };
  static void observe_write(void* self, PDEVICE_OBJECT device, uint64_t offset, uint32_t length);
  void invalidator_loop();
  void invalidate(Entry& e, uint64_t offset, uint64_t length);
  // Puts what was written into the kernel's pages of the file.
  void store(Entry& e, uint64_t offset, const uint8_t* data, size_t size);
  uint64_t ino_of(Entry& e);
  void batch_loop(std::shared_ptr<Entry> e, int fd, uint8_t* area);

  std::filesystem::path dir_;
  std::function<void(const std::string&)> log_;
  std::atomic<bool> stopping_loop_{false};
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
  std::thread invalidator_;
  std::mutex stale_mu_;
  std::condition_variable stale_cv_;
  std::deque<Stale> stale_;  // guarded by stale_mu_
  bool stopping_ = false;    // guarded by stale_mu_
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by file name; guarded by mu_
  std::mutex batch_mu_;
  std::list<std::pair<int, std::thread>> batchers_;  // socket and its thread; guarded by batch_mu_
};

}  // namespace vyk::hosts
