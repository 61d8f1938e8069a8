#include "platform/win/device/device.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/device/device_wire.h"
#include "platform/win/dir_notify.h"
#include "platform/win/files.h"
#include "platform/win/paths/paths.h"

namespace vyk::win {
namespace {

using namespace vyk::devwire;

constexpr auto kCloseGrace = std::chrono::seconds(2);

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool fail(DWORD err) {
  ::SetLastError(err);
  return false;
}

HANDLE event_of(LPOVERLAPPED ov) {
  // The low bit only tells Windows not to queue a completion packet.
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t{1});
}

void store_ov(LPOVERLAPPED ov, NTSTATUS st, uint64_t info) {
  __atomic_store_n(&ov->InternalHigh, static_cast<ULONG_PTR>(info), __ATOMIC_RELEASE);
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(static_cast<uint32_t>(st)),
                   __ATOMIC_RELEASE);
}

NTSTATUS load_ov_status(LPOVERLAPPED ov) {
  return static_cast<NTSTATUS>(
      static_cast<uint32_t>(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE)));
}

struct Pending {
  uint64_t seq = 0;
  pid_t tid = 0;
  LPOVERLAPPED ov = nullptr;
  void* out = nullptr;
  uint32_t out_len = 0;
  bool first = false;  // a reply (pending or final) arrived
  bool done = false;
  bool detached = false;  // the caller returned ERROR_IO_PENDING: completion is ours
  NTSTATUS status = STATUS_PENDING;
  uint64_t info = 0;
};

class DeviceHandle;

// One thread per process reads the replies of every device handle.
class Reactor {
 public:
  // One per process: a child made by fork() gets its own (the parent's
  // thread does not exist there, and its epoll set is the parent's).
  static Reactor& get() {
    static std::mutex mu;
    static std::unique_ptr<Reactor> current;  // its thread is joined at exit
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(mu);
    if (!current || owner != ::getpid()) {
      if (current) (void)current.release();  // the parent's: not ours to stop
      current.reset(new Reactor);
      owner = ::getpid();
    }
    return *current;
  }
  ~Reactor();
  void add(int fd, DeviceHandle* h);
  void remove(int fd);

 private:
  Reactor();
  void run();

  int ep_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::map<int, DeviceHandle*> handles_;  // guarded by mu_; each holds a reference
};

class DeviceHandle final : public HandleObject {
 public:
  DeviceHandle(int fd, bool overlapped, pid_t host)
      : fd_(fd), overlapped_(overlapped), host_(host) {}

  int fd() const { return fd_; }

  // Sends one request and waits as the handle's mode says. Returns the
  // NTSTATUS of the request, STATUS_PENDING for a pended overlapped one.
  NTSTATUS request(uint32_t op, uint32_t code, uint64_t offset, const void* in, uint32_t in_len,
                   void* out, uint32_t out_len, LPOVERLAPPED ov, uint64_t* info,
                   const std::vector<LentRecord>* lent = nullptr,
                   const std::vector<int>* lent_fds = nullptr);
  BOOL cancel(bool this_thread_only, LPOVERLAPPED ov);
  // Waits until the overlapped's request completed (no event given).
  void wait_for(LPOVERLAPPED ov);

  // Reactor thread: one reply, or the host went away (reply == nullptr).
  void on_reply(const Reply* reply, const uint8_t* data, size_t data_len);

  std::mutex pos_mu_;
  int64_t position_ = 0;  // guarded by pos_mu_

 protected:
  ~DeviceHandle() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void on_last_handle_closed() override;

 private:
  void finish_detached(Pending* p);
  bool send_request(const Request& r, const void* inline_in, uint32_t inline_len,
                    const std::vector<LentRecord>* lent = nullptr,
                    const std::vector<int>* lent_fds = nullptr);

