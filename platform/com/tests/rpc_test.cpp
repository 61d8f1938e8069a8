#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/client.h"
#include "platform/com/frame.h"
#include "platform/com/tests/test_object.h"

namespace vyk::com {
namespace {

using namespace vyk::com::testing;
using namespace std::chrono_literals;

class Rpc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyk-com-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VYK_ROOT", root_.c_str(), 1);
    path_ = root_ + "/run/hostapi.sock";
  }
  void TearDown() override {
    obj_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  TestObject& start(ServerOptions o = {}) {
    obj_ = std::make_unique<TestObject>(o);
    EXPECT_EQ(obj_->start(path_), S_OK);
    return *obj_;
  }

  std::unique_ptr<Client> connect(Delivery d = Delivery::ReaderThread) {
    std::unique_ptr<Client> c;
    EXPECT_EQ(Client::connect(obj_->options(d), &c), S_OK);
    return c;
  }

  // A bare socket for sending what a proper client never would.
  int raw_connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  static bool send_frame(int fd, const Frame& f) {
    std::vector<uint8_t> b;
    return SUCCEEDED(encode_frame(f, &b)) && write_all(fd, b.data(), b.size());
  }

  // The next reply on a raw socket; hr is E_UNEXPECTED when the server
  // closed instead.
  static Frame read_reply(int fd) {
    std::vector<uint8_t> body;
    Frame f;
    f.hr = E_UNEXPECTED;
    if (read_frame(fd, kDefaultMaxFrame, &body) == ReadResult::Ok)
      decode_frame(body.data(), body.size(), &f);
    return f;
  }

  static Frame create_frame() {
    Frame f;
    f.kind = FrameKind::Create;
    f.seq = 1;
    f.name = kProgId;
    return f;
  }

  template <class Pred>
  static bool eventually(Pred p) {
    for (int i = 0; i < 1000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return p();
  }

  std::string root_, path_;
  std::unique_ptr<TestObject> obj_;
};

Variant array_of(VARTYPE vt, std::vector<Variant> elems) {
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(elems.size()));
  for (LONG i = 0; i < static_cast<LONG>(elems.size()); ++i) {
    VARIANT& e = *elems[static_cast<size_t>(i)].get();
    if (vt == VT_VARIANT)
      SafeArrayPutElement(psa, &i, &e);
    else if (vt == VT_BSTR)
      SafeArrayPutElement(psa, &i, e.bstrVal);
    else
      SafeArrayPutElement(psa, &i, &e.llVal);
  }
  return Variant::array(psa);
}

// Values that must come back exactly as they went, through a real call.
TEST_F(Rpc, EveryValueShapeRoundTrips) {
  start();
  auto c = connect();
  const char16_t nul_text[] = {u'a', 0, u'b'};
  Variant embedded;
  embedded->vt = VT_BSTR;
  embedded->bstrVal = SysAllocStringLen(nul_text, 3);
  Variant raw_bool;  // a BOOL that is neither -1 nor 0 travels as it is
  raw_bool->vt = VT_BOOL;
  raw_bool->boolVal = 1;
  Variant empty_array = Variant::array(SafeArrayCreateVector(VT_BSTR, 0, 0));
  Variant null_array;
  null_array->vt = VT_ARRAY | VT_I4;
  null_array->parray = nullptr;

  std::vector<Variant> values;
  values.push_back(Variant());
  values.push_back(Variant::null());
  values.push_back(Variant::i2(-32768));
  values.push_back(Variant::i4(-5));
  values.push_back(Variant::ui1(255));
  values.push_back(Variant::ui4(0xFFFFFFFFu));
  values.push_back(Variant::i8(-(1LL << 62)));
  values.push_back(Variant::ui8(~0ULL));
  values.push_back(Variant::r8(-0.125));
  values.push_back(Variant::boolean(true));
  values.push_back(Variant::boolean(false));
  values.push_back(std::move(raw_bool));
  values.push_back(Variant::null_bstr());
  values.push_back(Variant::bstr(u""));
  values.push_back(std::move(embedded));
  values.push_back(Variant::bstr(u"\u00e9\U0001F600"));
  values.push_back(array_of(VT_I2, [] {
    std::vector<Variant> v;
    v.push_back(Variant::i2(-1));
    v.push_back(Variant::i2(7));
    return v;
  }()));
  values.push_back(array_of(VT_I4, [] {
    std::vector<Variant> v;
    v.push_back(Variant::i4(1));
    v.push_back(Variant::i4(-2));
    return v;
  }()));
  values.push_back(array_of(VT_UI1, [] {
    std::vector<Variant> v;
    for (int i = 0; i < 5; ++i) v.push_back(Variant::ui1(static_cast<BYTE>(250 + i)));
    return v;
  }()));
  values.push_back(array_of(VT_UI4, [] {
    std::vector<Variant> v;
    v.push_back(Variant::ui4(4000000000u));
    return v;
  }()));
  values.push_back(array_of(VT_I8, [] {
    std::vector<Variant> v;
    v.push_back(Variant::i8(-3));
    v.push_back(Variant::i8(1LL << 40));
    return v;
  }()));
  values.push_back(array_of(VT_UI8, [] {
    std::vector<Variant> v;
    v.push_back(Variant::ui8(1ULL << 63));
    return v;
  }()));
  values.push_back(array_of(VT_R8, [] {
    std::vector<Variant> v;
    v.push_back(Variant::r8(3.5));
    return v;
  }()));
  values.push_back(array_of(VT_BOOL, [] {
    std::vector<Variant> v;
    v.push_back(Variant::boolean(true));
    v.push_back(Variant::boolean(false));
    return v;
  }()));
  values.push_back(array_of(VT_BSTR, [] {
    std::vector<Variant> v;
    v.push_back(Variant::bstr(u"x"));
    v.push_back(Variant::null_bstr());
    v.push_back(Variant::bstr(u""));
    return v;
  }()));
  values.push_back(array_of(VT_VARIANT, [] {
    std::vector<Variant> v;
    v.push_back(Variant::bstr(u"path"));
    v.push_back(Variant::boolean(true));
    v.push_back(Variant());
    SAFEARRAY* inner = SafeArrayCreateVector(VT_I4, 0, 1);
    v.push_back(Variant::array(inner));
    return v;
  }()));
  values.push_back(std::move(empty_array));
  values.push_back(std::move(null_array));

  for (const auto& v : values) {
    std::vector<Variant> outs;
    ASSERT_EQ(c->call(kEcho, std::span<const VARIANT>(v.get(), 1), &outs), S_OK)
        << variant_text(*v.get());
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_TRUE(variant_equal(*outs[0].get(), *v.get()))
        << variant_text(*v.get()) << " came back as " << variant_text(*outs[0].get());
  }
}

TEST_F(Rpc, ReplyCarriesHresultAndEveryOutValue) {
  start();
  auto c = connect();
  std::vector<Variant> in;
  in.push_back(Variant::i4(3));
  in.push_back(Variant::bstr(u"hello"));
  in.push_back(Variant::boolean(true));
  in.push_back(Variant::i4(41));
  std::vector<Variant> outs;
  ASSERT_EQ(c->call("typed", std::span<const VARIANT>(in[0].get(), in.size()), &outs), S_OK)
      << "names ignore case";
  ASSERT_EQ(outs.size(), 3u) << "two [out] and one [in,out]";
  EXPECT_EQ(outs[0].vt(), VT_I8);
  EXPECT_EQ(outs[0]->llVal, 3000000000LL);
  EXPECT_TRUE(variant_equal(*outs[1].get(), *Variant::bstr(u"hello").get()));
  EXPECT_EQ(outs[2].vt(), VT_I4);
  EXPECT_EQ(outs[2]->lVal, 42);

  // A failing method's out values still travel.
  ASSERT_EQ(c->call(kFailing, {}, &outs), E_ABORT);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_TRUE(variant_equal(*outs[0].get(), *Variant::bstr(u"partial").get()));
}

TEST_F(Rpc, CallsThatDoNotMatchTheMethodAreRefused) {
  start();
  auto c = connect();
  Variant i4 = Variant::i4(1), s = Variant::bstr(u"x");
  std::vector<Variant> wrong_type;
  wrong_type.push_back(Variant::bstr(u"not an I4"));
  wrong_type.push_back(Variant::bstr(u""));
  wrong_type.push_back(Variant::boolean(true));
  wrong_type.push_back(Variant::i4(0));
  struct Case {
    const char* what;
    DISPID id;
    const char* name;
    std::span<const VARIANT> args;
    HRESULT hr;
  };
  const Case cases[] = {
      {"unknown id", 99, nullptr, {}, DISP_E_MEMBERNOTFOUND},
      {"unknown name", 0, "NoSuchMethod", {}, DISP_E_UNKNOWNNAME},
      {"too few", kTyped, nullptr, std::span<const VARIANT>(i4.get(), 1), DISP_E_BADPARAMCOUNT},
      {"too many", kCaller, nullptr, std::span<const VARIANT>(i4.get(), 1), DISP_E_BADPARAMCOUNT},
      {"wrong type", kTyped, nullptr, std::span<const VARIANT>(wrong_type[0].get(), 4),
       DISP_E_TYPEMISMATCH},
      {"byref cannot travel", 0, nullptr, {}, DISP_E_BADVARTYPE},
  };
  for (const auto& k : cases) {
    if (k.hr == DISP_E_BADVARTYPE) {
      LONG x = 1;
      VARIANT byref;
      VariantInit(&byref);
      byref.vt = VT_I4 | VT_BYREF;
      byref.plVal = &x;
      EXPECT_EQ(c->call(kEcho, std::span<const VARIANT>(&byref, 1)), DISP_E_BADVARTYPE) << k.what;
      continue;
    }
    HRESULT hr = k.name ? c->call(k.name, k.args) : c->call(k.id, k.args);
    EXPECT_EQ(hr, k.hr) << k.what;
  }
  EXPECT_EQ(c->call(kEcho, std::span<const VARIANT>(s.get(), 1)), S_OK)
      << "the connection still serves";
}

TEST_F(Rpc, CreateChecksClassInterfaceAndCaller) {
  std::unique_ptr<Client> c;
  ConnectOptions none;
  none.socket_path = path_;
  none.class_name = kProgId;
  EXPECT_EQ(Client::connect(none, &c), REGDB_E_CLASSNOTREG) << "no server socket";

  auto& obj = start();
  auto o = obj.options();
  o.class_name = "Other.Class";
  EXPECT_EQ(Client::connect(o, &c), REGDB_E_CLASSNOTREG);
  o = obj.options();
  o.class_name = vyk::guid_format(kClsid);
  o.iid = kEvents;
  EXPECT_EQ(Client::connect(o, &c), E_NOINTERFACE);
  o.iid = kIid;
  EXPECT_EQ(Client::connect(o, &c), S_OK) << "the CLSID names the class too";

  obj.set_refuse(true);
  EXPECT_EQ(Client::connect(obj.options(), &c), E_ACCESSDENIED);
  EXPECT_EQ(c, nullptr);

  // A refused caller cannot skip Create and call or advise anyway.
  int fd = raw_connect();
  ASSERT_TRUE(send_frame(fd, create_frame()));
  EXPECT_EQ(read_reply(fd).hr, E_ACCESSDENIED);
  Frame call;
  call.kind = FrameKind::Call;
  call.seq = 2;
  call.id = kCaller;
  ASSERT_TRUE(send_frame(fd, call));
  EXPECT_EQ(read_reply(fd).hr, E_ACCESSDENIED);
  Frame adv;
  adv.kind = FrameKind::Advise;
  adv.seq = 3;
  adv.iid = kEvents;
  ASSERT_TRUE(send_frame(fd, adv));
  EXPECT_EQ(read_reply(fd).hr, E_ACCESSDENIED);
  ::close(fd);
}

TEST_F(Rpc, CallContextNamesTheCallingProcessAndThread) {
  start();
  auto c = connect();
  for (int round = 0; round < 2; ++round) {
    std::thread t([&] {
      std::vector<Variant> outs;
      ASSERT_EQ(c->call(kCaller, {}, &outs), S_OK);
      EXPECT_EQ(outs[0]->ulVal, static_cast<ULONG>(::getpid()));
      EXPECT_EQ(outs[1]->ulVal, static_cast<ULONG>(::getuid()));
      EXPECT_EQ(outs[2]->ulVal, static_cast<ULONG>(::gettid())) << "each call names its own thread";
    });
    t.join();
  }
  // A thread id that is not the peer's is not believed.
  int fd = raw_connect();
  ASSERT_TRUE(send_frame(fd, create_frame()));
  ASSERT_EQ(read_reply(fd).hr, S_OK);
  Frame call;
  call.kind = FrameKind::Call;
  call.seq = 2;
  call.id = kCaller;
  call.tid = 1;  // init's thread
  ASSERT_TRUE(send_frame(fd, call));
  Frame r = read_reply(fd);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.values[2]->ulVal, static_cast<ULONG>(::getpid()));
  ::close(fd);
}

