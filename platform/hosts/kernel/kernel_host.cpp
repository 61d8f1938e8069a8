// The kernel host (kernel_host.h): its set-up, service and unwinding.
#include "platform/hosts/kernel/kernel_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/casefold.h"
#include "platform/base/le.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/kernel/fanotify_source.h"
#include "platform/hosts/kernel/host_mounts.h"
#include "platform/hosts/kernel/kernel_server.h"
#include "platform/hosts/kernel/net_source.h"
#include "platform/hosts/kernel/volume_export.h"
#include "platform/hosts/peer.h"
#include "platform/kernel/flt/frame.h"
#include "platform/kernel/fs/volume.h"
#include "platform/kernel/fsd/file_systems.h"
#include "platform/kernel/storage/boot.h"
#include "platform/kernel/storage/disk_image.h"
#include "platform/kernel/tdi/transport.h"
#include "platform/kernel/zw.h"
#include "platform/win/device/device_wire.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/regstore.h"

namespace fs = std::filesystem;
namespace ks = vyk::kernel::storage;

namespace {

constexpr char16_t kMachineKey[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine";
constexpr char16_t kSafeBootKey[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Option";

std::FILE* g_log = nullptr;

void logf(const char* fmt, ...) {
  std::FILE* out = g_log ? g_log : stderr;
  if (g_log) std::fprintf(out, "%s ", vyk::hosts::log_timestamp().c_str());
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fputc('\n', out);
  std::fflush(out);
}

std::vector<std::u16string> multi_sz(vyk::reg::Store& store, std::u16string_view key,
                                     std::u16string_view name) {
  vyk::reg::KeyId k = 0;
  vyk::reg::Value v;
  if (store.open_key(key, vyk::reg::View::k64, &k) != 0 || store.get_value(k, name, &v) != 0)
    return {};
  return vyk::reg::multi_sz_from_data(v.data);
}

std::u16string sz(vyk::reg::Store& store, std::u16string_view key, std::u16string_view name) {
  vyk::reg::KeyId k = 0;
  vyk::reg::Value v;
  if (store.open_key(key, vyk::reg::View::k64, &k) != 0 || store.get_value(k, name, &v) != 0)
    return {};
  return vyk::reg::sz_from_data(v.data);
}

// The ImagePath's file below the system volume's root; empty when it names
// no file there.
std::u16string system_volume_path(std::u16string path, char16_t system_drive) {
  auto starts = [&](std::u16string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char16_t c = path[i];
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts(u"\\??\\")) path.erase(0, 4);
  const std::u16string drive = {system_drive, u':', u'\\'};
  if (starts(drive)) return path.substr(3);
  if (starts(u"\\SYSTEMROOT\\")) return u"Windows\\" + path.substr(12);
  if (starts(u"SYSTEM32\\")) return u"Windows\\" + path;
  return {};
}

// Copies the driver file off the system drive's NTFS partition (the first
// partition of the disks, in boot order, that holds it) to run/drivers.
std::string module_from_system_volume(const ks::ServiceEntry& s,
                                      const std::vector<ks::DiskOptions>& disks,
                                      char16_t system_drive, const fs::path& root) {
  const std::u16string rel = system_volume_path(s.image_path, system_drive);
  if (rel.empty()) return {};
  for (const ks::DiskOptions& d : disks) {
    vyk::kfs::FileBlockDevice whole(d.image.string());
    uint8_t mbr[512];
    if (!NT_SUCCESS(whole.status()) || !NT_SUCCESS(whole.read(0, mbr))) continue;
    auto table = ks::parse_mbr(mbr, whole.size());
    if (!table) continue;
    for (const ks::MbrPartition& p : table->partitions) {
      vyk::kfs::FileBlockDevice part(d.image.string(), false, p.offset(), p.length());
      std::unique_ptr<vyk::kfs::FsVolume> volume;
      if (!NT_SUCCESS(part.status()) || !NT_SUCCESS(vyk::kfs::open_ntfs(part, &volume))) continue;
      std::vector<uint8_t> data;
      uint64_t size = 0;
      std::vector<uint8_t> chunk(1 << 20);
      bool failed = false;
      do {
        size_t got = 0;
        if (!NT_SUCCESS(volume->read_file(rel, data.size(), chunk, &got, &size))) {
          failed = true;
          break;
        }
        data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
        if (got == 0) break;
      } while (data.size() < size);
      if (failed || data.size() != size) continue;
      std::error_code ec;
      fs::create_directories(root / "run" / "drivers", ec);
      const fs::path copy = root / "run" / "drivers" / (vyk::u8(s.name) + ".so");
      fs::remove(copy, ec);
      std::FILE* f = std::fopen(copy.c_str(), "wbx");
      if (!f) return {};
      const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
      if (std::fclose(f) != 0 || !ok) return {};
      ::chmod(copy.c_str(), 0500);
      return copy.string();
    }
  }
  return {};
}

std::string module_for(const ks::ServiceEntry& s, const std::vector<ks::DiskOptions>& disks,
                       char16_t system_drive, const fs::path& root) {
  if (!s.module.empty()) return vyk::u8(s.module);
  std::string image = vyk::u8(s.image_path);
  std::error_code ec;
  if (!image.empty() && image[0] == '/' && fs::is_regular_file(image, ec)) return image;
  if (std::string copy = module_from_system_volume(s, disks, system_drive, root); !copy.empty())
    return copy;
  std::string name = vyk::u8(s.name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (const char* path = std::getenv("VYK_DRIVER_PATH")) {
    std::string p = path;
    for (size_t start = 0; start <= p.size();) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      fs::path dir = p.substr(start, end - start);
      for (const std::string& file : {name + ".so", "lib" + name + ".so"})
        if (!dir.empty() && fs::is_regular_file(dir / file, ec)) return (dir / file).string();
      start = end + 1;
    }
  }
  return {};
}

// What the volume's boot sector says its file system is.
void describe_volume(ks::StorageStack& storage, const std::u16string& device,
                     vyk::win::DriveRecord* rec) {
  rec->file_system = u"RAW";
  for (const ks::VolumeInfo& v : storage.volumes()) {
    if (v.device_name != device) continue;
    for (const ks::DiskInfo& d : storage.disks())
      if (d.number == v.disk && d.removable) rec->type = vyk::win::DRIVE_REMOVABLE;
    uint8_t s[512];
    uint32_t moved = 0;
    ks::DiskImage* img = storage.image(v.disk);
    if (!img || !NT_SUCCESS(img->transfer(false, v.offset, s, sizeof s, &moved)) ||
        moved != sizeof s)
      return;
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
      rec->file_system = u"NTFS";
      rec->serial = vyk::le32(s + 0x48);
      rec->file_system_flags = vyk::win::FILE_CASE_SENSITIVE_SEARCH |
                               vyk::win::FILE_CASE_PRESERVED_NAMES |
                               vyk::win::FILE_UNICODE_ON_DISK | vyk::win::FILE_PERSISTENT_ACLS |
                               vyk::win::FILE_NAMED_STREAMS;
    } else if (std::memcmp(s + 82, "FAT32   ", 8) == 0) {
      rec->file_system = u"FAT32";
      rec->serial = vyk::le32(s + 67);
      rec->file_system_flags = vyk::win::FILE_CASE_PRESERVED_NAMES | vyk::win::FILE_UNICODE_ON_DISK;
    }
    return;
  }
}

NTSTATUS open_volume(const std::u16string& name, HANDLE* h) {
  UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   const_cast<char16_t*>(name.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  return ZwCreateFile(h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                      FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// Whether the volume takes writes (its driver's answer to IOCTL_DISK_IS_WRITABLE).
// NAME of a link "\DosDevices\NAME" or "\??\NAME" that is no drive letter;
// empty otherwise.
std::u16string own_dos_name(std::u16string_view link) {
  for (std::u16string_view prefix :
       {std::u16string_view(u"\\DosDevices\\"), std::u16string_view(u"\\??\\"),
        std::u16string_view(u"\\GLOBAL??\\")}) {
    if (link.size() > prefix.size() && vyk::u16_istarts_with(link, prefix)) {
      std::u16string_view name = link.substr(prefix.size());
      if (name.find(u'\\') != std::u16string_view::npos || (name.size() == 2 && name[1] == u':'))
        return {};
      return std::u16string(name);
    }
  }
  return {};
}

bool is_disk_device(const std::u16string& name) {
  PDEVICE_OBJECT d = vyk::kernel::storage::reference_device_by_name(name);
  if (!d) return false;
  const bool disk = d->DeviceType == FILE_DEVICE_DISK;
  ObDereferenceObject(d);
  return disk;
}

// A device made by a driver may still be initialising when its link comes.
bool wait_initialised(const std::u16string& name) {
  for (int i = 0; i < 1000; ++i) {
    PDEVICE_OBJECT d = vyk::kernel::storage::reference_device_by_name(name);
    if (!d) return false;
    const bool ready = !(d->Flags & DO_DEVICE_INITIALIZING);
    ObDereferenceObject(d);
    if (ready) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool volume_writable(const std::u16string& device) {
  HANDLE h = nullptr;
  if (!NT_SUCCESS(open_volume(device, &h))) return true;
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS st = ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb,
                                            IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0);
  ZwClose(h);
  return st != STATUS_MEDIA_WRITE_PROTECTED;
}

// The format request: as a format utility does on a volume handle, lock
// the volume and take its file system off, write the new file system
// through the volume's exported file, then unlock (which mounts it again,
// see the remount hook) and show it at the letter.
NTSTATUS format_volume(const vyk::devwire::FormatRequest& f, ks::Machine& machine,
                       vyk::kernel::fsd::FileSystems& fsys, vyk::hosts::VolumeExport& volume_export,
                       vyk::hosts::HostMounts& host_mounts,
                       const std::function<void(char16_t, const std::u16string&)>& volume_ready,
                       const fs::path& root) {
  if (f.letter < 'A' || f.letter > 'Z') return STATUS_OBJECT_NAME_NOT_FOUND;
  const char16_t letter = static_cast<char16_t>(f.letter);
  const std::u16string file_system(f.file_system);
  const std::string label = vyk::u8(std::u16string(f.label));
  if (file_system != u"NTFS" && file_system != u"FAT32") return STATUS_NOT_SUPPORTED;
  std::u16string device;
  for (const ks::MountManager::Point& p : machine.mount_manager().points())
    if (p.link.size() == 14 && (p.link[12] & ~0x20) == letter && p.link[13] == u':')
      device = p.device;
  if (device.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!volume_writable(device)) return STATUS_MEDIA_WRITE_PROTECTED;
  if (!volume_export.running()) return STATUS_NOT_SUPPORTED;

  HANDLE h = nullptr;
  const bool had_file_system = fsys.mounted(device);
  if (had_file_system) {
    NTSTATUS st = open_volume(u"\\??\\" + std::u16string(1, letter) + u":", &h);
    IO_STATUS_BLOCK iosb{};
    if (NT_SUCCESS(st))
      st = ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, FSCTL_LOCK_VOLUME, nullptr, 0,
                           nullptr, 0);
    if (!NT_SUCCESS(st)) {
      if (h) ZwClose(h);
      logf("vyk-kernel: format %c: the volume is in use (%s)", static_cast<char>(letter),
           vyk::nt_status_text(st).c_str());
      return STATUS_ACCESS_DENIED;
    }
    ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr,
                    0);
  }
  host_mounts.settle();
  NTSTATUS result = STATUS_SUCCESS;
  std::string file;
  if (volume_export.add(device)) file = volume_export.file_of(device);
  if (file.empty()) {
    result = STATUS_UNSUCCESSFUL;
  } else {
    std::vector<std::string> argv;
    if (file_system == u"NTFS") {
      // A volume of its own: no partition offset, a plain geometry.
      argv = {"mkntfs", "-F", "-q", "-p", "0", "-H", "1", "-S", "1"};
      if (f.quick) argv.push_back("-Q");
      if (f.cluster_size) argv.insert(argv.end(), {"-c", std::to_string(f.cluster_size)});
      if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    } else {
      argv = {"mkfs.fat", "-F", "32", "-h", "0"};
      if (f.cluster_size >= 512)
        argv.insert(argv.end(), {"-S", "512", "-s", std::to_string(f.cluster_size / 512)});
      if (!f.quick) argv.push_back("-c");
      if (!label.empty()) argv.insert(argv.end(), {"-n", label});
    }
    argv.push_back(file);
    if (!vyk::hosts::run_tool(argv, "", root / "log" / "format.log")) {
      logf("vyk-kernel: format %c: %s failed (see log/format.log)", static_cast<char>(letter),
           argv[0].c_str());
      result = STATUS_UNSUCCESSFUL;
    }
  }
  if (h) {
    IO_STATUS_BLOCK iosb{};
    ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr,
                    0);
    ZwClose(h);
  }
  // A volume that was raw has no unlock to mount it.
  if (!had_file_system || !fsys.mounted(device)) volume_ready(letter, device);
  host_mounts.settle();
  if (NT_SUCCESS(result) && file_system == u"NTFS") {
    // A new root has no security descriptor, which shows as 0777: a root
    // that every user writes is sticky, so that each keeps their own names.
    const fs::path folder = root / "mnt" / std::string(1, static_cast<char>(letter));
    const auto points = vyk::hosts::mount_points();
    if (std::find(points.begin(), points.end(), folder.string()) != points.end() &&
        ::chmod(folder.c_str(), 01777) != 0)
      logf("vyk-kernel: format %c: the root's mode stays (%s)", static_cast<char>(letter),
           std::strerror(errno));
  }
  if (NT_SUCCESS(result))
    logf("vyk-kernel: formatted %c: (%s)", static_cast<char>(letter), vyk::u8(file_system).c_str());
  return result;
}

}  // namespace

namespace vyk::hosts {

// A private folder for the temporary files of the drivers' libraries (the
// scan engine's), on a memory-backed file system when there is one, named
// to the drivers by VYK_KERNEL_TEMP. A live host holds a lock on its folder
// for its whole run: the pid in a folder's name says nothing to a host in
// another pid namespace (every test program has its own), so a folder goes
// at a later start only when no one holds its lock and it is not new (the
// moment between its making and its lock).
struct KernelHost::PrivateTemp {
  std::string path;
  int lock = -1;
  PrivateTemp() = default;
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  ~PrivateTemp() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    if (lock >= 0) ::close(lock);
  }

  void make(const fs::path& root) {
    std::error_code ec;
    fs::path base = "/dev/shm";
    if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) base = root / "run";
    const time_t now = ::time(nullptr);
    for (const auto& e : fs::directory_iterator(base, ec)) {
      if (e.path().filename().string().rfind("vyk-kernel-temp.", 0) != 0) continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
          now - st.st_ctime < 60)
        continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(e.path(), ec);
      ::close(fd);
    }
    std::string folder =
        (base / ("vyk-kernel-temp." + std::to_string(getpid()) + ".XXXXXX")).string();
    if (!::mkdtemp(folder.data())) return;
    lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      fs::remove_all(folder, ec);
      return;
    }
    path = folder;
  }
};

