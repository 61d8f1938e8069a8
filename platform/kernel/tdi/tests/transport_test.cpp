// The simulated transport through its kernel-mode client: connections by
// connect handler and by listen, data to the receive handlers and to
// TDI_RECEIVE, datagrams, the address query, and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/tdi/client.h"
#include "platform/kernel/tdi/tests/test_server.h"
#include "platform/kernel/tdi/transport.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::tdi {
namespace {

using kernel::test::KernelTest;

const SockAddress kServer = SockAddress::ipv4(127, 0, 0, 1, 5555);

using Server = TestServer;

class TransportTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(StartTransport(), STATUS_SUCCESS);
  }
  void TearDown() override {
    StopTransport();
    SetCompleteAtOnce(false);
    KernelTest::TearDown();
  }
  // A client connection object associated with its own address object.
  void Client(std::u16string_view device, Endpoint* address, Endpoint* connection) {
    SockAddress any;
    any.type =
        device.find(u'6') != std::u16string_view::npos ? TDI_ADDRESS_TYPE_IP6 : TDI_ADDRESS_TYPE_IP;
    ASSERT_EQ(address->OpenAddress(device, any), STATUS_SUCCESS);
    ASSERT_EQ(connection->OpenConnection(device, connection), STATUS_SUCCESS);
    ASSERT_EQ(connection->Associate(*address), STATUS_SUCCESS);
  }
};

TEST_F(TransportTest, AConnectionCarriesDataBothWaysAndIndicationsComeAtDispatchLevel) {
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "completed at once" : "completed through the pool");
    SetCompleteAtOnce(at_once);
    Server server;
    ASSERT_EQ(server.Start(u"\\Device\\Tcp", kServer, 1), STATUS_SUCCESS);
    ASSERT_EQ(server.address.SetEventHandler(TDI_EVENT_RECEIVE,
                                             reinterpret_cast<PVOID>(&Server::OnReceive), &server),
              STATUS_SUCCESS);
    ASSERT_EQ(server.address.SetEventHandler(TDI_EVENT_RECEIVE_EXPEDITED,
                                             reinterpret_cast<PVOID>(&Server::OnReceive), &server),
              STATUS_SUCCESS);
    Endpoint ca, cc;
    Client(u"\\Device\\Tcp", &ca, &cc);
    ASSERT_EQ(cc.Connect(kServer), STATUS_SUCCESS);
    EXPECT_EQ(Endpoint::Wait(server.accepts[0]), STATUS_SUCCESS);
    SockAddress client_local;
    ASSERT_EQ(cc.QueryAddress(&client_local), STATUS_SUCCESS);
    EXPECT_EQ(server.last_peer.port, client_local.port);
    EXPECT_GE(client_local.port, 49152);
    EXPECT_EQ(GetTransportCounts().connected, 2u);

    ULONG_PTR sent = 0;
    ASSERT_EQ(cc.Send("hello", 5, 0, &sent), STATUS_SUCCESS);
    EXPECT_EQ(sent, 5u);
    ASSERT_EQ(cc.Send("!", 1, TDI_SEND_EXPEDITED), STATUS_SUCCESS);
    EXPECT_EQ(server.received, "hello");
    EXPECT_EQ(server.expedited, "!");
    for (KIRQL irql : server.irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);

    // The client registered no handler: its data waits for TDI_RECEIVE.
    ASSERT_EQ(server.connections[0]->Send("world", 5), STATUS_SUCCESS);
    char buf[16] = {};
    ULONG_PTR got = 0;
    ASSERT_EQ(cc.Receive(buf, 3, &got), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "wor");
    ASSERT_EQ(cc.Receive(buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "ld");

    // A receive that waits gets the next send.
    Endpoint::Request* r = cc.Build(TDI_RECEIVE, buf, sizeof buf);
    *TdiParameters<TDI_REQUEST_KERNEL_RECEIVE>(IoGetNextIrpStackLocation(r->irp)) = {sizeof buf, 0};
    EXPECT_EQ(cc.Start(r), STATUS_PENDING);
    ASSERT_EQ(server.connections[0]->Send("late", 4), STATUS_SUCCESS);
    EXPECT_EQ(Endpoint::Wait(r), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buf, r->iosb.Information), "late");
    Endpoint::Free(r);

    ASSERT_EQ(cc.Disconnect(), STATUS_SUCCESS);
    EXPECT_EQ(server.disconnects, 0);  // no disconnect handler registered
    EXPECT_EQ(server.connections[0]->Send("x", 1), STATUS_INVALID_CONNECTION);
    ASSERT_EQ(server.connections[0]->Receive(buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 0u);  // the peer's orderly release
  }
  EXPECT_EQ(GetTransportCounts().addresses, 0u);
  EXPECT_EQ(GetTransportCounts().connections, 0u);
}

