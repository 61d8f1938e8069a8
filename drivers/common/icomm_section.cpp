#include "drivers/common/icomm_section.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vyk::icomm {
namespace {

constexpr uint64_t kFreeHead = 8;   // the free-slot list head's field
constexpr uint64_t kQueueHead = 0;  // fields of a queue, from its start
constexpr uint64_t kQueueTail = 8;
constexpr uint64_t kQueueFree = 16;
constexpr uint64_t kFirstNode = 24;
constexpr uint64_t kNodeSize = 16;

uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint64_t pair(uint32_t off, uint32_t counter) { return static_cast<uint64_t>(counter) << 32 | off; }

uint32_t load32(const uint8_t* p) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p)))
      .load(std::memory_order_acquire);
}
void store32(uint8_t* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, std::memory_order_release);
}

}  // namespace

bool geometry_for(uint32_t payload, uint32_t count, Geometry* g) {
  if (payload == 0 || count == 0) return false;
  const uint64_t b = (static_cast<uint64_t>(payload) + 39) & ~uint64_t{31};
  const uint64_t area = (count * b + kSlotAreaAlign - 1) / kSlotAreaAlign * kSlotAreaAlign;
  const uint64_t n = area / b;
  const uint64_t q = 16 * n + 40;
  const uint64_t e = (2 * q + kHeaderSize + kSlotAreaAlign - 1) / kSlotAreaAlign * kSlotAreaAlign;
  if (b > UINT32_MAX || n > UINT32_MAX || e + area > UINT32_MAX) return false;
  g->slot_size = static_cast<uint32_t>(b);
  g->slot_count = static_cast<uint32_t>(n);
  g->queue_size = static_cast<uint32_t>(q);
  g->slots_offset = e;
  g->section_size = e + area;
  return true;
}

uint64_t Section::load64(uint64_t off) const {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + off))
      .load(std::memory_order_acquire);
}
void Section::store64(uint64_t off, uint64_t v) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + off))
      .store(v, std::memory_order_release);
}
bool Section::cas64(uint64_t off, uint64_t* expected, uint64_t desired) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base_ + off))
      .compare_exchange_strong(*expected, desired, std::memory_order_acq_rel);
}

void Section::format(const Geometry& g, uint64_t version) {
  g_ = g;
  store32(base_ + 0, g.slot_size - 8);
  store32(base_ + 4, 0);
  store64(16, kQueueOneOffset + g.queue_size);
  store64(24, kQueueOneOffset);
  store64(32, version);
  store32(base_ + 40, 0);
  store32(base_ + 44, 0);
  // Slots linked in address order, the first one at the head.
  for (uint32_t i = 0; i < g.slot_count; ++i) {
    const uint64_t off = g.slots_offset + static_cast<uint64_t>(i) * g.slot_size;
    const uint64_t next = i + 1 < g.slot_count ? off + g.slot_size : 0;
    set_slot(off, static_cast<uint32_t>(next), 0);
  }
  store64(kFreeHead, pair(static_cast<uint32_t>(g.slots_offset - kFreeHead), 0));
  for (Queue q : {kToService, kToDriver}) {
    const uint64_t base = queue_offset(q);
    const uint32_t nodes = (g.queue_size - 24) / 16;
    // Every node on the free-node list (next = node offset from the queue start) ...
    for (uint32_t i = 0; i < nodes; ++i) {
      const uint64_t node = kFirstNode + i * kNodeSize;
      const uint32_t next = i + 1 < nodes ? static_cast<uint32_t>(node + kNodeSize) : 0;
      store64(base + node, pair(next, 0));
      store64(base + node + 8, 0);
    }
    store64(base + kQueueFree, pair(static_cast<uint32_t>(kFirstNode - kQueueFree), 0));
    // ... then one taken as the dummy.
    uint32_t dummy = 0;
    pop_free_node(base, &dummy);
    store64(base + dummy, pair(0, kDummyNextCounter));
    store64(base + dummy + 8, ~uint64_t{0});
    store64(base + kQueueHead, pair(dummy, 0));
    store64(base + kQueueTail, pair(dummy, 0));
  }
}

bool Section::attach() {
  if (size_ < kHeaderSize) return false;
  const uint64_t b = static_cast<uint64_t>(load32(base_)) + 8;
  const uint64_t q2 = load64(16), q1 = load64(24);
  if (q1 != kQueueOneOffset || q2 <= q1 || (b & 31) != 0 || b < 32) return false;
  const uint64_t q = q2 - q1;
  if (q < 56 || (q - 24) % 16 != 0) return false;
  const uint64_t e = (2 * q + kHeaderSize + kSlotAreaAlign - 1) / kSlotAreaAlign * kSlotAreaAlign;
  if (e >= size_ || size_ > UINT32_MAX) return false;
  const uint64_t n = (size_ - e) / b;
  if (n == 0 || q != 16 * n + 40) return false;
  g_.slot_size = static_cast<uint32_t>(b);
  g_.slot_count = static_cast<uint32_t>(n);
  g_.queue_size = static_cast<uint32_t>(q);
  g_.slots_offset = e;
  g_.section_size = size_;
  return true;
}