KernelHost::KernelHost(Options options) : opt_(std::move(options)) {
  if (opt_.root.empty()) opt_.root = vyk::machine_root();
}

KernelHost::~KernelHost() { close_all(); }

int KernelHost::run() {
  int rc = set_up();
  if (rc == 0) serve();
  close_all();
  return rc;
}

void KernelHost::request_exit() {
  std::lock_guard<std::mutex> lock(exit_mu_);
  exit_requested_ = true;
  if (serving_) server_->request_stop();
}

int KernelHost::set_up() {
  const fs::path& root = opt_.root;
  std::error_code ec;
  vyk::make_machine_folders(root);
  if (!g_log) g_log = std::fopen((root / "log" / "kernel.log").c_str(), "a");
  if (fs::remove(root / "log" / vyk::kUnsavedChangesMark, ec))
    logf(
        "vyk-kernel: the last shutdown did not save the session's changes (see "
        "log/bootscreen.txt)");
  temp_ = std::make_unique<PrivateTemp>();
  temp_->make(root);
  if (!temp_->path.empty()) setenv("VYK_KERNEL_TEMP", temp_->path.c_str(), 1);

  // Signals are taken by one thread, so that every other thread runs on.
  sigemptyset(&signals_);
  if (opt_.handle_signals) {
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals_, s);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);

  uint32_t err = 0;
  store_ = vyk::reg::Store::open(root / "registry.db", &err);
  if (!store_) {
    logf("vyk-kernel: the registry store %s cannot be opened (%u)", (root / "registry.db").c_str(),
         err);
    return 1;
  }
  vyk::reg::KeyId k = 0;
  if (store_->create_key(kSafeBootKey, vyk::reg::View::k64, &k) == 0) {
    if (opt_.safe_mode) {
      auto d = vyk::reg::dword_data(opt_.safe_mode);
      store_->set_value(k, u"OptionValue", REG_DWORD, d);
    } else {
      store_->delete_value(k, u"OptionValue");
    }
  }
  // A power loss may have left the last boot's mounts and ntfs-3g behind.
  for (const std::string& line : vyk::hosts::clear_stale_mounts(root))
    logf("vyk-kernel: %s", line.c_str());
  start_runtime();
  start_volume_files();
  boot_machine();
  return start_server();
}

