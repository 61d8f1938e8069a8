// The drive letters' host mounts: when a letter is created for an NTFS or
// FAT volume, the volume's exported file (VolumeExport) is mounted with
// ntfs-3g or (read-only) fusefat at VYK_ROOT/mnt/<letter>; the mount goes
// when the letter is deleted and, before anything else, at shutdown.
// ntfs-3g is the one writer of an NTFS volume. Mounting and unmounting run
// on a worker thread of their own, never on a thread of the FUSE export
// (whose requests a mount or unmount waits for).
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyk::hosts {

// ntfs-3g's options for a volume, after "rw," or "ro,": owners and modes come
// from the volume, but a set-uid bit or a device node on it gives nothing
// (any user who owns an image, the virtual partition's, could plant them);
// writes reach ntfs-3g in requests of up to 128 KiB, not 4 KiB pages, so
// that a large write costs a few requests to the export instead of five per
// page (ntfs-3g takes this on volumes of 4 GiB and more only, where its
// cluster allocator is safe with it).
inline constexpr char kNtfs3gOptions[] = "permissions,nosuid,nodev,big_writes";

// fusefat's. Only read-only: its writes lose data (an append at a file's
// end inside a cluster fails, a truncation at open is ignored, a write past
// the last cluster leaves a wrong length), so a FAT volume takes no write
// rather than a wrong one. FAT keeps no owners: every file shows as root's,
// mode 0555, open to everyone, as Windows gives everyone on FAT.
inline constexpr char kFusefatOptions[] =
    "ro,allow_other,default_permissions,uid=0,gid=0,umask=0222,nosuid,nodev";

// What serves a mount.
enum class Server { kNtfs3g, kFusefat };
const char* server_name(Server server);

// Mount points of this mount namespace, octal escapes undone.
std::vector<std::string> mount_points();

// Aborts the FUSE connections of the mounts under root/mnt and root/dev
// (through fusectl, mounted at /sys/fs/fuse/connections when it is not
// there): every request waiting on them fails at once, so that no process
// of the machine, nor a program using its files, stays waiting on a server
// that is gone or itself waiting. Reads only mountinfo, never the mounts.
// Returns what was done, one line each.
std::vector<std::string> abort_fuse_connections(const std::filesystem::path& root);

// A FUSE mount's connection, held by its folder of control files (fusectl),
// opened while the mount is there. Its number (the minor of the mount's
// device) names it only while it lasts: once it is gone, the next FUSE
// mount anywhere on the host, any machine's, may take the same number at
// once. The folder opened stays this connection's: gone, it reads as ended
// and an abort does nothing.
class FuseConnection {
 public:
  FuseConnection() = default;
  // The connection of the mount at point, found in mountinfo without
  // touching the mount; empty when there is none.
  static FuseConnection of(const std::filesystem::path& point);
  // The same for a point exactly as mountinfo gives it and the mount's
  // number there.
  static FuseConnection of_entry(const std::string& point, unsigned number);
  FuseConnection(FuseConnection&& other) noexcept;
  FuseConnection& operator=(FuseConnection&& other) noexcept;
  ~FuseConnection();

  explicit operator bool() const { return abort_fd_ >= 0; }
  unsigned number() const { return number_; }
  // True while the connection lasts.
  bool alive() const;
  // Aborts it: every request waiting on it fails at once. False when it
  // had ended already.
  bool abort() const;

 private:
  unsigned number_ = 0;
  int dir_fd_ = -1;
  int abort_fd_ = -1;
};

// Call right after the unmount of a FUSE mount: the last unmount ends its
// connection before umount2 returns. A connection still there after a
// moment is held by a copy of the mount in another mount namespace (or,
// after a detach, by a file still open in it), and its server would wait for
// that copy however long it lasts: the connection is aborted, which the
// server takes as its unmount. True when it had to be aborted.
bool end_held_connection(const FuseConnection& connection);

// The ntfs-3g processes with a file of root/dev open (found by name and
// open files, never by a command line, which can block its reader).
std::vector<pid_t> ntfs3g_serving(const std::filesystem::path& root);
// The same for every server of HostMounts (ntfs-3g and fusefat).
std::vector<pid_t> servers_serving(const std::filesystem::path& root);

// Clears what a power loss left: the FUSE connections under root/mnt and
// root/dev are aborted, ntfs-3g processes serving a file of root/dev are
// ended and the mounts detached. Call before the export starts. Returns
// what was done, one line each (for the log). Every server of HostMounts
// counts, not only ntfs-3g.
std::vector<std::string> clear_stale_mounts(const std::filesystem::path& root);

// Runs argv (found in PATH) with input on its standard input and its output
// appended to log; true when it exits 0. Safe in a threaded process: the
// child gets the default signal mask and none of our descriptors.
bool run_tool(const std::vector<std::string>& argv, const std::string& input,
              const std::filesystem::path& log);

class HostMounts {
 public:
  // file_of: the exported file of a volume ("" when there is none);
  // released: called once the volume's mount and its server are gone.
  HostMounts(std::filesystem::path root, std::function<std::string(const std::u16string&)> file_of,
             std::function<void(const std::u16string&)> released = {});
  // Unmounts everything and joins the worker.
  ~HostMounts();
  HostMounts(const HostMounts&) = delete;
  HostMounts& operator=(const HostMounts&) = delete;

  // Queues the mount or unmount of a letter; returns at once. A read-only
  // volume is mounted read-only, and so is every FAT volume.
  void letter_created(char16_t letter, const std::u16string& device, bool read_only = false,
                      Server server = Server::kNtfs3g);
  void letter_deleted(char16_t letter, const std::u16string& device);
  // A volume reached by a DOS name of its own and no letter (the
  // direct-volume device's hidden name): mounted at folder_mount(name), in a
  // folder that only root and the admin group may enter. prepare runs on
  // the worker first (false: no mount) and may set *read_only; mounted runs
  // there after the mount.
  void folder_created(const std::u16string& name, const std::u16string& device,
                      std::function<bool(bool* read_only)> prepare,
                      std::function<void()> mounted = {});
  void folder_deleted(const std::u16string& name);
  // root/mnt/.volumes/<name>; its parent is root's, mode 0750, group gid.
  std::filesystem::path folder_mount(const std::u16string& name) const;
  void set_folder_group(std::optional<gid_t> gid) { folder_group_ = gid; }
  // Each writing ntfs-3g from here on gets the preload (ntfs_batch.h), a
  // socket and the batches' memory file, which go to serve(device, socket,
  // memory). Set before the first mount.
  void set_write_batches(std::string preload,
                         std::function<void(const std::u16string&, int, int)> serve) {
    preload_ = std::move(preload);
    serve_batches_ = std::move(serve);
  }
  // Called on the mounting thread after a letter's mount is made
  // (mounted true) and before it is unmounted (false). Set before the first
  // mount.
  using Watch = std::function<void(const std::u16string& device,
                                   const std::filesystem::path& folder, bool mounted)>;
  void set_watch(Watch watch) { watch_ = std::move(watch); }
  // Where the unmounts say what they did that a reader of the log should
  // know (a mount held elsewhere). Set before the first mount.
  void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // Waits until the queued work is done.
  void settle();
  // A mount whose server ends by itself is noticed within a second, logged
  // and its FUSE connection aborted; one that was killed or failed (not exit
  // 0, an end on purpose) is mounted again at the same place.
  // Unmounts every letter, the last mounted first (a volume whose data lie
  // in a file of another mount goes before that mount), waiting for each
  // server to end, and stops taking work. before(device) runs ahead of
  // each unmount. A mount that another mount namespace still holds a copy
  // of is flushed, then its FUSE connection is aborted, so that its server
  // closes the volume and ends now rather than when that copy goes.
  void unmount_all(const std::function<void(const std::u16string&)>& before = {});

  // The folder where the volume's files are (empty when not mounted).
  std::filesystem::path folder_of(const std::u16string& device) const;
  // The same for a file about to be written: a mount of the volume that is
  // queued or under way is waited for first (up to 40 s), as the write
  // would otherwise find no files to go to.
  std::filesystem::path folder_for_writing(const std::u16string& device) const;
  // True when a process has a file or its working folder in the mount.
  bool busy(const std::u16string& device) const;
  // syncfs on the mount.
  void flush(const std::u16string& device) const;
  // Stops the servers of the writable mounts of the volumes that
  // match between two of their requests and returns them; each has finished
  // its last request, whose writes have all reached the volume, and begun
  // no other. One that found no such moment within a second is left
  // running and added to missed. resume() lets them go on.
  std::vector<pid_t> pause(const std::function<bool(const std::u16string& device)>& volume,
                           std::vector<pid_t>* missed = nullptr) const;
  static void resume(const std::vector<pid_t>& servers);
  // Unmounts the volume's letter now (the file system was dismounted).
  void dismounted(const std::u16string& device);

 private:
  // Letters are keys of one unit, folder mounts their names.
  struct Work {
    bool create;
    std::u16string key;
    std::u16string device;
    bool read_only = false;
    std::function<bool(bool*)> prepare;
    std::function<void()> mounted;
    Server server = Server::kNtfs3g;
  };
  struct Mount {
    std::u16string device;
    std::filesystem::path folder;
    pid_t pid = -1;  // the server (our child)
    bool read_only = false;
    uint64_t order = 0;                  // when it was mounted
    std::function<bool(bool*)> prepare;  // a folder mount's, for a remount
    std::function<void()> mounted;
    Server server = Server::kNtfs3g;
  };
  void run();
  // A mount whose server died is taken down (its FUSE connection aborted,
  // so nothing waits on it) and mounted again. On the worker.
  void remount_dead_servers();
  void queue(Work w);
  void do_mount(const Work& w);
  void do_unmount(const std::u16string& key);
  bool mount_pending(const std::u16string& device) const;  // mu_ held
  std::filesystem::path key_folder(
      const std::u16string& key) const;  // root/mnt/<letter>, or folder_mount

  const std::filesystem::path root_;
  const std::function<std::string(const std::u16string&)> file_of_;
  const std::function<void(const std::u16string&)> released_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Work> queue_;                  // guarded by mu_
  bool busy_working_ = false;               // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::map<std::u16string, Mount> mounts_;  // by key; guarded by mu_
  std::u16string mounting_device_;          // the mount being made; guarded by mu_
  std::u16string mounting_key_;             // guarded by mu_
  std::optional<gid_t> folder_group_;
  std::string preload_;
  std::function<void(const std::u16string&, int, int)> serve_batches_;
  Watch watch_;
  std::function<void(const std::string&)> log_;
  uint64_t mounted_count_ = 0;  // guarded by mu_
  std::thread worker_;
};

}  // namespace vyk::hosts