uint64_t Section::version() const { return load64(32); }
bool Section::closing() const { return load32(base_ + 40) & kClosingFlag; }
void Section::set_closing() {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + 40))
      .fetch_or(kClosingFlag, std::memory_order_acq_rel);
}

bool Section::is_slot(uint64_t off) const {
  return off >= g_.slots_offset &&
         off < g_.slots_offset + static_cast<uint64_t>(g_.slot_count) * g_.slot_size &&
         (off - g_.slots_offset) % g_.slot_size == 0;
}

uint32_t Section::slot_next(uint64_t off) const { return load32(base_ + off); }
uint32_t Section::slot_length(uint64_t off) const { return load32(base_ + off + 4); }
void Section::set_slot(uint64_t off, uint32_t next, uint32_t length) {
  store32(base_ + off, next);
  store32(base_ + off + 4, length);
}

bool Section::pop_free_slot(uint64_t* slot) {
  uint64_t head = load64(kFreeHead);
  for (;;) {
    if (lo(head) == 0) return false;
    const uint64_t off = kFreeHead + lo(head);
    if (!is_slot(off)) return false;
    const uint32_t next = slot_next(off);
    // A stale read of next fails the exchange (the counter moved on).
    const uint32_t next_rel = next == 0 ? 0 : static_cast<uint32_t>(next - kFreeHead);
    if (next != 0 && !is_slot(next)) {
      uint64_t again = load64(kFreeHead);
      if (again == head) return false;  // a broken link, not a race
      head = again;
      continue;
    }
    if (cas64(kFreeHead, &head, pair(next_rel, hi(head) + 1))) {
      *slot = off;
      return true;
    }
  }
}

void Section::push_free_slot(uint64_t slot) {
  uint64_t head = load64(kFreeHead);
  for (;;) {
    store32(base_ + slot, lo(head) == 0 ? 0 : static_cast<uint32_t>(lo(head) + kFreeHead));
    store32(base_ + slot + 4, 0);
    if (cas64(kFreeHead, &head, pair(static_cast<uint32_t>(slot - kFreeHead), hi(head) + 1)))
      return;
  }
}

bool Section::is_node(uint64_t queue, uint32_t node_off) const {
  (void)queue;
  const uint64_t nodes = (g_.queue_size - 24) / 16;
  return node_off >= kFirstNode && node_off < kFirstNode + nodes * kNodeSize &&
         (node_off - kFirstNode) % kNodeSize == 0;
}

bool Section::pop_free_node(uint64_t queue, uint32_t* node) {
  const uint64_t field = queue + kQueueFree;
  uint64_t head = load64(field);
  for (;;) {
    if (lo(head) == 0) return false;
    const uint64_t n = kQueueFree + lo(head);  // from the queue start
    if (n > UINT32_MAX || !is_node(queue, static_cast<uint32_t>(n))) return false;
    const uint32_t next = lo(load64(queue + n));
    if (next != 0 && !is_node(queue, next)) {
      uint64_t again = load64(field);
      if (again == head) return false;
      head = again;
      continue;
    }
    const uint32_t next_rel = next == 0 ? 0 : static_cast<uint32_t>(next - kQueueFree);
    if (cas64(field, &head, pair(next_rel, hi(head) + 1))) {
      *node = static_cast<uint32_t>(n);
      return true;
    }
  }
}

void Section::push_free_node(uint64_t queue, uint32_t node) {
  const uint64_t field = queue + kQueueFree;
  uint64_t head = load64(field);
  for (;;) {
    const uint64_t old_next = load64(queue + node);
    const uint32_t next = lo(head) == 0 ? 0 : static_cast<uint32_t>(lo(head) + kQueueFree);
    store64(queue + node, pair(next, hi(old_next) + 1));
    if (cas64(field, &head, pair(static_cast<uint32_t>(node - kQueueFree), hi(head) + 1))) return;
  }
}

bool Section::enqueue(Queue q, uint64_t value) {
  const uint64_t base = queue_offset(q);
  uint32_t node = 0;
  if (!pop_free_node(base, &node)) return false;
  store64(base + node + 8, value);
  {
    uint64_t next = load64(base + node);
    store64(base + node, pair(0, hi(next) + 1));
  }
  uint64_t tail = 0;
  for (int spins = 0;; ++spins) {
    tail = load64(base + kQueueTail);
    if (!is_node(base, lo(tail))) return false;
    uint64_t next = load64(base + lo(tail));
    if (tail != load64(base + kQueueTail)) continue;
    if (lo(next) == 0) {
      if (cas64(base + lo(tail), &next, pair(node, hi(next) + 1))) break;
    } else {
      if (!is_node(base, lo(next))) return false;
      cas64(base + kQueueTail, &tail, pair(lo(next), hi(tail) + 1));
    }
    if (spins > (1 << 20)) return false;  // a cycle written by the other end
  }
  cas64(base + kQueueTail, &tail, pair(node, hi(tail) + 1));
  return true;
}