void KernelHost::start_runtime() {
  vyk::kernel::Runtime::Options ro;
  ro.root = opt_.root;
  ro.registry = vyk::kernel::machine_registry(opt_.root);
  ro.on_leaks = [](const std::string&, const std::vector<vyk::kernel::PoolBlockInfo>& leaks) {
    logf("vyk-kernel: %zu pool blocks still allocated at exit", leaks.size());
  };
  ro.log = [](const std::string& line) { logf("vyk-kernel: %s", line.c_str()); };
  rt_ = std::make_unique<vyk::kernel::Runtime>(std::move(ro));
  // \Driver\Tcpip comes before the boot drivers that attach to its devices.
  if (NTSTATUS st = vyk::tdi::StartTransport(); !NT_SUCCESS(st))
    logf("vyk-kernel: \\Driver\\Tcpip: %s", vyk::nt_status_text(st).c_str());
  // Minifilters see the opens that programs make at the drive letters.
  filter_manager_ = std::make_unique<vyk::flt::FilterManager>(*rt_);
  fanotify_ = std::make_unique<FanotifySource>(*filter_manager_);
  if (int e = fanotify_->start())
    logf("vyk-kernel: opens at the drive letters reach no minifilter (fanotify: %s)",
         std::strerror(e));
}

// Volumes as files under dev/, and their mounts at the drive letters.
void KernelHost::start_volume_files() {
  volume_export_ = std::make_unique<VolumeExport>();
  VolumeExport& volume_export = *volume_export_;
  volume_export.set_log([](const std::string& line) { logf("vyk-kernel: %s", line.c_str()); });
  if (int e = volume_export.start(opt_.root / "dev"))
    logf("vyk-kernel: volumes are not exported under dev/ (%s); drive letters get no mounts",
         std::strerror(e));
  host_mounts_ = std::make_unique<HostMounts>(
      opt_.root,
      [&volume_export](const std::u16string& device) { return volume_export.file_of(device); },
      [&volume_export](const std::u16string& device) {
        volume_export.remove(device);
        vyk::win::remove_volume_folder(device);
      });
  host_mounts_->set_folder_group(admin_group());
  host_mounts_->set_log([](const std::string& line) { logf("vyk-kernel: %s", line.c_str()); });
  host_mounts_->set_watch(
      [this](const std::u16string& device, const fs::path& folder, bool mounted) {
        if (mounted)
          fanotify_->mounted(device, folder);
        else
          fanotify_->unmounting(device);
      });
  std::error_code ec;
  const fs::path preload = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() /
                           "lib" / "libvyk-ntfs-batch.so";
  if (!ec && fs::exists(preload, ec))
    host_mounts_->set_write_batches(
        preload.string(), [&volume_export](const std::u16string& device, int fd, int mem) {
          volume_export.serve_batches(device, fd, mem);
        });
  else
    logf("vyk-kernel: %s is missing; ntfs-3g writes go one request each", preload.c_str());
}

