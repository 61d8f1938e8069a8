// The host side of the Filter Manager stand-in: the volumes that filters
// attach to, and the operations that the sources (the replayer of tests,
// the kernel host's fanotify source) run through the attached instances in
// the identity of the thread that made them.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/flt/fltkernel.h"
#include "platform/kernel/runtime.h"

namespace vyk::flt {

struct VolumeSpec {
  std::u16string device;         // "\Device\HarddiskVolume1"
  std::filesystem::path folder;  // where the volume's files are on this host
  FLT_FILESYSTEM_TYPE file_system = FLT_FSTYPE_NTFS;
  DEVICE_TYPE device_type = FILE_DEVICE_DISK_FILE_SYSTEM;
  ULONG characteristics = 0;
  USHORT sector_size = 512;
  // Tests: FltGetVolumeProperties fails; FltReadFile fails.
  bool properties_fail = false;
  bool reads_fail = false;
};

// Who makes an operation, and at which IRQL its callbacks run.
struct Caller {
  pid_t pid = 0;
  pid_t tid = 0;
  KIRQL irql = PASSIVE_LEVEL;
  // The post callbacks' IRQL when it is not irql (a post-create at raised
  // IRQL).
  static constexpr KIRQL kSameIrql = 0xFF;
  KIRQL post_irql = kSameIrql;
  KPROCESSOR_MODE mode = UserMode;
  // The thread's object when the source has it already (else looked up).
  PETHREAD thread = nullptr;
};

// One operation as a source hands it over.
struct Operation {
  UCHAR major = 0;
  UCHAR minor = 0;
  PFILE_OBJECT file = nullptr;
  FLT_PARAMETERS params{};
  // What happens below the filters when none completed the operation: it
  // fills the status block that the post callbacks then see.
  std::function<void(IO_STATUS_BLOCK*)> perform;
};

// The host path of "\dir\a" below folder, each existing name looked up
// without case.
std::string host_path_below(const std::filesystem::path& folder, std::u16string_view rest);

class FilterManager {
 public:
  // Needs the runtime (which must outlive it); one at a time, found by the
  // Flt routines through current().
  explicit FilterManager(kernel::Runtime& rt);
  ~FilterManager();
  FilterManager(const FilterManager&) = delete;
  FilterManager& operator=(const FilterManager&) = delete;
  static FilterManager* current();

  // A volume came: instance setup of every started filter. True when an
  // instance attached.
  bool mount(const VolumeSpec& volume);
  // The volume goes: after its operations in progress, teardown of its
  // instances.
  void dismount(const std::u16string& device);
  bool attached(const std::u16string& device) const;
  // Called, without locks held, when a volume gains its first instance or
  // loses its last (a filter started or was unregistered).
  void set_attach_hook(std::function<void(const std::u16string& device, bool attached)> hook);

  // A file object of the volume over the host descriptor fd (the object
  // owns it; -1 for none), named by its path below the volume ("\dir\a").
  // The caller holds its one reference. Null when the pool is short or the
  // volume is not mounted.
  PFILE_OBJECT file_object(const std::u16string& device, std::u16string_view name, int fd,
                           ACCESS_MASK access, ULONG share, const std::string& host_path = {});
  // Runs the operation through the volume's instances, top first, in the
  // caller's identity (a RequestorScope of its ids), and returns the
  // operation's final status block.
  IO_STATUS_BLOCK run(const std::u16string& device, const Caller& caller, Operation& op);

  // About a file object of file_object() or FltCreateFileEx.
  static bool cancelled(PFILE_OBJECT file);  // FltCancelFileOpen at its post-create
  static int fd_of(PFILE_OBJECT file);
  static std::string host_path_of(PFILE_OBJECT file);
  // The sharing check of an open of the file (the volume's other opens of
  // it); STATUS_SHARING_VIOLATION or success, after which the open counts
  // until its file object closes.
  NTSTATUS check_share(PFILE_OBJECT file, ACCESS_MASK access, ULONG share);
  // Deletes the file when its object closes (a delete disposition).
  static void delete_at_close(PFILE_OBJECT file, bool on);
  static bool deletes_at_close(PFILE_OBJECT file);
  // The file object replays an open the host already made (the fanotify
  // source's, whose opener waits meanwhile): its status is asked of the host
  // once, and again only after a filter set its information.
  static void set_replay(PFILE_OBJECT file);
  // fstat of the file's descriptor (once for a replay); false on failure.
  static bool status(PFILE_OBJECT file, struct stat* st);
  // The open's descriptor and host path once the file is opened below.
  static void set_file(PFILE_OBJECT file, int fd, const std::string& host_path);
  // The open no longer counts in the sharing check (its cleanup).
  void release_share(PFILE_OBJECT file);

  // Tests: the next FltStartFiltering fails with status.
  void fail_next_start(NTSTATUS status);
  // Whether the last run() of this thread saw VykDeclareRepeatableOpen and
  // not VykDeclareUnrepeatableOpen.
  static bool last_run_repeatable();
  // Called by VykFlushRepeatableOpens (no lock of ours held).
  void set_flush_hook(std::function<void()> hook);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyk::flt
