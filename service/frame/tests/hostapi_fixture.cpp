#include "service/frame/tests/hostapi_fixture.h"

#include "platform/base/utf.h"
#include "service/frame/service_queue.h"

namespace hostapitest {

void HostApiTest::SetUp() {
  msgtest::MessagesTest::SetUp();
  socket_ = path("hostapi.sock");
}

void HostApiTest::TearDown() {
  if (client_) client_->close();
  client_.reset();
  handler_.reset();
  msgtest::MessagesTest::TearDown();
}

ComServerContext HostApiTest::Context() {
  ComServerContext c;
  c.queue = queue_.get();
  c.slots = &slots_;
  c.database_path = path16("svc.rdb");
  c.client_id = "0123456789ABCDEF0123456789ABCDEF";
  c.socket_path = socket_;
  return c;
}

void HostApiTest::StartServer(const ComServerContext& context) {
  handler_ = StartComServer(context);
  ASSERT_NE(handler_, nullptr);
  client_ = Connect();
  ASSERT_NE(client_, nullptr);
}

std::unique_ptr<vyk::com::Client> HostApiTest::Connect() {
  vyk::com::ConnectOptions o;
  o.socket_path = socket_;
  o.class_name = hostapi::kVersionIndependentProgId;
  o.create_timeout_ms = 10000;
  std::unique_ptr<vyk::com::Client> c;
  EXPECT_EQ(vyk::com::Client::connect(o, &c), S_OK);
  return c;
}

std::vector<int32_t> HostApiTest::Pump() {
  return Drain([this](int32_t id, CommandData* rec) {
    if (handler_ && handler_->AcceptsCommand(id)) handler_->HandleCommand(id, rec);
  });
}

HRESULT HostApiTest::Call(const char* name, std::vector<Variant> args, std::vector<Variant>* outs) {
  std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args.data()), args.size());
  return client_->call(name, span, outs);
}

Variant I4Array(const std::vector<LONG>& v) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(v.size()));
  for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i) SafeArrayPutElement(psa, &i, &v[static_cast<size_t>(i)]);
  return Variant::array(psa);
}

Variant BstrArray(const std::vector<std::u16string>& v) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(v.size()));
  for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i) {
    Variant b = Variant::bstr(v[static_cast<size_t>(i)]);
    SafeArrayPutElement(psa, &i, b->bstrVal);
  }
  return Variant::array(psa);
}

std::vector<LONG> I4s(const VARIANT& v) {
  std::vector<LONG> out;
  if (v.vt != (VT_ARRAY | VT_I4)) return out;
  for (LONG i = 0; i < static_cast<LONG>(v.parray->rgsabound[0].cElements); ++i) {
    LONG x = 0;
    SafeArrayGetElement(v.parray, &i, &x);
    out.push_back(x);
  }
  return out;
}

std::vector<std::u16string> Texts(const VARIANT& v) {
  std::vector<std::u16string> out;
  if (!(v.vt & VT_ARRAY)) return out;
  for (LONG i = 0; i < static_cast<LONG>(v.parray->rgsabound[0].cElements); ++i) {
    if (v.vt == (VT_ARRAY | VT_BSTR)) {
      BSTR b = nullptr;
      SafeArrayGetElement(v.parray, &i, &b);
      out.emplace_back(b ? b : u"", SysStringLen(b));
      SysFreeString(b);
    } else {
      Variant e;
      SafeArrayGetElement(v.parray, &i, e.get());
      if (e.vt() == VT_BSTR && e->bstrVal) out.emplace_back(e->bstrVal, SysStringLen(e->bstrVal));
      else out.emplace_back();
    }
  }
  return out;
}

}  // namespace hostapitest