TEST_F(TransportTest, ConnectsThatFindNoTakerAreRefused) {
  Endpoint ca, cc;
  Client(u"\\Device\\Tcp", &ca, &cc);
  EXPECT_EQ(cc.Connect(kServer), STATUS_CONNECTION_REFUSED);  // nobody bound
  Server server;
  ASSERT_EQ(server.Start(u"\\Device\\Tcp", kServer, 0), STATUS_SUCCESS);
  EXPECT_EQ(cc.Connect(kServer), STATUS_CONNECTION_REFUSED);  // the handler says no
  EXPECT_EQ(GetTransportCounts().connected, 0u);
  // IPv4 and IPv6 are apart: the same port on Tcp6 is another address.
  Endpoint ca6, cc6;
  Client(u"\\Device\\Tcp6", &ca6, &cc6);
  EXPECT_EQ(cc6.Connect(SockAddress::ipv6_loopback(5555)), STATUS_CONNECTION_REFUSED);
  EXPECT_EQ(cc6.Connect(kServer), STATUS_INVALID_ADDRESS_COMPONENT);
}

TEST_F(TransportTest, AListenTakesAConnectionAndEndsWhenCancelled) {
  Endpoint la, lc;
  ASSERT_EQ(la.OpenAddress(u"\\Device\\Tcp6", SockAddress::ipv6_loopback(7000)), STATUS_SUCCESS);
  ASSERT_EQ(lc.OpenConnection(u"\\Device\\Tcp6", &lc), STATUS_SUCCESS);
  ASSERT_EQ(lc.Associate(la), STATUS_SUCCESS);
  Endpoint::Request* listen = lc.Build(TDI_LISTEN);
  EXPECT_EQ(lc.Start(listen), STATUS_PENDING);
  Endpoint ca, cc;
  Client(u"\\Device\\Tcp6", &ca, &cc);
  ASSERT_EQ(cc.Connect(SockAddress::ipv6_loopback(7000)), STATUS_SUCCESS);
  EXPECT_EQ(Endpoint::Wait(listen), STATUS_SUCCESS);
  Endpoint::Free(listen);
  ASSERT_EQ(cc.Send("ab", 2), STATUS_SUCCESS);
  char buf[4];
  ULONG_PTR got = 0;
  ASSERT_EQ(lc.Receive(buf, sizeof buf, &got), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "ab");

  // A second listen waits until it is cancelled.
  Endpoint lc2;
  ASSERT_EQ(lc2.OpenConnection(u"\\Device\\Tcp6", &lc2), STATUS_SUCCESS);
  ASSERT_EQ(lc2.Associate(la), STATUS_SUCCESS);
  listen = lc2.Build(TDI_LISTEN);
  EXPECT_EQ(lc2.Start(listen), STATUS_PENDING);
  IoCancelIrp(listen->irp);
  EXPECT_EQ(Endpoint::Wait(listen), STATUS_CANCELLED);
  Endpoint::Free(listen);
  // Closing a connection with a receive waiting ends the receive.
  Endpoint::Request* r = cc.Build(TDI_RECEIVE, buf, sizeof buf);
  *TdiParameters<TDI_REQUEST_KERNEL_RECEIVE>(IoGetNextIrpStackLocation(r->irp)) = {sizeof buf, 0};
  EXPECT_EQ(cc.Start(r), STATUS_PENDING);
  lc.Close();
  EXPECT_EQ(Endpoint::Wait(r), STATUS_CONNECTION_RESET);
  Endpoint::Free(r);
}

