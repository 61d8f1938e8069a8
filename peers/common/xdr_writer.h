// XDR (RFC 4506) encoding of the event records the stand-ins write into a
// channel: a kind word, then {int32 id; typed value} parameters whose type
// numbers are those of the monitoring engine's event values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vyk::peers {

class XdrWriter {
 public:
  void put_int(int32_t v) { put_u32(static_cast<uint32_t>(v)); }
  void put_hyper(int64_t v) {
    put_u32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    put_u32(static_cast<uint32_t>(v));
  }
  // Parameters by value type: 1 int32, 2 int64, 11 text, 12 UTF-16 units,
  // 22 int32 array.
  void param_int(int32_t id, int32_t v) {
    put_int(id);
    put_int(1);
    put_int(v);
  }
  void param_hyper(int32_t id, int64_t v) {
    put_int(id);
    put_int(2);
    put_hyper(v);
  }
  void param_text(int32_t id, const std::string& s) {
    put_int(id);
    put_int(11);
    put_u32(static_cast<uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  void param_units(int32_t id, const std::u16string& s) {
    put_int(id);
    put_int(12);
    put_u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) put_u32(c);
  }
  void param_ints(int32_t id, const std::vector<int32_t>& v) {
    put_int(id);
    put_int(22);
    put_u32(static_cast<uint32_t>(v.size()));
    for (int32_t x : v) put_int(x);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put_u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes_.push_back(static_cast<uint8_t>(v >> s));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace vyk::peers
