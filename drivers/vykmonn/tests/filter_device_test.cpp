// The filter device on \Device\Tcp with an owner of the test's own: what
// passes untouched, refusals, clones and their cancel, the owner going away,
// destroy with requests in flight, and the pending path in every
// combination, each request completed once and no entry left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "drivers/vykmonn/filter_device.h"
#include "platform/kernel/tdi/client.h"
#include "platform/kernel/tdi/transport.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::vykmonn {
namespace {

using tdi::Endpoint;
using tdi::SockAddress;

PVOID Allocate(ULONG64 size, LONG, ULONG tag, LONG) {
  return ExAllocatePoolWithTag(NonPagedPool, size, tag);
}
void Release(PVOID block, ULONG64, LONG) { ExFreePoolWithTag(block, kTagDevice); }

PDRIVER_OBJECT g_driver = nullptr;
NTSTATUS ToyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g_driver = driver;
  return STATUS_SUCCESS;
}

struct Check : RequestCheck {
  std::atomic<bool> may_wait{true};
  void DestroyCheck() override {}
  BOOLEAN MayWait(PIRP) override { return may_wait; }
};

// Follows (asks for completion of) the requests of one minor function and
// refuses those of another.
struct Owner : FilterOwner {
  std::atomic<int> seen{0}, completions{0};
  std::atomic<int> follow{-1}, refuse{-1};
  std::atomic<NTSTATUS> completion_answer{STATUS_SUCCESS};
  std::atomic<KIRQL> completion_irql{0xFF};
  NTSTATUS PreDispatch(FilterDevice*, PIRP irp, BOOLEAN* needs) override {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) return STATUS_SUCCESS;
    ++seen;
    if (s->MinorFunction == refuse) return STATUS_UNSUCCESSFUL;
    *needs = s->MinorFunction == follow;
    return STATUS_SUCCESS;
  }
  NTSTATUS Completion(FilterDevice*, PIRP) override {
    ++completions;
    completion_irql = KeGetCurrentIrql();
    return completion_answer;
  }
  void DestroyOwner() override {}
};

