#include "platform/hosts/kernel/kernel_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/casefold.h"
#include "platform/hosts/peer.h"
#include "platform/kernel/storage/storage.h"
#include "platform/win/device/device_wire.h"

namespace vyk::hosts {

using namespace vyk::devwire;
namespace ks = vyk::kernel::storage;

namespace {

constexpr ULONG kUserBufferTag = POOL_TAG("UsrB");
constexpr uint32_t kMaxTransfer = 64u << 20;  // per request
constexpr size_t kMaxFds = 8;

void close_fds(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

bool send_message(int fd, const void* head, size_t head_len, const void* data, size_t data_len,
                  int pass_fd = -1) {
  iovec iov[2] = {{const_cast<void*>(head), head_len}, {const_cast<void*>(data), data_len}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = data_len ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  for (;;) {
    if (::sendmsg(fd, &m, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool has_access(ACCESS_MASK granted, bool read, bool write) {
  const bool all = granted & (GENERIC_ALL | MAXIMUM_ALLOWED);
  if (read && !all && !(granted & (GENERIC_READ | FILE_READ_DATA))) return false;
  if (write && !all && !(granted & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)))
    return false;
  return true;
}

}  // namespace

struct DeviceServer::Handle {
  int fd = -1;
  HANDLE kernel_handle = nullptr;
  PFILE_OBJECT file = nullptr;
  ACCESS_MASK access = 0;
  uid_t uid = 0;  // its opener, counted against the opener's limit
  DeviceServer* server = nullptr;
  struct Entry {
    PIRP irp = nullptr;   // null until dispatched
    bool cancel = false;  // asked before it was dispatched
  };
  // Recursive: a cancel routine may complete the IRP inside IoCancelIrp,
  // whose completion takes the lock again.
  std::recursive_mutex mu;
  std::map<uint64_t, Entry> pending;  // received and not yet answered; guarded by mu
  bool closing = false;               // guarded by mu
  bool close_queued = false;          // guarded by mu
  std::mutex send_mu;                 // one reply at a time on fd

  void reply(uint64_t seq, uint32_t kind, NTSTATUS st, uint64_t info, const void* data, size_t n,
             uint32_t flags) {
    Reply r{kMagic, kind, seq, st, flags, info};
    std::lock_guard<std::mutex> lock(send_mu);
    send_message(fd, &r, sizeof r, data, n);
  }
};

struct DeviceServer::Call {
  std::shared_ptr<Handle> h;
  uint64_t seq = 0;
  uint32_t op = 0;
  pid_t pid = 0;
  std::vector<uint8_t> local;  // the buffer a direct or neither request uses
  void* system_buffer = nullptr;
  uint32_t out_len = 0;
  uint64_t out_address = 0;
  bool out_remote = false;
  bool out_in_system_buffer = false;
  bool completed = false;    // guarded by h->mu
  std::atomic<int> refs{2};  // the dispatching worker and the completion
  std::vector<int> fds;
  ~Call() { close_fds(fds); }
  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

DeviceServer::DeviceServer(Options options) : options_(std::move(options)) {}

DeviceServer::~DeviceServer() { stop(); }

DWORD DeviceServer::start() {
  const std::string& path = options_.socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  {
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) return ERROR_ALREADY_EXISTS;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Bind beside the final name and rename over it: a client never sees a
  // socket that does not answer yet.
  const std::string tmp = path + ".new";
  sockaddr_un taddr = addr;
  if (tmp.size() >= sizeof taddr.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(taddr.sun_path, tmp.c_str(), tmp.size() + 1);
  ::unlink(tmp.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return win32_from_errno(errno);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&taddr), sizeof taddr) != 0 ||
      ::chmod(tmp.c_str(), 0666) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    DWORD e = win32_from_errno(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return e;
  }
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int fd : {listen_fd_, wake_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  for (unsigned i = 0; i < std::max(1u, options_.workers); ++i)
    workers_.emplace_back([this] { worker_loop(); });
  poller_ = std::thread([this] { poll_loop(); });
  return ERROR_SUCCESS;
}

void DeviceServer::request_stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stop_requested_ = true;
  stop_cv_.notify_all();
}

void DeviceServer::wait_for_stop_request() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  stop_cv_.wait(lock, [this] { return stop_requested_; });
}

void DeviceServer::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(jobs_mu_);
  jobs_.push_back(std::move(job));
  jobs_cv_.notify_one();
}

void DeviceServer::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(jobs_mu_);
      jobs_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void DeviceServer::stop() {
  if (stopped_ || listen_fd_ < 0) return;
  stopped_ = true;
  // No new connections or requests: the poller goes first.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (poller_.joinable()) poller_.join();
  ::close(listen_fd_);
  ::unlink(options_.socket_path.c_str());
  std::vector<std::shared_ptr<Handle>> open;
  {
    std::lock_guard<std::mutex> lock(handles_mu_);
    for (auto& [fd, h] : handles_) open.push_back(h);
  }
  for (auto& h : open) close_handle(h);
  {
    // Handles whose requests the drivers never complete stay open; the
    // wait is bounded so that shutdown goes on.
    std::unique_lock<std::mutex> lock(handles_mu_);
    handles_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return handles_.empty(); });
  }
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    stopping_ = true;
    jobs_cv_.notify_all();
  }
  for (auto& t : workers_) t.join();
  workers_.clear();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void DeviceServer::poll_loop() {
  epoll_event events[32];
  for (;;) {
    // Connections that did not send their request in time are closed.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = controls_.begin(); it != controls_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      const int fd = it->first;
      const Control c = it->second;
      it = controls_.erase(it);
      drop_control(fd, c);
    }
    int n = ::epoll_wait(epoll_fd_, events, 32, controls_.empty() ? -1 : 250);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        for (auto& [cfd, c] : controls_) drop_control(cfd, c);
        controls_.clear();
        return;
      }
      if (fd == listen_fd_) {
        for (;;) {
          int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          on_accept(c);
        }
        continue;
      }
      if (auto it = controls_.find(fd); it != controls_.end()) {
        const Control c = it->second;
        controls_.erase(it);
        on_control_readable(fd, c);
        continue;
      }
      std::shared_ptr<Handle> h;
      {
        std::lock_guard<std::mutex> lock(handles_mu_);
        auto it = handles_.find(fd);
        if (it != handles_.end()) h = it->second;
      }
      if (h) on_handle_readable(h);
    }
  }
}

