#include "platform/com/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include "platform/base/machine.h"
#include "platform/com/frame.h"
#include "platform/win/identity/token.h"
#include "platform/win/identity/trust.h"
#include "platform/win/svc/svc.h"

namespace vyk::com {

namespace {

using Clock = std::chrono::steady_clock;

thread_local const CallContext* t_call = nullptr;

constexpr GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kIidDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// A connection past its user's limit: one Reply of sequence 0 says why,
// without waiting for a client that does not read.
void refuse(int fd) {
  Frame f;
  f.kind = FrameKind::Reply;
  f.hr = HRESULT_FROM_WIN32(ERROR_REQ_NOT_ACCEP);
  std::vector<uint8_t> bytes;
  if (SUCCEEDED(encode_frame(f, &bytes))) [[maybe_unused]]
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace

// One client connection. The reader thread owns the protocol state (the
// created flag, the cookies); the rest is shared with workers, the writer
// and firing threads under mu.
struct RemoteSink::Conn {
  struct Out {
    std::vector<uint8_t> bytes;
    bool event;
  };

  Server* server = nullptr;
  int fd = -1;  // closed by the reader after the writer ended
  uint64_t id = 0;
  CallContext base;
  // The connection's frames, read by one thread at a time: the first reader,
  // then whichever worker took over from a thread that went to run a call.
  std::unique_ptr<FrameReader> in;
  std::thread reader;
  std::thread writer;

  // Reader thread only.
  bool created = false;
  std::map<uint32_t, uint32_t> cookies;  // cookie -> sink id
  std::map<uint32_t, bool> sinks;        // sink ids in use

  std::mutex mu;
  std::condition_variable cv;         // inflight, closing, dead
  std::condition_variable writer_cv;  // something to write, closing, dead
  std::deque<Out> out;                // guarded by mu
  size_t queued_events = 0;           // guarded by mu
  size_t queued_bytes = 0;            // guarded by mu
  size_t inflight = 0;                // guarded by mu
  bool closing = false;               // guarded by mu: drain the queue, then end
  bool dead = false;                  // guarded by mu: nothing more is written
  bool writing = false;               // guarded by mu: a thread is sending on fd
  Clock::time_point deadline;         // guarded by mu: end of draining

  // Drops a client that cannot keep up; mu held.
  void drop_locked() {
    if (dead) return;
    dead = true;
    if (!closing) ::shutdown(fd, SHUT_RDWR);
    cv.notify_all();
    writer_cv.notify_all();
  }

  void close_locked(int flush_ms) {
    if (!closing) {
      closing = true;
      deadline = Clock::now() + std::chrono::milliseconds(flush_ms);
    }
    cv.notify_all();
    writer_cv.notify_all();
  }

  // Writes bytes to the socket; false when the client is gone, dropped, or
  // does not read while closing past the deadline. `writing` must be ours.
  bool send_bytes(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t w = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        std::lock_guard lock(mu);
        if (dead || (closing && Clock::now() > deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // A reply goes out on the worker's own thread when nothing is queued
  // ahead of it (saving a hand-over to the writer), else through the queue.
  void queue_reply(std::vector<uint8_t> bytes) {
    {
      std::lock_guard lock(mu);
      // Once disconnected, answers of calls still running are dropped.
      if (dead || closing) return;
      if (!out.empty() || writing) {
        queued_bytes += bytes.size();
        out.push_back({std::move(bytes), false});
        writer_cv.notify_one();
        return;
      }
      writing = true;
    }
    bool ok = send_bytes(bytes.data(), bytes.size());
    std::lock_guard lock(mu);
    writing = false;
    // Only the writer waits for the socket, and only with something queued
    // or a close to finish: an answer alone wakes nobody. A close that came
    // during this send found `writing` set and left the writer asleep.
    if (!ok) {
      dead = true;
      cv.notify_all();
      writer_cv.notify_all();
    } else if (!out.empty() || closing) {
      writer_cv.notify_one();
    }
  }
};

// A connection whose frames a worker goes on reading.
struct Server::Job {
  std::shared_ptr<Conn> conn;
};

// ---- RemoteSink ----

HRESULT RemoteSink::Invoke(DISPID id, std::span<const VARIANT> args) {
  auto c = conn_.lock();
  if (!c) return RPC_E_DISCONNECTED;
  {
    std::lock_guard lock(c->mu);
    if (c->dead || c->closing) return RPC_E_DISCONNECTED;
  }
  Frame f;
  f.kind = FrameKind::Event;
  f.sink = id_;
  f.id = static_cast<uint32_t>(id);
  f.values.reserve(args.size());
  for (const auto& a : args) f.values.emplace_back(a);
  std::vector<uint8_t> bytes;
  HRESULT hr = encode_frame(f, &bytes);
  if (FAILED(hr)) return hr;
  const ServerOptions& o = c->server->options_;
  std::lock_guard lock(c->mu);
  if (c->dead || c->closing) return RPC_E_DISCONNECTED;
  if (c->queued_events + 1 > o.max_queued_events ||
      c->queued_bytes + bytes.size() > o.max_queued_bytes) {
    c->drop_locked();
    return RPC_E_DISCONNECTED;
  }
  ++c->queued_events;
  c->queued_bytes += bytes.size();
  c->out.push_back({std::move(bytes), true});
  c->writer_cv.notify_one();
  return S_OK;
}

bool RemoteSink::connected() const {
  auto c = conn_.lock();
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return !c->dead && !c->closing;
}

// ---- call context ----

const CallContext* current_call() { return t_call; }

// ---- Server ----

Server::Server(ServerOptions options)
    : options_(options),
      frame_limit_(std::max(options.max_frame_bytes_in_flight, options.max_frame)),
      frame_uid_limit_(std::max(options.max_frame_bytes_per_uid, options.max_frame)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watch_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  watch_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // no connection's id
  if (watch_fd_ >= 0 &&
      (watch_wake_fd_ < 0 || ::epoll_ctl(watch_fd_, EPOLL_CTL_ADD, watch_wake_fd_, &ev) != 0)) {
    // Without a watcher every call hands its connection's reading over.
    ::close(watch_fd_);
    watch_fd_ = -1;
  }
}

Server::~Server() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (watch_fd_ >= 0) ::close(watch_fd_);
  if (watch_wake_fd_ >= 0) ::close(watch_wake_fd_);
}

void Server::register_class(const CLSID& clsid, std::vector<std::string> progids,
                            std::vector<IID> interfaces) {
  clsid_ = clsid;
  progids_ = std::move(progids);
  interfaces_ = std::move(interfaces);
}

void Server::register_event_interface(const IID& diid) { event_interfaces_.push_back(diid); }

HRESULT Server::add_method(Method m) {
  if (!m.fn) return E_INVALIDARG;
  for (const auto& x : methods_)
    if (x.id == m.id || iequal(x.name, m.name)) return E_INVALIDARG;
  methods_.push_back(std::move(m));
  return S_OK;
}

void Server::set_hooks(ServerHooks hooks) { hooks_ = std::move(hooks); }

HRESULT Server::listen_fd(int fd) {
  if (fd < 0) return E_INVALIDARG;
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  return S_OK;
}

HRESULT Server::listen_path(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HRESULT_FROM_WIN32(vyk::win32_from_errno(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 128) != 0) {
    HRESULT hr = HRESULT_FROM_WIN32(vyk::win32_from_errno(errno));
    ::close(fd);
    return hr;
  }
  if (::lstat(path.c_str(), &st) == 0) {
    bound_dev_ = st.st_dev;
    bound_ino_ = st.st_ino;
    bound_path_ = path;
  }
  return listen_fd(fd);
}

HRESULT Server::listen_default() {
  int fd = vyk::win::take_service_listen_socket();
  if (fd >= 0) return listen_fd(fd);
  return listen_path(vyk::machine_path("run/hostapi.sock").string());
}

HRESULT Server::ready() {
  if (listen_fd_ < 0 || wake_fd_ < 0) return E_UNEXPECTED;
  if (acceptor_.joinable() || stopping_) return S_FALSE;
  acceptor_ = std::thread([this] { accept_loop(); });
  if (watch_fd_ >= 0) watcher_ = std::thread([this] { watch_loop(); });
  return S_OK;
}

size_t Server::connection_count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Server::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &n, sizeof n);
      reap();
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto cred = vyk::win::peer_credentials(fd);
    if (!cred) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->server = this;
    c->fd = fd;
    c->id = next_conn_id_++;
    c->base.pid = cred->pid;
    c->base.uid = cred->uid;
    c->base.gid = cred->gid;
    c->base.groups = cred->groups;
    c->base.tid = cred->pid;
    c->base.connection = c->id;
    bool refused = false, tell = false;
    {
      // Under mu_ with disconnect(): a connection is either refused here or
      // on the list that disconnect() closes.
      std::lock_guard lock(mu_);
      if (disconnected_) {
        ::close(fd);
        continue;
      }
      if (cred->uid != 0 && options_.max_connections_per_uid) {
        size_t& n = uid_conns_[cred->uid];
        if (n >= options_.max_connections_per_uid) {
          refused = true;
          tell = uid_refused_.insert(cred->uid).second;
        } else {
          ++n;
        }
      }
      if (!refused) conns_.push_back(c);
    }
    if (refused) {
      if (tell && hooks_.refused) hooks_.refused(cred->uid, options_.max_connections_per_uid);
      refuse(fd);
      continue;
    }
    c->in = std::make_unique<FrameReader>(fd, options_.stall_ms);
    if (watch_fd_ >= 0) {
      // Registered disarmed; arm() enables it for one event at a time.
      epoll_event ev{};
      ev.events = EPOLLONESHOT;
      ev.data.u64 = c->id;
      ::epoll_ctl(watch_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
    c->writer = std::thread([this, c] { writer_loop(c); });
    c->reader = std::thread([this, c] { reader_loop(c); });
  }
}

void Server::reap() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& c : done) {
    if (c->reader.joinable()) c->reader.join();
    std::lock_guard lock(mu_);
    conns_.remove(c);
    if (auto it = uid_conns_.find(c->base.uid); it != uid_conns_.end() && --it->second == 0) {
      uid_conns_.erase(it);
      uid_refused_.erase(c->base.uid);
    }
  }
  if (!done.empty()) {
    work_cv_.notify_all();  // stop() waits for conns_ to empty
    // What the connections' threads freed goes back to the system, not
    // only to their allocator arenas.
    ::malloc_trim(0);
  }
}

void Server::writer_loop(std::shared_ptr<Conn> c) {
  // Everything queued goes out in one send, up to this much.
  constexpr size_t kBatch = 256 * 1024;
  std::vector<uint8_t> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(c->mu);
      c->writer_cv.wait(
          lock, [&] { return c->dead || (!c->writing && (!c->out.empty() || c->closing)); });
      if (c->dead || c->out.empty()) break;  // dead, or closing and drained
      while (!c->out.empty() &&
             (batch.empty() || batch.size() + c->out.front().bytes.size() <= kBatch)) {
        Conn::Out& item = c->out.front();
        c->queued_bytes -= item.bytes.size();
        if (item.event) --c->queued_events;
        if (batch.empty())
          batch.swap(item.bytes);
        else
          batch.insert(batch.end(), item.bytes.begin(), item.bytes.end());
        c->out.pop_front();
      }
      c->writing = true;
    }
    bool ok = c->send_bytes(batch.data(), batch.size());
    std::lock_guard lock(c->mu);
    c->writing = false;
    if (!ok) {
      c->dead = true;
      c->cv.notify_all();
      break;
    }
  }
  ::shutdown(c->fd, SHUT_RDWR);
}