TEST_F(Rpc, EightBlockingCallsAreServedInParallel) {
  start();
  // Each Block call returns only once all eight are inside the server at once.
  auto shared = connect();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<Client> own;
      Client* c = shared.get();
      if (i % 2) {  // half on connections of their own, half sharing one
        own = connect();
        c = own.get();
      }
      Variant n = Variant::i4(8);
      if (c->call(kBlock, std::span<const VARIANT>(n.get(), 1)) == S_OK) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

struct Recorder : EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<DISPID, LONG>> seen;
  void OnEvent(DISPID id, std::span<const VARIANT> args) override {
    std::lock_guard lock(mu);
    seen.emplace_back(id, args.empty() ? -1 : args[0].lVal);
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
};

TEST_F(Rpc, EverySinkGetsEveryEventOnceAndInOrder) {
  auto& obj = start();
  auto a = connect(Delivery::ReaderThread);
  auto b = connect(Delivery::Queue);
  auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
  uint32_t ca, cb;
  ASSERT_EQ(a->advise(kEvents, ra, &ca), S_OK);
  ASSERT_EQ(b->advise(kEvents, rb, &cb), S_OK);
  EXPECT_EQ(ca, 0u);
  EXPECT_EQ(cb, 1u);
  constexpr LONG kN = 2000;
  std::thread firer([&] {
    Variant n = Variant::i4(kN / 2);
    EXPECT_EQ(a->call(kFire, std::span<const VARIANT>(n.get(), 1)), S_OK);
  });
  firer.join();
  for (LONG i = kN / 2; i < kN; ++i) obj.fire_tick(i);
  // b drains its queue on this thread, as a user interface timer would.
  while (rb->count() < static_cast<size_t>(kN) && b->dispatch_events(2000) > 0) {
  }
  ASSERT_TRUE(eventually([&] { return ra->count() == static_cast<size_t>(kN); }));
  for (auto* r : {ra.get(), rb.get()}) {
    ASSERT_EQ(r->seen.size(), static_cast<size_t>(kN));
    for (LONG i = 0; i < kN; ++i)
      ASSERT_EQ(r->seen[static_cast<size_t>(i)], std::make_pair(kEventTick, i));
  }
}

TEST_F(Rpc, StopSendsShutdownToEverySinkThenCallsFail) {
  auto& obj = start();
  auto a = connect(Delivery::ReaderThread);
  auto b = connect(Delivery::Queue);
  auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
  uint32_t cookie;
  ASSERT_EQ(a->advise(kEvents, ra, &cookie), S_OK);
  ASSERT_EQ(b->advise(kEvents, rb, &cookie), S_OK);
  obj.fire_tick(1);
  HRESULT held = S_OK;
  std::thread waiting([&] { held = b->call(kHold, {}); });
  ASSERT_TRUE(eventually([&] { return obj.holding(); }));

  std::thread stopper([&] { obj.stop(); });
  ASSERT_TRUE(eventually([&] { return !a->connected() && !b->connected(); }));
  waiting.join();
  EXPECT_EQ(held, RPC_E_DISCONNECTED) << "a call in progress fails";
  while (b->dispatch_events(0) > 0) {
  }
  for (auto* r : {ra.get(), rb.get()}) {
    ASSERT_EQ(r->seen.size(), 2u);
    EXPECT_EQ(r->seen[0].first, kEventTick);
    EXPECT_EQ(r->seen[1].first, kEventShutdown);
  }
  EXPECT_EQ(a->call(kCaller, {}), RPC_E_DISCONNECTED);
  EXPECT_EQ(b->call("Caller", {}), RPC_E_DISCONNECTED);
  stopper.join();
  std::unique_ptr<Client> late;
  EXPECT_NE(Client::connect(obj.options(), &late), S_OK) << "nobody is served after stop";
}

TEST_F(Rpc, CookiesBelongToTheirConnection) {
  auto& obj = start();
  auto a = connect();
  auto b = connect();
  auto ra = std::make_shared<Recorder>(), rb = std::make_shared<Recorder>();
  uint32_t ca, cb;
  ASSERT_EQ(a->advise(kEvents, ra, &ca), S_OK);
  ASSERT_EQ(ca, 0u);
  EXPECT_EQ(b->unadvise(ca), S_OK) << "answers as for an empty slot";
  obj.fire_tick(1);
  ASSERT_TRUE(eventually([&] { return ra->count() == 1; })) << "a's sink survived b's unadvise";
  EXPECT_EQ(obj.sinks().count(), 1u);

  ASSERT_EQ(b->advise(kEvents, rb, &cb), S_OK);
  EXPECT_EQ(cb, 1u);
  EXPECT_EQ(a->unadvise(ca), S_OK);
  EXPECT_EQ(obj.sinks().count(), 1u);
  uint32_t again;
  ASSERT_EQ(b->advise(kEvents, std::make_shared<Recorder>(), &again), S_OK);
  EXPECT_EQ(again, 0u) << "the emptied slot is reused";

  // A client that goes away takes its sinks with it.
  b.reset();
  EXPECT_TRUE(eventually([&] { return obj.sinks().count() == 0; }));
  EXPECT_EQ(a->advise({}, ra, &ca), E_FAIL) << "not the event interface";
}

TEST_F(Rpc, AClientThatStopsReadingIsDroppedWithoutStallingOthers) {
  ServerOptions o;
  o.max_queued_events = 64;
  auto& obj = start(o);
  // The slow client advises, then never reads again.
  int slow = raw_connect();
  int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(send_frame(slow, create_frame()));
  ASSERT_EQ(read_reply(slow).hr, S_OK);
  Frame adv;
  adv.kind = FrameKind::Advise;
  adv.seq = 2;
  adv.sink = 1;
  adv.iid = kEvents;
  ASSERT_TRUE(send_frame(slow, adv));
  ASSERT_EQ(read_reply(slow).hr, S_OK);

  auto fast = connect();
  auto rf = std::make_shared<Recorder>();
  uint32_t cookie;
  ASSERT_EQ(fast->advise(kEvents, rf, &cookie), S_OK);
  constexpr LONG kN = 20000;
  for (LONG i = 0; i < kN; ++i) {
    obj.fire_tick(i);
    // Pace only on the client that reads, so that one is never dropped.
    if (i % 32 == 31) {
      ASSERT_TRUE(rf->wait_for(static_cast<size_t>(i + 1)));
    }
  }
  ASSERT_TRUE(eventually([&] { return rf->count() == static_cast<size_t>(kN); }));
  EXPECT_TRUE(fast->connected());
  EXPECT_TRUE(eventually([&] { return obj.sinks().count() == 1; }))
      << "the dropped client's sink is unadvised";
  EXPECT_TRUE(eventually([&] { return obj.server().connection_count() == 1; }));
  ::close(slow);
}

// A disconnect that comes while an answer is being sent still hangs up once
// that answer is out: the writer must learn that the send ended.
TEST_F(Rpc, ADisconnectDuringALongAnswerHangsUpAfterIt) {
  ServerOptions o;
  o.flush_ms = 600000;  // the answer may take its time; only the hang-up is checked
  auto& obj = start(o);
  int fd = raw_connect();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(send_frame(fd, create_frame()));
  ASSERT_EQ(read_reply(fd).hr, S_OK);
  Frame call;
  call.kind = FrameKind::Call;
  call.seq = 2;
  call.id = kEcho;
  const std::u16string big(2u << 20, u'x');  // far more than the socket holds
  call.values.push_back(Variant::bstr(big));
  ASSERT_TRUE(send_frame(fd, call));
  // The first bytes of the answer arrived: its send has begun and waits for us.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120000), 1);
  obj.server().disconnect();
  Frame r = read_reply(fd);
  ASSERT_EQ(r.hr, S_OK);
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(SysStringLen(r.values[0]->bstrVal), big.size());
  p = {fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the connection was never hung up";
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return obj.server().connection_count() == 0; }));
}