  int fd_;
  bool overlapped_;
  pid_t host_;
  std::atomic<uint64_t> next_seq_{1};
  std::mutex mu_;
  std::condition_variable cv_;                            // a pending entry changed
  std::map<uint64_t, std::unique_ptr<Pending>> pending_;  // guarded by mu_
  bool broken_ = false;                                   // guarded by mu_
  std::mutex send_mu_;                                    // one message at a time
};

Reactor::Reactor() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { run(); });
}

Reactor::~Reactor() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(ep_);
  ::close(wake_);
}

void Reactor::add(int fd, DeviceHandle* h) {
  h->add_ref();
  {
    std::lock_guard<std::mutex> lock(mu_);
    handles_[fd] = h;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

void Reactor::remove(int fd) {
  DeviceHandle* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    auto it = handles_.find(fd);
    if (it == handles_.end()) return;
    h = it->second;
    handles_.erase(it);
  }
  h->release();
}

void Reactor::run() {
  std::vector<uint8_t> buf(sizeof(Reply) + kInlineMax);
  epoll_event events[16];
  for (;;) {
    int n = ::epoll_wait(ep_, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) return;
      // The handle stays alive while we hold the lock-protected reference.
      DeviceHandle* h = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = handles_.find(fd);
        if (it == handles_.end()) continue;
        h = it->second;
        h->add_ref();
      }
      ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        h->release();
        continue;
      }
      if (got >= static_cast<ssize_t>(sizeof(Reply))) {
        Reply r;
        std::memcpy(&r, buf.data(), sizeof r);
        if (r.magic == kMagic)
          h->on_reply(&r, buf.data() + sizeof r, static_cast<size_t>(got) - sizeof r);
      } else if (got <= 0) {
        h->on_reply(nullptr, nullptr, 0);
        {
          std::lock_guard<std::mutex> lock(mu_);
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
      h->release();
    }
  }
}

bool DeviceHandle::send_request(const Request& r, const void* inline_in, uint32_t inline_len,
                                const std::vector<LentRecord>* lent,
                                const std::vector<int>* lent_fds) {
  iovec iov[3] = {{const_cast<Request*>(&r), sizeof r}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 1;
  if (inline_len) iov[m.msg_iovlen++] = {const_cast<void*>(inline_in), inline_len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxLent)];
  if (lent && !lent->empty()) {
    iov[m.msg_iovlen++] = {const_cast<LentRecord*>(lent->data()),
                           lent->size() * sizeof(LentRecord)};
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * lent_fds->size());
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * lent_fds->size());
    std::memcpy(CMSG_DATA(c), lent_fds->data(), sizeof(int) * lent_fds->size());
  }
  std::lock_guard<std::mutex> lock(send_mu_);
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

NTSTATUS DeviceHandle::request(uint32_t op, uint32_t code, uint64_t offset, const void* in,
                               uint32_t in_len, void* out, uint32_t out_len, LPOVERLAPPED ov,
                               uint64_t* info, const std::vector<LentRecord>* lent,
                               const std::vector<int>* lent_fds) {
  Request r{};
  r.magic = kMagic;
  r.op = op;
  r.seq = next_seq_.fetch_add(1);
  r.code = code;
  r.offset = offset;
  r.in_length = in ? in_len : 0;
  r.out_length = out ? out_len : 0;
  r.share = static_cast<uint32_t>(this_tid());
  r.lent = lent ? static_cast<uint32_t>(lent->size()) : 0;
  const bool remote_in = r.in_length > kInlineMax;
  const bool remote_out = r.out_length > kInlineMax;
  // A request that lends handles may name addresses in its records too.
  if (remote_in || remote_out || lent) {
    // Let the host reach this process's memory where a ptrace policy asks.
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(host_), 0, 0, 0);
    if (remote_in) {
      r.flags |= kInRemote;
      r.in_address = reinterpret_cast<uint64_t>(in);
    }
    if (remote_out) {
      r.flags |= kOutRemote;
      r.out_address = reinterpret_cast<uint64_t>(out);
    }
  }
  const bool async = overlapped_ && ov;
  Pending* p;
  {
    auto owned = std::make_unique<Pending>();
    p = owned.get();
    p->seq = r.seq;
    p->tid = this_tid();
    p->ov = ov;
    p->out = out;
    p->out_len = r.out_length;
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_) return STATUS_DEVICE_NOT_CONNECTED;
    pending_[r.seq] = std::move(owned);
  }
  if (ov) {
    store_ov(ov, STATUS_PENDING, 0);
    if (HANDLE e = event_of(ov)) ::ResetEvent(e);
  }
  if (!send_request(r, remote_in ? nullptr : in, remote_in ? 0 : r.in_length, lent, lent_fds)) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(r.seq);
    if (ov) store_ov(ov, STATUS_DEVICE_NOT_CONNECTED, 0);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return async ? p->first : p->done; });
  if (!p->done) {
    p->detached = true;  // the reactor completes it
    return STATUS_PENDING;
  }
  NTSTATUS st = p->status;
  if (info) *info = p->info;
  if (ov) {
    store_ov(ov, st, p->info);
    if (HANDLE e = event_of(ov)) ::SetEvent(e);
  }
  pending_.erase(r.seq);
  return st;
}