namespace {

// The disks of the machine's configuration, else every disks/*.img by name.
std::vector<ks::DiskOptions> disk_options(vyk::reg::Store& store, const fs::path& root) {
  std::error_code ec;
  std::vector<std::u16string> disks = multi_sz(store, kMachineKey, u"Disks");
  if (disks.empty()) {
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(root / "disks", ec))
      if (e.path().extension() == ".img") found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    for (auto& f : found) disks.push_back(vyk::u16("disks/" + f));
  }
  const std::vector<std::u16string> removable = multi_sz(store, kMachineKey, u"RemovableDisks");
  const std::vector<std::u16string> unreadable = multi_sz(store, kMachineKey, u"UnreadableSectors");
  std::vector<ks::DiskOptions> out;
  for (const auto& d : disks) {
    ks::DiskOptions o;
    fs::path p = vyk::u8(d);
    o.image = p.is_absolute() ? p : root / p;
    o.removable = std::find(removable.begin(), removable.end(), d) != removable.end();
    for (const std::u16string& entry : unreadable) {
      const std::string e = vyk::u8(entry);
      const size_t space = e.rfind(' ');
      if (space == std::string::npos || e.substr(0, space) != vyk::u8(d)) continue;
      unsigned long long first = 0, last = 0;
      const int n = std::sscanf(e.c_str() + space + 1, "%llu-%llu", &first, &last);
      if (n < 1 || (n == 2 && (last < first || last - first > 65536))) {
        logf("vyk-kernel: UnreadableSectors: \"%s\" is no \"IMAGE FIRST[-LAST]\"", e.c_str());
        continue;
      }
      for (unsigned long long s = first; s <= (n == 2 ? last : first); ++s)
        o.unreadable_sectors.push_back(s);
    }
    out.push_back(o);
  }
  return out;
}

