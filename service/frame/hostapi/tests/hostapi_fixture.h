// A running automation server on a fresh machine with a created database,
// a client connected to it, and the command loop's part played by Pump().
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/com/client.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "tests/support/com.h"

namespace hostapitest {

using vyk::com::Variant;

using vyk::test::bstr_array;
using vyk::test::i4_array;
using vyk::test::i4s;
using vyk::test::RecordingSink;
using vyk::test::texts;

class HostApiTest : public msgtest::MessagesTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  ComServerContext Context();
  void StartServer(const ComServerContext& context);
  std::unique_ptr<vyk::com::Client> Connect();
  // Hands every queued command the handler accepts to it, as the command
  // loop does; the ids seen, in order.
  std::vector<int32_t> Pump();

  // A call by name; outs receives the [out] values.
  HRESULT Call(const char* name, std::vector<Variant> args, std::vector<Variant>* outs = nullptr);

  CallbackSlots slots_;
  std::unique_ptr<COMApiHandlerImpl> handler_;
  std::unique_ptr<vyk::com::Client> client_;
  std::string socket_;
};

}  // namespace hostapitest
