// The network source's rules and queue with nothing behind them: every
// queued packet is accepted at once. net_bench.sh runs its loopback traffic
// under it to tell what the queue's round trips cost from what the mirror
// adds. Run as root; it makes a network namespace of its own (loopback up)
// for the rules and the command:
//   net_queue_bare COMMAND [ARG...]
// The command's exit status is the program's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosts/kernel/net_source.h"

namespace {

using vyk::hosts::NetSource;

int run(std::vector<std::string> args, bool quiet) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

void rules(bool add) {
  for (const char* program : {"iptables-legacy", "ip6tables-legacy"})
    for (const auto& cmd : NetSource::rule_commands(program, add)) run(cmd, !add);
}

int accept_all(nfq_q_handle* q, nfgenmsg*, nfq_data* nfa, void*) {
  const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  return ph ? nfq_set_verdict(q, ntohl(ph->packet_id), NF_ACCEPT, 0, nullptr) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: net_queue_bare COMMAND [ARG...]\n");
    return 2;
  }
  // Never the host system's rules: a namespace of its own, told from the
  // one it was started in.
  const uint64_t started_in = NetSource::namespace_inode();
  if (::unshare(CLONE_NEWNET) != 0 || NetSource::shares_host_namespace(started_in) ||
      run({"ip", "link", "set", "lo", "up"}, false) != 0) {
    std::perror("net_queue_bare: a network namespace of its own");
    return 2;
  }
  nfq_handle* h = nfq_open();
  nfq_q_handle* q = h ? nfq_create_queue(h, NetSource::kQueueNumber, accept_all, nullptr) : nullptr;
  int stop[2];
  if (!q || nfq_set_mode(q, NFQNL_COPY_PACKET, 0xFFFF) < 0 || ::pipe(stop) != 0) {
    std::fprintf(stderr, "net_queue_bare: the queue cannot be opened\n");
    return 1;
  }
  // As the source does: room for a window of whole segments.
  nfq_set_queue_maxlen(q, 4096);
  const int fd = nfq_fd(h);
  const int room = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::thread queue([&] {
    std::vector<char> buf(0x20000);
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) nfq_handle_packet(h, buf.data(), static_cast<int>(n));
      }
    }
  });
  rules(true);
  const int rc = run(std::vector<std::string>(argv + 1, argv + argc), false);
  rules(false);
  if (::write(stop[1], "x", 1) < 0) {
  }
  queue.join();
  nfq_destroy_queue(q);
  nfq_close(h);
  return rc;
}