// The disks, the system drive and the boot drivers with their modules.
ks::BootOptions boot_options(vyk::reg::Store& store, const fs::path& root, ULONG safe_mode) {
  ks::BootOptions bo;
  bo.safe_mode = safe_mode;
  bo.disks = disk_options(store, root);
  std::u16string drive = sz(store, kMachineKey, u"SystemDrive");
  if (!drive.empty() && drive[0] >= u'a' && drive[0] <= u'z')
    drive[0] = static_cast<char16_t>(drive[0] - 32);
  if (!drive.empty() && drive[0] >= u'A' && drive[0] <= u'Z') bo.system_drive = drive[0];
  for (ks::ServiceEntry s : ks::boot_services(store)) {
    s.module_file = module_for(s, bo.disks, bo.system_drive, root);
    if (s.module_file.empty()) {
      logf("vyk-kernel: no module for the driver %s", vyk::u8(s.name).c_str());
      continue;
    }
    logf("vyk-kernel: driver %s from %s", vyk::u8(s.name).c_str(), s.module_file.c_str());
    bo.drivers.push_back(std::move(s));
  }
  return bo;
}

}  // namespace

void KernelHost::volume_ready(char16_t letter, const std::u16string& device) {
  vyk::win::DriveRecord rec;
  rec.letter = letter;
  rec.device = device;
  if (machine_ptr_) describe_volume(machine_ptr_->storage(), device, &rec);
  // The file system knows itself best, also on devices a driver made (the
  // direct-volume device, a virtual partition).
  vyk::kfs::VolumeIdentity id;
  if (fsys_ptr_ && NT_SUCCESS(fsys_ptr_->mount(device)) && fsys_ptr_->identity(device, &id)) {
    if (id.file_system == u"NTFS")
      rec.file_system_flags = vyk::win::FILE_CASE_SENSITIVE_SEARCH |
                              vyk::win::FILE_CASE_PRESERVED_NAMES | vyk::win::FILE_UNICODE_ON_DISK |
                              vyk::win::FILE_PERSISTENT_ACLS | vyk::win::FILE_NAMED_STREAMS;
    else
      rec.file_system_flags = vyk::win::FILE_CASE_PRESERVED_NAMES | vyk::win::FILE_UNICODE_ON_DISK;
    rec.file_system = id.file_system;
    rec.serial = id.serial;
    rec.label = id.label;
  }
  if (DWORD e = vyk::win::set_drive(rec)) logf("vyk-kernel: drive table: error %u", e);
  const bool fat = rec.file_system == u"FAT32" || rec.file_system == u"FAT";
  if ((rec.file_system == u"NTFS" || fat) && volume_export_->running() &&
      volume_export_->add(device))
    host_mounts_->letter_created(letter, device, !volume_writable(device),
                                 fat ? Server::kFusefat : Server::kNtfs3g);
}

