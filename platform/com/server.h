// The automation server: one object class reached over VYK_ROOT/run/
// hostapi.sock (or a listening socket handed over by the service manager).
//
// A client connects and sends Create with a class name; the server answers
// REGDB_E_CLASSNOTREG for a class it does not serve, E_NOINTERFACE for an
// interface it does not have, and whatever the object's create check says
// (E_ACCESSDENIED for a refused caller). Until a Create succeeded every
// other request of that connection answers E_ACCESSDENIED.
//
// Calls run one worker thread each (threads are kept for reuse), so a
// method that blocks holds up nobody else: the thread that read a call runs
// it, and another goes on reading the connection as soon as the client sends
// more (a watcher thread sees that; a client that waits for its answer wakes
// no thread but the one serving it). A worker sees the call's
// context through current_call(): the caller's pid, uid and gid from the
// socket's peer credentials and its thread.
//
// Events: Advise gives the object's advise hook a RemoteSink; firing on it
// queues one frame for that client and never blocks. Each connection's
// queue is bounded: a client that stops reading until its queue is full is
// dropped (its socket is shut down, its sinks answer RPC_E_DISCONNECTED and
// are unadvised), so a slow client never stalls the firing thread or the
// other clients. Cookies belong to the connection that advised them:
// Unadvise of another connection's cookie answers S_OK and does nothing.
// When a connection ends, its cookies are unadvised.
//
// disconnect() is the object's disconnection at stop: events already queued
// are still written (for a bounded time), then every connection is closed;
// calls then fail on the client with RPC_E_DISCONNECTED.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/com/codec.h"
#include "platform/win/sync/handle.h"

namespace vyk::com {

using DISPID = int32_t;
struct Frame;

struct CallContext {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
  // The client's thread. A thread id the client claims is only kept when
  // it is a thread of the peer process; otherwise the process id stands in.
  pid_t tid = 0;
  uint64_t connection = 0;
};

// The context of the call this thread is serving; null elsewhere.
const CallContext* current_call();

enum class ParamDir : uint8_t { In, Out, InOut };
struct Param {
  VARTYPE vt;  // VT_VARIANT: any value; else exactly this type
  ParamDir dir = ParamDir::In;
};

// One method of the object. On entry `params` holds one value per
// parameter: [in] and [in,out] ones as the client sent them, [out] ones
// zero of their type (VT_EMPTY for VT_VARIANT). The method leaves its
// answers in the [out] and [in,out] slots; they travel back whatever the
// HRESULT. The server frees every slot afterwards.
using MethodFn = std::function<HRESULT(const CallContext& ctx, std::span<VARIANT> params)>;
struct Method {
  std::string name;  // matched without regard to ASCII case
  DISPID id = 0;
  std::vector<Param> params;
  MethodFn fn;
};

// A client's event sink as the object sees it.
class RemoteSink {
 public:
  RemoteSink(const RemoteSink&) = delete;
  RemoteSink& operator=(const RemoteSink&) = delete;
  // Queues the event for the client and returns at once. RPC_E_DISCONNECTED
  // when the client is gone or was dropped; DISP_E_BADVARTYPE when an
  // argument cannot travel.
  HRESULT Invoke(DISPID id, std::span<const VARIANT> args);
  bool connected() const;

