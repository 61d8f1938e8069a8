// The loopback traffic of the machine's programs, mirrored into the kernel's
// transport: on a machine that runs in a network namespace of its own, every
// loopback TCP and UDP packet (IPv4 and IPv6) goes through an NFQUEUE, and
// each flow of a local socket becomes objects of the simulated transport, as
// the kernel's TDI clients would make them, in the socket owner's process:
//
// - the local address object of each end (its open is reported) and, for
//   TCP, a connection object on each side;
// - an outgoing SYN is a TDI_CONNECT to the listener's mirrored address
//   object, which registered a connect handler (a listen) and accepts it
//   (the accept);
// - a data segment is a TDI_SEND on the sender's side and a receive
//   indication on the other; a UDP datagram a datagram send and indication;
// - a FIN, a reset or an idle time-out closes the mirrored objects.
//
// A refused connect, accept, send or receive resets the flow: the packet is
// repeated with a mark that a reject rule ahead of the queue rule takes. A
// refused datagram is dropped.
//
// What a packet cannot tell:
// - refused received data cannot be counted as taken and the flow go on (the
//   sender's stack would resend it), so a refused receive resets the flow too;
// - binding, listening and address opens are seen only with a flow's first
//   packet;
// - a mirrored request runs in the socket owner's process (found through the
//   socket's inode in the processes' descriptor tables; 0 when gone), but
//   which of its threads sent the packet is unknown: its thread id is 0.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vyk::hosts {

class NetSource {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit NetSource(Log log);
  ~NetSource();
  NetSource(const NetSource&) = delete;
  NetSource& operator=(const NetSource&) = delete;

  // Adds the rules and starts the queue's thread. Refused (false, with the
  // reason logged) in a network namespace shared with the host system: that
  // of process 1 or, where that cannot be read, the namespace (its inode)
  // that the machine was booted from.
  bool start(uint64_t booted_from = 0);
  // Stops the thread, closes every mirrored object and removes the rules.
  void stop();
  bool running() const { return thread_.joinable(); }

  // The inode of this process's network namespace (0 when unknown).
  static uint64_t namespace_inode(const char* path = "/proc/self/ns/net");
  // Whether this process shares the host system's network namespace (or,
  // where process 1's cannot be read, the one the machine was booted from).
  static bool shares_host_namespace(uint64_t booted_from = 0);

  // The queue the rules send to, and the rules of one table program
  // (iptables-legacy or ip6tables-legacy) as append or delete commands.
  static constexpr uint16_t kQueueNumber = 7601;
  static std::vector<std::vector<std::string>> rule_commands(const std::string& program, bool add);

  struct Impl;

 private:
  Log log_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int stop_pipe_[2] = {-1, -1};
  bool rules_ = false;
};

}  // namespace vyk::hosts