// ntfs-3g keeps no journal: a filter begins to hold a volume's writes only
// while its mounts stand between two requests. The servers stopped for a
// volume, until its pause ends.
struct KernelHost::Pauses {
  std::mutex mu;
  std::map<PDEVICE_OBJECT, std::vector<pid_t>> servers;  // guarded by mu

  void pause(HostMounts& mounts, PDEVICE_OBJECT volume, bool pause) {
    if (!pause) {
      std::vector<pid_t> stopped;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (auto it = servers.find(volume); it != servers.end()) {
          stopped = std::move(it->second);
          servers.erase(it);
        }
      }
      HostMounts::resume(stopped);
      return;
    }
    std::vector<pid_t> missed;
    std::vector<pid_t> stopped = mounts.pause(
        [volume](const std::u16string& device) {
          PDEVICE_OBJECT d = ks::reference_device_by_name(device);
          if (d) ObDereferenceObject(d);
          return d == volume;
        },
        &missed);
    for (pid_t pid : missed)
      logf("vyk-kernel: ntfs-3g %d found no pause between requests", static_cast<int>(pid));
    std::lock_guard<std::mutex> lock(mu);
    auto& list = servers[volume];
    list.insert(list.end(), stopped.begin(), stopped.end());
  }
};

// A disk device's own DOS name that is no letter (the direct-volume device's
// hidden one): its NTFS is mounted in a folder of its own, and the path
// mapper finds it through the name. And the pauses of the volumes' mounts.
void KernelHost::install_hooks() {
  hooks_installed_ = true;
  vyk::kernel::set_symbolic_link_hook(
      [this](const std::u16string& link, const std::u16string& target, bool created) {
        const std::u16string name = own_dos_name(link);
        if (name.empty()) return;
        if (!created) {
          host_mounts_->folder_deleted(name);
          vyk::win::remove_global_dos_device(name);
          return;
        }
        if (!is_disk_device(target)) return;
        host_mounts_->folder_created(
            name, target,
            [this, target](bool* read_only) {
              if (!wait_initialised(target) || !fsys_ptr_ || !volume_export_->running())
                return false;
              vyk::kfs::VolumeIdentity id;
              if (!NT_SUCCESS(fsys_ptr_->mount(target)) || !fsys_ptr_->identity(target, &id) ||
                  id.file_system != u"NTFS")
                return false;
              if (!volume_export_->add(target)) return false;
              *read_only = !volume_writable(target);
              return true;
            },
            [this, name, target] {
              vyk::win::set_volume_folder(target, host_mounts_->folder_mount(name));
              vyk::win::set_global_dos_device(name, target);
              logf("vyk-kernel: %s mounted at %s", vyk::u8(name).c_str(),
                   host_mounts_->folder_mount(name).c_str());
            });
      });
  pauses_ = std::make_unique<Pauses>();
  vyk::kernel::set_volume_pause_hook(
      [this](PDEVICE_OBJECT volume, bool pause) { pauses_->pause(*host_mounts_, volume, pause); });
}