void DeviceHandle::on_reply(const Reply* reply, const uint8_t* data, size_t data_len) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!reply) {
    // The host went away: every request ends now.
    broken_ = true;
    std::vector<uint64_t> detached;
    for (auto& [seq, p] : pending_) {
      p->first = p->done = true;
      p->status = STATUS_DEVICE_NOT_CONNECTED;
      p->info = 0;
      if (p->detached) detached.push_back(seq);
    }
    for (uint64_t seq : detached) {
      auto owned = std::move(pending_[seq]);
      pending_.erase(seq);
      finish_detached(owned.get());
    }
    cv_.notify_all();
    return;
  }
  auto it = pending_.find(reply->seq);
  if (it == pending_.end()) return;
  Pending* p = it->second.get();
  p->first = true;
  if (reply->kind == kFinal) {
    p->done = true;
    p->status = reply->status;
    p->info = reply->information;
    if (!(reply->flags & kOutRemote) && p->out)
      std::memcpy(p->out, data, std::min<size_t>(data_len, p->out_len));
    if (p->detached) {
      auto owned = std::move(it->second);
      pending_.erase(it);
      finish_detached(owned.get());
    }
  }
  cv_.notify_all();
}

void DeviceHandle::finish_detached(Pending* p) {
  store_ov(p->ov, p->status, p->info);
  if (HANDLE e = event_of(p->ov)) ::SetEvent(e);
}

BOOL DeviceHandle::cancel(bool this_thread_only, LPOVERLAPPED ov) {
  std::vector<uint64_t> seqs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const pid_t tid = this_tid();
    for (auto& [seq, p] : pending_) {
      if (p->done) continue;
      if (ov ? p->ov == ov : (!this_thread_only || p->tid == tid)) seqs.push_back(seq);
    }
  }
  for (uint64_t seq : seqs) {
    Request r{};
    r.magic = kMagic;
    r.op = kCancel;
    r.seq = next_seq_.fetch_add(1);
    r.offset = seq;
    send_request(r, nullptr, 0);
  }
  return !seqs.empty();
}

void DeviceHandle::wait_for(LPOVERLAPPED ov) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return load_ov_status(ov) != STATUS_PENDING; });
}

void DeviceHandle::on_last_handle_closed() {
  // Cancel what is pending and give the drivers a moment to complete it, so
  // that no late completion writes into buffers the caller frees next.
  cancel(false, nullptr);
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kCloseGrace, [&] {
      for (auto& [seq, p] : pending_)
        if (!p->done) return false;
      return true;
    });
  }
  Reactor::get().remove(fd_);
  ::shutdown(fd_, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(mu_);
  broken_ = true;
  for (auto& [seq, p] : pending_) {
    if (p->done) continue;
    p->first = p->done = true;
    p->status = STATUS_CANCELLED;
    p->info = 0;
    if (p->detached) finish_detached(p.get());
  }
  for (auto it = pending_.begin(); it != pending_.end();)
    it = it->second->detached ? pending_.erase(it) : std::next(it);
  cv_.notify_all();
}

