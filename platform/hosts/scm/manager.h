// The service manager behind vyk-scm: serves run/scm.sock (the protocol in
// platform/win/svc/svc_wire.h), keeps the run-time state of each service in
// memory over the service table in the registry store, starts service
// programs and talks to their dispatchers over a socket pair each.
//
// Threads: the thread in run() accepts connections (and watches SIGTERM /
// SIGINT when asked to); one thread per client connection; one monitor
// thread per service process (its channel and its pidfd); the activation
// thread (listening sockets of stopped services); the boot thread
// (auto-start services); a shutdown thread when a signal asked for the
// shutdown. One mutex (mu_) guards all run-time state; cv_ announces every
// change of it. Frames to a service's channel are sent with mu_ released,
// so that a service that does not read cannot stall the table.
//
// The parts live in: manager.cpp (run, start, stop, failures, shutdown),
// process.cpp (spawn and watch of service processes), activation.cpp
// (activation sockets), protocol.cpp (the requests of clients),
// planned_shutdown.cpp (a shutdown or restart after a time-out).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosts/scm/service_table.h"
#include "platform/win/svc/svc_wire.h"

namespace vyk::scm {

using Clock = std::chrono::steady_clock;

constexpr int kControlTimeoutMs = 30000;
// Starts in a row that never reached SERVICE_RUNNING before a service is left
// stopped (until a start is asked for); the activation back-off after the
// n-th doubles from kFirstBackoffMs.
constexpr int kMaxFailedStarts = 5;
constexpr int kFirstBackoffMs = 500;
// Connections (each with its thread) one user other than root may hold;
// past it a connection is answered ERROR_REQ_NOT_ACCEP and closed.
constexpr size_t kMaxClientsPerUid = 64;

// One line to stderr and to the log file run() keeps open.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Maps the generic bits of an access request and checks it against what the
// caller may have (everything for an admin, the read rights otherwise). 0
// with *granted set, else ERROR_ACCESS_DENIED.
uint32_t grant(uint32_t req, bool manager, bool admin, uint32_t* granted);

bool is_driver(uint32_t type);

// A service process: its pid, pidfd and channel are set before the monitor
// starts and stay until the Instance goes.
struct Instance {
  pid_t pid = -1;
  int pidfd = -1;
  int channel = -1;
  std::thread monitor;
  std::mutex send_mu;  // one frame at a time on the channel; taken without mu_
  // Guarded by Manager::mu_:
  bool ready = false;
  bool started_ack = false;
  uint32_t start_result = 0;
  bool exited = false;
  uint32_t next_seq = 0;
  std::map<uint32_t, uint32_t> replies;

  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();
};

// The run-time state of one service; all fields guarded by Manager::mu_.
// Entries are never erased, so references to them stay valid.
struct Runtime {
  std::u16string name;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  std::shared_ptr<Instance> inst;
  bool starting = false;
  bool marked = false;
  int handles = 0;
  int listen_fd = -1;
  std::string listen_path;
  dev_t listen_dev = 0;  // the socket file bound at listen_path
  ino_t listen_ino = 0;
  // Failures: a start that never reached SERVICE_RUNNING, or a process that
  // ended without reporting SERVICE_STOPPED.
  int failures = 0;  // selects the failure action; cleared after the reset period
  Clock::time_point last_failure{};
  int failed_starts = 0;                        // in a row, since the last SERVICE_RUNNING
  Clock::time_point retry_at{};                 // activation refuses clients until then
  std::optional<Clock::time_point> restart_at;  // a failure action's restart
  bool gave_up = false;          // no start by activation or action until one is asked for
  bool reached_running = false;  // the current process reported SERVICE_RUNNING
  bool stop_asked = false;       // a stop came while the start was pending
};

// One connection on run/scm.sock; served by its own thread.
struct Client {
  int fd = -1;
  bool admin = false;
  uid_t uid = 0;
  enum Kind { kNone, kManager, kService } kind = kNone;
  std::u16string key;  // upper-case service name
  uint32_t granted = 0;
  std::thread thread;
  std::atomic<bool> done{false};
};

class Manager {
 public:
  struct Options {
    // SIGTERM and SIGINT run the shutdown (the program); in-process users
    // call request_exit() instead.
    bool handle_signals = true;
  };

  Manager() = default;
  explicit Manager(Options opt) : opt_(opt) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves the machine named by VYK_ROOT until a shutdown request, a signal
  // or request_exit(); stops its services first. 0 after a clean run, 1 when
  // it could not set up, 2 when another manager serves the machine.
  int run();
  // Ends run() after stopping the services; callable from any thread, also
  // before run() is under way.
  void request_exit();

