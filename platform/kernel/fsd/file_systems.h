// The file systems of the kernel host: one file-system volume device per
// mounted volume, reached through the volume's VPB, so that ZwCreateFile on
// "\??\C:" or "\Device\HarddiskVolume1\dir\file" lands here.
//
// Queries (FSCTL_GET_RETRIEVAL_POINTERS, FSCTL_GET_VOLUME_BITMAP, the size
// information) are answered by a read-only in-process reader of the volume
// (kfs::FsVolume) whose sectors are read by requests to the top of the
// volume's stack. File data go through the volume's host mount (ntfs-3g at
// VYK_ROOT/mnt/<letter>), the one writer of the volume; without a mount files
// can be opened for queries only.
//
// While a filter holds the volume's writes, nothing here waits on the host
// mount: opens are answered by the reader, and a call that needs the mount
// fails at once (Hooks::held_call).
//
// Volume handles: reads, writes and device controls pass to the top of the
// volume's stack; FSCTL_LOCK_VOLUME succeeds only for the one open of the
// volume (no other handle, no file in use in the host mount);
// FSCTL_DISMOUNT_VOLUME takes the file system off the volume (later opens
// reach the raw volume, requests on old handles fail with
// STATUS_VOLUME_DISMOUNTED); FSCTL_UNLOCK_VOLUME releases the lock and
// mounts again after a dismount.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/fs/volume.h"
#include "platform/kernel/ntddk.h"
#include "platform/kernel/runtime.h"

namespace vyk::kernel::fsd {

struct Hooks {
  // The host folder where the volume's files are mounted; empty when none.
  // For an open that may change the file (writing) the host may first wait
  // for a mount under way; without one the open fails as write-protected.
  std::function<std::filesystem::path(const std::u16string& volume, bool writing)> host_folder;
  // Makes the host mount write out what it caches (before a query reads
  // the volume). May be empty.
  std::function<void(const std::u16string& volume)> flush;
  // True when programs hold files of the host mount open (a lock must fail).
  std::function<bool(const std::u16string& volume)> busy;
  // The file system was dismounted through a volume handle: the host mount
  // goes too.
  std::function<void(const std::u16string& volume)> dismounted;
  // The unlock after a dismount mounted the file system again: the host
  // mount may come back.
  std::function<void(const std::u16string& volume)> remounted;
  // A call that needs the volume's host mount came while the volume's
  // writes are held (VykVolumeWritesHeld): the mount's writer may itself
  // wait on a held write, so the call fails with STATUS_DEVICE_BUSY after
  // this has been told. Empty: a kernel assertion (tests).
  std::function<void(const std::u16string& volume, const char* call)> held_call;
  // Test hook: such calls wait as they did before the rule (a machine can be
  // hung in a held write on purpose).
  bool wait_on_held_volumes = false;
};

struct Mounted;
struct OpenFile;

class FileSystems {
 public:
  // Creates the drivers "\Driver\Ntfs" and "\Driver\Fastfat" in rt, which must
  // outlive this object. Hooks are called at PASSIVE_LEVEL with no lock of
  // ours held.
  explicit FileSystems(Runtime& rt, Hooks hooks = {});
  // Dismounts every volume and deletes the devices.
  ~FileSystems();
  FileSystems(const FileSystems&) = delete;
  FileSystems& operator=(const FileSystems&) = delete;

  NTSTATUS status() const { return status_; }

  // Mounts the file system found in the volume named volume
  // ("\Device\HarddiskVolume1"); STATUS_UNRECOGNIZED_VOLUME when the boot
  // sector is neither NTFS nor FAT. Mounting a mounted volume succeeds.
  NTSTATUS mount(const std::u16string& volume);
  // Takes the file system off the volume; open handles then fail, and the
  // host files they held are written out and let go, so that the host
  // mount can be unmounted.
  void dismount(const std::u16string& volume);
  bool mounted(const std::u16string& volume) const;
  // Writes out and lets go the host files that open handles of the volume
  // hold (requests on those handles then fail with STATUS_VOLUME_DISMOUNTED),
  // so that its host mount can be unmounted while the file system stays.
  void release_host_files(const std::u16string& volume);
  // What the mounted file system says of itself; false when not mounted.
  bool identity(const std::u16string& volume, kfs::VolumeIdentity* out) const;

  // For the dispatch routine.
  NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);

 private:
  // True when the volume's writes are held: call (what would have used the
  // host mount) is then reported and must fail with STATUS_DEVICE_BUSY.
  bool held(Mounted& m, const char* call);

  // One routine per request kind, each completing the request; f is the
  // open it is on (null only before its create, or for a stray cleanup or
  // close), checked against a dismount by dispatch().
  NTSTATUS create(Mounted& m, PDEVICE_OBJECT device, PIRP irp);
  NTSTATUS admit_open(Mounted& m, OpenFile* nf, ULONG disposition, bool writing, bool in_host,
                      std::vector<std::u16string>* parts);
  NTSTATUS cleanup(Mounted& m, OpenFile* f, PIRP irp);
  NTSTATUS close_file(OpenFile* f, PIRP irp);
  NTSTATUS read_write(Mounted& m, OpenFile* f, PIRP irp);
  NTSTATUS flush_buffers(Mounted& m, OpenFile* f, PIRP irp);
  NTSTATUS query_information(Mounted& m, OpenFile* f, PIRP irp);
  NTSTATUS query_volume_information(Mounted& m, PIRP irp);
  NTSTATUS file_system_control(Mounted& m, OpenFile* f, PIRP irp);
  NTSTATUS lock_control(Mounted& m, OpenFile* f, ULONG code, PIRP irp);
  NTSTATUS file_stat(Mounted& m, OpenFile* f, struct stat* st);

  Runtime& rt_;
  Hooks hooks_;
  NTSTATUS status_ = STATUS_SUCCESS;
  PDRIVER_OBJECT ntfs_ = nullptr;
  PDRIVER_OBJECT fat_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::u16string, std::unique_ptr<Mounted>>
      volumes_;  // by upper-cased name; guarded by mu_
};

}  // namespace vyk::kernel::fsd
