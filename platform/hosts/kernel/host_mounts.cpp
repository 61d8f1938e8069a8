#include "platform/hosts/kernel/host_mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "platform/hosts/kernel/ntfs_batch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vyk::hosts {

namespace {

struct MountEntry {
  std::string point;  // octal escapes undone
  std::string fstype;
  unsigned major = 0, minor = 0;
};

std::vector<MountEntry> mount_entries() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devno, root, point;
    if (!(ls >> id >> parent >> devno >> root >> point)) continue;
    MountEntry e;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        e.point += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        e.point += point[i];
      }
    }
    std::sscanf(devno.c_str(), "%u:%u", &e.major, &e.minor);
    // Optional fields end at " - ", then the file-system type.
    const size_t dash = line.find(" - ");
    if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> e.fstype;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  for (MountEntry& e : mount_entries()) out.push_back(std::move(e.point));
  return out;
}

namespace {

bool is_mounted(const fs::path& folder) {
  const std::string f = folder.string();
  for (const std::string& p : mount_points())
    if (p == f) return true;
  return false;
}

bool under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

// Waits for a process that is not our child to go.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits for our child; false when it did not end in time.
bool wait_child(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  do {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void end_child(pid_t pid) {
  if (wait_child(pid, 30s)) return;
  ::kill(pid, SIGTERM);
  if (wait_child(pid, 5s)) return;
  ::kill(pid, SIGKILL);
  wait_child(pid, 5s);
}

// The state letter of /proc/<pid>/stat ('T': stopped); 0 when gone.
char process_state(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// True when the stopped server stopped in a read of its FUSE device: it had
// answered its last request and not begun the next one. ntfs-3g serves one
// request at a time, and every other stop (in user code, in a transfer of
// the volume) falls inside a request.
bool stopped_between_requests(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string line;
  std::getline(std::ifstream(proc + "/syscall"), line);
  long nr = -1;
  unsigned long long fd = 0;
  if (std::sscanf(line.c_str(), "%ld %llx", &nr, &fd) != 2 || nr != SYS_read) return false;
  std::error_code ec;
  return fs::read_symlink(proc + "/fd/" + std::to_string(fd), ec) == "/dev/fuse";
}

// Stops the server between two requests; false (and running) when no such
// moment came within limit, or the server is gone.
bool stop_between_requests(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const auto stop_by = std::chrono::steady_clock::now() + 100ms;
    char state = 0;
    while ((state = process_state(pid)) != 'T' && state != 0 &&
           std::chrono::steady_clock::now() < stop_by)
      std::this_thread::sleep_for(20us);
    if (state == 'T' && stopped_between_requests(pid)) return true;
    ::kill(pid, SIGCONT);
    if (state == 0 || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100us);
  }
}

}  // namespace

bool run_tool(const std::vector<std::string>& argv, const std::string& input, const fs::path& log) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  for (size_t off = 0; off < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

constexpr char kFuseConnections[] = "/sys/fs/fuse/connections";

bool is_machine_path(const std::string& p, const fs::path& root) {
  std::error_code ec;
  const fs::path canon = fs::weakly_canonical(root, ec);
  return under(p, (canon / "mnt").string()) || under(p, (canon / "dev").string());
}

// fusectl at its place, mounted when this namespace has it nowhere there;
// false when it cannot be had.
bool have_fusectl(std::vector<std::string>* done) {
  for (const MountEntry& e : mount_entries())
    if (e.fstype == "fusectl" && e.point == kFuseConnections) return true;
  if (::mount("fusectl", kFuseConnections, "fusectl", 0, nullptr) != 0) return false;
  if (done) done->push_back(std::string("mounted fusectl at ") + kFuseConnections);
  return true;
}

// The connection's folder is named by the mount's device number (major 0).
fs::path connection_folder(unsigned minor) {
  return fs::path(kFuseConnections) / std::to_string(minor);
}

}  // namespace

FuseConnection FuseConnection::of(const fs::path& point) {
  // mountinfo names the point by its real path; the point itself is not
  // looked at (its server may be the caller).
  std::error_code ec;
  const std::string real =
      (fs::weakly_canonical(point.parent_path(), ec) / point.filename()).string();
  for (const MountEntry& e : mount_entries())
    if (e.point == real && e.major == 0 && e.fstype.rfind("fuse", 0) == 0 && e.fstype != "fusectl")
      return of_entry(e.point, e.minor);
  return {};
}

FuseConnection FuseConnection::of_entry(const std::string& point, unsigned number) {
  if (!number || !have_fusectl(nullptr)) return {};
  FuseConnection c;
  c.number_ = number;
  c.dir_fd_ = ::open(connection_folder(number).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (c.dir_fd_ < 0) return {};
  c.abort_fd_ = ::openat(c.dir_fd_, "abort", O_WRONLY | O_CLOEXEC);
  if (c.abort_fd_ < 0) return {};
  // The folder opened is the mount's only if it still has the number now:
  // a mount gone in between may have left it to another.
  for (const MountEntry& e : mount_entries())
    if (e.point == point && e.major == 0 && e.minor == number) return c;
  return {};
}

FuseConnection::FuseConnection(FuseConnection&& other) noexcept
    : number_(other.number_), dir_fd_(other.dir_fd_), abort_fd_(other.abort_fd_) {
  other.dir_fd_ = other.abort_fd_ = -1;
}

FuseConnection& FuseConnection::operator=(FuseConnection&& other) noexcept {
  // other closes what this held.
  std::swap(number_, other.number_);
  std::swap(dir_fd_, other.dir_fd_);
  std::swap(abort_fd_, other.abort_fd_);
  return *this;
}

FuseConnection::~FuseConnection() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (abort_fd_ >= 0) ::close(abort_fd_);
}

bool FuseConnection::alive() const {
  // An ended connection's folder is empty, whatever took its number since;
  // its files can be read once per opening only.
  if (dir_fd_ < 0) return false;
  const int fd = ::openat(dir_fd_, "waiting", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32];
  const bool live = ::read(fd, text, sizeof text) > 0;
  ::close(fd);
  return live;
}

bool FuseConnection::abort() const { return alive() && ::write(abort_fd_, "1", 1) == 1; }

bool end_held_connection(const FuseConnection& connection) {
  if (!connection) return false;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (connection.alive()) {
    if (std::chrono::steady_clock::now() > until) return connection.abort();
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> abort_fuse_connections(const fs::path& root) {
  std::vector<std::string> done;
  std::vector<MountEntry> fuse;
  for (MountEntry& e : mount_entries())
    if (e.fstype.rfind("fuse", 0) == 0 && e.fstype != "fusectl" && is_machine_path(e.point, root))
      fuse.push_back(std::move(e));
  if (fuse.empty() || !have_fusectl(&done)) return done;
  for (const MountEntry& e : fuse)
    if (FuseConnection::of_entry(e.point, e.minor).abort())
      done.push_back("aborted the FUSE connection of " + e.point);
  return done;
}

const char* server_name(Server server) {
  return server == Server::kFusefat ? "fusefat" : "ntfs-3g";
}

namespace {

std::vector<pid_t> serving(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string dev = (fs::weakly_canonical(root, ec) / "dev").string() + "/";
  // Processes come and go during the walk: a vanished one is no error. Only
  // the name and the open files are read: the command line of a process
  // stuck in a file-system call (any machine's) can block its reader.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    std::error_code fec;
    for (fs::directory_iterator f(it->path() / "fd", fec), fend; !fec && f != fend;
         f.increment(fec))
      if (fs::read_symlink(f->path(), fec).string().rfind(dev, 0) == 0) {
        out.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
  }
  return out;
}

}  // namespace

std::vector<pid_t> ntfs3g_serving(const fs::path& root) { return serving(root, {"ntfs-3g"}); }

std::vector<pid_t> servers_serving(const fs::path& root) {
  return serving(root, {server_name(Server::kNtfs3g), server_name(Server::kFusefat)});
}

std::vector<std::string> clear_stale_mounts(const fs::path& root) {
  // First: a process waiting on a stuck connection cannot end, and reading
  // its command line may wait as well.
  std::vector<std::string> done = abort_fuse_connections(root);
  std::error_code ec;
  const fs::path canon = fs::weakly_canonical(root, ec);
  const std::string mnt = (canon / "mnt").string(), dev = (canon / "dev").string();

  // Servers of a former boot still serving a file of dev/. Their
  // connections are aborted: nothing they still hold can reach the disk.
  const std::vector<pid_t> stale = servers_serving(root);
  for (pid_t pid : stale) ::kill(pid, SIGKILL);
  for (pid_t pid : stale) {
    wait_gone(pid, 2s);
    done.push_back("ended the stale file-system server " + std::to_string(pid));
  }
  std::vector<std::string> points;
  for (const std::string& p : mount_points())
    if (under(p, mnt)) points.push_back(p);
  // Deepest first.
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& p : points)
    if (::umount2(p.c_str(), MNT_DETACH) == 0) done.push_back("detached the stale mount " + p);
  for (const std::string& p : mount_points())
    if (under(p, dev) && ::umount2(p.c_str(), MNT_DETACH) == 0)
      done.push_back("detached the stale mount " + p);
  return done;
}

HostMounts::HostMounts(fs::path root, std::function<std::string(const std::u16string&)> file_of,
                       std::function<void(const std::u16string&)> released)
    : root_(std::move(root)), file_of_(std::move(file_of)), released_(std::move(released)) {
  worker_ = std::thread([this] { run(); });
}

HostMounts::~HostMounts() { unmount_all(); }

void HostMounts::queue(Work w) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(w));
  cv_.notify_all();
}

void HostMounts::letter_created(char16_t letter, const std::u16string& device, bool read_only,
                                Server server) {
  queue({true, std::u16string(1, letter), device, read_only, {}, {}, server});
}

void HostMounts::letter_deleted(char16_t letter, const std::u16string& device) {
  queue({false, std::u16string(1, letter), device, false, {}, {}});
}

void HostMounts::folder_created(const std::u16string& name, const std::u16string& device,
                                std::function<bool(bool*)> prepare, std::function<void()> mounted) {
  // A name of one unit would be taken for a letter's folder.
  if (name.size() < 2 || name.find_first_of(u"/\\") != std::u16string::npos || name == u"..")
    return;
  queue({true, name, device, false, std::move(prepare), std::move(mounted)});
}

void HostMounts::folder_deleted(const std::u16string& name) {
  if (name.size() < 2) return;
  queue({false, name, {}, false, {}, {}});
}

fs::path HostMounts::folder_mount(const std::u16string& name) const {
  return root_ / "mnt" / ".volumes" / vyk::u8(name);
}

void HostMounts::settle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return (queue_.empty() && !busy_working_) || !worker_.joinable(); });
}

