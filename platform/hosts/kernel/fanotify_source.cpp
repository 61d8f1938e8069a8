#include "platform/hosts/kernel/fanotify_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/base/utf.h"

namespace fs = std::filesystem;

namespace vyk::hosts {

namespace {
constexpr uint64_t kMarkMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_CLOSE_WRITE;

// The process of a host thread (its thread group), 0 when it is gone.
pid_t process_of(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  return 0;
}

std::string path_of_fd(int fd) {
  char link[32], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path);
  return n > 0 && static_cast<size_t>(n) < sizeof path ? std::string(path, static_cast<size_t>(n))
                                                       : std::string();
}

}  // namespace

FanotifySource::FanotifySource(vyk::flt::FilterManager& manager, unsigned workers)
    : manager_(manager), worker_count_(workers ? workers : 1) {}

FanotifySource::~FanotifySource() { stop(); }

int FanotifySource::start() {
  group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_REPORT_TID | FAN_CLOEXEC | FAN_NONBLOCK,
                         O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (group_ < 0) return errno;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  self_ = getpid();
  manager_.set_attach_hook(
      [this](const std::u16string& device, bool attached) { mark(device, attached); });
  manager_.set_flush_hook([this] { flush_ignored(); });
  // One more than the workers: at most worker_count_ handle opens while one
  // reads.
  for (unsigned i = 0; i <= worker_count_; ++i)
    lanes_[kOpens].workers.emplace_back([this] { open_loop(); });
  for (unsigned i = 0; i < worker_count_; i += 2)
    lanes_[kCloses].workers.emplace_back([this] { work(lanes_[kCloses]); });
  return 0;
}

void FanotifySource::stop() {
  if (group_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
  }
  for (Lane& lane : lanes_) {
    lane.cv.notify_all();
    for (auto& w : lane.workers) w.join();
    lane.workers.clear();
  }
  // What no worker took is let through.
  for (Lane& lane : lanes_) {
    std::map<pid_t, std::deque<Event>> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      left.swap(lane.queues);
    }
    for (auto& [tid, q] : left)
      for (const Event& e : q) {
        if (e.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) answer(e.fd, true);
        close(e.fd);
      }
  }
  manager_.set_attach_hook({});
  manager_.set_flush_hook({});
  close(group_);  // the kernel lets through whatever still waits
  close(wake_);
  group_ = wake_ = -1;
}

void FanotifySource::answer(int fd, bool allow) {
  struct fanotify_response r {};
  r.fd = fd;
  r.response = allow ? FAN_ALLOW : FAN_DENY;
  if (write(group_, &r, sizeof r) < 0) {
  }
}

void FanotifySource::mark(const std::u16string& device, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find(device);
  if (it == folders_.end() || group_ < 0) return;
  if (on == (marked_.count(device) != 0)) return;
  const int r = fanotify_mark(group_, (on ? FAN_MARK_ADD : FAN_MARK_REMOVE) | FAN_MARK_MOUNT,
                              kMarkMask, AT_FDCWD, it->second.c_str());
  if (r == 0 || !on) {
    if (on)
      marked_.insert(device);
    else
      marked_.erase(device);
  }
}

void FanotifySource::flush_ignored() {
  std::lock_guard<std::mutex> lock(mu_);
  ++flushes_;
  // The inode marks are the ignore marks; the mount marks stay.
  if (group_ >= 0) fanotify_mark(group_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

void FanotifySource::mounted(const std::u16string& device, const fs::path& folder) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    folders_[device] = folder;
  }
  vyk::flt::VolumeSpec v;
  v.device = device;
  v.folder = folder;
  if (manager_.mount(v)) mark(device, true);
}

void FanotifySource::unmounting(const std::u16string& device) {
  mark(device, false);
  manager_.dismount(device);
  std::lock_guard<std::mutex> lock(mu_);
  folders_.erase(device);
}

std::vector<fs::path> FanotifySource::marked() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<fs::path> out;
  for (const auto& d : marked_)
    if (auto it = folders_.find(d); it != folders_.end()) out.push_back(it->second);
  return out;
}

bool FanotifySource::read_events(std::vector<char>& buf) {
  pollfd p[2] = {{group_, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
  if (p[1].revents) return false;
  ssize_t n = read(group_, buf.data(), buf.size());
  if (n <= 0) return true;
  for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf.data()); FAN_EVENT_OK(m, n);
       m = FAN_EVENT_NEXT(m, n)) {
    if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) continue;
    const auto tid = static_cast<pid_t>(m->pid);
    const bool permission = m->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM);
    // The kernel host's own opens (its drivers' files) pass at once: such
    // an open may come from a worker, or be waited for by one.
    if (::syscall(SYS_tgkill, self_, tid, 0) == 0) {
      if (permission) answer(m->fd, true);
      close(m->fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    Lane& lane = lanes_[permission ? kOpens : kCloses];
    auto& q = lane.queues[tid];
    q.push_back({m->fd, tid, m->mask});
    if (q.size() == 1 && !lane.busy.count(tid)) lane.ready.push_back(tid);
    if (!permission) lane.cv.notify_one();
  }
  return true;
}

void FanotifySource::open_loop() {
  Lane& lane = lanes_[kOpens];
  std::vector<char> buf(64 * 1024);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      const bool go_on = read_events(buf);
      lock.lock();
      reading_ = false;
      if (!go_on) break;
      // Another thread reads while this one handles an open; an idle one
      // for each further open read.
      if (lane.ready.empty() || idle_ == 0) continue;
      for (size_t i = 0, n = std::min<size_t>(idle_, lane.ready.size()); i < n; ++i)
        lane.cv.notify_one();
    } else if (lane.ready.empty()) {
      ++idle_;
      lane.cv.wait(lock);
      --idle_;
      continue;
    }
    take_and_handle(lane, lock);
  }
  // The others see the stop (a reader may not have polled the wake).
  lane.cv.notify_all();
}

