#include "platform/win/sync/iocp.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace {

struct Packet {
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
};

class CompletionPort final : public vyk::win::HandleObject {
 public:
  bool post(const Packet& p) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      packets_.push_back(p);
      if (sleepers_ == 0) return true;
    }
    ready_.notify_one();
    return true;
  }

  // 1 = got one, 0 = time-out, -1 = closed while waiting.
  int take(Packet* out, DWORD ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto have = [&] { return !packets_.empty() || closed_; };
    if (!have() && ms != 0) {
      ++sleepers_;
      if (ms == INFINITE)
        ready_.wait(lock, have);
      else
        ready_.wait_for(lock, std::chrono::milliseconds(ms), have);
      --sleepers_;
    }
    if (!packets_.empty()) {
      *out = packets_.front();
      packets_.pop_front();
      return 1;
    }
    return closed_ ? -1 : 0;
  }

 protected:
  void on_last_handle_closed() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Packet> packets_;  // guarded by mutex_
  int sleepers_ = 0;            // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

}  // namespace

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR, DWORD) {
  if (file != INVALID_HANDLE_VALUE || existing != nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* port = new (std::nothrow) CompletionPort();
  if (!port) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return vyk::win::publish(port);
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  vyk::win::ObjectRef holder;
  auto* p = vyk::win::resolve_as<CompletionPort>(port, holder);
  if (!p) return FALSE;
  try {
    if (!p->post(Packet{bytes, key, overlapped})) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  } catch (const std::bad_alloc&) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD ms) {
  if (overlapped) *overlapped = nullptr;
  if (!bytes || !key || !overlapped) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vyk::win::ObjectRef holder;
  auto* p = vyk::win::resolve_as<CompletionPort>(port, holder);
  if (!p) return FALSE;
  Packet packet{};
  int got = p->take(&packet, ms);
  if (got <= 0) {
    ::SetLastError(got == 0 ? WAIT_TIMEOUT : ERROR_ABANDONED_WAIT_0);
    return FALSE;
  }
  *bytes = packet.bytes;
  *key = packet.key;
  *overlapped = packet.overlapped;
  return TRUE;
}