void HostMounts::unmount_all(const std::function<void(const std::u16string&)>& before) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();  // letters still to come are of no use now
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::vector<std::pair<uint64_t, std::u16string>> order;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [l, m] : mounts_) order.emplace_back(m.order, l);
  }
  std::sort(order.rbegin(), order.rend());
  for (const auto& [when, l] : order) {
    std::u16string device;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = mounts_.find(l);
      if (it == mounts_.end()) continue;
      device = it->second.device;
    }
    if (before) before(device);
    do_unmount(l);
  }
}

void HostMounts::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!cv_.wait_for(lock, 250ms, [this] { return stopping_ || !queue_.empty(); })) {
      busy_working_ = true;
      lock.unlock();
      remount_dead_servers();
      lock.lock();
      busy_working_ = false;
      cv_.notify_all();
      continue;
    }
    if (stopping_) break;
    Work w = queue_.front();
    queue_.pop_front();
    busy_working_ = true;
    if (w.create) {
      mounting_device_ = w.device;
      mounting_key_ = w.key;
    }
    lock.unlock();
    if (w.create)
      do_mount(w);
    else
      do_unmount(w.key);
    lock.lock();
    busy_working_ = false;
    mounting_device_.clear();
    cv_.notify_all();
  }
  busy_working_ = false;
  cv_.notify_all();
}

