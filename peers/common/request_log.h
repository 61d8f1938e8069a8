// What a stand-in received: one line per request, for test control's dump,
// and the fail-next switch shared by both stand-ins.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace vyk::peers {

class RequestLog {
 public:
  // "<code> in=<hex>[ data=<hex>]" lines; the oldest go beyond 10,000.
  void add(uint32_t code, const void* in, size_t in_length, const std::string& extra = {});
  std::string dump() const;
  // The next request with this code fails (once per call).
  void fail_next(uint32_t code);
  // True (and the switch consumed) when the request must fail.
  bool take_failure(uint32_t code);

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
  std::multiset<uint32_t> fail_;   // guarded by mu_
};

}  // namespace vyk::peers