 private:
  // mu_ held. The entry of a service, made on first use.
  Runtime& rt(const std::u16string& name);
  uint32_t pid_of(const Runtime& r) const;  // mu_ held
  void wake_activation();

  // Set-up and unwinding of run(): every descriptor made is checked and
  // recorded, and close_all() undoes whatever set-up reached, in reverse.
  int set_up();
  void serve_connections();
  void close_all();

  // Service lifecycle (manager.cpp).
  uint32_t start_service(const std::u16string& name, const std::vector<std::u16string>& args);
  void maybe_remove(Runtime& r);  // mu_ held
  // mu_ held. Counts a failure, answers the clients waiting on the
  // activation socket with an error and decides on the next start.
  void on_failure(Runtime& r, bool in_start, bool crashed, uint32_t code);
  void refuse_waiting(Runtime& r);  // mu_ held
  void shutdown_all();
  uint32_t session_change(uint32_t event_type, uint32_t session, uint32_t* count);

  // A shutdown or restart asked for with a time-out (InitiateSystemShutdownExW),
  // and its thread (planned_shutdown.cpp).
  uint32_t initiate_shutdown(const Client& c, svcwire::Reader& r);
  uint32_t abort_shutdown(const Client& c);
  void planned_shutdown_loop();

  // Processes (process.cpp).
  std::shared_ptr<Instance> spawn(const ServiceConfig& cfg, int listen_fd, uint32_t* err);
  void monitor(std::shared_ptr<Instance> inst, std::u16string key);
  void on_frame(Instance& inst, const std::u16string& key, const svcwire::Frame& f);  // mu_ held
  // Sends a frame to the service's channel. lk (on mu_) is released for the
  // send and held again on return; callers look at the state afresh.
  bool send_to(std::unique_lock<std::mutex>& lk, Instance& inst, const svcwire::Writer& w);
  // As send_to, for a control; its sequence number, 0 when it was not sent.
  uint32_t send_control(std::unique_lock<std::mutex>& lk, Instance& inst, uint32_t control,
                        uint32_t event_type, const std::vector<uint8_t>& data);
  std::optional<uint32_t> wait_reply(std::unique_lock<std::mutex>& lk, Instance& inst, uint32_t seq,
                                     int timeout_ms);

  // Activation (activation.cpp).
  void activation_loop();
  void refresh_listeners();  // mu_ held
  void close_listener(Runtime& r);
  // mu_ held. Binds the service's activation socket unless another process
  // listens there; false when the path cannot be taken.
  bool open_listener(Runtime& r, const ServiceConfig& cfg);

  // Clients (protocol.cpp).
  void serve(Client* c);
  svcwire::Writer handle(Client* c, const svcwire::Frame& f, bool* exit_after);
  svcwire::Writer open_service(Client* c, const svcwire::Frame& f);
  svcwire::Writer create_service(Client* c, const svcwire::Frame& f);
  svcwire::Writer control(Client* c, const svcwire::Frame& f);
  svcwire::Writer change_config(Client* c, const svcwire::Frame& f);
  svcwire::Writer query_config2(Client* c, const svcwire::Frame& f);
  svcwire::Writer change_config2(Client* c, const svcwire::Frame& f);
  uint32_t check_duplicate_names(const std::u16string& name, const std::u16string& display);

  const Options opt_{};
  std::shared_ptr<reg::Store> store_;
  std::optional<gid_t> admin_gid_;
  int start_timeout_ms_ = 30000;
  int pending_stop_ms_ = kControlTimeoutMs;  // a stop's wait for a pending start

  // Made by set_up(), undone by close_all(); -1 / empty until made.
  int signal_fd_ = -1;
  std::atomic<int> exit_fd_{-1};  // read by request_exit() from any thread
  int act_wake_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;  // run/scm.sock, once this manager bound it
  std::atomic<bool> exit_asked_{false};
  std::thread activation_;
  std::thread boot_;
  std::thread shutdown_thread_;
  std::thread planned_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::u16string, Runtime> rt_;              // guarded by mu_
  std::vector<std::shared_ptr<Instance>> instances_;  // guarded by mu_
  bool shutting_down_ = false;                        // guarded by mu_
  bool shutdown_done_ = false;                        // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_: threads end
  struct PlannedShutdown {
    bool waiting = false;  // in its time-out
    bool begun = false;    // vyk-machine was started for it
    bool reboot = false;
    Clock::time_point at;
  };
  PlannedShutdown planned_shutdown_;            // guarded by mu_
  std::list<std::unique_ptr<Client>> clients_;  // run()'s thread only
  std::map<uid_t, bool> told_full_;  // run()'s thread only: users told once they are at the limit
};

}  // namespace vyk::scm