TEST_F(Rpc, MalformedOversizedAndHalfClosedConnectionsAreSurvived) {
  ServerOptions o;
  o.max_frame = 1 << 16;
  auto& obj = start(o);
  {
    // Garbage with a sound length prefix: answered, and the connection goes on.
    int fd = raw_connect();
    const uint8_t junk[] = {0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 77};
    ASSERT_TRUE(write_all(fd, junk, sizeof junk));
    Frame r = read_reply(fd);
    EXPECT_EQ(r.hr, RPC_E_INVALID_DATA);
    EXPECT_EQ(r.seq, 77u);
    ASSERT_TRUE(send_frame(fd, create_frame()));
    EXPECT_EQ(read_reply(fd).hr, S_OK);
    ::close(fd);
  }
  {
    // A length above the limit cannot be skipped: the server hangs up.
    int fd = raw_connect();
    const uint8_t big[] = {0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
    ASSERT_TRUE(write_all(fd, big, sizeof big));
    EXPECT_EQ(read_reply(fd).hr, E_UNEXPECTED);
    ::close(fd);
  }
  {
    // Half a frame, then the write side closed.
    int fd = raw_connect();
    const uint8_t half[] = {0, 0, 0, 100, 0, 0};
    ASSERT_TRUE(write_all(fd, half, sizeof half));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_reply(fd).hr, E_UNEXPECTED);
    ::close(fd);
  }
  {
    // A whole call, then the write side closed: the answer still comes.
    int fd = raw_connect();
    ASSERT_TRUE(send_frame(fd, create_frame()));
    ASSERT_EQ(read_reply(fd).hr, S_OK);
    Frame call;
    call.kind = FrameKind::Call;
    call.seq = 5;
    call.id = kEcho;
    call.values.push_back(Variant::bstr(u"last words"));
    ASSERT_TRUE(send_frame(fd, call));
    ::shutdown(fd, SHUT_WR);
    Frame r = read_reply(fd);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.seq, 5u);
    EXPECT_EQ(read_reply(fd).hr, E_UNEXPECTED) << "then the server closes";
    ::close(fd);
  }
  auto c = connect();
  EXPECT_EQ(c->call(kCaller, {}), S_OK);
  c.reset();
  EXPECT_TRUE(eventually([&] { return obj.server().connection_count() == 0; }));
}

