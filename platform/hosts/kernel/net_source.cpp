// The NFQUEUE source: rules, the queue's thread, the socket table readers
// and the mirror of each flow in the simulated transport.
#include "platform/hosts/kernel/net_source.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/inet_diag.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "platform/kernel/tdi/client.h"
#include "platform/kernel/usermode.h"

namespace vyk::hosts {
namespace {

using Clock = std::chrono::steady_clock;
using tdi::Endpoint;
using tdi::SockAddress;

constexpr uint16_t kQueue = NetSource::kQueueNumber;
constexpr uint32_t kResetMark = 0x7601;
constexpr auto kIdle = std::chrono::seconds(120);
constexpr uint8_t kTcp = 6, kUdp = 17;

// ---- Rules ----
int run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// The rules of one table program (iptables-legacy or ip6tables-legacy), in
// order, as append (-A) or delete (-D) commands:
// - a repeated packet with the mark is reset before it reaches the queue;
// - a SYN-ACK and a pure ACK (no data, no SYN, FIN or RST) pass unqueued:
//   they carry nothing the mirror follows, and every queued packet is one
//   round trip through the kernel host;
// - the other loopback TCP and UDP packets go to the queue; while no
//   program holds it (a kernel host killed), they pass.
std::vector<std::vector<std::string>> NetSource::rule_commands(const std::string& program,
                                                               bool add) {
  const bool v6 = program.find("ip6") != std::string::npos;
  const std::string queue = std::to_string(kQueue), mark = std::to_string(kResetMark);
  std::vector<std::vector<std::string>> specs;
  specs.push_back(
      {"-p", "tcp", "-m", "mark", "--mark", mark, "-j", "REJECT", "--reject-with", "tcp-reset"});
  specs.push_back({"-p", "tcp", "--tcp-flags", "SYN,ACK", "SYN,ACK", "-j", "ACCEPT"});
  // No data: the TCP header (its data offset, 5 to 15 words) is all the IP
  // payload (IPv4 without options; IPv6 with TCP as the next header).
  for (int words = 5; words <= 15; ++words) {
    const std::string bytes = std::to_string(words * 4), w = std::to_string(words);
    const std::string match =
        v6 ? "4>>8&0xFF=6&&4>>16=" + bytes + "&&52>>28=" + w
           : "0>>24&0xF=5&&0&0xFFFF=" + std::to_string(20 + words * 4) + "&&32>>28=" + w;
    specs.push_back({"-p", "tcp", "--tcp-flags", "SYN,FIN,RST,ACK", "ACK", "-m", "u32", "--u32",
                     match, "-j", "ACCEPT"});
  }
  for (const char* protocol : {"tcp", "udp"})
    specs.push_back({"-p", protocol, "-j", "NFQUEUE", "--queue-num", queue, "--queue-bypass"});
  std::vector<std::vector<std::string>> out;
  for (const auto& spec : specs) {
    std::vector<std::string> cmd = {program, "-w", add ? "-A" : "-D", "OUTPUT", "-o", "lo"};
    cmd.insert(cmd.end(), spec.begin(), spec.end());
    out.push_back(std::move(cmd));
  }
  return out;
}

namespace {

// ---- Packets ----
struct Packet {
  uint8_t protocol = 0;
  SockAddress src, dst;
  uint32_t seq = 0;
  uint8_t flags = 0;  // TCP
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
};
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool parse(const uint8_t* d, int n, Packet* p) {
  if (n < 20) return false;
  const int version = d[0] >> 4;
  int offset = 0;
  if (version == 4) {
    offset = (d[0] & 0xF) * 4;
    p->protocol = d[9];
    p->src.type = p->dst.type = TDI_ADDRESS_TYPE_IP;
    std::memcpy(p->src.addr, d + 12, 4);
    std::memcpy(p->dst.addr, d + 16, 4);
    n = std::min(n, static_cast<int>(be16(d + 2)));
  } else if (version == 6 && n >= 40) {
    offset = 40;
    p->protocol = d[6];
    p->src.type = p->dst.type = TDI_ADDRESS_TYPE_IP6;
    std::memcpy(p->src.addr, d + 8, 16);
    std::memcpy(p->dst.addr, d + 24, 16);
    n = std::min(n, 40 + static_cast<int>(be16(d + 4)));
  } else {
    return false;
  }
  const uint8_t* t = d + offset;
  const int rest = n - offset;
  if (p->protocol == kTcp && rest >= 20) {
    p->src.port = be16(t);
    p->dst.port = be16(t + 2);
    p->seq = be32(t + 4);
    const int header = (t[12] >> 4) * 4;
    p->flags = t[13];
    if (header < 20 || header > rest) return false;
    p->payload = t + header;
    p->length = static_cast<uint32_t>(rest - header);
    return true;
  }
  if (p->protocol == kUdp && rest >= 8) {
    p->src.port = be16(t);
    p->dst.port = be16(t + 2);
    p->payload = t + 8;
    p->length = static_cast<uint32_t>(rest - 8);
    return true;
  }
  return false;
}

// ---- Sockets of the namespace (sock_diag) ----
// Asked of the kernel by their addresses: reading /proc/net/tcp walks every
// socket of the host system, of all namespaces.
struct SocketEntry {
  SockAddress local, remote;
  int state = 0;
  unsigned long inode = 0;
};

constexpr int kTcpListen = 10;  // TCP_LISTEN
constexpr uint32_t kAllStates = 0xFFFFFFFF;

// With remote and local given, the one socket of that pair; else every
// socket in states (a bit per state) of the protocol and family.
std::vector<SocketEntry> diag(int fd, uint8_t protocol, USHORT type, uint32_t states,
                              const SockAddress* local, const SockAddress* remote) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  const bool one = local && remote;
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | (one ? 0 : NLM_F_DUMP);
  req.r.sdiag_family = type == TDI_ADDRESS_TYPE_IP6 ? AF_INET6 : AF_INET;
  req.r.sdiag_protocol = protocol;
  req.r.idiag_states = states;
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const size_t bytes = type == TDI_ADDRESS_TYPE_IP6 ? 16 : 4;
  if (one) {
    req.r.id.idiag_sport = htons(local->port);
    req.r.id.idiag_dport = htons(remote->port);
    std::memcpy(req.r.id.idiag_src, local->addr, bytes);
    std::memcpy(req.r.id.idiag_dst, remote->addr, bytes);
  }
  std::vector<SocketEntry> out;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return out;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return out;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      SocketEntry e;
      e.local.type = e.remote.type = type;
      std::memcpy(e.local.addr, m->id.idiag_src, bytes);
      std::memcpy(e.remote.addr, m->id.idiag_dst, bytes);
      e.local.port = ntohs(m->id.idiag_sport);
      e.remote.port = ntohs(m->id.idiag_dport);
      e.state = m->idiag_state;
      e.inode = m->idiag_inode;
      out.push_back(e);
    }
    if (one) return out;
  }
}