void HostMounts::remount_dead_servers() {
  std::vector<std::pair<std::u16string, Mount>> dead;
  std::vector<int> statuses;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = mounts_.begin(); it != mounts_.end();) {
      int status = 0;
      if (it->second.pid > 0 && ::waitpid(it->second.pid, &status, WNOHANG) == it->second.pid) {
        dead.emplace_back(it->first, std::move(it->second));
        statuses.push_back(status);
        it = mounts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (size_t i = 0; i < dead.size(); ++i) {
    const auto& [key, m] = dead[i];
    const int status = statuses[i];
    // Exit 0 is an end from outside on purpose (an unmount, an aborted
    // connection, a power cut's): the volume stays unmounted. A read-only
    // fusefat ends with 255 whatever ended it, so only a signal tells.
    const bool crashed =
        WIFSIGNALED(status) || (m.server == Server::kNtfs3g && WEXITSTATUS(status) != 0);
    if (log_)
      log_(std::string("the ") + server_name(m.server) + " of " + m.folder.string() +
           " ended by itself (" +
           (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status))) +
           (crashed ? "): its FUSE connection aborted, mounting it again" : "): left unmounted"));
    if (watch_ && key.size() == 1) watch_(m.device, m.folder, false);
    // Whoever still has a file there gets an error now rather than waiting
    // on a server that is gone.
    const FuseConnection connection = FuseConnection::of(m.folder);
    ::umount2(m.folder.c_str(), MNT_DETACH);
    end_held_connection(connection);
    if (crashed) {
      do_mount(Work{true, key, m.device, m.read_only, m.prepare, m.mounted, m.server});
    } else {
      if (key.size() > 1) {
        std::error_code ec;
        fs::remove(m.folder, ec);
      }
      if (released_) released_(m.device);
    }
  }
}

