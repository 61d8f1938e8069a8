// The kernel host's device server: VYK_ROOT/run/kernel.sock speaks the
// protocol of platform/win/device/device_wire.h and turns each request into an IRP
// sent to the top of the opened file's stack.
//
// Access: a device is secure when it was created with
// FILE_DEVICE_SECURE_OPEN, or when one of the names in
// HKLM\SYSTEM\CurrentControlSet\Control\VykKernel "SecureDevices" (MULTI_SZ)
// leads to it; a secure device opens only for root and the machine's admin
// group. Every handle keeps the access it was opened with; a control code's
// access bits, a read and a write are checked against it.
//
// Bounds: a kernel.sock connection waits in the poller, not on a worker,
// until its one request arrives, and is closed unanswered when that takes
// longer than control_timeout_ms. A user other than root holds at most
// max_per_uid connections and handles together; past that, a connection or
// an open is answered STATUS_REQUEST_NOT_ACCEPTED.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/win/device/device_wire.h"

namespace vyk::hosts {

class DeviceServer {
 public:
  struct Options {
    std::string socket_path;
    std::optional<gid_t> admin_gid;
    unsigned workers = 8;
    std::vector<std::u16string> secure_devices;
    // The text of a status request.
    std::function<std::string()> status;
    // Formats a lettered volume (administrators only); unset: not supported.
    std::function<NTSTATUS(const devwire::FormatRequest&)> format;
    int control_timeout_ms = 5000;
    size_t max_per_uid = 256;
    // A user reached max_per_uid; called once until the user holds none.
    std::function<void(uid_t uid, size_t limit)> refused;
  };

  explicit DeviceServer(Options options);
  // stop() if still running.
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Binds the socket (replacing a stale one) and starts the threads. A Win32
  // code; ERROR_ALREADY_EXISTS when another host answers on the socket.
  DWORD start();
  // Blocks until a shutdown request came or request_stop() was called.
  void wait_for_stop_request();
  void request_stop();
  // Stops accepting, cancels every pending request, closes every handle
  // (their cleanup and close go to the drivers) and joins the threads.
  void stop();

  struct Handle;
  struct Call;

 private:
  void poll_loop();
  void worker_loop();
  void post(std::function<void()> job);
  struct Control {
    uid_t uid = 0;
    bool admin = false;
    std::chrono::steady_clock::time_point deadline;
  };
  void on_accept(int fd);
  void on_control_readable(int fd, const Control& c);
  void serve_control(int fd, std::vector<uint8_t> msg, uid_t uid, bool admin);
  void drop_control(int fd, const Control& c);
  // Counts one more connection or handle of uid; false (and the refusal
  // hook once) when the user is at the limit.
  bool take_slot(uid_t uid);
  void give_slot(uid_t uid);
  void on_handle_readable(const std::shared_ptr<Handle>& h);
  void serve_open(int fd, const std::vector<uint8_t>& msg, uid_t uid, bool admin);
  void serve_request(std::shared_ptr<Handle> h, std::vector<uint8_t> msg, pid_t pid,
                     std::vector<int> fds);
  void close_handle(const std::shared_ptr<Handle>& h);
  void finish_close(const std::shared_ptr<Handle>& h);
  bool is_secure(PDEVICE_OBJECT device);
  static void final_completion(PIRP irp, void* context);

  Options options_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread poller_;
  std::vector<std::thread> workers_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by jobs_mu_
  bool stopping_ = false;                   // guarded by jobs_mu_

  std::map<int, Control> controls_;  // by fd; poller thread only

  std::mutex uid_mu_;
  std::map<uid_t, size_t> uid_slots_;  // guarded by uid_mu_; root is not counted
  std::set<uid_t> uid_refused_;        // guarded by uid_mu_: told once

  std::mutex handles_mu_;
  std::condition_variable handles_cv_;              // a handle finished closing
  std::map<int, std::shared_ptr<Handle>> handles_;  // by fd; guarded by handles_mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;  // guarded by stop_mu_
  bool stopped_ = false;
};

}  // namespace vyk::hosts
