// The event channel's record in the service's memory (icomm.h), as the
// driver reads it when the channel is connected.
#pragma once
#include <cstddef>
#include <cstdint>

// 13 slots of 8 bytes, in this order. The service is 64-bit here: handles
// and addresses fill their slots.
struct ICommChannel {
  uint64_t section;
  uint64_t data_ready;  // auto reset: set by the driver after queueing
  uint64_t second;      // auto reset: the service-to-driver direction (unused)
  uint64_t stop;        // manual reset
  uint64_t free_slot;   // auto reset, initially set: set whenever a slot is freed
  uint64_t reader;
  uint64_t view;
  uint64_t queue1;
  uint64_t queue2;
  uint64_t allocate;
  uint64_t free;
  uint64_t data;
  uint64_t user;
};
static_assert(sizeof(ICommChannel) == 104);
static_assert(offsetof(ICommChannel, section) == 0 && offsetof(ICommChannel, stop) == 24);
static_assert(offsetof(ICommChannel, reader) == 40 && offsetof(ICommChannel, view) == 48);
static_assert(offsetof(ICommChannel, allocate) == 72 && offsetof(ICommChannel, user) == 96);
