// The shared section of an event channel: its header, the free-slot list,
// the two lock-free queues and the message slots, as both ends see them.
// The service's reader (icomm.h) and the drivers' writers use this one
// implementation.
//
// Layout (offsets from the section start; slot size b, slot count n, queue
// size q = 16 n + 40, slot area E = 2q + 48 rounded up to 8,192):
//   0  u32 slot payload size (b - 8)     4  u32 0
//   8  free-slot list head {u32 offset of the first free slot from this
//      field (0 = empty); u32 change counter}
//  16  u64 offset of queue 2 (48 + q)   24  u64 offset of queue 1 (48)
//  32  u64 interface version            40  u32 flags (bit 0: closing)
//  44  u32 kept
//  48  queue 1, then queue 2: head {u32 node offset from the queue start;
//      u32 counter}, tail {same}, free-node list head {u32 offset from this
//      field; u32 counter}, then n + 1 nodes {next: u32 node offset, u32
//      counter; value: u64 section offset of a message's first slot}
//   E  n slots of b bytes: {u32 next slot (section offset; 0 = last; the
//      next free slot while free); u32 message length (first slot); payload}
// Every link is a {offset, counter} pair changed by a 64-bit compare-and-
// exchange whose counter grows by one at each change.
//
// Either end may write anything into the section: every offset read from it
// is checked before use, and a malformed structure is reported, never
// followed out of bounds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyk::icomm {

constexpr uint64_t kHeaderSize = 48;
constexpr uint64_t kQueueOneOffset = 48;
constexpr uint64_t kSlotAreaAlign = 8192;
constexpr uint32_t kClosingFlag = 1;
constexpr uint32_t kDummyNextCounter = 0xFFFFF;

struct Geometry {
  uint32_t slot_size = 0;     // b
  uint32_t slot_count = 0;    // n
  uint32_t queue_size = 0;    // q
  uint64_t slots_offset = 0;  // E
  uint64_t section_size = 0;  // E + slot area
};

// The channel's sizes for a requested payload size and slot count (false
// when they are 0 or too large for 32-bit offsets).
bool geometry_for(uint32_t payload, uint32_t count, Geometry* g);

// Queues by number, as the channel names them.
enum Queue : int { kToService = 1, kToDriver = 2 };

enum class Take { got, empty, malformed };

// A view over a mapped section. Not thread-safe in itself beyond what the
// lock-free protocol gives: any number of threads of any process may push
// and pop at once.
class Section {
 public:
  Section(void* base, uint64_t size) : base_(static_cast<uint8_t*>(base)), size_(size) {}
  // A section whose geometry this end made itself (no header is trusted).
  Section(void* base, const Geometry& g)
      : base_(static_cast<uint8_t*>(base)), size_(g.section_size), g_(g) {}

  // Writes the header, puts every slot on the free-slot list and sets up both
  // queues. The section must be g.section_size bytes and zeroed.
  void format(const Geometry& g, uint64_t version);
  // Reads the geometry from the header; false when the header does not
  // describe a section of this size.
  bool attach();

  const Geometry& geometry() const { return g_; }
  uint32_t payload_size() const { return g_.slot_size - 8; }
  uint64_t version() const;
  bool closing() const;
  void set_closing();

  // Free-slot list. pop: false when empty or malformed.
  bool pop_free_slot(uint64_t* slot);
  void push_free_slot(uint64_t slot);

  // A node from the queue's free-node list carries value to the tail.
  // False when no node is free or the queue is malformed.
  bool enqueue(Queue q, uint64_t value);
  Take dequeue(Queue q, uint64_t* value);

  // Whether off is the start of a slot.
  bool is_slot(uint64_t off) const;
  uint8_t* slot(uint64_t off) { return base_ + off; }
  uint32_t slot_next(uint64_t off) const;
  uint32_t slot_length(uint64_t off) const;
  void set_slot(uint64_t off, uint32_t next, uint32_t length);

  // Writes a message into free slots and queues it to the service. False
  // when the slots do not suffice (those taken are given back) or the
  // channel is closing.
  enum class Put { done, no_room, too_long, closing, malformed };
  Put put_message(const void* data, uint32_t length);

  // Takes the chain of a dequeued message apart: its slots in order, checked
  // (boundaries, no slot twice, exactly as many as the length needs). False
  // for a malformed chain; *slots then holds the first slot alone when that
  // one is sound, so that it can still be freed.
  bool message_slots(uint64_t first, uint32_t* length, std::vector<uint64_t>* slots) const;

 private:
  uint64_t queue_offset(Queue q) const {
    return q == kToService ? kQueueOneOffset : kQueueOneOffset + g_.queue_size;
  }
  bool is_node(uint64_t queue, uint32_t node_off) const;
  bool pop_free_node(uint64_t queue, uint32_t* node);
  void push_free_node(uint64_t queue, uint32_t node);
  uint64_t load64(uint64_t off) const;
  void store64(uint64_t off, uint64_t v);
  bool cas64(uint64_t off, uint64_t* expected, uint64_t desired);

  uint8_t* base_;
  uint64_t size_;
  Geometry g_;
};

// The reader's loop over queue 1 (one piece of code for the service's
// reader thread, its tests and the fuzz target): every queued message is
// reassembled into a buffer from allocate and handed to data (release frees
// it when data answers false); each slot is returned to the free-slot list
// as soon as it is copied, and slot_freed is called after each. A malformed
// chain is dropped (dropped is told) and the reading goes on; a buffer that
// cannot be allocated loses the message, its slots still returned.
struct ReaderCallbacks {
  void* (*allocate)(void* user, uint32_t size) = nullptr;
  void (*release)(void* user, void* block) = nullptr;
  bool (*data)(void* user, void* block, uint32_t length) = nullptr;
  void* user = nullptr;
  void (*slot_freed)(void* context) = nullptr;
  void (*dropped)(void* context, uint64_t first, uint32_t length) = nullptr;
  void* context = nullptr;
};

struct ReaderCounts {
  uint64_t delivered = 0;
  uint64_t malformed = 0;
  uint64_t no_memory = 0;
};

enum class DrainEnd { empty, closing, broken };

// Ends when queue 1 is empty, when the closing bit is set (messages left
// are not delivered), or when the queue itself is malformed (nothing more
// can be taken from it safely).
DrainEnd drain_messages(Section& section, const ReaderCallbacks& cb, ReaderCounts* counts);

}  // namespace vyk::icomm