void HostMounts::do_mount(const Work& w) {
  const std::u16string& device = w.device;
  bool read_only = w.read_only;
  if (w.prepare && !w.prepare(&read_only)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mounts_.find(w.key);
    if (it != mounts_.end() && it->second.device == device && it->second.read_only == read_only &&
        it->second.server == w.server)
      return;
  }
  do_unmount(w.key);
  const std::string file = file_of_(device);
  if (file.empty()) return;
  const fs::path folder = key_folder(w.key);
  std::error_code ec;
  if (w.key.size() > 1) {
    // Only root and the admin group pass the parent: the mount's own
    // permissions are the file system's.
    const fs::path parent = folder.parent_path();
    fs::create_directories(parent, ec);
    if (::chown(parent.c_str(), 0, folder_group_.value_or(0)) != 0 ||
        ::chmod(parent.c_str(), 0750) != 0)
      return;
  }
  fs::create_directories(folder, ec);
  fs::create_directories(root_ / "log", ec);
  const bool fat = w.server == Server::kFusefat;
  if (fat) read_only = true;
  // fusefat writes a line of its own trace for nearly every request: it
  // would fill the log, so only how it ended is logged.
  const std::string log = fat ? "/dev/null" : (root_ / "log" / "ntfs-3g.log").string();
  // Made before the fork: the child of a threaded host must not allocate.
  const std::string options =
      fat ? std::string(kFusefatOptions)
          : std::string(read_only ? "ro," : "rw,") + kNtfs3gOptions + ",no_detach";
  const char* const program = server_name(w.server);
  // A writer's device writes come to the export in batches (ntfs_batch.h).
  int batch[2] = {-1, -1};
  int area = -1;
  std::vector<std::string> env_text;
  std::vector<char*> env;
  if (!read_only && !preload_.empty() && serve_batches_) {
    area = ::memfd_create("vyk-ntfs-batch", MFD_CLOEXEC);
    if (area >= 0 && (::ftruncate(area, static_cast<off_t>(ntfs_batch::kAreaBytes)) != 0 ||
                      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, batch) != 0)) {
      ::close(area);
      area = -1;
    }
  }
  if (area >= 0) {
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env_text.emplace_back(*e);
    env_text.push_back("LD_PRELOAD=" + preload_);
    env_text.push_back(std::string(ntfs_batch::kFdVariable) + "=3");
    env_text.push_back(std::string(ntfs_batch::kMemVariable) + "=4");
    env_text.push_back(std::string(ntfs_batch::kDeviceVariable) + "=" + file);
  }
  for (std::string& t : env_text) env.push_back(t.data());
  env.push_back(nullptr);
  const char* ntfs_argv[] = {program, "-o", options.c_str(), file.c_str(), folder.c_str(), nullptr};
  // -s: fusefat moves one file position of the volume with lseek for each
  // transfer, so two requests at once would read at each other's places.
  const char* fat_argv[] = {program,         "-f",         "-s",           "-o",
                            options.c_str(), file.c_str(), folder.c_str(), nullptr};
  const char** argv = fat ? fat_argv : ntfs_argv;
  pid_t pid = ::fork();
  if (pid < 0) {
    if (area >= 0) ::close(batch[0]), ::close(batch[1]), ::close(area);
    return;
  }
  if (pid == 0) {
    // The host blocks its signals for its signal thread; the server must see
    // them again.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Nothing of the host may stay open in the server (sockets, images, the
    // export's FUSE channel): it outlives a crashed host. Only its end of
    // the batch socket and memory, as fds 3 and 4. Owners and modes stored
    // on the volume decide who may do what there.
    if (area >= 0) {
      // Out of the way of each other first.
      const int sock = ::fcntl(batch[1], F_DUPFD, 10), mem = ::fcntl(area, F_DUPFD, 10);
      if (sock < 0 || mem < 0 || ::dup2(sock, 3) < 0 || ::dup2(mem, 4) < 0) ::_exit(127);
      ::close_range(5, ~0U, 0);
      ::execvpe(program, const_cast<char**>(argv), env.data());
    } else {
      ::close_range(3, ~0U, 0);
      ::execvp(program, const_cast<char**>(argv));
    }
    ::_exit(127);
  }
  if (area >= 0) {
    ::close(batch[1]);
    serve_batches_(device, batch[0], area);
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!is_mounted(folder)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // ntfs-3g's log says more.
      if (log_)
        log_(std::string(program) + " did not mount " + folder.string() + " (" +
             (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status))) +
             ")");
      return;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGTERM);
      end_child(pid);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    mounts_[w.key] =
        Mount{device, folder, pid, read_only, ++mounted_count_, w.prepare, w.mounted, w.server};
  }
  if (watch_ && w.key.size() == 1) watch_(device, folder, true);
  if (w.mounted) w.mounted();
}

