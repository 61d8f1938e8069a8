// libFuzzer target: the channel reader over section bytes a driver could
// have written. The first byte picks the slot size; the rest overwrites a
// formatted section from its start (header, queues, slots), so that both a
// garbled structure and well-formed queues with garbled chains are reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/common/icomm_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  using namespace vyk::icomm;
  Geometry g;
  if (!geometry_for(static_cast<uint32_t>(data[0]) * 4 + 1, 2, &g)) return 0;
  std::vector<uint8_t> mem(g.section_size, 0);
  Section s(mem.data(), g);
  s.format(g, 2);
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;
  // Mode bit 0: keep the formatted header and queues, garble from the slots on.
  const size_t start = (mode & 1) ? g.slots_offset - 64 : 0;
  std::memcpy(mem.data() + start, data, std::min(size, mem.size() - start));
  if (mode & 2) s.put_message(data, static_cast<uint32_t>(std::min<size_t>(size, 900)));

  ReaderCallbacks cb;
  cb.allocate = [](void*, uint32_t n) -> void* {
    return n > (1u << 24) ? nullptr : std::malloc(n ? n : 1);
  };
  cb.release = [](void*, void* b) { std::free(b); };
  cb.data = [](void*, void* b, uint32_t n) {
    // Every byte is read, so a buffer shorter than announced shows under ASan.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum ^ static_cast<uint8_t*>(b)[i]);
    volatile uint8_t sink = sum;
    (void)sink;
    return false;
  };
  ReaderCounts counts;
  drain_messages(s, cb, &counts);
  // A section the other end describes, attached from its header alone.
  Section other(mem.data(), uint64_t{mem.size()});
  if (other.attach()) drain_messages(other, cb, &counts);
  return 0;
}
