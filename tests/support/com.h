// Values and events of the automation interface as the tests build and
// read them.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/com/client.h"

namespace vyk::test {

// Records every event it gets, with copies of its arguments, in arrival
// order.
class RecordingSink : public vyk::com::EventSink {
 public:
  struct Event {
    vyk::com::DISPID id;
    std::vector<vyk::com::Variant> args;
  };

  void OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) override;
  std::vector<Event> events();
  std::vector<vyk::com::DISPID> ids();
  // True once id has arrived count times, false after ms.
  bool wait_count(vyk::com::DISPID id, size_t count, int ms = 30000);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
};

vyk::com::Variant i4_array(const std::vector<LONG>& v);
vyk::com::Variant bstr_array(const std::vector<std::u16string>& v);
// The elements of a VT_I4 array; empty for anything else.
std::vector<LONG> i4s(const VARIANT& v);
// The texts of a BSTR array or of a VARIANT array (an element that is no
// BSTR reads as empty); empty for anything else.
std::vector<std::u16string> texts(const VARIANT& v);

}  // namespace vyk::test
