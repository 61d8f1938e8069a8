// The test control of a stand-in driver: a stream socket at
// VYK_ROOT/run/<name>-control.sock (mode 0660) that only root and the
// machine's admin group may use, opened only when the machine's
// configuration asks for it (VykMachine "PeerTestControl" = 1).
//
// Frames: a request is {u32 length; arguments separated by NUL bytes}, a
// reply {u32 status (0 ok, 1 refused or failed); u32 length; bytes}. One
// connection is served at a time, requests in order.
#pragma once
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vyk::peers {

class ControlServer {
 public:
  // ok false: the reply is an error text.
  using Handler = std::function<std::string(const std::vector<std::string>& args, bool* ok)>;

  ControlServer() = default;
  ~ControlServer() { stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // False when the socket cannot be made; the driver works on without it.
  bool start(const std::string& name, Handler handler);
  void stop();

  // Whether the machine's configuration enables test control.
  static bool enabled();

 private:
  void loop();
  void serve(int fd);

  Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

// Text helpers of the control replies.
std::string hex(const void* data, size_t n);
bool unhex(const std::string& text, std::vector<uint8_t>* out);

}  // namespace vyk::peers