size_t open_fds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(Rpc, ConnectDisconnectCyclesLeakNoDescriptor) {
  auto& obj = start();
  {  // warm up: the first connection starts the server's worker threads
    auto c = connect();
    c->call(kCaller, {});
  }
  ASSERT_TRUE(eventually([&] { return obj.server().connection_count() == 0; }));
  size_t before = open_fds();
  for (int i = 0; i < 1000; ++i) {
    auto c = connect();
    ASSERT_NE(c, nullptr);
    if (i % 10 == 0) {
      ASSERT_EQ(c->call(kCaller, {}), S_OK);
    }
  }
  ASSERT_TRUE(eventually([&] { return obj.server().connection_count() == 0; }));
  EXPECT_EQ(open_fds(), before);
}

// The service manager owns the listening socket; a client that connects
// before the service is ready waits, as a COM client waits for the start.
TEST_F(Rpc, EarlyClientsWaitUntilTheServerIsReady) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::filesystem::create_directories(root_ + "/run");
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  obj_ = std::make_unique<TestObject>();
  ConnectOptions o = obj_->options();
  o.socket_path = path_;
  std::atomic<bool> done{false};
  HRESULT hr = E_UNEXPECTED;
  std::unique_ptr<Client> early;
  std::thread t([&] {
    hr = Client::connect(o, &early);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "no answer before the server is ready";
  ASSERT_EQ(obj_->server().listen_fd(listener), S_OK);
  ASSERT_EQ(obj_->server().ready(), S_OK);
  t.join();
  EXPECT_EQ(hr, S_OK);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->call(kCaller, {}), S_OK);
}

