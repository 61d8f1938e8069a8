// The advised sinks of one connection point: a slot per sink, the cookie
// being the slot's index; Unadvise empties a slot and the next Advise
// fills the first empty one. Firing calls every sink in slot order under
// the table's lock, so each sink sees the events in the order they were
// fired (RemoteSink::Invoke only queues, so the lock is held briefly).
//
// Thread-safe.
#pragma once
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/com/server.h"

namespace vyk::com {

class SinkTable {
 public:
  SinkTable() = default;
  SinkTable(const SinkTable&) = delete;
  SinkTable& operator=(const SinkTable&) = delete;

  HRESULT advise(SinkPtr sink, uint32_t* cookie);
  // S_OK also for an unknown cookie or an empty slot.
  HRESULT unadvise(uint32_t cookie);
  // The result of the last sink called; E_FAIL when none was. `failed`,
  // when given, is called (under the lock) for each sink whose Invoke
  // failed, with its cookie and HRESULT.
  template <class OnFail>
  HRESULT fire(DISPID id, std::span<const VARIANT> args, OnFail failed) {
    std::lock_guard lock(mu_);
    HRESULT last = E_FAIL;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      last = slots_[i]->Invoke(id, args);
      if (FAILED(last)) failed(static_cast<uint32_t>(i), last);
    }
    return last;
  }
  HRESULT fire(DISPID id, std::span<const VARIANT> args = {}) {
    return fire(id, args, [](uint32_t, HRESULT) {});
  }
  // Releases every sink (the disconnection at stop).
  void clear();
  size_t count() const;

 private:
  mutable std::mutex mu_;
  std::vector<SinkPtr> slots_;  // guarded by mu_
};

}  // namespace vyk::com