// The processes of this network namespace, found once by a walk of /proc
// and then by looking only at processes newer than the newest seen (pids
// grow), with a whole walk again when that finds nothing.
class NamespaceProcesses {
 public:
  // The process whose descriptor table holds socket inode; 0 when gone.
  pid_t owner_of(unsigned long inode) {
    if (!inode) return 0;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    if (pid_t p = search(want)) return p;
    walk(false);
    if (pid_t p = search(want)) return p;
    walk(true);
    return search(want);
  }

 private:
  static uint64_t ns_of(const std::string& pid) {
    struct stat st {};
    return ::stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void walk(bool whole) {
    if (!self_) self_ = ns_of("self");
    if (whole) pids_.clear();
    DIR* proc = opendir("/proc");
    if (!proc) return;
    pid_t newest = newest_;
    while (dirent* p = readdir(proc)) {
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(p->d_name));
      if (!whole && pid <= newest_) continue;
      newest = std::max(newest, pid);
      // The kernel host owns none of the programs' sockets and holds many
      // descriptors.
      if (pid != getpid() && ns_of(p->d_name) == self_ &&
          std::find(pids_.begin(), pids_.end(), pid) == pids_.end())
        pids_.push_back(pid);
    }
    closedir(proc);
    newest_ = newest;
  }
  pid_t search(const std::string& want) {
    char link[64];
    for (auto it = pids_.begin(); it != pids_.end();) {
      DIR* d = opendir(("/proc/" + std::to_string(*it) + "/fd").c_str());
      if (!d) {
        it = pids_.erase(it);  // gone
        continue;
      }
      pid_t found = 0;
      while (dirent* f = readdir(d)) {
        if (f->d_name[0] == '.') continue;
        const ssize_t n = readlinkat(dirfd(d), f->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (want == link) {
          found = *it;
          break;
        }
      }
      closedir(d);
      if (found) {
        // The next socket is most likely the same program's.
        std::rotate(pids_.begin(), it, it + 1);
        return found;
      }
      ++it;
    }
    return 0;
  }

  uint64_t self_ = 0;
  pid_t newest_ = 0;
  std::vector<pid_t> pids_;
};

using Key =
    std::tuple<uint8_t, USHORT, std::string, USHORT>;  // protocol, type, address bytes, port
Key key_of(uint8_t protocol, const SockAddress& a) {
  return {protocol, a.type, std::string(reinterpret_cast<const char*>(a.addr), 16), a.port};
}

std::u16string device_of(uint8_t protocol, USHORT type) {
  if (protocol == kTcp) return type == TDI_ADDRESS_TYPE_IP ? u"\\Device\\Tcp" : u"\\Device\\Tcp6";
  return type == TDI_ADDRESS_TYPE_IP ? u"\\Device\\Udp" : u"\\Device\\Udp6";
}

}  // namespace