class FilterDeviceTest : public kernel::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    MON_Allocate = Allocate;
    MON_Release = Release;
    ASSERT_EQ(tdi::StartTransport(), STATUS_SUCCESS);
    ASSERT_EQ(rt().load_driver(u"ToyNetFilter", ToyEntry), STATUS_SUCCESS);
    filter_ = FilterDevice::Create(g_driver, u"\\Device\\Tcp", &check_);
    ASSERT_NE(filter_, nullptr);
    Connect();
    filter_->SetOwner(&owner_);
  }
  void TearDown() override {
    client_.Close();
    client_address_.Close();
    server_.Close();
    server_address_.Close();
    if (filter_) filter_->Destroy(1);
    tdi::StopTransport();
    tdi::SetCompleteAtOnce(false);
    KernelTest::TearDown();
  }
  // A connected pair on 127.0.0.1:5555, made before the owner is set.
  void Connect() {
    const SockAddress at = SockAddress::ipv4(127, 0, 0, 1, 5555);
    ASSERT_EQ(server_address_.OpenAddress(u"\\Device\\Tcp", at), STATUS_SUCCESS);
    ASSERT_EQ(server_.OpenConnection(u"\\Device\\Tcp", &server_), STATUS_SUCCESS);
    ASSERT_EQ(server_.Associate(server_address_), STATUS_SUCCESS);
    Endpoint::Request* listen = server_.Build(TDI_LISTEN);
    server_.Start(listen);
    ASSERT_EQ(client_address_.OpenAddress(u"\\Device\\Tcp", SockAddress{}), STATUS_SUCCESS);
    ASSERT_EQ(client_.OpenConnection(u"\\Device\\Tcp", &client_), STATUS_SUCCESS);
    ASSERT_EQ(client_.Associate(client_address_), STATUS_SUCCESS);
    ASSERT_EQ(client_.Connect(at), STATUS_SUCCESS);
    EXPECT_EQ(Endpoint::Wait(listen), STATUS_SUCCESS);
    Endpoint::Free(listen);
  }
  // A receive on the server's connection, with stack_size locations.
  Endpoint::Request* BuildReceive(char* buf, ULONG size, CCHAR stack_size = 0) {
    Endpoint::Request* r = server_.Build(TDI_RECEIVE, buf, size, stack_size);
    *TdiParameters<TDI_REQUEST_KERNEL_RECEIVE>(IoGetNextIrpStackLocation(r->irp)) = {size, 0};
    return r;
  }
  // What reached the server's side (a marker sent last ends it).
  std::string Drain() {
    owner_.follow = owner_.refuse = -1;
    EXPECT_EQ(client_.Send(".", 1), STATUS_SUCCESS);
    std::string out;
    char buf[64];
    ULONG_PTR got = 0;
    while ((out.empty() || out.back() != '.') &&
           NT_SUCCESS(server_.Receive(buf, sizeof buf, &got)) && got)
      out.append(buf, got);
    if (!out.empty()) out.pop_back();
    return out;
  }
  // Waits until the transport holds the request (its cancel routine set).
  static void WaitQueued(PIRP irp) {
    for (int i = 0; i < 5000 && !__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Check check_;
  Owner owner_;
  FilterDevice* filter_ = nullptr;
  Endpoint server_address_, server_, client_address_, client_;
};

TEST_F(FilterDeviceTest, RequestsAtDispatchLevelOrWithoutAnOwnerPassUntouched) {
  owner_.refuse = TDI_SEND;  // would refuse it, if it saw it
  struct Case {
    const char* name;
    bool at_dispatch;
    bool owner;
  } const cases[] = {{"at DISPATCH_LEVEL", true, true}, {"after SetOwner(NULL)", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_.refuse = TDI_SEND;
    filter_->SetOwner(c.owner ? &owner_ : nullptr);
    const int seen = owner_.seen;
    Endpoint::Request* r = client_.Build(TDI_SEND, const_cast<char*>("abc"), 3);
    *TdiParameters<TDI_REQUEST_KERNEL_SEND>(IoGetNextIrpStackLocation(r->irp)) = {3, 0};
    if (c.at_dispatch) {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      client_.Start(r);
      KeLowerIrql(old);
    } else {
      client_.Start(r);
    }
    EXPECT_EQ(Endpoint::Wait(r), STATUS_SUCCESS);
    EXPECT_EQ(r->iosb.Information, 3u);
    Endpoint::Free(r);
    EXPECT_EQ(owner_.seen, seen);
    EXPECT_EQ(Drain(), "abc");
  }
  EXPECT_EQ(filter_->EntriesLive(), 0);
}

TEST_F(FilterDeviceTest, ARefusedRequestIsDeniedAndNeverReachesTheTransport) {
  owner_.refuse = TDI_SEND;
  EXPECT_EQ(client_.Send("abc", 3), STATUS_ACCESS_DENIED);
  owner_.refuse = -1;
  EXPECT_EQ(Drain(), "");
  EXPECT_EQ(filter_->EntriesLive(), 0);
}

TEST_F(FilterDeviceTest, ARequestWithoutALocationForTheTransportIsCloned) {
  owner_.follow = TDI_RECEIVE;
  const CCHAR transport_locations = server_.transport()->StackSize;
  for (bool may_wait : {false, true}) {
    SCOPED_TRACE(may_wait ? "may wait" : "may not wait");
    check_.may_wait = may_wait;
    const int completions = owner_.completions;
    // Completed with the clone's status and length.
    char buf[16] = {};
    Endpoint::Request* r = BuildReceive(buf, sizeof buf, transport_locations);
    auto started = std::async(std::launch::async, [&] { return server_.Start(r); });
    WaitQueued(r->irp);  // the clone's, at the transport, or the parent's
    ASSERT_EQ(client_.Send("hi", 2), STATUS_SUCCESS);
    EXPECT_EQ(Endpoint::Wait(r), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buf, r->iosb.Information), "hi");
    started.get();
    Endpoint::Free(r);
    // Cancelling the parent cancels the clone.
    r = BuildReceive(buf, sizeof buf, transport_locations);
    started = std::async(std::launch::async, [&] { return server_.Start(r); });
    WaitQueued(r->irp);
    ASSERT_NE(__atomic_load_n(&r->irp->CancelRoutine, __ATOMIC_SEQ_CST), nullptr);
    IoCancelIrp(r->irp);
    EXPECT_EQ(Endpoint::Wait(r), STATUS_CANCELLED);
    started.get();
    Endpoint::Free(r);
    rt().drain_work_items();
    EXPECT_EQ(owner_.completions, completions + 2);
  }
  EXPECT_EQ(Drain(), "");
  EXPECT_EQ(filter_->EntriesLive(), 0);
}

TEST_F(FilterDeviceTest, ThePendingPathCompletesEachRequestOnce) {
  struct Case {
    bool may_wait, at_once;
    enum { success, error, cancel } outcome;
  };
  std::vector<Case> cases;
  for (bool w : {false, true})
    for (bool o : {false, true})
      for (auto out : {Case::success, Case::error, Case::cancel}) cases.push_back({w, o, out});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.may_wait ? "may wait" : "may not wait") +
                 (c.at_once ? ", at once" : ", pending") + ", outcome " +
                 std::to_string(c.outcome));
    check_.may_wait = c.may_wait;
    tdi::SetCompleteAtOnce(c.at_once);
    const int completions = owner_.completions;
    NTSTATUS expected = STATUS_SUCCESS;
    if (c.outcome == Case::cancel) {
      owner_.follow = TDI_RECEIVE;
      char buf[8];
      Endpoint::Request* r = BuildReceive(buf, sizeof buf);
      auto started = std::async(std::launch::async, [&] { return server_.Start(r); });
      WaitQueued(r->irp);
      IoCancelIrp(r->irp);
      EXPECT_EQ(Endpoint::Wait(r), STATUS_CANCELLED);
      started.get();
      Endpoint::Free(r);
      expected = STATUS_CANCELLED;
    } else {
      owner_.follow = TDI_SEND;
      Endpoint other;  // a connection that never connected
      if (c.outcome == Case::error) {
        owner_.follow = -1;
        ASSERT_EQ(other.OpenConnection(u"\\Device\\Tcp", &other), STATUS_SUCCESS);
        owner_.follow = TDI_SEND;
        expected = STATUS_INVALID_CONNECTION;
      }
      Endpoint& from = c.outcome == Case::error ? other : client_;
      ULONG_PTR sent = 0;
      EXPECT_EQ(from.Send("xy", 2, 0, &sent), expected);
      if (c.outcome == Case::success) {
        EXPECT_EQ(sent, 2u);
      }
    }
    rt().completion_pool().drain();
    rt().drain_work_items();
    EXPECT_EQ(owner_.completions, completions + 1);
    // The completion work runs at PASSIVE_LEVEL whoever completes.
    EXPECT_EQ(owner_.completion_irql, PASSIVE_LEVEL);
    EXPECT_EQ(filter_->EntriesLive(), 0);
    EXPECT_EQ(filter_->EntriesInTable(), 0u);
    owner_.follow = -1;
    if (c.outcome == Case::success) {
      EXPECT_EQ(Drain(), "xy");
    }
  }
  // An error from the completion work cancels a successful request.
  check_.may_wait = false;
  owner_.follow = TDI_SEND;
  owner_.completion_answer = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(client_.Send("z", 1), STATUS_CANCELLED);
}

TEST_F(FilterDeviceTest, DestroyWaitsForRequestsInFlight) {
  owner_.follow = TDI_RECEIVE;
  check_.may_wait = false;
  char buf[8];
  Endpoint::Request* r = BuildReceive(buf, sizeof buf);
  EXPECT_EQ(server_.Start(r), STATUS_PENDING);
  std::atomic<bool> destroyed{false};
  FilterDevice* f = filter_;
  filter_ = nullptr;
  std::thread destroy([&] {
    f->Destroy(1);
    destroyed = true;
  });
  // Still waiting while the receive is below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(destroyed);
  ASSERT_EQ(client_.Send("go", 2), STATUS_SUCCESS);
  EXPECT_EQ(Endpoint::Wait(r), STATUS_SUCCESS);
  destroy.join();
  EXPECT_TRUE(destroyed);
  Endpoint::Free(r);
  EXPECT_EQ(owner_.completions, 1);
}

}  // namespace
}  // namespace vyk::vykmonn