bool DeviceServer::take_slot(uid_t uid) {
  if (uid == 0 || !options_.max_per_uid) return true;
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(uid_mu_);
    size_t& n = uid_slots_[uid];
    if (n < options_.max_per_uid) {
      ++n;
      return true;
    }
    tell = uid_refused_.insert(uid).second;
  }
  if (tell && options_.refused) options_.refused(uid, options_.max_per_uid);
  return false;
}

void DeviceServer::give_slot(uid_t uid) {
  if (uid == 0 || !options_.max_per_uid) return;
  std::lock_guard<std::mutex> lock(uid_mu_);
  auto it = uid_slots_.find(uid);
  if (it == uid_slots_.end() || --it->second > 0) return;
  uid_slots_.erase(it);
  uid_refused_.erase(uid);  // a later flood is told again
}

// A kernel.sock connection carries one request. It waits in the poller
// until the request is there; only then does a worker serve it.
void DeviceServer::on_accept(int fd) {
  Control c;
  c.admin = peer_is_admin(fd, options_.admin_gid, &c.uid);
  if (!take_slot(c.uid)) {
    // Said before the close; the client reads it even after its send failed.
    Reply rep{kMagic, kFinal, 1, STATUS_REQUEST_NOT_ACCEPTED, 0, 0};
    ::send(fd, &rep, sizeof rep, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  c.deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.control_timeout_ms);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    give_slot(c.uid);
    ::close(fd);
    return;
  }
  controls_[fd] = c;
}

void DeviceServer::drop_control(int fd, const Control& c) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  give_slot(c.uid);
}

void DeviceServer::on_control_readable(int fd, const Control& c) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  std::vector<uint8_t> msg(sizeof(Request) + kInlineMax);
  ssize_t got;
  do got = ::recv(fd, msg.data(), msg.size(), MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  if (got < static_cast<ssize_t>(sizeof(Request))) {
    ::close(fd);
    give_slot(c.uid);
    return;
  }
  msg.resize(static_cast<size_t>(got));
  post([this, fd, msg = std::move(msg), c]() mutable {
    serve_control(fd, std::move(msg), c.uid, c.admin);
    ::close(fd);
    give_slot(c.uid);
  });
}