void HostMounts::do_unmount(const std::u16string& key) {
  Mount m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mounts_.find(key);
    if (it == mounts_.end()) return;
    m = it->second;
    mounts_.erase(it);
  }
  if (watch_ && key.size() == 1) watch_(m.device, m.folder, false);
  // What the kernel still holds for the mount goes to its server while the
  // mount is there to take it.
  const FuseConnection connection = FuseConnection::of(m.folder);
  if (const int fd = ::open(m.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  if (::umount2(m.folder.c_str(), 0) != 0 && errno == EBUSY)
    ::umount2(m.folder.c_str(), MNT_DETACH);
  if (end_held_connection(connection) && log_)
    log_(m.folder.string() +
         " is still held elsewhere (another mount namespace or an open file): flushed, and its "
         "FUSE connection "
         "aborted");
  end_child(m.pid);
  if (log_) log_("unmounted " + m.folder.string());
  if (key.size() > 1) {
    std::error_code ec;
    fs::remove(m.folder, ec);
  }
  if (released_) released_(m.device);
}

fs::path HostMounts::key_folder(const std::u16string& key) const {
  if (key.size() > 1) return folder_mount(key);
  return root_ / "mnt" / std::string(1, static_cast<char>(key[0]));
}

bool HostMounts::mount_pending(const std::u16string& device) const {
  if (mounting_device_ == device) return true;
  for (const Work& w : queue_)
    if (w.create && w.device == device) return true;
  return false;
}

fs::path HostMounts::folder_for_writing(const std::u16string& device) const {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::this_thread::get_id() != worker_.get_id())
      cv_.wait_for(lock, 40s, [&] { return stopping_ || !mount_pending(device); });
  }
  return folder_of(device);
}

fs::path HostMounts::folder_of(const std::u16string& device) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [l, m] : mounts_)
    if (m.device == device) return m.folder;
  return {};
}

bool HostMounts::busy(const std::u16string& device) const {
  fs::path folder = folder_of(device);
  if (folder.empty()) {
    // Files may be open in a mount the worker has not recorded yet.
    std::lock_guard<std::mutex> lock(mu_);
    if (mounting_device_ == device) folder = key_folder(mounting_key_);
  }
  if (folder.empty()) return false;
  const std::string f = folder.string();
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::error_code ec;
    if (under(fs::read_symlink(base + "/cwd", ec).string(), f)) found = true;
    for (fs::directory_iterator it(base + "/fd", ec), end; !found && !ec && it != end;
         it.increment(ec))
      if (under(fs::read_symlink(it->path(), ec).string(), f)) found = true;
  }
  ::closedir(d);
  return found;
}

void HostMounts::flush(const std::u16string& device) const {
  const fs::path folder = folder_of(device);
  if (folder.empty()) return;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

std::vector<pid_t> HostMounts::pause(const std::function<bool(const std::u16string&)>& volume,
                                     std::vector<pid_t>* missed) const {
  std::vector<pid_t> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, m] : mounts_)
      if (!m.read_only && m.pid > 0 && volume(m.device)) servers.push_back(m.pid);
  }
  std::vector<pid_t> paused;
  for (pid_t pid : servers) {
    if (stop_between_requests(pid, 1s))
      paused.push_back(pid);
    else if (missed)
      missed->push_back(pid);
  }
  return paused;
}

void HostMounts::resume(const std::vector<pid_t>& servers) {
  for (pid_t pid : servers) ::kill(pid, SIGCONT);
}

void HostMounts::dismounted(const std::u16string& device) {
  std::u16string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, m] : mounts_)
      if (m.device == device) key = k;
  }
  if (!key.empty()) do_unmount(key);
}

}  // namespace vyk::hosts