namespace {

// A large frame's bytes, given back when the frame and its values are gone.
struct FrameHold {
  std::function<void(size_t)> release;
  size_t bytes = 0;
  FrameHold() = default;
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;
  ~FrameHold() {
    if (bytes) release(bytes);
  }
};

}  // namespace

void Server::reader_loop(std::shared_ptr<Conn> c) {
  std::vector<uint8_t> body;
  FrameReader& in = *c->in;
  const uid_t uid = c->base.uid;
  for (;;) {
    FrameHold hold;  // declared before the frame, so it outlives its values
    hold.release = [this, uid](size_t n) { release_frame(uid, n); };
    const FrameReader::Admit admit = [&](size_t n) {
      if (!admit_frame(*c, n)) return false;
      hold.bytes = n;
      return true;
    };
    if (in.read(options_.max_frame, &body, admit) != ReadResult::Ok) break;
    Frame f;
    uint32_t seq = 0;
    HRESULT hr = decode_frame(body.data(), body.size(), &f, &seq);
    // The decoded values hold what the body did.
    if (body.capacity() > FrameReader::kInitial) std::vector<uint8_t>().swap(body);
    Frame reply;
    reply.kind = FrameKind::Reply;
    reply.seq = seq;
    if (FAILED(hr)) {
      reply.hr = hr;
    } else {
      switch (f.kind) {
        case FrameKind::Create:
          handle_create(*c, f);
          continue;
        case FrameKind::Advise:
          handle_advise(c, f);
          continue;
        case FrameKind::Unadvise:
          handle_unadvise(*c, f);
          continue;
        case FrameKind::Call: {
          if (!c->created) {
            reply.hr = E_ACCESSDENIED;
            break;
          }
          std::unique_lock lock(c->mu);
          c->cv.wait(lock, [&] {
            return c->closing || c->dead || c->inflight < options_.max_calls_per_connection;
          });
          if (c->closing || c->dead) {
            reply.hr = RPC_E_DISCONNECTED;
            break;
          }
          ++c->inflight;
          lock.unlock();
          if (!admit_call(*c)) {
            lock.lock();
            --c->inflight;
            c->cv.notify_all();
            reply.hr = RPC_E_DISCONNECTED;
            break;
          }
          // The call runs on this thread, which read it. A worker takes
          // over the reading when the client sends more meanwhile (at once
          // when it already has); otherwise this thread reads on after the
          // answer.
          const bool handed = in.buffered();
          if (handed)
            dispatch(c);
          else
            arm(c);
          run_call(*c, f);
          call_ended(c->base.uid);
          {
            std::lock_guard cl(c->mu);
            --c->inflight;
            c->cv.notify_all();
          }
          if (handed || !disarm(*c)) return;
          continue;
        }
        default:  // a client does not send replies or events
          reply.hr = RPC_E_INVALID_DATA;
          break;
      }
    }
    std::vector<uint8_t> bytes;
    if (SUCCEEDED(encode_frame(reply, &bytes))) c->queue_reply(std::move(bytes));
  }

  // The client is gone (or half-closed): let its running calls answer, then
  // drain the queue and close.
  {
    std::unique_lock lock(c->mu);
    c->cv.wait(lock, [&] { return c->inflight == 0; });
  }
  if (hooks_.unadvise)
    for (const auto& [cookie, sink] : c->cookies) hooks_.unadvise(cookie);
  c->cookies.clear();
  {
    std::lock_guard lock(c->mu);
    c->close_locked(options_.flush_ms);
  }
  c->writer.join();
  if (watch_fd_ >= 0) ::epoll_ctl(watch_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
  {
    std::lock_guard lock(c->mu);
    ::close(c->fd);
    c->fd = -1;
    c->out.clear();
  }
  std::lock_guard lock(mu_);
  finished_.push_back(c);
  wake(wake_fd_);
}

void Server::handle_create(Conn& c, Frame& f) {
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.seq = f.seq;
  bool known = false;
  if (auto g = vyk::guid_parse(f.name); g && !progids_.empty() && *g == clsid_) known = true;
  for (const auto& p : progids_)
    if (iequal(p, f.name)) known = true;
  bool iface = f.iid == kNullGuid || f.iid == kIidUnknown || f.iid == kIidDispatch;
  for (const auto& i : interfaces_)
    if (i == f.iid) iface = true;
  if (disconnected_) {
    reply.hr = CO_E_SERVER_EXEC_FAILURE;
  } else if (!known) {
    reply.hr = REGDB_E_CLASSNOTREG;
  } else if (!iface) {
    reply.hr = E_NOINTERFACE;
  } else {
    CallContext ctx = c.base;
    if (vyk::win::thread_exists(ctx.pid, static_cast<pid_t>(f.tid)))
      ctx.tid = static_cast<pid_t>(f.tid);
    reply.hr = S_OK;
    if (hooks_.check_create) {
      CreateRequest req{f.name, f.iid};
      try {
        reply.hr = hooks_.check_create(ctx, req);
      } catch (...) {
        reply.hr = E_FAIL;
      }
    }
  }
  if (SUCCEEDED(reply.hr)) c.created = true;
  std::vector<uint8_t> bytes;
  if (SUCCEEDED(encode_frame(reply, &bytes))) c.queue_reply(std::move(bytes));
}

void Server::handle_advise(const std::shared_ptr<Conn>& c, Frame& f) {
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.seq = f.seq;
  bool iface = false;
  for (const auto& i : event_interfaces_)
    if (i == f.iid) iface = true;
  if (!c->created) {
    reply.hr = E_ACCESSDENIED;
  } else if (disconnected_) {
    reply.hr = CONNECT_E_NOCONNECTION;
  } else if (!iface) {
    reply.hr = E_FAIL;
  } else if (!hooks_.advise) {
    reply.hr = E_NOTIMPL;
  } else if (c->sinks.count(f.sink)) {
    reply.hr = E_INVALIDARG;
  } else {
    SinkPtr sink(new RemoteSink(c, f.sink));
    uint32_t cookie = 0;
    try {
      reply.hr = hooks_.advise(c->base, sink, &cookie);
    } catch (...) {
      reply.hr = CONNECT_E_NOCONNECTION;
    }
    if (SUCCEEDED(reply.hr)) {
      c->cookies[cookie] = f.sink;
      c->sinks[f.sink] = true;
      reply.values.push_back(Variant::ui4(cookie));
    }
  }
  std::vector<uint8_t> bytes;
  if (SUCCEEDED(encode_frame(reply, &bytes))) c->queue_reply(std::move(bytes));
}

void Server::handle_unadvise(Conn& c, Frame& f) {
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.seq = f.seq;
  if (!c.created) {
    reply.hr = E_ACCESSDENIED;
  } else if (auto it = c.cookies.find(f.id); it != c.cookies.end()) {
    c.sinks.erase(it->second);
    c.cookies.erase(it);
    reply.hr = hooks_.unadvise ? hooks_.unadvise(f.id) : S_OK;
  }
  // Another connection's cookie (or none): nothing to do, as for an empty slot.
  std::vector<uint8_t> bytes;
  if (SUCCEEDED(encode_frame(reply, &bytes))) c.queue_reply(std::move(bytes));
}

void Server::dispatch(std::shared_ptr<Conn> c) {
  auto job = std::make_unique<Job>();
  job->conn = std::move(c);
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // A connection's reading never waits for a busy thread: start one when
  // none is idle.
  if (jobs_.size() > idle_workers_) workers_.emplace_back([this] { worker_loop(); });
  work_cv_.notify_one();
}

void Server::arm(const std::shared_ptr<Conn>& c) {
  if (watch_fd_ >= 0) {
    {
      std::lock_guard lock(armed_mu_);
      armed_[c->id] = c;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, c->fd, &ev) == 0) return;
    std::lock_guard lock(armed_mu_);
    if (armed_.erase(c->id) == 0) return;  // the watcher saw it anyway
  }
  dispatch(c);
}