void DeviceServer::serve_control(int fd, std::vector<uint8_t> msg, uid_t uid, bool admin) {
  // Replies are small and the socket was made non-blocking for the poller.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Request r;
  std::memcpy(&r, msg.data(), sizeof r);
  auto answer = [&](NTSTATUS st, const std::string& text = {}) {
    Reply rep{kMagic, kFinal, r.seq, st, 0, text.size()};
    send_message(fd, &rep, sizeof rep, text.data(), std::min<size_t>(text.size(), kInlineMax));
  };
  if (r.magic != kMagic) return;
  switch (r.op) {
    case kPing:
      answer(STATUS_SUCCESS);
      break;
    case kStatus:
      answer(STATUS_SUCCESS, options_.status ? options_.status() : std::string());
      break;
    case kShutdown:
      if (!admin) {
        answer(STATUS_ACCESS_DENIED);
        break;
      }
      answer(STATUS_SUCCESS);
      request_stop();
      break;
    case kFormat: {
      FormatRequest f{};
      if (!admin)
        answer(STATUS_ACCESS_DENIED);
      else if (!options_.format)
        answer(STATUS_NOT_SUPPORTED);
      else if (r.in_length != sizeof f || msg.size() < sizeof r + sizeof f)
        answer(STATUS_INVALID_PARAMETER);
      else {
        std::memcpy(&f, msg.data() + sizeof r, sizeof f);
        f.file_system[15] = 0;
        f.label[33] = 0;
        answer(options_.format(f));
      }
      break;
    }
    case kOpen:
      serve_open(fd, msg, uid, admin);
      break;
    default:
      answer(STATUS_INVALID_DEVICE_REQUEST);
      break;
  }
}

bool DeviceServer::is_secure(PDEVICE_OBJECT device) {
  if (device->Characteristics & FILE_DEVICE_SECURE_OPEN) return true;
  for (const auto& name : options_.secure_devices) {
    PDEVICE_OBJECT d = ks::reference_device_by_name(name);
    if (!d) continue;
    const bool same = d == device;
    ObDereferenceObject(d);
    if (same) return true;
  }
  return false;
}

void DeviceServer::serve_open(int fd, const std::vector<uint8_t>& msg, uid_t uid, bool admin) {
  Request r;
  std::memcpy(&r, msg.data(), sizeof r);
  auto answer = [&](NTSTATUS st, int pass = -1) {
    Reply rep{kMagic, kFinal, r.seq, st, 0, 0};
    send_message(fd, &rep, sizeof rep, nullptr, 0, pass);
  };
  const size_t name_bytes = msg.size() - sizeof r;
  if (r.in_length != name_bytes || name_bytes == 0 || name_bytes % 2 || name_bytes > kMaxName * 2)
    return answer(STATUS_OBJECT_NAME_INVALID);
  std::u16string name(name_bytes / 2, u'\0');
  std::memcpy(name.data(), msg.data() + sizeof r, name_bytes);
  std::u16string rest;
  PDEVICE_OBJECT device = ks::reference_device_by_path(name, &rest);
  if (!device) return answer(STATUS_OBJECT_NAME_NOT_FOUND);
  const bool secure = is_secure(device);
  ObDereferenceObject(device);
  if (secure && !admin) return answer(STATUS_ACCESS_DENIED);

  UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                    name.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE kh = nullptr;
  NTSTATUS st = ZwCreateFile(&kh, r.code | SYNCHRONIZE, &oa, &iosb, nullptr, 0, r.share, FILE_OPEN,
                             0, nullptr, 0);
  if (!NT_SUCCESS(st)) return answer(st);
  PVOID file = nullptr;
  st = ObReferenceObjectByHandle(kh, 0, *IoFileObjectType, KernelMode, &file, nullptr);
  if (!NT_SUCCESS(st)) {
    ZwClose(kh);
    return answer(st);
  }
  if (!take_slot(uid)) {
    ObDereferenceObject(file);
    ZwClose(kh);
    return answer(STATUS_REQUEST_NOT_ACCEPTED);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    give_slot(uid);
    ObDereferenceObject(file);
    ZwClose(kh);
    return answer(STATUS_INSUFFICIENT_RESOURCES);
  }
  int on = 1;
  ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  int sndbuf = 1 << 20;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  auto h = std::make_shared<Handle>();
  h->fd = pair[0];
  h->kernel_handle = kh;
  h->file = static_cast<PFILE_OBJECT>(file);
  h->access = r.code;
  h->uid = uid;
  h->server = this;
  {
    std::lock_guard<std::mutex> lock(handles_mu_);
    handles_[h->fd] = h;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = h->fd;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, h->fd, &ev);
  answer(STATUS_SUCCESS, pair[1]);
  ::close(pair[1]);
}

