// The network monitor loaded beside the core monitoring stand-in, over the
// simulated transport: what it reports for TCP and UDP, with which addresses,
// and what a refusal does.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/monitor.h"
#include "platform/kernel/tdi/client.h"
#include "platform/kernel/tdi/tests/test_server.h"
#include "platform/kernel/tdi/transport.h"
#include "platform/kernel/usermode.h"
#include "tests/drivers/modules_fixture.h"

namespace vyk::test {
namespace {

using tdi::Endpoint;
using tdi::SockAddress;

const SockAddress kServer = SockAddress::ipv4(127, 0, 0, 1, 5555);

using Server = tdi::TestServer;

class NetworkMonitorTest : public ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    if (HasFatalFailure()) return;
    me_.pid = 4242;
    me_.tid = static_cast<pid_t>(syscall(SYS_gettid));
  }
  void TearDown() override {
    if (loaded_) reinterpret_cast<void (*)()>(rt().module_symbol(u"vykmonn", "VykmonnTeardown"))();
    tdi::StopTransport();
    ModulesTest::TearDown();
  }
  NTSTATUS Load(const tdi::TransportOptions& o = {}) {
    if (!NT_SUCCESS(tdi::StartTransport(o))) return STATUS_UNSUCCESSFUL;
    const NTSTATUS st = rt().load_driver_module(u"vykmonn", module("vykmonn.so"));
    loaded_ = NT_SUCCESS(st);
    if (loaded_) ctl({"suppress", "off"});
    Reports();
    return st;
  }
  // The network reports since the last call: "0x200 allowed 127.0.0.1:49152
  // 127.0.0.1:5555" (class, answer, local, remote).
  std::vector<std::string> Reports(bool with_ids = false) {
    std::istringstream in(ctl({"dump", "judged"}));
    std::vector<std::string> all, out;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    for (size_t i = seen_ < all.size() ? seen_ : all.size(); i < all.size(); ++i) {
      std::istringstream l(all[i]);
      std::string k, cls, source, thread, process, answer, local, remote, word;
      l >> k >> cls >> k >> source >> k >> thread >> k >> process >> k;  // ... name
      if (source != "4") continue;
      while (l >> word && word != "answer") {
      }
      l >> answer >> k >> local >> k >> remote;
      out.push_back(cls + " " + answer + " " + local + " " + remote +
                    (with_ids ? " thread " + thread + " process " + process : ""));
    }
    seen_ = all.size();
    return out;
  }
  std::vector<std::string> Classes() {
    std::vector<std::string> out;
    for (const std::string& r : Reports()) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }
  void Counts(ULONG* a, ULONG* c, ULONG* h) {
    reinterpret_cast<void (*)(ULONG*, ULONG*, ULONG*)>(
        rt().module_symbol(u"vykmonn", "VykmonnTableCounts"))(a, c, h);
  }
  // A client connection object on its own address object (a port the
  // transport picks), in the requestor's process.
  void Client(Endpoint* address, Endpoint* connection,
              std::u16string_view device = u"\\Device\\Tcp") {
    SockAddress any;
    if (device.find(u'6') != std::u16string_view::npos) any.type = TDI_ADDRESS_TYPE_IP6;
    ASSERT_EQ(address->OpenAddress(device, any), STATUS_SUCCESS);
    ASSERT_EQ(connection->OpenConnection(device, connection), STATUS_SUCCESS);
    ASSERT_EQ(connection->Associate(*address), STATUS_SUCCESS);
  }
  static std::string Port(const Endpoint& e) {
    SockAddress a;
    return NT_SUCCESS(const_cast<Endpoint&>(e).QueryAddress(&a)) ? a.text() : "?";
  }