 private:
  friend class Server;
  struct Conn;
  RemoteSink(std::weak_ptr<Conn> conn, uint32_t id) : conn_(std::move(conn)), id_(id) {}
  std::weak_ptr<Conn> conn_;
  uint32_t id_;
};
using SinkPtr = std::shared_ptr<RemoteSink>;

struct CreateRequest {
  std::string class_name;
  GUID iid{};
};

// Supplied by the server object; called on server threads, concurrently.
// They must stay callable until stop() returns.
struct ServerHooks {
  // E_ACCESSDENIED (or any failure) refuses the caller. Null: every caller.
  std::function<HRESULT(const CallContext&, const CreateRequest&)> check_create;
  // Stores the sink and gives its cookie. Null: Advise answers E_NOTIMPL.
  std::function<HRESULT(const CallContext&, SinkPtr sink, uint32_t* cookie)> advise;
  std::function<HRESULT(uint32_t cookie)> unadvise;
  // A user reached the connection limit; called once until the user holds
  // no connection again. Null: nothing is said.
  std::function<void(uid_t uid, size_t limit)> refused;
};

struct ServerOptions {
  size_t max_frame = 16u << 20;
  // Events queued for one client before it is dropped.
  size_t max_queued_events = 4096;
  size_t max_queued_bytes = 16u << 20;
  // Calls of one connection that run at once; more wait in the socket.
  size_t max_calls_per_connection = 64;
  // How long disconnect() lets queued events drain to a client.
  int flush_ms = 2000;
  // A client that sends nothing for this long in the middle of a frame is
  // dropped (0: never).
  int stall_ms = 10000;
  // What one user other than root may hold at once (0: no limit). A
  // connection past the limit is answered with one Reply of sequence 0
  // carrying HRESULT_FROM_WIN32(ERROR_REQ_NOT_ACCEP) and closed; calls past
  // the limit wait in their sockets.
  size_t max_connections_per_uid = 64;
  size_t max_calls_per_uid = 64;
  // Bodies larger than the reader's buffer, from their length's arrival
  // until their call ended: what all connections may hold at once, and
  // what one user other than root may (root's frames wait for no one's).
  // A frame past either waits in its socket; each is at least max_frame.
  size_t max_frame_bytes_in_flight = 64u << 20;
  size_t max_frame_bytes_per_uid = 32u << 20;
};

// CoGetCallerTID, CoImpersonateClient and CoRevertToSelf (declared below,
// at global scope) act on the call this thread serves.

class Server {
 public:
  explicit Server(ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // stop()

  // ---- set-up, before ready() ----
  // The class: its CLSID (also accepted as braced text), its ProgIDs and
  // the interfaces Create may ask for (IID_NULL, IUnknown and IDispatch are
  // always accepted).
  void register_class(const CLSID& clsid, std::vector<std::string> progids,
                      std::vector<IID> interfaces);
  // The event interface Advise accepts (others: E_FAIL).
  void register_event_interface(const IID& diid);
  // E_INVALIDARG for a duplicate id or name.
  HRESULT add_method(Method m);
  void set_hooks(ServerHooks hooks);

  // ---- listening ----
  // Takes ownership of a listening stream socket (the service manager's).
  HRESULT listen_fd(int fd);
  // Binds a socket at path (mode 0666: the create check decides who gets
  // the object). A stale socket file is replaced; one that a live server
  // answers gives HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS).
  HRESULT listen_path(const std::string& path);
  // The socket handed over by the service manager when there is one, else
  // VYK_ROOT/run/hostapi.sock.
  HRESULT listen_default();
  // Starts accepting. Clients that connected earlier wait in the backlog.
  HRESULT ready();

  // ---- stop ----
  // Refuses new connections, lets queued frames drain (flush_ms at most),
  // closes every connection. Calls still running finish; their answers are
  // dropped. Idempotent.
  void disconnect();
  // disconnect(), then waits for every thread of the server.
  void stop();

  size_t connection_count() const;
  // The most bytes of large frames held at once since the start.
  size_t frame_bytes_peak() const;

 private:
  friend class RemoteSink;
  using Conn = RemoteSink::Conn;
  struct Job;

  void accept_loop();
  void reader_loop(std::shared_ptr<Conn> c);
  void writer_loop(std::shared_ptr<Conn> c);
  void worker_loop();
  void dispatch(std::shared_ptr<Conn> c);  // a worker goes on reading c
  // Around a call run by the thread that read it: the watcher hands the
  // reading to a worker when the client sends more meanwhile. disarm() is
  // true when this thread still reads the connection.
  void arm(const std::shared_ptr<Conn>& c);
  bool disarm(Conn& c);
  void watch_loop();
  void run_call(Conn& c, Frame& f);
  void handle_create(Conn& c, Frame& f);
  void handle_advise(const std::shared_ptr<Conn>& c, Frame& f);
  void handle_unadvise(Conn& c, Frame& f);
  void reap();
  // Waits until the caller's user may start one more call; false when the
  // connection ends first.
  bool admit_call(Conn& c);
  void call_ended(uid_t uid);
  // Room for a large frame's n bytes of the connection's user; false when
  // the connection ends first. release_frame gives them back.
  bool admit_frame(Conn& c, size_t n);
  void release_frame(uid_t uid, size_t n);
  const Method* find_method(const Frame& f) const;

  const ServerOptions options_;
  // Set-up state: written before ready(), read-only afterwards.
  CLSID clsid_{};
  std::vector<std::string> progids_;
  std::vector<IID> interfaces_;
  std::vector<IID> event_interfaces_;
  std::vector<Method> methods_;
  ServerHooks hooks_;

  int listen_fd_ = -1;
  std::string bound_path_;  // unlinked at stop while it is still the socket we bound
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  int wake_fd_ = -1;  // eventfd: accept loop wakes for stop and reaping
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_conn_id_{1};

  mutable std::mutex mu_;  // guards conns_, finished_, workers' queue
  std::list<std::shared_ptr<Conn>> conns_;
  std::vector<std::shared_ptr<Conn>> finished_;  // reader ended; join pending
  std::condition_variable work_cv_;
  std::list<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> workers_;
  std::map<uid_t, size_t> uid_conns_;             // guarded by mu_; root is not counted
  std::map<uid_t, size_t> uid_calls_;             // guarded by mu_; root is not counted
  std::set<uid_t> uid_refused_;                   // guarded by mu_: told once
  std::condition_variable uid_cv_;                // a user's call ended
  size_t frame_limit_ = 0, frame_uid_limit_ = 0;  // the options, at least max_frame
  mutable std::mutex frame_mu_;
  std::condition_variable frame_cv_;         // large frame bytes were given back
  size_t frame_bytes_ = 0;                   // guarded by frame_mu_
  size_t frame_peak_ = 0;                    // guarded by frame_mu_
  std::map<uid_t, size_t> uid_frame_bytes_;  // guarded by frame_mu_
  size_t idle_workers_ = 0;
  bool workers_stop_ = false;
  // epoll of the connections whose reader runs a call; the watcher dispatches
  // a worker for one that becomes readable.
  int watch_fd_ = -1;
  int watch_wake_fd_ = -1;  // eventfd: the watcher ends
  std::thread watcher_;
  std::mutex armed_mu_;
  std::map<uint64_t, std::shared_ptr<Conn>> armed_;  // by connection id; guarded by armed_mu_
  std::atomic<bool> disconnected_{false};
};

}  // namespace vyk::com

// The client's thread of the call this thread serves; E_UNEXPECTED outside
// a call.
HRESULT CoGetCallerTID(DWORD* tid);
// This thread's file access takes the caller's uid and gid until
// CoRevertToSelf or the end of the call. E_ACCESSDENIED when the server may
// not take them (it does not run as root); E_UNEXPECTED outside a call.
HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();
// The caller's token (TOKEN_QUERY | TOKEN_IMPERSONATE), as CoImpersonateClient,
// OpenThreadToken and CoRevertToSelf give it, for work done later on the
// caller's behalf; closed with CloseHandle. Null outside a call.
HANDLE OpenCallerToken();