void DeviceServer::on_handle_readable(const std::shared_ptr<Handle>& h) {
  std::vector<uint8_t> msg(sizeof(Request) + kInlineMax);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxFds)];
  iovec iov{msg.data(), msg.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(h->fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  pid_t pid = 0;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); got > 0 && c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      pid = cred.pid;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
  }
  if (got <= 0) {
    // The client closed its handle, or its process ended.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, h->fd, nullptr);
    post([this, h] { close_handle(h); });
    return;
  }
  if (got < static_cast<ssize_t>(sizeof(Request))) {
    close_fds(fds);
    return;
  }
  msg.resize(static_cast<size_t>(got));
  Request r;
  std::memcpy(&r, msg.data(), sizeof r);
  if (r.magic != kMagic) {
    close_fds(fds);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(h->mu);
  if (r.op == kCancel) {
    close_fds(fds);
    auto it = h->pending.find(r.offset);
    if (it == h->pending.end()) return;
    if (it->second.irp)
      IoCancelIrp(it->second.irp);
    else
      it->second.cancel = true;
    return;
  }
  if (h->closing || h->pending.count(r.seq)) {
    close_fds(fds);
    return;
  }
  // Known from here on, so that a cancel that overtakes the dispatch finds it.
  h->pending[r.seq] = {};
  post([this, h, msg = std::move(msg), pid, fds = std::move(fds)]() mutable {
    serve_request(h, std::move(msg), pid, std::move(fds));
  });
}