  kernel::Requestor me_;
  bool loaded_ = false;
  size_t seen_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(NetworkMonitorTest, ATcpConnectionIsReportedWithItsAddressesAndProcess) {
  ASSERT_EQ(Load(), STATUS_SUCCESS) << log();
  kernel::RequestorScope scope(&me_);
  Server server;
  ASSERT_EQ(server.Start(u"\\Device\\Tcp", kServer, 1, true), STATUS_SUCCESS);
  EXPECT_EQ(Reports(), (Strings{"0x1 allowed 127.0.0.1:5555 -", "0x4 allowed 127.0.0.1:5555 -"}));
  Endpoint ca, cc;
  Client(&ca, &cc);
  const std::string client = Port(ca);
  ASSERT_EQ(cc.Connect(kServer), STATUS_SUCCESS);
  ASSERT_EQ(Endpoint::Wait(server.accepts[0]), STATUS_SUCCESS);
  ASSERT_EQ(cc.Send("one", 3), STATUS_SUCCESS);
  ASSERT_EQ(cc.Send("two", 3), STATUS_SUCCESS);
  EXPECT_EQ(server.Received(), "onetwo");
  const std::string c = "0.0.0.0:" + client.substr(client.find(':') + 1);
  EXPECT_EQ(
      Reports(),
      (Strings{"0x1 allowed " + c + " -", "0x10 allowed " + c + " 127.0.0.1:5555",
               "0x8 allowed 127.0.0.1:5555 127.0.0.1:" + client.substr(client.find(':') + 1),
               "0x200 allowed " + c + " 127.0.0.1:5555", "0x20 allowed " + c + " 127.0.0.1:5555",
               "0x400 allowed 127.0.0.1:5555 127.0.0.1:" + client.substr(client.find(':') + 1),
               "0x40 allowed 127.0.0.1:5555 127.0.0.1:" + client.substr(client.find(':') + 1),
               "0x20 allowed " + c + " 127.0.0.1:5555",
               "0x40 allowed 127.0.0.1:5555 127.0.0.1:" + client.substr(client.find(':') + 1)}));
  // The process that opened the address; the sender's thread at
  // PASSIVE_LEVEL, none for what the transport indicates at DISPATCH_LEVEL.
  ASSERT_EQ(cc.Send("3", 1), STATUS_SUCCESS);
  const Strings ids = Reports(true);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0].find("thread " + std::to_string(me_.tid) + " process 4242"), std::string::npos)
      << ids[0];
  EXPECT_NE(ids[1].find("thread 0 process 4242"), std::string::npos) << ids[1];
  // A send before the remote address is known is not reported.
  Endpoint xa, xc;
  Client(&xa, &xc);
  Reports();
  EXPECT_EQ(xc.Send("x", 1), STATUS_INVALID_CONNECTION);
  EXPECT_EQ(Reports(), Strings{});
}

TEST_F(NetworkMonitorTest, RefusalsFailTheRequestOrDropTheConnectionOrData) {
  ASSERT_EQ(Load(), STATUS_SUCCESS) << log();
  Server server;
  ASSERT_EQ(server.Start(u"\\Device\\Tcp", kServer, 3, true), STATUS_SUCCESS);
  struct Case {
    const char* rule;  // refuse-net CLASS PORT
    const char* name;
  };
  // A refused first send fails the send without its 0x20; the next send
  // reports only 0x20.
  {
    Endpoint ca, cc;
    Client(&ca, &cc);
    ASSERT_EQ(cc.Connect(kServer), STATUS_SUCCESS);
    Reports();
    ctl({"refuse-net", "0x200", "5555"});
    EXPECT_EQ(cc.Send("a", 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Classes(), (Strings{"0x200"}));
    EXPECT_EQ(server.Received(), "");
    ctl({"refuse", "none"});
    EXPECT_EQ(cc.Send("b", 1), STATUS_SUCCESS);
    EXPECT_EQ(Classes(), (Strings{"0x20", "0x400", "0x40"}));
    EXPECT_EQ(server.Received(), "b");
    // Refused received data is counted as taken: it never reaches the
    // client, and what comes after it is not held behind it.
    ctl({"refuse-net", "0x40", "5555"});
    EXPECT_EQ(cc.Send("c", 1), STATUS_SUCCESS);
    ctl({"refuse", "none"});
    EXPECT_EQ(cc.Send("d", 1), STATUS_SUCCESS);
    EXPECT_EQ(server.Received(), "bd");
    Reports();
  }
  // A refused incoming connection is refused to the client, and the
  // server's handler never hears of it.
  {
    ctl({"refuse-net", "0x8", "5555"});
    Endpoint ca, cc;
    Client(&ca, &cc);
    const int connects = server.connects;
    EXPECT_EQ(cc.Connect(kServer), STATUS_CONNECTION_REFUSED);
    EXPECT_EQ(server.connects, connects);
    ctl({"refuse", "none"});
    // A refused connect fails before it reaches the transport.
    ctl({"refuse-net", "0x10", "5555"});
    EXPECT_EQ(cc.Connect(kServer), STATUS_ACCESS_DENIED);
    EXPECT_EQ(server.connects, connects);
    ctl({"refuse", "none"});
    EXPECT_EQ(cc.Connect(kServer), STATUS_SUCCESS);
    EXPECT_EQ(server.connects, connects + 1);
  }
  // A refused listen fails the handler's registration.
  {
    ctl({"refuse-net", "0x4", "6000"});
    Server other;
    EXPECT_EQ(other.Start(u"\\Device\\Tcp", SockAddress::ipv4(127, 0, 0, 1, 6000), 0, true),
              STATUS_ACCESS_DENIED);
    ctl({"refuse", "none"});
  }
}

TEST_F(NetworkMonitorTest, UdpDatagramsAreReportedFirstThenEach) {
  ASSERT_EQ(Load(), STATUS_SUCCESS) << log();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::u16string device = v6 ? u"\\Device\\Udp6" : u"\\Device\\Udp";
    const SockAddress to =
        v6 ? SockAddress::ipv6_loopback(5557) : SockAddress::ipv4(127, 0, 0, 1, 5557);
    const SockAddress from =
        v6 ? SockAddress::ipv6_loopback(6001) : SockAddress::ipv4(127, 0, 0, 1, 6001);
    Server server;
    ASSERT_EQ(server.address.OpenAddress(device, to), STATUS_SUCCESS);
    ASSERT_EQ(server.address.SetEventHandler(TDI_EVENT_RECEIVE_DATAGRAM,
                                             reinterpret_cast<PVOID>(&Server::OnDatagram), &server),
              STATUS_SUCCESS);
    Endpoint sender;
    ASSERT_EQ(sender.OpenAddress(device, from), STATUS_SUCCESS);
    Reports();
    ASSERT_EQ(sender.SendDatagram(to, "a", 1), STATUS_SUCCESS);
    ASSERT_EQ(sender.SendDatagram(to, "b", 1), STATUS_SUCCESS);
    const std::string f = from.text(), t = to.text();
    EXPECT_EQ(Reports(), (Strings{"0x800 allowed " + f + " " + t, "0x80 allowed " + f + " " + t,
                                  "0x1000 allowed " + t + " " + f, "0x100 allowed " + t + " " + f,
                                  "0x80 allowed " + f + " " + t, "0x100 allowed " + t + " " + f}));
    // A refused datagram never arrives.
    ctl({"refuse-net", "0x80", "5557"});
    EXPECT_EQ(sender.SendDatagram(to, "c", 1), STATUS_ACCESS_DENIED);
    ctl({"refuse", "none"});
    ctl({"refuse-net", "0x100", "5557"});
    EXPECT_EQ(sender.SendDatagram(to, "d", 1), STATUS_SUCCESS);
    ctl({"refuse", "none"});
    EXPECT_EQ(server.datagrams, "a|b|");
  }
}