void FanotifySource::take_and_handle(Lane& lane, std::unique_lock<std::mutex>& lock) {
  const pid_t tid = lane.ready.front();
  lane.ready.pop_front();
  auto it = lane.queues.find(tid);
  if (it == lane.queues.end() || it->second.empty()) return;
  const Event e = it->second.front();
  it->second.pop_front();
  lane.busy.insert(tid);
  lock.unlock();
  const bool allow = handle(e);
  lock.lock();
  lane.busy.erase(tid);
  it = lane.queues.find(tid);
  if (it != lane.queues.end()) {
    if (it->second.empty())
      lane.queues.erase(it);
    else
      lane.ready.push_back(tid);
  }
  if (!lane.ready.empty()) lane.cv.notify_one();
  // The answer last: the opener's next open may come at once, and finds its
  // thread free.
  lock.unlock();
  if (e.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) answer(e.fd, allow);
  close(e.fd);
  lock.lock();
}

void FanotifySource::work(Lane& lane) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    lane.cv.wait(lock, [&] { return stopping_ || !lane.ready.empty(); });
    if (stopping_) return;
    take_and_handle(lane, lock);
  }
}

bool FanotifySource::handle(const Event& e) {
  const bool permission = e.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM);
  const std::string host = path_of_fd(e.fd);
  std::u16string device, name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [d, folder] : folders_) {
      const std::string f = folder.string();
      if (host.size() > f.size() && host.compare(0, f.size(), f) == 0 && host[f.size()] == '/') {
        device = d;
        name = vyk::u16(host.substr(f.size()));
        for (char16_t& c : name)
          if (c == u'/') c = u'\\';
      }
    }
  }
  if (device.empty()) return true;
  vyk::flt::Caller caller;
  caller.tid = e.tid;
  PETHREAD thread = nullptr;
  if (NT_SUCCESS(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(static_cast<intptr_t>(e.tid)),
                                          &thread))) {
    caller.thread = thread;
    caller.pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(PsGetThreadProcessId(thread)));
  } else {
    caller.pid = process_of(e.tid);
  }
  auto run_open = [&](ACCESS_MASK access, PFILE_OBJECT* out) {
    *out = manager_.file_object(device, name, fcntl(e.fd, F_DUPFD_CLOEXEC, 0), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, host);
    if (!*out) return true;  // nothing to filter it with
    vyk::flt::FilterManager::set_replay(*out);
    IO_SECURITY_CONTEXT security{nullptr, nullptr, access, 0};
    vyk::flt::Operation op;
    op.major = IRP_MJ_CREATE;
    op.file = *out;
    op.params.Create.SecurityContext = &security;
    op.params.Create.Options = FILE_OPEN << 24 | FILE_NON_DIRECTORY_FILE;
    op.params.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    op.perform = [](IO_STATUS_BLOCK* io) { *io = {STATUS_SUCCESS, FILE_OPENED}; };
    const IO_STATUS_BLOCK io = manager_.run(device, caller, op);
    return NT_SUCCESS(io.Status) && !vyk::flt::FilterManager::cancelled(*out);
  };
  auto simple = [&](PFILE_OBJECT file, UCHAR major, vyk::flt::Operation op = {}) {
    op.major = major;
    op.file = file;
    op.perform = [](IO_STATUS_BLOCK* io) { *io = {STATUS_SUCCESS, 0}; };
    return NT_SUCCESS(manager_.run(device, caller, op).Status);
  };
  auto end_open = [&](PFILE_OBJECT file) {
    simple(file, IRP_MJ_CLEANUP);
    simple(file, IRP_MJ_CLOSE);
  };
  if (permission) {
    PFILE_OBJECT file = nullptr;
    uint64_t flushes = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      flushes = flushes_;
    }
    bool allowed = run_open(FILE_GENERIC_READ, &file);
    struct stat st;
    // Files only: a folder is not modified by what changes in it, and its
    // ignore mark could hide its children's opens.
    if (allowed && file && !(e.mask & FAN_OPEN_EXEC_PERM) &&
        vyk::flt::FilterManager::last_run_repeatable() &&
        vyk::flt::FilterManager::status(file, &st) && S_ISREG(st.st_mode)) {
      // Unless a flush came since the answer was given.
      std::lock_guard<std::mutex> lock(mu_);
      if (flushes == flushes_)
        fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, e.fd, nullptr);
    }
    if (allowed && file && (e.mask & FAN_OPEN_EXEC_PERM)) {
      vyk::flt::Operation op;
      op.params.AcquireForSectionSynchronization.SyncType = SyncTypeCreateSection;
      op.params.AcquireForSectionSynchronization.PageProtection = PAGE_EXECUTE;
      allowed = simple(file, IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION, op);
    }
    if (file) {
      if (allowed) end_open(file);
      ObDereferenceObject(file);
    }
    if (thread) ObDereferenceObject(thread);
    return allowed;
  }
  if (e.mask & FAN_CLOSE_WRITE) {
    PFILE_OBJECT file = nullptr;
    if (run_open(FILE_WRITE_DATA | SYNCHRONIZE, &file) && file) {
      vyk::flt::Operation op;
      struct stat st;
      op.params.Write.Length = vyk::flt::FilterManager::status(file, &st)
                                   ? static_cast<ULONG>(std::min<off_t>(st.st_size, 0x7FFFFFFF))
                                   : 0;
      simple(file, IRP_MJ_WRITE, op);
      end_open(file);
    }
    if (file) ObDereferenceObject(file);
  }
  if (thread) ObDereferenceObject(thread);
  return true;
}

}  // namespace vyk::hosts
