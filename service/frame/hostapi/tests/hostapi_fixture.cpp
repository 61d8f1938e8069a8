#include "service/frame/hostapi/tests/hostapi_fixture.h"

#include "platform/base/utf.h"
#include "service/frame/core/service_queue.h"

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

}  // namespace hostapitest