// ---- kernel.sock ----

int connect_kernel(pid_t* host) {
  const std::string path = kernel_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (host) {
    ucred cred{};
    socklen_t len = sizeof cred;
    *host = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
  }
  return fd;
}

// One request and its final reply on a fresh kernel.sock connection. The
// reply's descriptor, if any, goes to *passed.
NTSTATUS kernel_call(uint32_t op, uint32_t code, uint32_t share, const void* in, uint32_t in_len,
                     std::vector<uint8_t>* out, int* passed, pid_t* host) {
  if (passed) *passed = -1;
  int fd = connect_kernel(host);
  if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  Request r{};
  r.magic = kMagic;
  r.op = op;
  r.seq = 1;
  r.code = code;
  r.share = share;
  r.in_length = in_len;
  iovec iov[2] = {{&r, sizeof r}, {const_cast<void*>(in), in_len}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = in_len ? 2 : 1;
  if (::sendmsg(fd, &m, MSG_NOSIGNAL) < 0) {
    // A host that refused the connection said why before it closed.
    Reply refusal{};
    const ssize_t n = ::recv(fd, &refusal, sizeof refusal, MSG_DONTWAIT);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof refusal) && refusal.magic == kMagic) return refusal.status;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::vector<uint8_t> buf(sizeof(Reply) + kInlineMax);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec riov{buf.data(), buf.size()};
  msghdr rm{};
  rm.msg_iov = &riov;
  rm.msg_iovlen = 1;
  rm.msg_control = control;
  rm.msg_controllen = sizeof control;
  ssize_t n;
  // A host that refused the connection closed it with our request unread:
  // the reset comes first, its answer after it.
  bool reset_seen = false;
  do n = ::recvmsg(fd, &rm, MSG_CMSG_CLOEXEC);
  while (n < 0 && (errno == EINTR || (errno == ECONNRESET && !std::exchange(reset_seen, true))));
  ::close(fd);
  if (n < static_cast<ssize_t>(sizeof(Reply))) return STATUS_DEVICE_NOT_CONNECTED;
  for (cmsghdr* c = CMSG_FIRSTHDR(&rm); c; c = CMSG_NXTHDR(&rm, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int got;
      std::memcpy(&got, CMSG_DATA(c), sizeof got);
      if (passed && *passed < 0)
        *passed = got;
      else
        ::close(got);
    }
  }
  Reply reply;
  std::memcpy(&reply, buf.data(), sizeof reply);
  if (out) out->assign(buf.begin() + sizeof reply, buf.begin() + n);
  return reply.status;
}

DeviceHandle* device_of(HANDLE h, ObjectRef& holder) {
  DeviceHandle* d = resolve_as<DeviceHandle>(h, holder);
  if (!d && holder) ::SetLastError(ERROR_INVALID_HANDLE);
  return d;
}

uint64_t ov_offset(LPOVERLAPPED ov) {
  return uint64_t{ov->s.Offset} | (uint64_t{ov->s.OffsetHigh} << 32);
}