void DeviceServer::serve_request(std::shared_ptr<Handle> h, std::vector<uint8_t> msg, pid_t pid,
                                 std::vector<int> fds) {
  Request r;
  std::memcpy(&r, msg.data(), sizeof r);
  auto fail = [&](NTSTATUS st) {
    close_fds(fds);
    bool last;
    {
      std::lock_guard<std::recursive_mutex> lock(h->mu);
      h->pending.erase(r.seq);
      if (!h->closing) h->reply(r.seq, kFinal, st, 0, nullptr, 0, 0);
      last = h->closing && h->pending.empty() && !h->close_queued;
      if (last) h->close_queued = true;
    }
    if (last) finish_close(h);
  };
  const size_t lent_len = static_cast<size_t>(r.lent) * sizeof(LentRecord);
  if (r.lent > kMaxLent || r.lent != fds.size() || msg.size() - sizeof r < lent_len)
    return fail(STATUS_INVALID_PARAMETER);
  const size_t inline_len = msg.size() - sizeof r - lent_len;
  const bool in_remote = r.flags & kInRemote;
  if (r.in_length > kMaxTransfer || r.out_length > kMaxTransfer)
    return fail(STATUS_INVALID_PARAMETER);
  if (!in_remote && inline_len != r.in_length) return fail(STATUS_INVALID_PARAMETER);
  // The requestor's context for the driver: its ids (the thread only when it
  // is one of the sender's) and the handles it lent.
  vyk::kernel::Requestor requestor;
  requestor.pid = pid;
  if (pid > 0 && r.share > 0 &&
      ::access(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(r.share)).c_str(),
               F_OK) == 0)
    requestor.tid = static_cast<pid_t>(r.share);
  for (uint32_t i = 0; i < r.lent; ++i) {
    LentRecord l;
    std::memcpy(&l, msg.data() + sizeof r + inline_len + i * sizeof l, sizeof l);
    if (l.kind < 1 || l.kind > 3) return fail(STATUS_INVALID_PARAMETER);
    requestor.lent.push_back(
        {l.handle, static_cast<vyk::kernel::LentKind>(l.kind), l.offset, fds[i]});
  }
  if ((in_remote || (r.flags & kOutRemote)) && pid <= 0) return fail(STATUS_ACCESS_VIOLATION);

  UCHAR major;
  bool want_read = false, want_write = false;
  switch (r.op) {
    case kRead:
      major = IRP_MJ_READ;
      want_read = true;
      break;
    case kWrite:
      major = IRP_MJ_WRITE;
      want_write = true;
      break;
    case kControl:
      major = IRP_MJ_DEVICE_CONTROL;
      break;
    case kInternalControl:
      major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
      break;
    case kFsControl:
      major = IRP_MJ_FILE_SYSTEM_CONTROL;
      break;
    default:
      return fail(STATUS_INVALID_DEVICE_REQUEST);
  }
  if (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_FILE_SYSTEM_CONTROL) {
    const ULONG required = (r.code >> 14) & 3;
    want_read = required & FILE_READ_ACCESS;
    want_write = required & FILE_WRITE_ACCESS;
  }
  // User mode does not reach internal controls.
  if (major == IRP_MJ_INTERNAL_DEVICE_CONTROL) return fail(STATUS_INVALID_DEVICE_REQUEST);
  if (!has_access(h->access, want_read, want_write)) return fail(STATUS_ACCESS_DENIED);

  std::vector<uint8_t> input;
  if (r.in_length) {
    input.resize(r.in_length);
    if (in_remote) {
      if (!vyk::kernel::copy_process_memory(false, pid, r.in_address, input.data(), input.size()))
        return fail(STATUS_ACCESS_VIOLATION);
    } else {
      std::memcpy(input.data(), msg.data() + sizeof r, r.in_length);
    }
  }
  msg.clear();
  msg.shrink_to_fit();

  PDEVICE_OBJECT top = IoGetRelatedDeviceObject(h->file);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) return fail(STATUS_INSUFFICIENT_RESOURCES);
  auto* call = new Call;
  call->h = h;
  call->seq = r.seq;
  call->op = r.op;
  call->pid = pid;
  call->out_len = r.out_length;
  call->out_address = r.out_address;
  call->out_remote = r.flags & kOutRemote;
  call->fds = std::move(fds);

  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = major;
  s->FileObject = h->file;
  irp->Tail.Overlay.OriginalFileObject = h->file;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  irp->RequestorMode = UserMode;
  auto system_buffer = [&](size_t size, const void* data, size_t len) {
    void* b = ExAllocatePoolWithTag(NonPagedPool, std::max<size_t>(size, 1), kUserBufferTag);
    if (!b) return false;
    std::memset(b, 0, std::max<size_t>(size, 1));
    if (len) std::memcpy(b, data, len);
    call->system_buffer = b;
    irp->AssociatedIrp.SystemBuffer = b;
    irp->Flags |= IRP_BUFFERED_IO;
    return true;
  };
  auto mdl_over_local = [&](LOCK_OPERATION op) {
    if (call->local.empty()) return true;
    PMDL mdl = IoAllocateMdl(call->local.data(), static_cast<ULONG>(call->local.size()), FALSE,
                             FALSE, irp);
    if (!mdl) return false;
    MmProbeAndLockPages(mdl, KernelMode, op);
    return true;
  };
  bool ok = true;
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    const ULONG length = major == IRP_MJ_READ ? r.out_length : r.in_length;
    s->Parameters.Read.Length = length;
    s->Parameters.Read.ByteOffset.QuadPart = static_cast<int64_t>(r.offset);
    irp->Flags |= major == IRP_MJ_READ ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    if (top->Flags & DO_BUFFERED_IO) {
      ok = system_buffer(length, input.data(), major == IRP_MJ_WRITE ? length : 0);
      call->out_in_system_buffer = major == IRP_MJ_READ;
    } else {
      call->local = major == IRP_MJ_WRITE ? std::move(input) : std::vector<uint8_t>(length);
      if (top->Flags & DO_DIRECT_IO)
        ok = mdl_over_local(major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
      else
        irp->UserBuffer = call->local.data();
    }
  } else {
    s->MinorFunction = major == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0;
    s->Parameters.DeviceIoControl.OutputBufferLength = r.out_length;
    s->Parameters.DeviceIoControl.InputBufferLength = r.in_length;
    s->Parameters.DeviceIoControl.IoControlCode = r.code;
    switch (METHOD_FROM_CTL_CODE(r.code)) {
      case METHOD_BUFFERED:
        ok = system_buffer(std::max(r.in_length, r.out_length), input.data(), input.size());
        call->out_in_system_buffer = true;
        break;
      case METHOD_IN_DIRECT:
      case METHOD_OUT_DIRECT:
        if (!input.empty()) ok = system_buffer(input.size(), input.data(), input.size());
        call->local.resize(r.out_length);
        ok = ok && mdl_over_local(METHOD_FROM_CTL_CODE(r.code) == METHOD_IN_DIRECT ? IoReadAccess
                                                                                   : IoWriteAccess);
        break;
      default:
        // Neither: the driver gets our copies of the caller's buffers.
        call->local.resize(r.out_length);
        if (!input.empty()) ok = system_buffer(input.size(), input.data(), input.size());
        s->Parameters.DeviceIoControl.Type3InputBuffer = call->system_buffer;
        irp->UserBuffer = call->local.empty() ? nullptr : call->local.data();
        break;
    }
  }
  if (!ok) {
    for (PMDL m = irp->MdlAddress; m;) {
      PMDL next = m->Next;
      if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
      IoFreeMdl(m);
      m = next;
    }
    if (call->system_buffer) ExFreePoolWithTag(call->system_buffer, kUserBufferTag);
    IoFreeIrp(irp);
    call->release();
    call->release();
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  vyk::kernel::set_irp_final_completion(irp, final_completion, call);
  bool cancel_now = false;
  {
    std::lock_guard<std::recursive_mutex> lock(h->mu);
    auto& e = h->pending[r.seq];
    e.irp = irp;
    cancel_now = e.cancel || h->closing;
  }
  NTSTATUS st;
  {
    // The lent descriptors stay open until the request is answered.
    vyk::kernel::RequestorScope scope(&requestor);
    st = IoCallDriver(top, irp);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(h->mu);
    // The entry exists only while the IRP is alive (its completion erases it).
    if (h->pending.count(r.seq)) {
      if (cancel_now) IoCancelIrp(irp);
      if (st == STATUS_PENDING && !call->completed && !h->closing)
        h->reply(r.seq, kPending, STATUS_PENDING, 0, nullptr, 0, 0);
    }
  }
  call->release();
}