void KernelHost::boot_machine() {
  ks::BootOptions bo = boot_options(*store_, opt_.root, opt_.safe_mode);
  // Drivers loaded later (ZwLoadDriver) are found the same way.
  rt_->set_module_resolver([store = store_, disks = bo.disks, drive = bo.system_drive,
                            root = opt_.root](std::u16string_view name) {
    ks::ServiceEntry s;
    s.name = name;
    const std::u16string key =
        u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
    s.image_path = sz(*store, key, u"ImagePath");
    s.module = sz(*store, key, u"VykModule");
    return module_for(s, disks, drive, root);
  });
  bo.link_hook = [this](char16_t letter, const std::u16string& device, bool created) {
    if (!created) {
      host_mounts_->letter_deleted(letter, device);
      vyk::win::remove_drive(letter);
      return;
    }
    volume_ready(letter, device);
  };
  bo.unmount_file_systems = [this] {
    if (!fsys_ptr_ || !machine_ptr_) return;
    for (const ks::VolumeInfo& v : machine_ptr_->storage().volumes())
      fsys_ptr_->dismount(v.device_name);
  };
  install_hooks();
  // The machine, its file systems and its devices go before the drivers.
  machine_ = std::make_unique<ks::Machine>(*rt_, std::move(bo));
  machine_ptr_ = machine_.get();
  HostMounts& mounts = *host_mounts_;
  vyk::kernel::fsd::Hooks fs_hooks;
  fs_hooks.host_folder = [&mounts](const std::u16string& v, bool writing) {
    return writing ? mounts.folder_for_writing(v) : mounts.folder_of(v);
  };
  fs_hooks.flush = [&mounts](const std::u16string& v) { mounts.flush(v); };
  fs_hooks.busy = [&mounts](const std::u16string& v) { return mounts.busy(v); };
  fs_hooks.dismounted = [&mounts](const std::u16string& v) { mounts.dismounted(v); };
  fs_hooks.remounted = [this](const std::u16string& v) {
    if (auto letter = machine_->mount_manager().letter_of(v)) volume_ready(*letter, v);
  };
  fs_hooks.held_call = [](const std::u16string& v, const char* call) {
    logf("vyk-kernel: %s on %s refused: its writes are held", call, vyk::u8(v).c_str());
  };
  if (const char* wait = std::getenv("VYK_TEST_WAIT_ON_HELD_VOLUMES"))
    fs_hooks.wait_on_held_volumes = *wait == '1';
  fsys_ = std::make_unique<vyk::kernel::fsd::FileSystems>(*rt_, std::move(fs_hooks));
  fsys_ptr_ = fsys_.get();
  NTSTATUS st = machine_->boot();
  if (!NT_SUCCESS(st)) logf("vyk-kernel: boot: %s", vyk::nt_status_text(st).c_str());
  // The machine's loopback traffic reaches the transport's filters.
  net_source_ = std::make_unique<NetSource>(
      [](const std::string& line) { logf("vyk-kernel: %s", line.c_str()); });
  if (opt_.netns)
    net_source_->start(opt_.booted_from);
  else
    logf("vyk-kernel: the network source is off: the machine was booted without --netns");
}