BOOL transfer(HANDLE file, uint32_t op, void* buffer, DWORD length, LPDWORD done, LPOVERLAPPED ov) {
  if (done) *done = 0;
  if (is_file_handle(file)) {
    // Files are synchronous here: an overlapped's offset is a seek first.
    if (ov && !file_seek(file, int64_t(ov_offset(ov)), nullptr, FILE_BEGIN)) return FALSE;
    return op == vyk::devwire::kRead ? file_read(file, buffer, length, done, nullptr)
                                     : file_write(file, buffer, length, done);
  }
  ObjectRef holder;
  DeviceHandle* d = device_of(file, holder);
  if (!d) return FALSE;
  uint64_t offset;
  {
    std::lock_guard<std::mutex> lock(d->pos_mu_);
    offset = ov ? ov_offset(ov) : static_cast<uint64_t>(d->position_);
  }
  uint64_t info = 0;
  const bool is_read = op == kRead;
  NTSTATUS st = d->request(op, 0, offset, is_read ? nullptr : buffer, is_read ? 0 : length,
                           is_read ? buffer : nullptr, is_read ? length : 0, ov, &info);
  if (st == STATUS_PENDING) return fail(ERROR_IO_PENDING);
  if (NT_SUCCESS(st) || !NT_ERROR(st)) {
    std::lock_guard<std::mutex> lock(d->pos_mu_);
    d->position_ = static_cast<int64_t>(offset + info);
  }
  if (done) *done = static_cast<DWORD>(info);
  if (!NT_SUCCESS(st)) return fail(win32_from_ntstatus(st));
  return TRUE;
}

}  // namespace

std::u16string device_nt_path(std::u16string_view p) {
  auto starts = [&](std::u16string_view prefix) {
    if (p.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char16_t a = p[i], b = prefix[i];
      if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
      if (a == u'/') a = u'\\';
      if (a != b) return false;
    }
    return true;
  };
  std::u16string out;
  if (starts(u"\\\\?\\GLOBALROOT\\"))
    out = std::u16string(p.substr(14));
  else if (starts(u"\\\\.\\") || starts(u"\\\\?\\"))
    out = u"\\??\\" + std::u16string(p.substr(4));
  else if (starts(u"\\??\\") || starts(u"\\DEVICE\\"))
    out = std::u16string(p);
  else
    return {};
  if (out.size() <= 4 || out.size() > kMaxName) return {};
  // "\\?\C:\dir\file" is a file path, not a device.
  if (out.starts_with(u"\\??\\") && out.size() > 7 && out[5] == u':' && out[6] == u'\\') return {};
  // So is a path below a volume's own DOS name when the volume is mounted
  // in a folder ("\\.\83D7...\dir\file", the real-volume prefix).
  if (out.starts_with(u"\\??\\")) {
    const size_t cut = out.find(u'\\', 4);
    if (cut != std::u16string::npos && cut + 1 < out.size()) {
      const DWORD saved = ::GetLastError();
      auto where = resolve_path(out);
      ::SetLastError(saved);
      if (where && !where->letter && !where->device) return {};
    }
  }
  return out;
}

std::string kernel_socket_path() { return vyk::machine_path("run/kernel.sock").string(); }

DWORD kernel_ping() {
  NTSTATUS st = kernel_call(kPing, 0, 0, nullptr, 0, nullptr, nullptr, nullptr);
  return NT_SUCCESS(st) ? ERROR_SUCCESS : win32_from_ntstatus(st);
}

DWORD kernel_status(std::string* text) {
  std::vector<uint8_t> out;
  NTSTATUS st = kernel_call(kStatus, 0, 0, nullptr, 0, &out, nullptr, nullptr);
  if (!NT_SUCCESS(st)) return win32_from_ntstatus(st);
  text->assign(out.begin(), out.end());
  return ERROR_SUCCESS;
}

DWORD kernel_shutdown() {
  NTSTATUS st = kernel_call(kShutdown, 0, 0, nullptr, 0, nullptr, nullptr, nullptr);
  return NT_SUCCESS(st) ? ERROR_SUCCESS : win32_from_ntstatus(st);
}