TEST_F(NetworkMonitorTest, ManySendersReportOneFirstSend) {
  ASSERT_EQ(Load(), STATUS_SUCCESS) << log();
  Server server;
  ASSERT_EQ(server.Start(u"\\Device\\Tcp", kServer, 1, true), STATUS_SUCCESS);
  Endpoint ca, cc;
  Client(&ca, &cc);
  ASSERT_EQ(cc.Connect(kServer), STATUS_SUCCESS);
  Reports();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (cc.Send("x", 1) == STATUS_SUCCESS) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads);
  int first = 0, sends = 0;
  for (const std::string& c : Classes()) {
    first += c == "0x200";
    sends += c == "0x20";
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(sends, kThreads);
}

TEST_F(NetworkMonitorTest, EventsFlowWithTheMaskAtZeroAndStopWithTheListener) {
  ASSERT_EQ(Load(), STATUS_SUCCESS) << log();
  ctl({"mask", "net", "1", "0"});
  Endpoint a;
  ASSERT_EQ(a.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(127, 0, 0, 1, 7000)), STATUS_SUCCESS);
  EXPECT_EQ(Classes(), (Strings{"0x2"}));
  ctl({"mask", "net", "0", "0x1FFC"});
  Endpoint b;
  ASSERT_EQ(b.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(127, 0, 0, 1, 7001)), STATUS_SUCCESS);
  EXPECT_EQ(Classes(), Strings{});
}

TEST_F(NetworkMonitorTest, UnsupportedAddressesAreNotFollowed) {
  int64_t key = 0;
  bool created = false;
  ASSERT_EQ(rt().registry().open_key(
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\WMI\\Autologger\\"
                u"VykTrace\\{F9C1894F-8D9F-4945-BCEB-38F122EBBC36}",
                true, &created, &key),
            STATUS_SUCCESS);
  const uint32_t on = 1, flags = 0xF, level = 3;
  rt().registry().set_value(key, u"Enabled", 4, &on, 4);
  rt().registry().set_value(key, u"EnableFlags", 4, &flags, 4);
  rt().registry().set_value(key, u"EnableLevel", 4, &level, 4);
  ASSERT_EQ(Load(), STATUS_SUCCESS) << log();
  Endpoint ca, cc;
  Client(&ca, &cc);
  Reports();
  // A connect to an IPv4 address of length 13.
  Endpoint::Request* r = cc.Build(TDI_CONNECT);
  tdi::MakeTransportAddress(kServer, &r->address);
  r->address.ip.AddressLength = 13;
  r->info.RemoteAddressLength = sizeof r->address.ip;
  r->info.RemoteAddress = &r->address;
  TdiParameters<TDI_REQUEST_KERNEL_CONNECT>(IoGetNextIrpStackLocation(r->irp))
      ->RequestConnectionInformation = &r->info;
  cc.Start(r);
  EXPECT_EQ(Endpoint::Wait(r), STATUS_INVALID_ADDRESS_COMPONENT);
  Endpoint::Free(r);
  EXPECT_EQ(Reports(), Strings{});
  EXPECT_NE(read_log("wpp.txt").find("} 16 flags"), std::string::npos) << read_log("wpp.txt");
}