TEST_F(TransportTest, ChainedReceivesAreKeptUntilReturned) {
  Server server;
  ASSERT_EQ(server.Start(u"\\Device\\Tcp", kServer, 1), STATUS_SUCCESS);
  ASSERT_EQ(server.address.SetEventHandler(TDI_EVENT_CHAINED_RECEIVE,
                                           reinterpret_cast<PVOID>(&Server::OnChained), &server),
            STATUS_SUCCESS);
  Endpoint ca, cc;
  Client(u"\\Device\\Tcp", &ca, &cc);
  ASSERT_EQ(cc.Connect(kServer), STATUS_SUCCESS);
  ASSERT_EQ(cc.Send("one", 3), STATUS_SUCCESS);
  server.keep_chain = true;
  ASSERT_EQ(cc.Send("two", 3), STATUS_SUCCESS);
  EXPECT_EQ(server.received, "onetwo");
  EXPECT_EQ(GetTransportCounts().held_chains, 1u);
  TdiReturnChainedReceives(&server.kept_chain, 1);
  EXPECT_EQ(GetTransportCounts().held_chains, 0u);
}

TEST_F(TransportTest, DatagramsReachTheBoundAddress) {
  Server server;
  ASSERT_EQ(server.address.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(0, 0, 0, 0, 5557)),
            STATUS_SUCCESS);
  Endpoint sender;
  ASSERT_EQ(sender.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(127, 0, 0, 1, 6000)),
            STATUS_SUCCESS);
  const SockAddress to = SockAddress::ipv4(127, 0, 0, 1, 5557);
  ASSERT_EQ(sender.SendDatagram(to, "lost", 4), STATUS_SUCCESS);  // no handler yet
  EXPECT_EQ(GetTransportCounts().datagrams_dropped, 1u);
  ASSERT_EQ(server.address.SetEventHandler(TDI_EVENT_RECEIVE_DATAGRAM,
                                           reinterpret_cast<PVOID>(&Server::OnDatagram), &server),
            STATUS_SUCCESS);
  ASSERT_EQ(sender.SendDatagram(to, "a", 1), STATUS_SUCCESS);
  ASSERT_EQ(sender.SendDatagram(to, "bc", 2), STATUS_SUCCESS);
  EXPECT_EQ(server.datagrams, "a|bc|");
  EXPECT_EQ(server.last_peer.text(), "127.0.0.1:6000");
  for (KIRQL irql : server.irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
  // A datagram to a port nobody holds is dropped, and the send succeeds.
  EXPECT_EQ(sender.SendDatagram(SockAddress::ipv4(127, 0, 0, 1, 1), "x", 1), STATUS_SUCCESS);
  EXPECT_EQ(GetTransportCounts().datagrams_dropped, 2u);
}

TEST_F(TransportTest, AddressesAreBoundOnce) {
  Endpoint a, b, c, d;
  ASSERT_EQ(a.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(127, 0, 0, 1, 5000)), STATUS_SUCCESS);
  EXPECT_EQ(b.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(127, 0, 0, 1, 5000)),
            STATUS_ADDRESS_ALREADY_EXISTS);
  EXPECT_EQ(b.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(0, 0, 0, 0, 5000)),
            STATUS_ADDRESS_ALREADY_EXISTS);
  // Another protocol or family is another space.
  EXPECT_EQ(c.OpenAddress(u"\\Device\\Tcp", SockAddress::ipv4(127, 0, 0, 1, 5000)), STATUS_SUCCESS);
  EXPECT_EQ(d.OpenAddress(u"\\Device\\Udp6", SockAddress::ipv6_loopback(5000)), STATUS_SUCCESS);
  // An address of the other family is refused.
  Endpoint e;
  EXPECT_EQ(e.OpenAddress(u"\\Device\\Udp6", SockAddress::ipv4(127, 0, 0, 1, 5001)),
            STATUS_INVALID_ADDRESS_COMPONENT);
  SockAddress seen;
  ASSERT_EQ(d.QueryAddress(&seen), STATUS_SUCCESS);
  EXPECT_EQ(seen.text(), "[::1]:5000");
  a.Close();
  EXPECT_EQ(b.OpenAddress(u"\\Device\\Udp", SockAddress::ipv4(127, 0, 0, 1, 5000)), STATUS_SUCCESS);
}

TEST_F(TransportTest, OnlyTheDevicesAskedForExist) {
  StopTransport();
  TransportOptions o;
  o.tcp6 = o.udp6 = false;
  ASSERT_EQ(StartTransport(o), STATUS_SUCCESS);
  Endpoint a;
  EXPECT_EQ(a.OpenAddress(u"\\Device\\Tcp", kServer), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(a.OpenAddress(u"\\Device\\Tcp6", SockAddress::ipv6_loopback(1))));
}

}  // namespace
}  // namespace vyk::tdi