DWORD format_volume(char16_t letter, std::u16string_view file_system, std::u16string_view label,
                    bool quick, DWORD cluster_size) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return ERROR_INVALID_DRIVE;
  vyk::devwire::FormatRequest f{};
  if (file_system.empty() || file_system.size() >= std::size(f.file_system))
    return ERROR_NOT_SUPPORTED;
  if (label.size() > 32) return ERROR_INVALID_PARAMETER;
  f.letter = letter;
  f.quick = quick ? 1 : 0;
  f.cluster_size = cluster_size;
  std::copy(file_system.begin(), file_system.end(), f.file_system);
  std::copy(label.begin(), label.end(), f.label);
  const NTSTATUS st =
      kernel_call(vyk::devwire::kFormat, 0, 0, &f, sizeof f, nullptr, nullptr, nullptr);
  if (NT_SUCCESS(st)) return ERROR_SUCCESS;
  // No host, or no volume behind the letter.
  if (st == STATUS_OBJECT_NAME_NOT_FOUND) return ERROR_INVALID_DRIVE;
  return win32_from_ntstatus(st);
}

}  // namespace vyk::win

using namespace vyk::win;
using vyk::win32_from_ntstatus;

HANDLE CreateFileW(PCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags_and_attributes,
                   HANDLE) {
  if (!file_name) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string nt = device_nt_path(file_name);
  if (nt.empty()) {
    HANDLE file =
        create_file(file_name, desired_access, share_mode, disposition, flags_and_attributes);
    if (file != INVALID_HANDLE_VALUE && security && security->bInheritHandle)
      file->set_handle_flags(HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return file;
  }
  int fd = -1;
  pid_t host = 0;
  NTSTATUS st = kernel_call(vyk::devwire::kOpen, desired_access, share_mode, nt.data(),
                            static_cast<uint32_t>(nt.size() * 2), nullptr, &fd, &host);
  if (!NT_SUCCESS(st) || fd < 0) {
    if (fd >= 0) ::close(fd);
    ::SetLastError(NT_SUCCESS(st) ? ERROR_GEN_FAILURE : win32_from_ntstatus(st));
    return INVALID_HANDLE_VALUE;
  }
  auto* h = new DeviceHandle(fd, (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0, host);
  h->set_granted_access(desired_access);
  Reactor::get().add(fd, h);
  ::SetLastError(ERROR_SUCCESS);
  return publish(h);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED ov) {
  if (returned) *returned = 0;
  ObjectRef holder;
  DeviceHandle* d = device_of(device, holder);
  if (!d) return FALSE;
  uint64_t info = 0;
  // File-system controls travel as their own major function, as on Windows.
  const uint32_t op = (code >> 16) == 0x9 ? vyk::devwire::kFsControl : vyk::devwire::kControl;
  NTSTATUS st = d->request(op, code, 0, in, in ? in_size : 0, out, out ? out_size : 0, ov, &info);
  if (st == STATUS_PENDING) return fail(ERROR_IO_PENDING);
  if (returned) *returned = static_cast<DWORD>(info);
  if (!NT_SUCCESS(st)) return fail(win32_from_ntstatus(st));
  return TRUE;
}

BOOL GetDevicePowerState(HANDLE device, BOOL* on) {
  if (!on) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The storage stack's IOCTL_VYK_DEVICE_POWER_STATE (platform/kernel/ntdddisk.h).
  constexpr DWORD kPowerState = 0x2D3C00;
  uint32_t state = 1;
  DWORD got = 0;
  if (!DeviceIoControl(device, kPowerState, nullptr, 0, &state, sizeof state, &got, nullptr))
    return FALSE;
  *on = state != 0;
  return TRUE;
}

namespace vyk::win {

namespace {

// A host descriptor behind a handle, lent as a file.
class DescriptorHandle final : public HandleObject {
 public:
  explicit DescriptorHandle(int fd) : fd_(fd) {}
  bool lend(LendInfo* out) override {
    out->kind = kLendFile;
    out->fd = fd_;
    out->offset = 0;
    return true;
  }

 protected:
  ~DescriptorHandle() override { ::close(fd_); }

 private:
  const int fd_;
};

}  // namespace

HANDLE descriptor_handle(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    ::SetLastError(win32_from_errno(errno));
    return nullptr;
  }
  return publish(new DescriptorHandle(copy));
}

BOOL device_io_control_lending(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                               DWORD out_size, LPDWORD returned, const HANDLE* lent,
                               DWORD lent_count) {
  if (returned) *returned = 0;
  if (lent_count > kMaxLent || (lent_count && !lent)) return fail(ERROR_INVALID_PARAMETER);
  ObjectRef holder;
  DeviceHandle* d = device_of(device, holder);
  if (!d) return FALSE;
  // The objects stay referenced until the reply: their descriptors with them.
  std::vector<ObjectRef> held;
  std::vector<LentRecord> records;
  std::vector<int> fds;
  for (DWORD i = 0; i < lent_count; ++i) {
    ObjectRef o = resolve(lent[i]);
    LendInfo info;
    if (!o || !o.get()->lend(&info)) return fail(ERROR_INVALID_HANDLE);
    records.push_back(LentRecord{reinterpret_cast<uint64_t>(lent[i]), info.kind, 0, info.offset});
    fds.push_back(info.fd);
    held.push_back(std::move(o));
  }
  uint64_t info = 0;
  NTSTATUS st = d->request(vyk::devwire::kControl, code, 0, in, in ? in_size : 0, out,
                           out ? out_size : 0, nullptr, &info, &records, &fds);
  if (returned) *returned = static_cast<DWORD>(info);
  if (!NT_SUCCESS(st)) return fail(win32_from_ntstatus(st));
  return TRUE;
}

int device_descriptor(HANDLE device) {
  ObjectRef holder;
  DeviceHandle* d = resolve_as<DeviceHandle>(device, holder);
  return d ? d->fd() : -1;
}

}  // namespace vyk::win

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  return transfer(file, vyk::devwire::kRead, buffer, n, done, ov);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  return transfer(file, vyk::devwire::kWrite, const_cast<void*>(buffer), n, done, ov);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD method) {
  if (is_file_handle(file)) {
    uint64_t at = 0;
    if (!file_seek(file, distance.QuadPart, &at, method)) return FALSE;
    if (new_position) new_position->QuadPart = int64_t(at);
    return TRUE;
  }
  ObjectRef holder;
  DeviceHandle* d = device_of(file, holder);
  if (!d) return FALSE;
  std::lock_guard<std::mutex> lock(d->pos_mu_);
  int64_t base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = d->position_;
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);  // a device has no end to seek from
  }
  const int64_t pos = base + distance.QuadPart;
  if (pos < 0) return fail(ERROR_NEGATIVE_SEEK);
  d->position_ = pos;
  if (new_position) new_position->QuadPart = pos;
  return TRUE;
}

BOOL CancelIo(HANDLE file) {
  if (vyk::win::cancel_directory_request(file)) return TRUE;
  ObjectRef holder;
  DeviceHandle* d = device_of(file, holder);
  if (!d) return FALSE;
  d->cancel(true, nullptr);
  return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ov) {
  ObjectRef holder;
  DeviceHandle* d = device_of(file, holder);
  if (!d) return FALSE;
  if (!d->cancel(false, ov)) return fail(ERROR_NOT_FOUND);
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  ObjectRef holder;
  DeviceHandle* d = device_of(file, holder);
  if (!d) return FALSE;
  if (!ov) return fail(ERROR_INVALID_PARAMETER);
  if (load_ov_status(ov) == STATUS_PENDING) {
    if (!wait) return fail(ERROR_IO_INCOMPLETE);
    if (HANDLE e = event_of(ov)) ::WaitForSingleObject(e, INFINITE);
    d->wait_for(ov);
  }
  const NTSTATUS st = load_ov_status(ov);
  if (bytes) *bytes = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_ACQUIRE));
  if (!NT_SUCCESS(st)) return fail(win32_from_ntstatus(st));
  return TRUE;
}
