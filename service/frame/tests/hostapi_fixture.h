// A running automation server on a fresh machine with a created database,
// a client connected to it, and the command loop's part played by Pump().
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/client.h"
#include "service/frame/com_server.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/tests/messages_fixture.h"

namespace hostapitest {

using vyk::com::Variant;

// Records every event it gets.
class RecordingSink : public vyk::com::EventSink {
 public:
  void OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Variant> copy;
    for (const auto& a : args) copy.emplace_back(a);
    events_.push_back({id, std::move(copy)});
  }
  struct Event {
    vyk::com::DISPID id;
    std::vector<Variant> args;
  };
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<vyk::com::DISPID> ids() {
    std::vector<vyk::com::DISPID> out;
    for (const auto& e : events()) out.push_back(e.id);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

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

Variant I4Array(const std::vector<LONG>& v);
Variant BstrArray(const std::vector<std::u16string>& v);
std::vector<LONG> I4s(const VARIANT& v);
std::vector<std::u16string> Texts(const VARIANT& v);  // BSTR or VARIANT-of-BSTR arrays

}  // namespace hostapitest