int KernelHost::start_server() {
  const fs::path socket = opt_.root / "run" / "kernel.sock";
  DeviceServer::Options so;
  so.socket_path = socket.string();
  so.admin_gid = admin_group();
  so.secure_devices = multi_sz(*store_, kMachineKey, u"SecureDevices");
  so.status = [this] { return machine_->status_text(); };
  so.refused = [](uid_t uid, size_t limit) {
    logf("vyk-kernel: user %u holds %zu connections and handles; further ones are refused",
         static_cast<unsigned>(uid), limit);
  };
  so.format = [this](const vyk::devwire::FormatRequest& f) {
    return format_volume(
        f, *machine_, *fsys_, *volume_export_, *host_mounts_,
        [this](char16_t letter, const std::u16string& device) { volume_ready(letter, device); },
        opt_.root);
  };
  server_ = std::make_unique<DeviceServer>(std::move(so));
  if (DWORD e = server_->start()) {
    logf("vyk-kernel: %s: %s", socket.c_str(), vyk::win32_error_text(e).c_str());
    return 1;
  }
  return 0;
}

void KernelHost::serve() {
  if (opt_.handle_signals)
    signal_thread_ = std::thread([this] {
      int sig = 0;
      sigwait(&signals_, &sig);
      if (sig) server_->request_stop();
    });
  {
    std::lock_guard<std::mutex> lock(exit_mu_);
    serving_ = true;
    if (exit_requested_) server_->request_stop();
  }
  logf("vyk-kernel: ready (pid %d)", static_cast<int>(getpid()));
  server_->wait_for_stop_request();
  {
    std::lock_guard<std::mutex> lock(exit_mu_);
    serving_ = false;
  }
  logf("vyk-kernel: shutting down");
}

// The one unwinding of whatever set_up() made, in reverse order.
void KernelHost::close_all() {
  const auto release = [this](const std::u16string& v) { fsys_->release_host_files(v); };
  // The mounts go first, while the stack still takes their last writes;
  // files that drivers hold in a mount (a virtual partition's image) are
  // let go first.
  if (host_mounts_ && fsys_) host_mounts_->unmount_all(release);
  if (server_) server_->stop();
  if (signal_thread_.joinable()) {
    // The signal thread may still wait: wake it so that it can be joined.
    pthread_kill(signal_thread_.native_handle(), SIGTERM);
    signal_thread_.join();
  }
  if (net_source_) net_source_->stop();
  if (fanotify_) fanotify_->stop();
  if (hooks_installed_) {
    vyk::kernel::set_symbolic_link_hook({});
    vyk::kernel::set_volume_pause_hook({});
    hooks_installed_ = false;
  }
  if (volume_export_) volume_export_->stop();
  if (machine_) machine_->shutdown();
  fsys_ptr_ = nullptr;
  machine_ptr_ = nullptr;
  server_.reset();
  net_source_.reset();
  fsys_.reset();
  machine_.reset();
  if (rt_) {
    // Where Windows would cut the power: drivers that can be unloaded are,
    // so that their system threads end before the runtime waits for them.
    rt_->unload_driver_modules();
    vyk::tdi::StopTransport();
    logf("vyk-kernel: stopped");
  }
  pauses_.reset();
  host_mounts_.reset();
  volume_export_.reset();
  fanotify_.reset();
  filter_manager_.reset();
  rt_.reset();
  store_.reset();
  temp_.reset();
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
}

}  // namespace vyk::hosts
