#include "platform/com/client.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/machine.h"

namespace vyk::com {

namespace {

pid_t this_thread_id() { return static_cast<pid_t>(::gettid()); }

}  // namespace

HRESULT Client::connect(const ConnectOptions& options, std::unique_ptr<Client>* out) {
  out->reset();
  std::string path = options.socket_path.empty() ? vyk::machine_path("run/hostapi.sock").string()
                                                 : options.socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return REGDB_E_CLASSNOTREG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_OUTOFMEMORY;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return err == ENOENT ? REGDB_E_CLASSNOTREG : CO_E_SERVER_EXEC_FAILURE;
  }
  std::unique_ptr<Client> c(new Client(fd, options));
  if (c->event_fd_ < 0) return E_OUTOFMEMORY;
  Frame create;
  create.kind = FrameKind::Create;
  create.name = options.class_name;
  create.iid = options.iid;
  create.tid = static_cast<uint32_t>(this_thread_id());
  HRESULT hr = c->transact(create, nullptr, options.create_timeout_ms);
  if (hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT) hr = CO_E_SERVER_EXEC_FAILURE;
  if (FAILED(hr)) return hr;
  *out = std::move(c);
  return S_OK;
}

Client::Client(int fd, const ConnectOptions& options) : options_(options), fd_(fd) {
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader_ = std::thread([this] { reader_loop(); });
}

Client::~Client() {
  close();
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Client::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
  fd_ = -1;
}

bool Client::on_reader_thread() const { return reader_.get_id() == std::this_thread::get_id(); }

void Client::reader_loop() {
  std::vector<uint8_t> body;
  FrameReader in(fd_);
  for (;;) {
    if (in.read(options_.max_frame, &body) != ReadResult::Ok) break;
    Frame f;
    // A frame we cannot read means the stream cannot be trusted any more.
    if (FAILED(decode_frame(body.data(), body.size(), &f))) break;
    if (f.kind == FrameKind::Reply && f.seq == 0) {
      // The server refused the connection itself (too many of this user's).
      std::lock_guard lock(mu_);
      refused_ = FAILED(f.hr) ? f.hr : RPC_E_DISCONNECTED;
      for (auto& [seq, p] : pending_) {
        p->hr = refused_;
        p->done = true;
        p->cv.notify_all();
      }
      pending_.clear();
      break;
    }
    if (f.kind == FrameKind::Reply) {
      std::lock_guard lock(mu_);
      auto it = pending_.find(f.seq);
      if (it == pending_.end()) continue;  // its caller gave up waiting
      Pending* p = it->second;
      pending_.erase(it);
      p->hr = f.hr;
      p->values = std::move(f.values);
      p->done = true;
      p->cv.notify_all();
    } else if (f.kind == FrameKind::Event) {
      std::shared_ptr<EventSink> sink;
      {
        std::lock_guard lock(mu_);
        auto it = sinks_.find(f.sink);
        if (it == sinks_.end()) continue;
        if (options_.delivery == Delivery::Queue) {
          events_.push_back({f.sink, static_cast<DISPID>(f.id), std::move(f.values)});
          uint64_t one = 1;
          [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
          events_cv_.notify_all();
          continue;
        }
        sink = it->second;
      }
      const VARIANT* first = f.values.empty() ? nullptr : f.values[0].get();
      sink->OnEvent(static_cast<DISPID>(f.id), std::span<const VARIANT>(first, f.values.size()));
    }
  }
  connected_ = false;
  std::lock_guard lock(mu_);
  for (auto& [seq, p] : pending_) {
    p->hr = FAILED(refused_) ? refused_ : RPC_E_DISCONNECTED;
    p->done = true;
    p->cv.notify_all();
  }
  pending_.clear();
  events_cv_.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
}

HRESULT Client::transact(Frame& request, std::vector<Variant>* outs, int timeout_ms) {
  if (outs) outs->clear();
  if (on_reader_thread()) return E_UNEXPECTED;
  request.seq = next_seq_++;
  if (request.seq == 0) request.seq = next_seq_++;  // 0 is no request's number
  std::vector<uint8_t> bytes;
  HRESULT hr = encode_frame(request, &bytes);
  if (FAILED(hr)) return hr;
  if (bytes.size() - 4 > options_.max_frame) return E_INVALIDARG;
  Pending p;
  {
    std::lock_guard lock(mu_);
    if (!connected_ || closed_) return FAILED(refused_) ? refused_ : RPC_E_DISCONNECTED;
    pending_[request.seq] = &p;
  }
  bool sent;
  {
    std::lock_guard lock(send_mu_);
    sent = write_all(fd_, bytes.data(), bytes.size());
  }
  // A quick answer is taken without sleeping: the reader's wake-up of a
  // sleeping caller costs more than the call.
  for (int i = 0; sent && i < 64 && !p.done.load(std::memory_order_acquire); ++i)
    std::this_thread::yield();
  std::unique_lock lock(mu_);
  if (!sent && !p.done) {
    pending_.erase(request.seq);
    return FAILED(refused_) ? refused_ : RPC_E_DISCONNECTED;
  }
  if (timeout_ms < 0) {
    p.cv.wait(lock, [&] { return p.done.load(); });
  } else if (!p.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return p.done.load(); })) {
    pending_.erase(request.seq);
    return RPC_E_TIMEOUT;
  }
  if (outs) *outs = std::move(p.values);
  return p.hr;
}