TEST_F(NetworkMonitorTest, TheSixDevicesItNeedsDecideTheStart) {
  struct Case {
    const char* name;
    tdi::TransportOptions options;
    NTSTATUS expected;
  };
  tdi::TransportOptions no6, no_tcp, no_udp;
  no6.tcp6 = no6.udp6 = false;
  no_tcp.tcp = false;
  no_udp.udp = false;
  // The start that succeeds comes last: the driver stays loaded.
  const Case cases[] = {{"without \\Device\\Tcp", no_tcp, STATUS_INSUFFICIENT_RESOURCES},
                        {"without \\Device\\Udp", no_udp, STATUS_INSUFFICIENT_RESOURCES},
                        {"without the IPv6 devices", no6, STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.options), c.expected) << log();
    for (const char16_t* name :
         {u"\\Device\\Tcp", u"\\Device\\Tcp6", u"\\Device\\Udp", u"\\Device\\Udp6"}) {
      UNICODE_STRING u;
      RtlInitUnicodeString(&u, name);
      PFILE_OBJECT f = nullptr;
      PDEVICE_OBJECT top = nullptr;
      if (!NT_SUCCESS(IoGetDeviceObjectPointer(&u, 0, &f, &top))) continue;
      // Attached when started; nothing left attached when not.
      EXPECT_EQ(f->DeviceObject->AttachedDevice != nullptr, NT_SUCCESS(c.expected));
      ObDereferenceObject(f);
    }
    if (loaded_) reinterpret_cast<void (*)()>(rt().module_symbol(u"vykmonn", "VykmonnTeardown"))();
    loaded_ = false;
    tdi::StopTransport();
  }
}

TEST_F(NetworkMonitorTest, TablesAreEmptyAfterManyConnections) {
  ASSERT_EQ(Load(), STATUS_SUCCESS) << log();
  ctl({"mask", "net", "0", "0x1FFC"});  // not judged: this is about the tables
  constexpr int kConnections = 10000;
  {
    Server server;
    ASSERT_EQ(server.address.OpenAddress(u"\\Device\\Tcp", kServer), STATUS_SUCCESS);
    ASSERT_EQ(server.address.SetEventHandler(TDI_EVENT_CONNECT,
                                             reinterpret_cast<PVOID>(&Server::OnConnect), &server),
              STATUS_SUCCESS);
    for (int i = 0; i < kConnections; ++i) {
      auto sc = std::make_unique<Endpoint>();
      ASSERT_EQ(sc->OpenConnection(u"\\Device\\Tcp", sc.get()), STATUS_SUCCESS);
      ASSERT_EQ(sc->Associate(server.address), STATUS_SUCCESS);
      server.accepts.push_back(sc->Build(TDI_ACCEPT));
      server.connections.push_back(std::move(sc));
      Endpoint ca, cc;
      Client(&ca, &cc);
      ASSERT_EQ(cc.Connect(kServer), STATUS_SUCCESS);
      ASSERT_EQ(cc.Send("x", 1), STATUS_SUCCESS);
      if (i == 0) {
        ULONG a = 0, c = 0, h = 0;
        Counts(&a, &c, &h);
        EXPECT_EQ(a, 2u);  // the server's and this client's
        EXPECT_EQ(c, 2u);
        EXPECT_EQ(h, 1u);
      }
      Endpoint::Free(server.accepts.back());
      server.accepts.pop_back();
      server.connections.back()->Close();
      server.connections.pop_back();
      --server.next;
    }
  }
  ULONG a = 1, c = 1, h = 1;
  Counts(&a, &c, &h);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(reinterpret_cast<LONG (*)()>(rt().module_symbol(u"vykmonn", "VykmonnFilterEntries"))(),
            0);
}

}  // namespace
}  // namespace vyk::test