bool Server::disarm(Conn& c) {
  std::lock_guard lock(armed_mu_);
  if (armed_.erase(c.id) == 0) return false;  // a worker reads it now
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = c.id;
  ::epoll_ctl(watch_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  return true;
}

void Server::watch_loop() {
  epoll_event evs[32];
  for (;;) {
    const int n = ::epoll_wait(watch_fd_, evs, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) return;  // stop
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lock(armed_mu_);
        auto it = armed_.find(evs[i].data.u64);
        if (it == armed_.end()) continue;  // its reader took it back first
        c = std::move(it->second);
        armed_.erase(it);
      }
      dispatch(std::move(c));
    }
  }
}

void Server::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_workers_;
    work_cv_.wait(lock, [&] { return workers_stop_ || !jobs_.empty(); });
    --idle_workers_;
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    reader_loop(std::move(job->conn));
    job.reset();
    lock.lock();
  }
}

bool Server::admit_call(Conn& c) {
  const uid_t uid = c.base.uid;
  if (uid == 0 || !options_.max_calls_per_uid) return true;
  std::unique_lock lock(mu_);
  for (;;) {
    size_t& n = uid_calls_[uid];
    if (n < options_.max_calls_per_uid) {
      ++n;
      return true;
    }
    if (disconnected_) return false;
    {
      std::lock_guard cl(c.mu);
      if (c.dead || c.closing) return false;
    }
    uid_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Server::call_ended(uid_t uid) {
  if (uid == 0 || !options_.max_calls_per_uid) return;
  std::lock_guard lock(mu_);
  if (auto it = uid_calls_.find(uid); it != uid_calls_.end() && --it->second == 0)
    uid_calls_.erase(it);
  uid_cv_.notify_all();
}

bool Server::admit_frame(Conn& c, size_t n) {
  std::unique_lock lock(frame_mu_);
  const uid_t uid = c.base.uid;
  for (;;) {
    size_t& mine = uid_frame_bytes_[uid];
    if (uid == 0 || (frame_bytes_ + n <= frame_limit_ && mine + n <= frame_uid_limit_)) {
      mine += n;
      frame_bytes_ += n;
      frame_peak_ = std::max(frame_peak_, frame_bytes_);
      return true;
    }
    if (mine == 0) uid_frame_bytes_.erase(uid);
    if (disconnected_) return false;
    {
      std::lock_guard cl(c.mu);
      if (c.dead || c.closing) return false;
    }
    frame_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Server::release_frame(uid_t uid, size_t n) {
  {
    std::lock_guard lock(frame_mu_);
    frame_bytes_ -= n;
    if (auto it = uid_frame_bytes_.find(uid);
        it != uid_frame_bytes_.end() && (it->second -= n) == 0)
      uid_frame_bytes_.erase(it);
  }
  frame_cv_.notify_all();
}

size_t Server::frame_bytes_peak() const {
  std::lock_guard lock(frame_mu_);
  return frame_peak_;
}

const Method* Server::find_method(const Frame& f) const {
  for (const auto& m : methods_)
    if (f.name.empty() ? m.id == static_cast<DISPID>(f.id) : iequal(m.name, f.name)) return &m;
  return nullptr;
}

void Server::run_call(Conn& c, Frame& f) {
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.seq = f.seq;
  const Method* m = find_method(f);
  if (!m) {
    reply.hr = f.name.empty() ? DISP_E_MEMBERNOTFOUND : DISP_E_UNKNOWNNAME;
  } else {
    size_t inputs = 0;
    for (const auto& p : m->params) inputs += p.dir != ParamDir::Out;
    reply.hr = inputs == f.values.size() ? S_OK : DISP_E_BADPARAMCOUNT;
    for (size_t i = 0, k = 0; SUCCEEDED(reply.hr) && i < m->params.size(); ++i) {
      const Param& p = m->params[i];
      if (p.dir == ParamDir::Out) continue;
      if (p.vt != VT_VARIANT && f.values[k].vt() != p.vt) reply.hr = DISP_E_TYPEMISMATCH;
      ++k;
    }
    if (SUCCEEDED(reply.hr)) {
      std::vector<Variant> params(m->params.size());
      for (size_t i = 0, k = 0; i < m->params.size(); ++i) {
        const Param& p = m->params[i];
        if (p.dir == ParamDir::Out) {
          if (p.vt != VT_VARIANT) params[i]->vt = p.vt;  // zero of its type
        } else {
          params[i] = std::move(f.values[k++]);
        }
      }
      CallContext ctx = c.base;
      if (vyk::win::thread_exists(ctx.pid, static_cast<pid_t>(f.tid)))
        ctx.tid = static_cast<pid_t>(f.tid);
      t_call = &ctx;
      try {
        VARIANT* first = params.empty() ? nullptr : params[0].get();
        reply.hr = m->fn(ctx, std::span<VARIANT>(first, params.size()));
      } catch (...) {
        reply.hr = RPC_E_SERVERFAULT;
      }
      t_call = nullptr;
      vyk::win::revert_impersonation();
      for (size_t i = 0; i < m->params.size(); ++i)
        if (m->params[i].dir != ParamDir::In) reply.values.push_back(std::move(params[i]));
    }
  }
  std::vector<uint8_t> bytes;
  if (FAILED(encode_frame(reply, &bytes))) {
    // An answer that cannot travel is the server's fault, not the caller's.
    reply.hr = RPC_E_SERVERFAULT;
    reply.values.clear();
    if (FAILED(encode_frame(reply, &bytes))) return;
  }
  c.queue_reply(std::move(bytes));
}

void Server::disconnect() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    disconnected_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  uid_cv_.notify_all();
  frame_cv_.notify_all();
  for (auto& c : conns) {
    std::lock_guard lock(c->mu);
    c->close_locked(options_.flush_ms);
  }
}

void Server::stop() {
  disconnect();
  stopping_ = true;
  if (wake_fd_ >= 0) wake(wake_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      reap();
      lock.lock();
      if (conns_.empty()) break;
      work_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  if (watcher_.joinable()) {
    wake(watch_wake_fd_);
    watcher_.join();
  }
  {
    std::lock_guard lock(mu_);
    workers_stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (!bound_path_.empty()) {
    // Only our own socket file: the service manager may own the path now.
    struct stat st {};
    if (::lstat(bound_path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ &&
        st.st_ino == bound_ino_)
      ::unlink(bound_path_.c_str());
    bound_path_.clear();
  }
}

}  // namespace vyk::com

// ---- the calling thread's client (COM names) ----

HRESULT CoGetCallerTID(DWORD* tid) {
  if (!tid) return E_POINTER;
  const auto* ctx = vyk::com::current_call();
  if (!ctx) return E_UNEXPECTED;
  *tid = static_cast<DWORD>(ctx->tid);
  return S_OK;
}

HRESULT CoImpersonateClient() {
  const auto* ctx = vyk::com::current_call();
  if (!ctx) return E_UNEXPECTED;
  // Only this call's thread changes (file-system ids and groups).
  if (vyk::win::impersonate({ctx->uid, ctx->gid, ctx->groups})) return E_ACCESSDENIED;
  return S_OK;
}

HRESULT CoRevertToSelf() {
  if (!vyk::com::current_call()) return E_UNEXPECTED;
  vyk::win::revert_impersonation();
  return S_OK;
}

HANDLE OpenCallerToken() {
  const auto* ctx = vyk::com::current_call();
  if (!ctx) return nullptr;
  return vyk::win::make_token({ctx->uid, ctx->gid, ctx->groups}, TOKEN_QUERY | TOKEN_IMPERSONATE);
}