HRESULT Client::call(DISPID id, std::span<const VARIANT> args, std::vector<Variant>* outs) {
  Frame f;
  f.kind = FrameKind::Call;
  f.id = static_cast<uint32_t>(id);
  f.tid = static_cast<uint32_t>(this_thread_id());
  if (args.size() > kMaxValues) return DISP_E_BADPARAMCOUNT;
  for (const auto& a : args) f.values.emplace_back(a);
  return transact(f, outs);
}

HRESULT Client::call(std::string_view name, std::span<const VARIANT> args,
                     std::vector<Variant>* outs) {
  if (name.empty() || name.size() > kMaxNameLength) return DISP_E_UNKNOWNNAME;
  Frame f;
  f.kind = FrameKind::Call;
  f.name = std::string(name);
  f.tid = static_cast<uint32_t>(this_thread_id());
  if (args.size() > kMaxValues) return DISP_E_BADPARAMCOUNT;
  for (const auto& a : args) f.values.emplace_back(a);
  return transact(f, outs);
}

HRESULT Client::advise(const IID& event_iid, std::shared_ptr<EventSink> sink, uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  Frame f;
  f.kind = FrameKind::Advise;
  f.iid = event_iid;
  {
    // Registered before the request: an event may arrive ahead of the reply.
    std::lock_guard lock(mu_);
    f.sink = next_sink_++;
    sinks_[f.sink] = std::move(sink);
  }
  std::vector<Variant> outs;
  HRESULT hr = transact(f, &outs);
  std::lock_guard lock(mu_);
  if (FAILED(hr) || outs.size() != 1 || outs[0].vt() != VT_UI4) {
    sinks_.erase(f.sink);
    return FAILED(hr) ? hr : RPC_E_INVALID_DATA;
  }
  *cookie = outs[0]->ulVal;
  cookies_[*cookie] = f.sink;
  return S_OK;
}

HRESULT Client::unadvise(uint32_t cookie) {
  Frame f;
  f.kind = FrameKind::Unadvise;
  f.id = cookie;
  HRESULT hr = transact(f, nullptr);
  if (SUCCEEDED(hr)) {
    std::lock_guard lock(mu_);
    if (auto it = cookies_.find(cookie); it != cookies_.end()) {
      sinks_.erase(it->second);
      cookies_.erase(it);
    }
  }
  return hr;
}

size_t Client::dispatch_events(int timeout_ms) {
  std::deque<QueuedEvent> batch;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !events_.empty() || !connected_; };
    if (timeout_ms < 0)
      events_cv_.wait(lock, ready);
    else
      events_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    batch.swap(events_);
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(event_fd_, &n, sizeof n);
    if (!connected_) {
      // Keep the descriptor readable so a poll loop sees the end.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(event_fd_, &one, sizeof one);
    }
  }
  size_t ran = 0;
  for (auto& e : batch) {
    std::shared_ptr<EventSink> sink;
    {
      std::lock_guard lock(mu_);
      auto it = sinks_.find(e.sink);
      if (it == sinks_.end()) continue;  // unadvised meanwhile
      sink = it->second;
    }
    const VARIANT* first = e.args.empty() ? nullptr : e.args[0].get();
    sink->OnEvent(e.id, std::span<const VARIANT>(first, e.args.size()));
    ++ran;
  }
  return ran;
}

}  // namespace vyk::com