// ---- The mirror ----
struct NetSource::Impl {
  struct Address;
  struct Flow {
    Key client, server;  // the address objects' keys
    Endpoint client_conn, server_conn;
    pid_t client_pid = 0, server_pid = 0;
    bool next_set[2] = {false, false};
    uint32_t next[2] = {0, 0};  // per direction (0: from the client)
    Clock::time_point used;
  };
  struct Address {
    Endpoint object;
    pid_t pid = 0;
    bool refused_listen = false;
    int flows = 0;
    Clock::time_point used;
    Impl* impl = nullptr;
    // The listener's connection object for the connect in progress.
    Endpoint::Request* accept = nullptr;
    Endpoint* accept_conn = nullptr;
  };

  nfq_handle* h = nullptr;
  nfq_q_handle* q = nullptr;
  NamespaceProcesses processes;
  int diag_fd = -1;  // NETLINK_SOCK_DIAG
  std::map<Key, std::unique_ptr<Address>> addresses;
  std::map<std::pair<Key, Key>, std::unique_ptr<Flow>> flows;  // (client, server)
  bool delivered = false;  // the current indication reached the mirror's handler
  NetSource::Log log;
  uint64_t mirrored = 0, refused = 0;

  // ---- Handlers: the mirrored receivers take everything ----
  static NTSTATUS OnReceive(PVOID ctx, CONNECTION_CONTEXT, ULONG, ULONG, ULONG available,
                            ULONG* taken, PVOID, PIRP* irp) {
    static_cast<Address*>(ctx)->impl->delivered = true;
    *taken = available;
    if (irp) *irp = nullptr;
    return STATUS_SUCCESS;
  }
  static NTSTATUS OnDatagram(PVOID ctx, LONG, PVOID, LONG, PVOID, ULONG, ULONG, ULONG available,
                             ULONG* taken, PVOID, PIRP* irp) {
    static_cast<Address*>(ctx)->impl->delivered = true;
    *taken = available;
    if (irp) *irp = nullptr;
    return STATUS_SUCCESS;
  }
  static NTSTATUS OnConnect(PVOID ctx, LONG, PVOID, LONG, PVOID, LONG, PVOID,
                            CONNECTION_CONTEXT* connection, PIRP* accept) {
    auto* a = static_cast<Address*>(ctx);
    if (!a->accept) return STATUS_CONNECTION_REFUSED;
    *connection = a->accept_conn;
    *accept = a->accept->irp;
    a->accept = nullptr;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // The mirrored address object of a local socket; null when it cannot be
  // made. listener: a TCP listener (its connect handler is set).
  Address* address(uint8_t protocol, const SockAddress& bound, unsigned long inode, bool listener) {
    const Key k = key_of(protocol, bound);
    auto it = addresses.find(k);
    if (it != addresses.end()) {
      it->second->used = Clock::now();
      return it->second.get();
    }
    auto a = std::make_unique<Address>();
    a->impl = this;
    const pid_t pid = processes.owner_of(inode);
    a->pid = pid;
    a->used = Clock::now();
    kernel::Requestor r;
    r.pid = pid;
    kernel::RequestorScope scope(&r);
    if (!NT_SUCCESS(a->object.OpenAddress(device_of(protocol, bound.type), bound))) return nullptr;
    if (protocol == kUdp) {
      a->object.SetEventHandler(TDI_EVENT_RECEIVE_DATAGRAM, reinterpret_cast<PVOID>(&OnDatagram),
                                a.get());
    } else {
      a->object.SetEventHandler(TDI_EVENT_RECEIVE, reinterpret_cast<PVOID>(&OnReceive), a.get());
      if (listener &&
          a->object.SetEventHandler(TDI_EVENT_CONNECT, reinterpret_cast<PVOID>(&OnConnect),
                                    a.get()) == STATUS_ACCESS_DENIED)
        a->refused_listen = true;
    }
    Address* out = a.get();
    addresses.emplace(k, std::move(a));
    return out;
  }

  void close_flow(std::map<std::pair<Key, Key>, std::unique_ptr<Flow>>::iterator it) {
    Flow& f = *it->second;
    f.client_conn.Close();
    f.server_conn.Close();
    for (const Key& k : {f.client, f.server}) {
      auto a = addresses.find(k);
      if (a != addresses.end() && --a->second->flows <= 0 && k == f.client) addresses.erase(a);
    }
    flows.erase(it);
  }

  // A SYN from the client: true to let it go, false to reset it.
  bool connect(const Packet& p) {
    // An older flow of the same client port is over.
    for (auto it = flows.begin(); it != flows.end();) {
      auto next = std::next(it);
      if (it->first.first == key_of(kTcp, p.src)) close_flow(it);
      it = next;
    }
    SocketEntry listener{}, client{};
    bool have_listener = false, have_client = false;
    // The lookup of an arriving SYN, asked as one socket: the listener.
    for (const SocketEntry& e : diag(diag_fd, kTcp, p.src.type, kAllStates, &p.dst, &p.src))
      if (e.state == kTcpListen) {
        listener = e;
        have_listener = true;
      }
    for (const SocketEntry& e : diag(diag_fd, kTcp, p.src.type, kAllStates, &p.src, &p.dst)) {
      client = e;
      have_client = true;
    }
    if (!have_listener) return true;  // nobody listens: the host's own reset answers
    Address* server = address(kTcp, listener.local, listener.inode, true);
    if (!server) return true;
    if (server->refused_listen) return false;
    Address* local = address(kTcp, p.src, have_client ? client.inode : 0, false);
    if (!local) return true;
    const pid_t server_pid = server->pid, client_pid = local->pid;
    auto flow = std::make_unique<Flow>();
    flow->client = key_of(kTcp, p.src);
    flow->server = key_of(kTcp, listener.local);
    flow->client_pid = client_pid;
    flow->server_pid = server_pid;
    flow->used = Clock::now();
    ++local->flows;
    ++server->flows;
    const std::u16string device = device_of(kTcp, p.src.type);
    NTSTATUS st;
    {
      kernel::Requestor r;
      r.pid = server_pid;
      kernel::RequestorScope scope(&r);
      st = flow->server_conn.OpenConnection(device, &flow->server_conn);
      if (NT_SUCCESS(st)) st = flow->server_conn.Associate(server->object);
    }
    Endpoint::Request* accept = NT_SUCCESS(st) ? flow->server_conn.Build(TDI_ACCEPT) : nullptr;
    {
      kernel::Requestor r;
      r.pid = client_pid;
      kernel::RequestorScope scope(&r);
      if (NT_SUCCESS(st)) st = flow->client_conn.OpenConnection(device, &flow->client_conn);
      if (NT_SUCCESS(st)) st = flow->client_conn.Associate(local->object);
      if (NT_SUCCESS(st) && accept) {
        server->accept = accept;
        server->accept_conn = &flow->server_conn;
        st = flow->client_conn.Connect(p.dst);
        server->accept = nullptr;
      }
    }
    if (accept) {
      if (NT_SUCCESS(st)) Endpoint::Wait(accept);
      Endpoint::Free(accept);
    }
    auto it = flows.emplace(std::make_pair(flow->client, flow->server), std::move(flow)).first;
    if (st == STATUS_ACCESS_DENIED || st == STATUS_CONNECTION_REFUSED) {
      close_flow(it);
      return false;
    }
    if (!NT_SUCCESS(st)) {
      log("net: the connect " + p.src.text() + " -> " + p.dst.text() + " was not mirrored (" +
          std::to_string(static_cast<uint32_t>(st)) + ")");
      close_flow(it);
    }
    return true;
  }

  // The flow a TCP packet belongs to, and whether it goes from its client.
  std::map<std::pair<Key, Key>, std::unique_ptr<Flow>>::iterator find_flow(const Packet& p,
                                                                           bool* from_client) {
    const Key s = key_of(kTcp, p.src), d = key_of(kTcp, p.dst);
    for (auto it = flows.begin(); it != flows.end(); ++it) {
      const Flow& f = *it->second;
      // The server side may be bound to a wildcard: its port decides.
      const bool server_is = [&](const Key& k) {
        return k == f.server || (std::get<3>(k) == std::get<3>(f.server) &&
                                 std::get<1>(k) == std::get<1>(f.server) &&
                                 std::get<2>(f.server) == std::string(16, '\0'));
      }(d);
      if (s == f.client && server_is) {
        *from_client = true;
        return it;
      }
      const bool server_src = s == f.server || (std::get<3>(s) == std::get<3>(f.server) &&
                                                std::get<2>(f.server) == std::string(16, '\0'));
      if (d == f.client && server_src) {
        *from_client = false;
        return it;
      }
    }
    return flows.end();
  }

  // A TCP packet: true to let it go.
  bool tcp(const Packet& p) {
    if ((p.flags & kSyn) && !(p.flags & kAck)) return connect(p);
    bool from_client = false;
    auto it = find_flow(p, &from_client);
    if (it == flows.end()) return true;
    Flow& f = *it->second;
    f.used = Clock::now();
    bool allowed = true;
    if (p.length) {
      const int dir = from_client ? 0 : 1;
      const uint32_t end = p.seq + p.length;
      const bool again = f.next_set[dir] && static_cast<int32_t>(end - f.next[dir]) <= 0;
      if (!again) {
        f.next[dir] = end;
        f.next_set[dir] = true;
        delivered = false;
        NTSTATUS st;
        {
          kernel::Requestor r;
          r.pid = from_client ? f.client_pid : f.server_pid;
          kernel::RequestorScope scope(&r);
          Endpoint& conn = from_client ? f.client_conn : f.server_conn;
          st = conn.Send(p.payload, p.length);
        }
        allowed = NT_SUCCESS(st) ? delivered : st != STATUS_ACCESS_DENIED;
        ++mirrored;
      }
    }
    if (!allowed || (p.flags & (kFin | kRst))) close_flow(it);
    return allowed;
  }

  // A UDP datagram: true to let it go.
  bool udp(const Packet& p) {
    // A socket mirrored already is known without its table: it may be gone
    // by the time its last datagram is here.
    auto cached = [&](const SockAddress& a) -> Address* {
      SockAddress any = a;
      std::memset(any.addr, 0, sizeof any.addr);
      for (const SockAddress& k : {a, any}) {
        auto it = addresses.find(key_of(kUdp, k));
        if (it != addresses.end()) {
          it->second->used = Clock::now();
          return it->second.get();
        }
      }
      return nullptr;
    };
    Address* from = cached(p.src);
    Address* to = cached(p.dst);
    if (!from || !to) {
      const std::vector<SocketEntry> sockets =
          diag(diag_fd, kUdp, p.src.type, kAllStates, nullptr, nullptr);
      for (const SockAddress* want : {&p.src, &p.dst}) {
        Address*& slot = want == &p.src ? from : to;
        if (slot) continue;
        for (const SocketEntry& e : sockets)
          if (e.local.port == want->port && (e.local.same_address(*want) || e.local.any())) {
            slot = address(kUdp, e.local, e.inode, false);
            break;
          }
      }
    }
    if (!from) return true;
    delivered = false;
    NTSTATUS st;
    {
      kernel::Requestor r;
      r.pid = from->pid;
      kernel::RequestorScope scope(&r);
      st = from->object.SendDatagram(p.dst, p.payload, p.length);
    }
    ++mirrored;
    if (st == STATUS_ACCESS_DENIED) return false;
    // A receiver the mirror could not make takes what comes.
    return !to || delivered;
  }

  void sweep() {
    const auto now = Clock::now();
    for (auto it = flows.begin(); it != flows.end();) {
      auto next = std::next(it);
      if (now - it->second->used > kIdle) close_flow(it);
      it = next;
    }
    for (auto it = addresses.begin(); it != addresses.end();) {
      auto next = std::next(it);
      if (it->second->flows <= 0 && now - it->second->used > kIdle) addresses.erase(it);
      it = next;
    }
  }

  void close_all() {
    while (!flows.empty()) close_flow(flows.begin());
    addresses.clear();
  }

  static int on_packet(nfq_q_handle* q, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* self = static_cast<Impl*>(data);
    nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    const uint32_t id = ntohl(ph->packet_id);
    unsigned char* payload = nullptr;
    const int n = nfq_get_payload(nfa, &payload);
    Packet p;
    bool allowed = true;
    if (n > 0 && parse(payload, n, &p)) allowed = p.protocol == kTcp ? self->tcp(p) : self->udp(p);
    if (allowed) return nfq_set_verdict(q, id, NF_ACCEPT, 0, nullptr);
    ++self->refused;
    if (p.protocol == kTcp) return nfq_set_verdict2(q, id, NF_REPEAT, kResetMark, 0, nullptr);
    return nfq_set_verdict(q, id, NF_DROP, 0, nullptr);
  }
};

NetSource::NetSource(Log log) : log_(std::move(log)) {}

NetSource::~NetSource() { stop(); }

uint64_t NetSource::namespace_inode(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

bool NetSource::shares_host_namespace(uint64_t booted_from) {
  const uint64_t self = namespace_inode(), host = namespace_inode("/proc/1/ns/net");
  return !self || (host && self == host) || (!host && (!booted_from || self == booted_from));
}

bool NetSource::start(uint64_t booted_from) {
  if (running()) return true;
  if (shares_host_namespace(booted_from)) {
    log_(
        "the network source stays off: this machine shares the host system's network namespace, "
        "whose rules it does not change");
    return false;
  }
  for (const char* program : {"iptables-legacy", "ip6tables-legacy"})
    for (const auto& cmd : rule_commands(program, true))
      if (run(cmd) != 0) {
        log_(std::string("the network source is off: ") + program + " refused a rule");
        for (const char* p : {"iptables-legacy", "ip6tables-legacy"})
          for (const auto& del : rule_commands(p, false)) run(del);
        return false;
      }
  rules_ = true;
  impl_ = std::make_unique<Impl>();
  impl_->log = log_;
  impl_->diag_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  impl_->h = nfq_open();
  if (impl_->h) impl_->q = nfq_create_queue(impl_->h, kQueue, &Impl::on_packet, impl_.get());
  if (!impl_->q || nfq_set_mode(impl_->q, NFQNL_COPY_PACKET, 0xFFFF) < 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    log_("the network source is off: the queue cannot be opened");
    stop();
    return false;
  }
  nfq_set_queue_maxlen(impl_->q, 4096);
  const int fd = nfq_fd(impl_->h);
  // Room for a window of whole 64 KiB segments: a packet the socket cannot
  // take is dropped by the kernel, and TCP waits for its retransmission.
  const int room = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  thread_ = std::thread([this, fd] {
    std::vector<char> buf(0x20000);
    auto last_sweep = Clock::now();
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      const int r = ::poll(p, 2, 5000);
      if (r < 0 && errno != EINTR) break;
      if (p[1].revents) break;
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) nfq_handle_packet(impl_->h, buf.data(), static_cast<int>(n));
      }
      if (Clock::now() - last_sweep > std::chrono::seconds(5)) {
        impl_->sweep();
        last_sweep = Clock::now();
      }
    }
    impl_->close_all();
  });
  log_("the network source is on: loopback TCP and UDP are mirrored into the transport");
  return true;
}

void NetSource::stop() {
  if (thread_.joinable()) {
    if (::write(stop_pipe_[1], "x", 1) < 0) {
    }
    thread_.join();
  }
  if (impl_) {
    if (impl_->diag_fd >= 0) ::close(impl_->diag_fd);
    if (impl_->q) nfq_destroy_queue(impl_->q);
    if (impl_->h) nfq_close(impl_->h);
    impl_.reset();
  }
  for (int& fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (rules_)
    for (const char* program : {"iptables-legacy", "ip6tables-legacy"})
      for (const auto& cmd : rule_commands(program, false)) run(cmd);
  rules_ = false;
}

}  // namespace vyk::hosts
