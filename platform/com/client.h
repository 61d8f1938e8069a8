// The client side of the automation RPC: one connection to the server
// object, synchronous calls by method id or name, and event sinks.
//
// A Client may be shared by threads: calls from several threads run on the
// server at once and each waits for its own answer. Callers that want their
// own connection (a worker thread that must not queue behind the user
// interface's) make a Client of their own.
//
// Events reach a sink either on the connection's reader thread or through a
// queue that the owner drains with dispatch_events() on a thread of its
// choosing (event_fd() is readable while events wait, for poll loops). A
// sink called on the reader thread must not call, advise or unadvise on the
// same Client (its answer would need that thread): such calls answer
// E_UNEXPECTED.
//
// Once the server closes the connection (its stop, or it dropped a client
// that did not read its events) every waiting and later call answers
// RPC_E_DISCONNECTED.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/com/codec.h"
#include "platform/com/frame.h"

namespace vyk::com {

using DISPID = int32_t;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // args in declaration order; they stay the caller's.
  virtual void OnEvent(DISPID id, std::span<const VARIANT> args) = 0;
};

enum class Delivery { ReaderThread, Queue };

struct ConnectOptions {
  std::string socket_path;  // empty: VYK_ROOT/run/hostapi.sock
  std::string class_name;   // ProgID or braced CLSID text
  GUID iid{};               // the interface asked for; IID_NULL: any
  // How long to wait for the server to answer Create: a service that the
  // first connection starts needs a moment before it accepts.
  int create_timeout_ms = 30000;
  size_t max_frame = kDefaultMaxFrame;
  Delivery delivery = Delivery::ReaderThread;
};

class Client {
 public:
  // S_OK with a connected client; REGDB_E_CLASSNOTREG when no server
  // socket exists or the server does not serve the class;
  // CO_E_SERVER_EXEC_FAILURE when nothing answers in time or the server
  // closes; the server's refusal as it is (E_ACCESSDENIED, E_NOINTERFACE).
  static HRESULT connect(const ConnectOptions& options, std::unique_ptr<Client>* out);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();  // close()

  // The [in] and [in,out] values in parameter order; outs receives the
  // [out] and [in,out] answers (also when the HRESULT is a failure).
  HRESULT call(DISPID id, std::span<const VARIANT> args, std::vector<Variant>* outs = nullptr);
  HRESULT call(std::string_view name, std::span<const VARIANT> args,
               std::vector<Variant>* outs = nullptr);

  // The sink stays referenced until unadvise or close.
  HRESULT advise(const IID& event_iid, std::shared_ptr<EventSink> sink, uint32_t* cookie);
  HRESULT unadvise(uint32_t cookie);

  // Queue delivery: runs the sinks of every queued event on this thread,
  // waiting up to timeout_ms (-1: no limit) for the first one; returns how
  // many ran. Returns 0 at once when the connection is closed and drained.
  size_t dispatch_events(int timeout_ms);
  int event_fd() const { return event_fd_; }

  bool connected() const { return connected_; }
  // Closes the connection and waits for the reader thread. Not from a sink.
  void close();

 private:
  struct Pending {
    std::condition_variable cv;
    std::atomic<bool> done{false};
    HRESULT hr = S_OK;
    std::vector<Variant> values;
  };
  struct QueuedEvent {
    uint32_t sink;
    DISPID id;
    std::vector<Variant> args;
  };

  Client(int fd, const ConnectOptions& options);
  void reader_loop();
  // Sends a request and waits for its reply (timeout_ms -1: no limit).
  HRESULT transact(Frame& request, std::vector<Variant>* outs, int timeout_ms = -1);
  bool on_reader_thread() const;

  const ConnectOptions options_;
  int fd_;
  int event_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> connected_{true};
  std::atomic<uint32_t> next_seq_{1};

  std::mutex send_mu_;  // one frame at a time on the socket
  std::mutex mu_;       // guards the fields below
  std::map<uint32_t, Pending*> pending_;
  std::map<uint32_t, std::shared_ptr<EventSink>> sinks_;  // by sink id
  std::map<uint32_t, uint32_t> cookies_;                  // cookie -> sink id
  uint32_t next_sink_ = 1;
  std::deque<QueuedEvent> events_;
  std::condition_variable events_cv_;
  bool closed_ = false;
  HRESULT refused_ = S_OK;  // guarded by mu_: why the server refused the connection
};

}  // namespace vyk::com