void DeviceServer::final_completion(PIRP irp, void* context) {
  auto* call = static_cast<Call*>(context);
  std::shared_ptr<Handle> h = call->h;
  const NTSTATUS st = irp->IoStatus.Status;
  const uint64_t info = irp->IoStatus.Information;
  const uint8_t* data = call->out_in_system_buffer
                            ? static_cast<const uint8_t*>(call->system_buffer)
                            : call->local.data();
  size_t n = 0;
  if (!NT_ERROR(st) && call->op != kWrite) n = std::min<uint64_t>(info, call->out_len);
  bool last;
  {
    std::lock_guard<std::recursive_mutex> lock(h->mu);
    h->pending.erase(call->seq);
    call->completed = true;
    if (!h->closing) {
      NTSTATUS reply_st = st;
      uint32_t flags = 0;
      if (call->out_remote) {
        flags = kOutRemote;
        if (n && !vyk::kernel::copy_process_memory(true, call->pid, call->out_address,
                                                   const_cast<uint8_t*>(data), n))
          reply_st = STATUS_ACCESS_VIOLATION;
        h->reply(call->seq, kFinal, reply_st, info, nullptr, 0, flags);
      } else {
        h->reply(call->seq, kFinal, reply_st, info, data, n, flags);
      }
    }
    last = h->closing && h->pending.empty() && !h->close_queued;
    if (last) h->close_queued = true;
  }
  for (PMDL m = irp->MdlAddress; m;) {
    PMDL next = m->Next;
    if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
    IoFreeMdl(m);
    m = next;
  }
  irp->MdlAddress = nullptr;
  if (call->system_buffer) ExFreePoolWithTag(call->system_buffer, kUserBufferTag);
  IoFreeIrp(irp);
  DeviceServer* server = h->server;
  call->release();
  // Closing waits at PASSIVE_LEVEL; completions may come at DISPATCH_LEVEL.
  if (last) server->post([server, h] { server->finish_close(h); });
}

void DeviceServer::close_handle(const std::shared_ptr<Handle>& h) {
  bool now;
  {
    std::lock_guard<std::recursive_mutex> lock(h->mu);
    if (h->closing) return;
    h->closing = true;
    std::vector<PIRP> irps;
    for (auto& [seq, e] : h->pending) {
      if (e.irp)
        irps.push_back(e.irp);
      else
        e.cancel = true;
    }
    for (PIRP irp : irps) IoCancelIrp(irp);
    now = h->pending.empty() && !h->close_queued;
    if (now) h->close_queued = true;
  }
  if (now) finish_close(h);
}

void DeviceServer::finish_close(const std::shared_ptr<Handle>& h) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, h->fd, nullptr);
  ObDereferenceObject(h->file);
  ZwClose(h->kernel_handle);  // cleanup, then close once the last reference goes
  {
    std::lock_guard<std::mutex> lock(handles_mu_);
    handles_.erase(h->fd);
    ::close(h->fd);
    handles_cv_.notify_all();
  }
  give_slot(h->uid);
}

}  // namespace vyk::hosts
