// The state of an event that lives in memory shared between processes: the
// user-mode events (platform/win) keep their state in such slots so that a
// driver in the kernel host that was lent the event can set it and wait on
// it. Both sides map the same memfd pages; the slot's futex word is shared.
//
// The layout is fixed: the kernel host and a service of another build may
// meet in one machine.
#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace vyk {

constexpr uint32_t kSharedEventMagic = 0x45594B56;  // "VKYE"

struct SharedEventSlot {
  std::atomic<uint32_t> seq;      // futex word: bumped after every change
  std::atomic<uint32_t> waiters;  // sleepers on seq, in any process
  std::atomic<uint32_t> signaled;
  uint32_t manual;
  // Holders of the slot: the user-mode event while it exists, and one per
  // kernel reference. The slot is reused only when this reaches 0.
  std::atomic<uint32_t> refs;
  uint32_t magic;
  uint32_t reserved[10];
};
static_assert(sizeof(SharedEventSlot) == 64);
static_assert(offsetof(SharedEventSlot, signaled) == 8);
static_assert(offsetof(SharedEventSlot, refs) == 16);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

inline void shared_event_notify(SharedEventSlot* s) {
  s->seq.fetch_add(1, std::memory_order_seq_cst);
  if (s->waiters.load(std::memory_order_seq_cst) != 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s->seq), FUTEX_WAKE, INT_MAX, nullptr, nullptr,
            0);
}

// Takes the event for one waiter: true when it was signalled (an auto-reset
// event is reset by the taking).
inline bool shared_event_try_acquire(SharedEventSlot* s) {
  if (s->manual) return s->signaled.load(std::memory_order_acquire) != 0;
  uint32_t one = 1;
  return s->signaled.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
}

// The previous state.
inline bool shared_event_set(SharedEventSlot* s, bool on) {
  const bool was = s->signaled.exchange(on ? 1 : 0, std::memory_order_acq_rel) != 0;
  if (on) shared_event_notify(s);
  return was;
}

// Waits until the event can be taken; timeout_ns < 0 waits forever. True
// when it was taken, false on time-out.
inline bool shared_event_wait(SharedEventSlot* s, int64_t timeout_ns) {
  timespec deadline{};
  if (timeout_ns >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ns / 1000000000);
    deadline.tv_nsec += static_cast<long>(timeout_ns % 1000000000);
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000;
    }
  }
  s->waiters.fetch_add(1, std::memory_order_seq_cst);
  bool taken = false;
  for (;;) {
    const uint32_t seen = s->seq.load(std::memory_order_seq_cst);
    if (shared_event_try_acquire(s)) {
      taken = true;
      break;
    }
    if (timeout_ns == 0) break;
    if (timeout_ns > 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline.tv_sec ||
          (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
        break;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s->seq), FUTEX_WAIT_BITSET, seen,
            timeout_ns > 0 ? &deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  s->waiters.fetch_sub(1, std::memory_order_seq_cst);
  return taken;
}

}  // namespace vyk
