// vyk-machine: creates, boots, shuts down, reboots and power-cuts a machine
// folder, and shows what its kernel host runs.
//   vyk-machine create DIR [--size-mib=N] [--memory-mib=N]
//   vyk-machine boot DIR [--safe-mode=N] [--netns]  (--netns: a network
//     namespace of the machine's own, whose loopback traffic is mirrored)
//   vyk-machine shutdown DIR
//   vyk-machine reboot DIR [--safe-mode=N]
//   vyk-machine kill DIR
//   vyk-machine status DIR
// Exit codes: 0 done, 1 failed, 2 usage; status: 0 running, 1 broken (the
// kernel host runs, the service manager does not, or a mounted drive does
// not answer), 3 stopped.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/le.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/hosts/kernel/host_mounts.h"
#include "platform/win/device/device.h"
#include "platform/win/identity/trust.h"
#include "platform/win/net.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/regstore.h"
#include "platform/win/svc/svc.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPartitionStart = 1 << 20;  // sector 2048, as partitioning tools align
constexpr char16_t kMachineKey[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine";

int fail(const std::string& msg) {
  std::fprintf(stderr, "vyk-machine: %s\n", msg.c_str());
  return 1;
}

fs::path program_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path();
}

// Copies src into dst at offset, leaving all-zero blocks as holes. Only
// the data of a sparse src is read: a large partition is mostly hole.
bool copy_sparse(const fs::path& src, const fs::path& dst, uint64_t offset) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(dst.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20);
  static const std::vector<char> zero(1 << 20, 0);
  for (uint64_t pos = 0; ok;) {
    const off_t data = ::lseek(in, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only hole is left
    if (data >= 0) pos = static_cast<uint64_t>(data);
    ssize_t n = ::pread(in, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (std::memcmp(buf.data(), zero.data(), static_cast<size_t>(n)) != 0 &&
        ::pwrite(out, buf.data(), static_cast<size_t>(n), static_cast<off_t>(offset + pos)) != n)
      ok = false;
    pos += static_cast<uint64_t>(n);
  }
  if (out >= 0 && ::fsync(out) != 0) ok = false;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

void set_sz(vyk::reg::Store& s, std::u16string_view key, std::u16string_view name,
            std::u16string_view v) {
  vyk::reg::KeyId k = 0;
  if (s.create_key(key, vyk::reg::View::k64, &k) == 0)
    s.set_value(k, name, REG_SZ, vyk::reg::sz_data(v));
}
void set_expand(vyk::reg::Store& s, std::u16string_view key, std::u16string_view name,
                std::u16string_view v) {
  vyk::reg::KeyId k = 0;
  if (s.create_key(key, vyk::reg::View::k64, &k) == 0)
    s.set_value(k, name, REG_EXPAND_SZ, vyk::reg::sz_data(v));
}
void set_multi(vyk::reg::Store& s, std::u16string_view key, std::u16string_view name,
               const std::vector<std::u16string>& v) {
  vyk::reg::KeyId k = 0;
  if (s.create_key(key, vyk::reg::View::k64, &k) == 0)
    s.set_value(k, name, REG_MULTI_SZ, vyk::reg::multi_sz_data(v));
}
void set_dword(vyk::reg::Store& s, std::u16string_view key, std::u16string_view name, uint32_t v) {
  vyk::reg::KeyId k = 0;
  std::vector<uint8_t> data(4);
  vyk::le32(data.data(), v);
  if (s.create_key(key, vyk::reg::View::k64, &k) == 0) s.set_value(k, name, REG_DWORD, data);
}
void set_binary(vyk::reg::Store& s, std::u16string_view key, std::u16string_view name,
                const std::vector<uint8_t>& v) {
  vyk::reg::KeyId k = 0;
  if (s.create_key(key, vyk::reg::View::k64, &k) == 0) s.set_value(k, name, REG_BINARY, v);
}

// The system folders of a fresh C:, as the system's installation leaves
// them: owned by root and closed to other writers (C:\ itself lets users
// make folders of their own, as on Windows, and only their own may they
// rename or remove). The partition is mounted with its permissions for
// this, in a mount namespace of our own; without root or FUSE the folders
// are left to whoever first makes them.
bool make_system_folders(const fs::path& part, const fs::path& log) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) return true;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(0);
    char tmpl[] = "/tmp/vyk-system-XXXXXX";
    if (!::mkdtemp(tmpl)) ::_exit(1);
    const fs::path c = tmpl;
    const pid_t ntfs = ::fork();
    if (ntfs == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execlp("ntfs-3g", "ntfs-3g", "-o", "rw,permissions,nosuid,nodev,no_detach", part.c_str(),
               c.c_str(), nullptr);
      ::_exit(127);
    }
    bool mounted = false;
    for (int i = 0; i < 3000 && !mounted; ++i) {
      for (const std::string& p : vyk::hosts::mount_points()) mounted = mounted || p == c.string();
      int st = 0;
      if (!mounted && ::waitpid(ntfs, &st, WNOHANG) == ntfs) ::_exit(1);
      if (!mounted) std::this_thread::sleep_for(10ms);
    }
    if (!mounted) ::_exit(1);
    bool ok = ::chmod(c.c_str(), 01777) == 0;
    // The service accounts' profiles with their usual folders: the service
    // takes a user's Startup folder below a profile from its own.
    constexpr const char* kSystemProfile = "Windows/system32/config/systemprofile";
    const std::string startup =
        std::string(kSystemProfile) + "/AppData/Roaming/Microsoft/Windows/Start Menu";
    const std::vector<std::string> folders = {
        "Windows",
        "Windows/system32",
        "Windows/system32/Drivers",
        "Windows/Tasks",
        "Program Files",
        "Users",
        "Windows/system32/config",
        kSystemProfile,
        std::string(kSystemProfile) + "/AppData",
        std::string(kSystemProfile) + "/AppData/Roaming",
        std::string(kSystemProfile) + "/AppData/Roaming/Microsoft",
        std::string(kSystemProfile) + "/AppData/Roaming/Microsoft/Windows",
        startup,
        startup + "/Programs",
        startup + "/Programs/Startup",
        "Windows/ServiceProfiles",
        "Windows/ServiceProfiles/LocalService",
        "Windows/ServiceProfiles/NetworkService"};
    for (const std::string& f : folders) {
      const fs::path p = c / f;
      ok = ok && (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) &&
           ::chown(p.c_str(), 0, 0) == 0 && ::chmod(p.c_str(), 0755) == 0;
    }
    // The common application data: every user makes folders and files of
    // their own in it, and only their own may they rename or remove.
    const fs::path data = c / "ProgramData";
    ok = ok && (::mkdir(data.c_str(), 01777) == 0 || errno == EEXIST) &&
         ::chown(data.c_str(), 0, 0) == 0 && ::chmod(data.c_str(), 01777) == 0;
    // The system's own programs: the script host under both of its names,
    // the About box and the control panel's starter.
    for (auto [from, to] :
         {std::pair{"vyk-wsh", "cscript.exe"}, std::pair{"vyk-wsh", "wscript.exe"},
          std::pair{"vyk-winver", "winver.exe"}, std::pair{"vyk-rundll32", "rundll32.exe"}}) {
      const fs::path target = c / "Windows/system32" / to;
      std::error_code copy_error;
      ok = ok &&
           fs::copy_file(program_dir() / from, target, fs::copy_options::overwrite_existing,
                         copy_error) &&
           ::chown(target.c_str(), 0, 0) == 0 && ::chmod(target.c_str(), 0755) == 0;
    }
    ok = ::umount2(c.c_str(), 0) == 0 && ok;
    int st = 0;
    ok = ::waitpid(ntfs, &st, 0) == ntfs && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
    ::rmdir(c.c_str());
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  return ::waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// memory_mib: the memory size the machine reports (0: the host's).
int create(const fs::path& dir, uint64_t size_mib, uint32_t memory_mib) {
  std::error_code ec;
  if (fs::exists(dir / "registry.db", ec)) return fail(dir.string() + " already holds a machine");
  // Every user reaches the machine's sockets and drive letters inside it.
  if (!fs::exists(dir, ec) && fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  vyk::make_machine_folders(dir);
  fs::create_directories(dir / "dev", ec);
  if (ec || !fs::is_directory(dir / "disks", ec))
    return fail("cannot create " + dir.string() + ": " + ec.message());
  const fs::path image = dir / "disks" / "disk0.img";
  const fs::path part = dir / "disks" / ".system-partition.tmp";
  const fs::path log = dir / "log" / "create.log";
  const uint64_t size = size_mib << 20;
  {
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
      return fail("cannot create " + image.string());
    ::close(fd);
  }
  std::random_device rd;
  uint32_t signature = 0;
  while (!signature) signature = rd();
  char label_id[16];
  std::snprintf(label_id, sizeof label_id, "0x%08x", signature);
  const std::string layout =
      std::string("label: dos\nlabel-id: ") + label_id + "\nstart=2048, type=7, bootable\n";
  if (!vyk::hosts::run_tool(
          {"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image.string()}, layout, log))
    return fail("sfdisk failed (see " + log.string() + ")");
  const uint64_t part_size = size - kPartitionStart;
  {
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(part_size)) != 0)
      return fail("cannot create " + part.string());
    ::close(fd);
  }
  const bool made = vyk::hosts::run_tool({"mkntfs", "-Q", "-F", "-q", "-L", "System", "-p", "2048",
                                          "-H", "255", "-S", "63", part.string()},
                                         "", log);
  if (!made) {
    fs::remove(part, ec);
    return fail("mkntfs failed (see " + log.string() + ")");
  }
  if (!make_system_folders(part, dir / "log" / "ntfs-3g.log")) {
    fs::remove(part, ec);
    return fail("cannot make the system folders on C: (see " +
                (dir / "log" / "ntfs-3g.log").string() + ")");
  }
  uint32_t serial = 0;
  {
    std::ifstream in(part, std::ios::binary);
    char boot[512] = {};
    in.read(boot, sizeof boot);
    serial = vyk::le32(boot + 0x48);
  }
  const bool copied = copy_sparse(part, image, kPartitionStart);
  fs::remove(part, ec);
  if (!copied) return fail("cannot write the system partition into " + image.string());

  uint32_t err = 0;
  auto store = vyk::reg::Store::open(dir / "registry.db", &err);
  if (!store) return fail("cannot create the registry store (" + std::to_string(err) + ")");
  ::chmod((dir / "registry.db").c_str(), 0644);  // every process of the machine reads the registry
  set_multi(*store, kMachineKey, u"Disks", {u"disks/disk0.img"});
  set_sz(*store, kMachineKey, u"SystemDrive", u"C:");
  if (memory_mib) set_dword(*store, kMachineKey, u"MemoryMiB", memory_mib);
  // The driver's control device is for administrators only.
  set_multi(*store, kMachineKey, u"SecureDevices", {u"\\??\\VYKSYSTEM"});
  std::vector<uint8_t> unique_id(12);
  vyk::le32(unique_id.data(), signature);
  vyk::le64(unique_id.data() + 4, kPartitionStart);
  set_binary(*store, u"HKLM\\SYSTEM\\MountedDevices", u"\\DosDevices\\C:", unique_id);
  set_multi(*store, u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder", u"List",
            {u"System Reserved", u"Boot Bus Extender", u"System Bus Extender", u"SCSI miniport",
             u"Primary Disk", u"SCSI Class", u"SCSI CDROM Class", u"Filter", u"Boot File System",
             u"Base", u"FSFilter Activity Monitor", u"Pnp Filter", u"PNP_TDI", u"NDIS", u"TDI",
             u"Extended Base", u"UIGroup"});
  set_sz(*store,
         u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}",
         u"Class", u"Volume");
  set_sz(*store, u"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"SystemRoot",
         u"C:\\Windows");
  // The system's environment block, as a fresh installation leaves it.
  constexpr char16_t kEnvironment[] =
      u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  set_sz(*store, kEnvironment, u"SystemDrive", u"C:");
  set_sz(*store, kEnvironment, u"SystemRoot", u"C:\\Windows");
  set_expand(*store, kEnvironment, u"windir", u"%SystemRoot%");
  set_sz(*store, kEnvironment, u"ProgramFiles", u"C:\\Program Files");
  set_sz(*store, kEnvironment, u"ProgramFiles(x86)", u"C:\\Program Files (x86)");
  set_sz(*store, kEnvironment, u"ProgramW6432", u"C:\\Program Files");
  set_sz(*store, kEnvironment, u"ProgramData", u"C:\\ProgramData");
  set_sz(*store, kEnvironment, u"ALLUSERSPROFILE", u"C:\\ProgramData");
  set_expand(*store, kEnvironment, u"TEMP", u"%SystemRoot%\\TEMP");
  set_expand(*store, kEnvironment, u"TMP", u"%SystemRoot%\\TEMP");
  // The Task Scheduler's service, started with the machine.
  constexpr char16_t kSchedule[] = u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Schedule";
  set_dword(*store, kSchedule, u"Type", SERVICE_WIN32_OWN_PROCESS);
  set_dword(*store, kSchedule, u"Start", SERVICE_AUTO_START);
  set_dword(*store, kSchedule, u"ErrorControl", SERVICE_ERROR_NORMAL);
  set_sz(*store, kSchedule, u"ImagePath",
         vyk::u16("\"" + (program_dir() / "vyk-schedule").string() + "\""));
  set_sz(*store, kSchedule, u"DisplayName", u"Task Scheduler");
  set_sz(*store, kSchedule, u"ObjectName", u"LocalSystem");
  // The service accounts' profiles; users' profiles are made at their first
  // use (vyk::win::make_user_profile).
  constexpr char16_t kProfileList[] =
      u"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
  const std::pair<const char16_t*, const char16_t*> profiles[] = {
      {u"S-1-5-18", u"%systemroot%\\system32\\config\\systemprofile"},
      {u"S-1-5-19", u"%systemroot%\\ServiceProfiles\\LocalService"},
      {u"S-1-5-20", u"%systemroot%\\ServiceProfiles\\NetworkService"},
  };
  for (const auto& [sid, folder] : profiles)
    set_expand(*store, std::u16string(kProfileList) + sid, u"ProfileImagePath", folder);
  store->flush();
  if (!vyk::win::make_root_store(dir)) return fail("cannot write the root certificate store");

  setenv("VYK_ROOT", fs::absolute(dir).c_str(), 1);
  vyk::win::DriveRecord rec;
  rec.letter = u'C';
  rec.device = u"\\Device\\HarddiskVolume1";
  rec.file_system = u"NTFS";
  rec.label = u"System";
  rec.serial = serial;
  if (DWORD e = vyk::win::set_drive(rec))
    return fail("cannot write the drive table (" + std::to_string(e) + ")");
  // The script host's two names are the system's own programs.
  if (::geteuid() == 0 &&
      vyk::win::trust_program(program_dir() / "vyk-wsh", u"Microsoft Windows") != 0)
    return fail("cannot put the script host on the trust list");
  std::printf("created %s: %s (%llu MiB, NTFS system partition C:)\n", dir.c_str(), image.c_str(),
              static_cast<unsigned long long>(size_mib));
  if (memory_mib) std::printf("the machine reports %u MiB of memory\n", unsigned(memory_mib));
  return 0;
}

// ---- Processes ----

fs::path pid_file(const fs::path& dir, const char* name) {
  return dir / "run" / (std::string(name) + ".pid");
}

// The pid in the file when that process still runs (and is not a zombie).
pid_t running_pid(const fs::path& dir, const char* name) {
  std::ifstream in(pid_file(dir, name));
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return 0;
  // The name, not the command line: reading that of a process stuck in a
  // file-system call can block, and it reads empty while the process exits.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string got;
  std::getline(comm, got);
  if (got != std::string(name).substr(0, 15)) return 0;
  return static_cast<pid_t>(pid);
}

bool wait_gone(const fs::path& dir, const char* name, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running_pid(dir, name)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// As wait_gone, but the limit is for a pause: it starts again whenever one
// of the logs grows, since a stop that says how far it is goes on.
bool wait_gone_while_logging(const fs::path& dir, const char* name, std::chrono::milliseconds limit,
                             const std::vector<fs::path>& logs) {
  auto sizes = [&] {
    uintmax_t n = 0;
    for (const fs::path& l : logs) n += size_of(l);
    return n;
  };
  uintmax_t seen = sizes();
  auto until = std::chrono::steady_clock::now() + limit;
  while (running_pid(dir, name)) {
    if (const uintmax_t now = sizes(); now != seen) {
      seen = now;
      until = std::chrono::steady_clock::now() + limit;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What the boot screen showed from offset on: a commit of the session's
// changes that began and did not end saved.
bool commit_unsaved(const fs::path& screen, uintmax_t offset) {
  std::ifstream in(screen, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t began = text.rfind("MC_SaveChange: saving ");
  return began != std::string::npos &&
         text.find("MC_SaveChange: the changes are saved.", began) == std::string::npos;
}

// Starts a host program in its own session, output to log/<name>.out.
pid_t spawn(const fs::path& dir, const char* name, const std::vector<std::string>& args) {
  const fs::path exe = program_dir() / name;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setsid();
    setenv("VYK_ROOT", dir.c_str(), 1);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open((dir / "log" / (std::string(name) + ".out")).c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (null >= 0) dup2(null, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // Administrators other than root read it to shut the machine down.
  std::ofstream(pid_file(dir, name)) << pid << "\n";
  ::chmod(pid_file(dir, name).c_str(), 0644);
  return pid;
}

bool socket_answers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits until ready() or the child ended; false when it ended or the time ran out.
bool wait_ready(pid_t child, const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    int status;
    if (waitpid(child, &status, WNOHANG) == child) return false;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  ::close(fd);
  return ok;
}

int boot(const fs::path& dir, const std::vector<std::string>& kernel_args) {
  std::error_code ec;
  if (!fs::exists(dir / "registry.db", ec))
    return fail(dir.string() + " holds no machine (create it first)");
  vyk::make_machine_folders(dir);
  setenv("VYK_ROOT", dir.c_str(), 1);
  if (running_pid(dir, "vyk-kernel")) {
    std::printf("%s is running already\n", dir.c_str());
    return 0;
  }
  if (fs::exists(dir / "log" / vyk::kUnsavedChangesMark, ec))
    std::fprintf(stderr,
                 "vyk-machine: the last shutdown did not save the session's changes (see %s)\n",
                 (dir / "log" / "bootscreen.txt").c_str());
  // A network namespace of the machine's own, with its loopback up: the
  // kernel host and the services (and what they start) run in it.
  std::vector<std::string> args = kernel_args;
  if (auto it = std::find(args.begin(), args.end(), "--netns"); it != args.end()) {
    // The kernel host is told which namespace the machine left, so that it
    // never adds rules there.
    struct stat left {};
    ::stat("/proc/self/ns/net", &left);
    if (::unshare(CLONE_NEWNET) != 0)
      return fail(std::string("a network namespace: ") + std::strerror(errno));
    if (!loopback_up())
      return fail(std::string("the loopback of the new namespace: ") + std::strerror(errno));
    *it = "--netns=" + std::to_string(left.st_ino);
  }
  pid_t kernel = spawn(dir, "vyk-kernel", args);
  if (kernel < 0) return fail("cannot start vyk-kernel");
  // Limits for a hang: a loaded machine may take many seconds to boot.
  if (!wait_ready(
          kernel, [] { return vyk::win::kernel_ping() == ERROR_SUCCESS; }, 120s)) {
    kill(-kernel, SIGKILL);
    return fail("vyk-kernel did not come up (see " + (dir / "log" / "kernel.log").string() + ")");
  }
  pid_t scm = spawn(dir, "vyk-scm", {});
  if (scm < 0) return fail("cannot start vyk-scm");
  const std::string scm_sock = vyk::win::scm_socket_path();
  if (!wait_ready(
          scm, [&] { return socket_answers(scm_sock); }, 120s)) {
    kill(-scm, SIGKILL);
    return fail("vyk-scm did not come up (see " + (dir / "log" / "scm.log").string() + ")");
  }
  std::printf("booted %s (vyk-kernel %d, vyk-scm %d)\n", dir.c_str(), kernel, scm);
  return 0;
}

int shutdown(const fs::path& dir) {
  setenv("VYK_ROOT", dir.c_str(), 1);
  bool clean = true;
  if (pid_t scm = running_pid(dir, "vyk-scm")) {
    DWORD e = vyk::win::scm_request_shutdown();
    if (e != ERROR_SUCCESS)
      std::fprintf(stderr, "vyk-machine: vyk-scm shutdown: %s\n", vyk::win32_error_text(e).c_str());
    if (!wait_gone(dir, "vyk-scm", 60s)) {
      kill(-scm, SIGKILL);
      clean = false;
    }
  }
  const fs::path screen = dir / "log" / "bootscreen.txt";
  const uintmax_t screen_at = size_of(screen);
  if (pid_t kernel = running_pid(dir, "vyk-kernel")) {
    DWORD e = vyk::win::kernel_shutdown();
    if (e != ERROR_SUCCESS) {
      std::fprintf(stderr, "vyk-machine: vyk-kernel shutdown: %s\n",
                   vyk::win32_error_text(e).c_str());
      kill(kernel, SIGTERM);
    }
    // The kernel host logs each unmount, and the drivers' shutdown path shows
    // a commit's progress on the boot screen: the limit is for a stop that
    // has stopped saying anything, never for a commit that goes on.
    if (!wait_gone_while_logging(dir, "vyk-kernel", 60s, {dir / "log" / "kernel.log", screen})) {
      // Its FUSE connections go first: a mount whose server is killed would
      // otherwise stay behind, dead, and hang whoever touches it.
      for (const std::string& line : vyk::hosts::abort_fuse_connections(dir))
        std::fprintf(stderr, "vyk-machine: %s\n", line.c_str());
      kill(-kernel, SIGKILL);
      kill(kernel, SIGKILL);
      wait_gone(dir, "vyk-kernel", 10s);
      clean = false;
    }
  }
  if (!clean)
    for (const std::string& line : vyk::hosts::clear_stale_mounts(dir))
      std::fprintf(stderr, "vyk-machine: %s\n", line.c_str());
  std::error_code ec;
  fs::remove(pid_file(dir, "vyk-scm"), ec);
  fs::remove(pid_file(dir, "vyk-kernel"), ec);
  if (commit_unsaved(screen, screen_at)) {
    // The next boot says so too.
    std::ofstream(dir / "log" / vyk::kUnsavedChangesMark)
        << "the session's changes were not saved\n";
    return fail(
        std::string(clean ? "" : "the machine did not stop cleanly; its processes were killed; ") +
        "the session's changes were not saved (see " + screen.string() + ")");
  }
  if (!clean) return fail("the machine did not stop cleanly; its processes were killed");
  std::printf("shut down %s\n", dir.c_str());
  return 0;
}

// A power cut ends the machine whatever it was doing: first its FUSE
// connections go, so that none of its processes (nor a program using its
// files) stays waiting on a request that a killed or stuck server would
// never answer, and only then are its processes killed.
void cut_connections(const fs::path& dir) { vyk::hosts::abort_fuse_connections(dir); }

int power_cut(const fs::path& dir) {
  cut_connections(dir);
  for (const char* name : {"vyk-scm", "vyk-kernel"}) {
    if (pid_t pid = running_pid(dir, name)) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      wait_gone(dir, name, 10s);
    }
    std::error_code ec;
    fs::remove(pid_file(dir, name), ec);
  }
  // The machine's file-system servers go with it, and so do their mounts.
  vyk::hosts::clear_stale_mounts(dir);
  std::printf("power cut %s\n", dir.c_str());
  return 0;
}

// 0 when the mount answers a look at its root within 2 s; else the error
// (ETIMEDOUT for a server that does not answer at all). The look is made
// in a child, which a hung server cannot hold up.
int mount_answers(const fs::path& where) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    struct stat st;
    int e = ::stat(where.c_str(), &st) == 0 ? 0 : errno;
    if (::write(pipefd[1], &e, sizeof e) != sizeof e) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  struct pollfd p {
    pipefd[0], POLLIN, 0
  };
  int e = ETIMEDOUT;
  if (::poll(&p, 1, 2000) == 1 && ::read(pipefd[0], &e, sizeof e) != sizeof e) e = EIO;
  ::close(pipefd[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return e;
}

// Each drive letter, where its files are and whether they are mounted
// there; false when a mounted drive does not answer.
bool show_mounts(const fs::path& dir) {
  std::vector<std::string> mounted = vyk::hosts::mount_points();
  bool sound = true;
  for (const auto& d : vyk::win::list_drives()) {
    const fs::path where = vyk::win::mount_folder(d.letter);
    bool is_mounted = std::find(mounted.begin(), mounted.end(), where.string()) != mounted.end();
    std::string state = is_mounted ? "mounted" : "not mounted";
    if (is_mounted) {
      if (int e = mount_answers(where)) {
        state = std::string("broken (not answering: ") + std::strerror(e) + ")";
        sound = false;
      }
    }
    std::printf("drive %s: %s %s %s\n", vyk::u8(std::u16string(1, d.letter)).c_str(),
                vyk::u8(d.file_system).c_str(), where.lexically_relative(dir).c_str(),
                state.c_str());
  }
  return sound;
}

const char* state_name(DWORD state) {
  static const char* const kNames[] = {
      "?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < 8 ? kNames[state] : "?";
}

// The services of the table (not the drivers), with state and process.
void show_services() {
  uint32_t err = 0;
  auto store = vyk::reg::Store::machine(&err);
  vyk::reg::KeyId key = 0;
  if (!store ||
      store->open_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Services", vyk::reg::View::k64, &key))
    return;
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!mgr) return;
  std::u16string name;
  for (uint32_t i = 0; store->enum_subkey(key, i, &name) == ERROR_SUCCESS; ++i) {
    SC_HANDLE s = OpenServiceW(mgr, name.c_str(), SERVICE_QUERY_STATUS);
    if (!s) continue;
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    if (QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st,
                             &need) &&
        (st.dwServiceType & SERVICE_WIN32)) {
      if (st.dwProcessId)
        std::printf("service %s %s (pid %u)\n", vyk::u8(name).c_str(),
                    state_name(st.dwCurrentState), unsigned(st.dwProcessId));
      else
        std::printf("service %s %s\n", vyk::u8(name).c_str(), state_name(st.dwCurrentState));
    }
    CloseServiceHandle(s);
  }
  CloseServiceHandle(mgr);
}

int show_status(const fs::path& dir) {
  setenv("VYK_ROOT", dir.c_str(), 1);
  std::string text;
  pid_t kernel = running_pid(dir, "vyk-kernel");
  if (!kernel || vyk::win::kernel_status(&text) != ERROR_SUCCESS) {
    std::printf("machine %s\nkernel: not running\n", dir.c_str());
    return 3;
  }
  pid_t scm = running_pid(dir, "vyk-scm");
  std::printf("machine %s\nkernel: running (pid %d)\n", dir.c_str(), kernel);
  if (scm)
    std::printf("scm: running (pid %d)\n", scm);
  else
    std::printf("scm: not running\n");
  std::fputs(text.c_str(), stdout);
  const bool drives_sound = show_mounts(dir);
  if (!scm) return 1;  // half a machine: shut it down (or kill it) and boot again
  show_services();
  return drives_sound ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: vyk-machine create DIR [--size-mib=N] [--memory-mib=N]\n"
               "       vyk-machine boot|reboot DIR [--safe-mode=N] [--netns]\n"
               "       vyk-machine shutdown|kill|status DIR\n"
               "Exit codes: 0 done (status: the machine runs), 1 failed (status: it runs but its\n"
               "service manager does not or a drive does not answer, a broken machine), 2 usage, 3 "
               "(status)\n"
               "the machine is stopped.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    usage();
    return 2;
  }
  if (argc < 3) return usage();
  signal(SIGPIPE, SIG_IGN);
  // Each line at once: a restart that vyk-scm carried out writes to a log
  // that is read while this runs.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string cmd = argv[1];
  std::error_code ec;
  const fs::path dir = fs::absolute(argv[2], ec).lexically_normal();
  uint64_t size_mib = 256;
  uint64_t memory_mib = 0;
  std::vector<std::string> kernel_args;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (cmd == "create" && a.rfind("--size-mib=", 0) == 0)
      size_mib = std::strtoull(a.c_str() + 11, nullptr, 10);
    else if (cmd == "create" && a.rfind("--memory-mib=", 0) == 0)
      memory_mib = std::strtoull(a.c_str() + 13, nullptr, 10);
    else if ((cmd == "boot" || cmd == "reboot") && a.rfind("--safe-mode=", 0) == 0)
      kernel_args.push_back(a);
    else if ((cmd == "boot" || cmd == "reboot") && a == "--netns")
      kernel_args.push_back(a);
    else
      return usage();
  }
  if (cmd == "create") {
    if (size_mib < 8 || size_mib > (1u << 20)) return fail("the size must be 8 MiB to 1 TiB");
    if (memory_mib > (1u << 30)) return fail("the memory size must be at most 1 PiB");
    return create(dir, size_mib, static_cast<uint32_t>(memory_mib));
  }
  if (cmd == "boot") return boot(dir, kernel_args);
  if (cmd == "shutdown") return shutdown(dir);
  if (cmd == "reboot") {
    // A restart comes back even after a stop that was not clean: the stop
    // has ended every process of the machine and cleared its mounts, and
    // what it could not do is on the error output.
    const int stopped = shutdown(dir);
    if (stopped && (running_pid(dir, "vyk-kernel") || running_pid(dir, "vyk-scm"))) return stopped;
    return boot(dir, kernel_args);
  }
  if (cmd == "kill") return power_cut(dir);
  if (cmd == "status") return show_status(dir);
  return usage();
}