// Runs the command-line client as another user against the test object.
TEST_F(Rpc, ImpersonationTakesTheCallersIdentity) {
  // build/bin/vyk-hostapi, from build/platform/com/platform_com_tests.
  std::string tool =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../bin/vyk-hostapi")
          .string();
  if (const char* bin = std::getenv("VYK_BINARY_DIR")) tool = std::string(bin) + "/bin/vyk-hostapi";
  if (::geteuid() != 0 || tool.empty() || ::access(tool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs root and the vyk-hostapi program";
  start();
  std::string closed = root_ + "/closed";
  std::filesystem::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  ::chmod(root_.c_str(), 0755);

  std::string out_path = root_ + "/out.txt";
  std::string arg = "bstr:" + closed;  // before fork: the child only execs
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(out, 1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::execl(tool.c_str(), tool.c_str(), "--socket", path_.c_str(), "--class", kProgId, "Whoami",
            arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(out_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("ui4:65534"), std::string::npos) << text;
  EXPECT_NE(text.find("i4:" + std::to_string(EACCES)), std::string::npos)
      << "root's folder refused the caller: " << text;

  // Outside a call there is no one to impersonate.
  EXPECT_EQ(CoImpersonateClient(), E_UNEXPECTED);
}

size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t thread_count() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Clients that announce the largest frame and send nothing more cost the
// server only what they sent, and are dropped when they stall.
TEST_F(Rpc, AnnouncedFramesCostWhatArrivesAndStalledClientsAreDropped) {
  ServerOptions o;
  o.stall_ms = 2000;
  auto& obj = start(o);
  {  // warm up: the first connection starts the server's threads
    auto c = connect();
    c->call(kCaller, {});
  }
  ASSERT_TRUE(eventually([&] { return obj.server().connection_count() == 0; }));
  const size_t before = resident_bytes();
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    int fd = raw_connect();
    const uint8_t head[] = {0x01, 0x00, 0x00, 0x00, 0, 0, 0};  // 16 MiB announced, 3 bytes sent
    ASSERT_TRUE(write_all(fd, head, sizeof head));
    fds.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return obj.server().connection_count() == 64; }));
  std::this_thread::sleep_for(100ms);
  const size_t during = resident_bytes();
  EXPECT_LT(during, before + (64u << 20)) << "announced frames were allocated up front";
  // Past the stall limit every one of them is dropped.
  EXPECT_TRUE(eventually([&] { return obj.server().connection_count() == 0; }));
  for (int fd : fds) {
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "the stalled client was not hung up on";
    ::close(fd);
  }
  // What stays is the allocator's cache of thread stacks, not the frames.
  EXPECT_LT(resident_bytes(), before + before / 10 + (4u << 20))
      << "the memory stayed after the clients went";
  // A client that sends its frame slowly but steadily is served.
  int fd = raw_connect();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encode_frame(create_frame(), &bytes), S_OK);
  for (uint8_t b : bytes) {
    ASSERT_TRUE(write_all(fd, &b, 1));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_reply(fd).hr, S_OK);
  ::close(fd);
}