Take Section::dequeue(Queue q, uint64_t* value) {
  const uint64_t base = queue_offset(q);
  for (int spins = 0;; ++spins) {
    uint64_t head = load64(base + kQueueHead);
    uint64_t tail = load64(base + kQueueTail);
    if (!is_node(base, lo(head)) || !is_node(base, lo(tail))) return Take::malformed;
    const uint64_t next = load64(base + lo(head));
    if (head != load64(base + kQueueHead)) continue;
    if (lo(next) != 0 && !is_node(base, lo(next))) return Take::malformed;
    if (lo(head) == lo(tail)) {
      if (lo(next) == 0) return Take::empty;
      cas64(base + kQueueTail, &tail, pair(lo(next), hi(tail) + 1));
    } else {
      if (lo(next) == 0) return Take::malformed;
      const uint64_t v = load64(base + lo(next) + 8);
      if (cas64(base + kQueueHead, &head, pair(lo(next), hi(head) + 1))) {
        *value = v;
        push_free_node(base, lo(head));
        return Take::got;
      }
    }
    if (spins > (1 << 20)) return Take::malformed;
  }
}

bool Section::message_slots(uint64_t first, uint32_t* length, std::vector<uint64_t>* slots) const {
  slots->clear();
  if (!is_slot(first)) return false;
  slots->push_back(first);
  const uint32_t len = slot_length(first);
  *length = len;
  const uint64_t p = payload_size();
  const uint64_t needed = len == 0 ? 1 : (len + p - 1) / p;
  if (needed > g_.slot_count) return false;
  uint64_t cur = first;
  for (uint64_t i = 1; i < needed; ++i) {
    const uint64_t next = slot_next(cur);
    if (!is_slot(next) || std::find(slots->begin(), slots->end(), next) != slots->end()) {
      slots->resize(1);
      return false;
    }
    slots->push_back(next);
    cur = next;
  }
  if (slot_next(cur) != 0) {
    slots->resize(1);
    return false;
  }
  return true;
}

Section::Put Section::put_message(const void* data, uint32_t length) {
  if (closing()) return Put::closing;
  const uint64_t p = payload_size();
  const uint64_t needed = length == 0 ? 1 : (length + p - 1) / p;
  if (needed > g_.slot_count) return Put::too_long;
  std::vector<uint64_t> taken;
  taken.reserve(needed);
  while (taken.size() < needed) {
    uint64_t s = 0;
    if (!pop_free_slot(&s)) {
      for (uint64_t t : taken) push_free_slot(t);
      return Put::no_room;
    }
    taken.push_back(s);
  }
  const auto* src = static_cast<const uint8_t*>(data);
  uint64_t left = length;
  for (size_t i = 0; i < taken.size(); ++i) {
    const uint64_t n = std::min(left, p);
    if (n) std::memcpy(base_ + taken[i] + 8, src, n);
    src += n;
    left -= n;
    const uint32_t next = i + 1 < taken.size() ? static_cast<uint32_t>(taken[i + 1]) : 0;
    set_slot(taken[i], next, i == 0 ? length : 0);
  }
  if (!enqueue(kToService, taken[0])) {
    for (uint64_t t : taken) push_free_slot(t);
    return Put::malformed;
  }
  return Put::done;
}

DrainEnd drain_messages(Section& s, const ReaderCallbacks& cb, ReaderCounts* counts) {
  std::vector<uint64_t> slots;
  const uint32_t payload = s.payload_size();
  auto give_back = [&](const std::vector<uint64_t>& list) {
    for (uint64_t slot : list) {
      s.push_free_slot(slot);
      if (cb.slot_freed) cb.slot_freed(cb.context);
    }
  };
  for (;;) {
    if (s.closing()) return DrainEnd::closing;
    uint64_t first = 0;
    const Take t = s.dequeue(kToService, &first);
    if (t == Take::empty) return DrainEnd::empty;
    if (t == Take::malformed) {
      ++counts->malformed;
      return DrainEnd::broken;
    }
    uint32_t length = 0;
    if (!s.message_slots(first, &length, &slots)) {
      ++counts->malformed;
      if (cb.dropped) cb.dropped(cb.context, first, length);
      give_back(slots);
      continue;
    }
    auto* buffer = static_cast<uint8_t*>(cb.allocate(cb.user, length));
    if (!buffer) {
      ++counts->no_memory;
      give_back(slots);
      continue;
    }
    uint32_t left = length;
    uint8_t* out = buffer;
    for (uint64_t slot : slots) {
      const uint32_t n = left < payload ? left : payload;
      std::memcpy(out, s.slot(slot) + 8, n);
      out += n;
      left -= n;
      s.push_free_slot(slot);
      if (cb.slot_freed) cb.slot_freed(cb.context);
    }
    ++counts->delivered;
    if (!cb.data(cb.user, buffer, length)) cb.release(cb.user, buffer);
  }
}

}  // namespace vyk::icomm