// One user other than root holds at most the limit of connections and of
// running calls; past it the user is refused with a clear error, once in
// the log, while root is still served.
TEST_F(Rpc, OneUserIsBoundedAndRootIsStillServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (runs a client as uid 65534)";
  std::atomic<int> told{0};
  obj_ = std::make_unique<TestObject>();
  {
    ServerHooks hooks;
    hooks.check_create = [](const CallContext&, const CreateRequest&) { return S_OK; };
    hooks.refused = [&](uid_t uid, size_t) {
      if (uid == 65534) ++told;
    };
    obj_->server().set_hooks(std::move(hooks));
  }
  ASSERT_EQ(obj_->start(path_), S_OK);
  auto& obj = *obj_;
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ + "/run").c_str(), 0755);

  // Everything the child sends or expects is made before the fork: the
  // child of a threaded process only makes system calls.
  std::vector<uint8_t> opening;
  ASSERT_EQ(encode_frame(create_frame(), &opening), S_OK);
  for (uint32_t i = 0; i < 20; ++i) {
    Frame call;
    call.kind = FrameKind::Call;
    call.seq = 10 + i;
    call.id = kHold;
    std::vector<uint8_t> b;
    ASSERT_EQ(encode_frame(call, &b), S_OK);
    opening.insert(opening.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> refusal;
  {
    Frame f;
    f.kind = FrameKind::Reply;
    f.hr = HRESULT_FROM_WIN32(ERROR_REQ_NOT_ACCEP);
    ASSERT_EQ(encode_frame(f, &refusal), S_OK);
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  constexpr int kConnections = 2000;
  std::vector<int> held(kConnections, -1);
  pid_t child = ::fork();
  if (child == 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    for (int i = 0; i < kConnections; ++i) {
      held[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (held[i] < 0 || ::connect(held[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ::_exit(91);
    }
    // The connections the server kept are the first ones; each starts calls
    // that block.
    for (int i = 0; i < 64; ++i)
      if (::send(held[i], opening.data(), opening.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(opening.size()))
        ::_exit(92);
    int extra = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(extra, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(93);
    ::send(extra, opening.data(), opening.size(), MSG_NOSIGNAL);
    uint8_t got[64];
    size_t n = 0;
    for (ssize_t r; n < refusal.size() && (r = ::recv(extra, got + n, sizeof got - n, 0)) > 0;)
      n += r;
    const bool refused = n == refusal.size() && std::memcmp(got, refusal.data(), n) == 0;
    char c = 1;
    [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
    [[maybe_unused]] ssize_t r = ::read(done[0], &c, 1);
    ::_exit(refused ? 0 : 94);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c;
  if (::read(ready[0], &c, 1) != 1) {
    int status = 0;
    ::waitpid(child, &status, 0);
    FAIL() << "the unprivileged client ended early: " << status;
  }
  EXPECT_TRUE(eventually([&] { return obj.server().connection_count() == 64; }))
      << obj.server().connection_count() << " connections of one user";
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(thread_count(), 300u) << "one user's blocked calls each got a thread";
  auto root = connect();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->call(kCaller, {}), S_OK);
  EXPECT_EQ(told, 1);
  obj.release_hold();
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  root.reset();
  EXPECT_TRUE(eventually([&] {
    obj.release_hold();  // every Hold holds again
    return obj.server().connection_count() == 0;
  }));
  ::close(ready[0]);
  ::close(done[1]);
}

// Large frames are admitted within the server's bounds: one user's wait in
// their sockets (all of them served in turn), and root's pass meanwhile.
TEST_F(Rpc, LargeFramesOfOneUserWaitTheirTurnAndRootIsNotHeldUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (runs a client as uid 65534)";
  ServerOptions o;
  o.max_frame = 1u << 20;
  o.max_frame_bytes_per_uid = 1u << 20;  // one such frame of a user at a time
  o.max_frame_bytes_in_flight = 2u << 20;
  auto& obj = start(o);
  ::chmod(root_.c_str(), 0755);
  ::chmod((root_ + "/run").c_str(), 0755);
  const std::u16string big(500000, u'x');  // about 1 MB on the wire
  // Made before the fork: the child of a threaded process only makes
  // system calls.
  std::vector<uint8_t> opening;
  ASSERT_EQ(encode_frame(create_frame(), &opening), S_OK);
  {
    Frame call;
    call.kind = FrameKind::Call;
    call.seq = 2;
    call.id = kKeep;
    call.values.push_back(Variant::bstr(big));
    std::vector<uint8_t> b;
    ASSERT_EQ(encode_frame(call, &b), S_OK);
    ASSERT_GT(b.size(), FrameReader::kInitial);
    opening.insert(opening.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> answers;  // the Create's reply, then Keep's
  for (uint32_t seq : {1u, 2u}) {
    Frame f;
    f.kind = FrameKind::Reply;
    f.seq = seq;
    std::vector<uint8_t> b;
    ASSERT_EQ(encode_frame(f, &b), S_OK);
    answers.insert(answers.end(), b.begin(), b.end());
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  constexpr int kClients = 4;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int fds[kClients];
    for (int& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(91);
    }
    // Sent at once from threads of their own would be the same: the
    // server reads each connection's frame as it can.
    for (int fd : fds) {
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    size_t sent[kClients] = {};
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < kClients; ++i) {
        if (sent[i] == opening.size()) continue;
        ssize_t w =
            ::send(fds[i], opening.data() + sent[i], opening.size() - sent[i], MSG_NOSIGNAL);
        if (w > 0) sent[i] += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) ::_exit(92);
        more = more || sent[i] < opening.size();
      }
      if (more) ::poll(nullptr, 0, 1);
    }
    for (int fd : fds) {
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      uint8_t got[128];
      size_t n = 0;
      for (ssize_t r; n < answers.size() && (r = ::recv(fd, got + n, sizeof got - n, 0)) > 0;)
        n += r;
      if (n != answers.size() || std::memcmp(got, answers.data(), n) != 0) ::_exit(93);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return obj.kept() == 1; }))
      << "no large frame of the user was served";
  ASSERT_TRUE(eventually([&] { return obj.server().connection_count() == kClients; }));
  // Root's large frame is served while the user's wait.
  auto root = connect();
  ASSERT_NE(root, nullptr);
  std::vector<Variant> outs;
  Variant arg = Variant::bstr(big);
  ASSERT_EQ(root->call(kEcho, std::span<const VARIANT>(arg.get(), 1), &outs), S_OK);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(SysStringLen(outs[0]->bstrVal), big.size());
  EXPECT_EQ(obj.kept(), 1) << "a second large frame of the user was admitted";
  // Each of the user's calls comes in turn.
  int status = -1;
  EXPECT_TRUE(eventually([&] {
    obj.release_hold();
    return ::waitpid(child, &status, WNOHANG) == child;
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(obj.most_kept(), 1);
  EXPECT_LE(obj.server().frame_bytes_peak(), size_t{2} << 20);
}

}  // namespace
}  // namespace vyk::com
