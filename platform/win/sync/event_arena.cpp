// Unnamed events: their state lives in slots of a per-process arena of
// memfd pages (platform/base/shared_event.h), so that a driver that was
// lent the event can set it and wait on it while this process waits on it
// beside its other objects. A slot is reused only when the event and every
// driver reference to it are gone.
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/shared_event.h"
#include "platform/win/sync/sync_internal.h"

namespace vyk::win {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr uint32_t kSlotsPerChunk = kChunkBytes / sizeof(SharedEventSlot);

struct Chunk {
  int fd = -1;
  SharedEventSlot* slots = nullptr;
};

class Arena {
 public:
  // A slot with one reference (the event's), or null when no memory is left.
  SharedEventSlot* allocate(bool manual, bool initial, const Chunk** chunk, uint32_t* index) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t pass = 0; pass < 2; ++pass) {
      for (size_t c = 0; c < chunks_.size(); ++c) {
        const size_t ci = (hint_chunk_ + c) % chunks_.size();
        Chunk& ch = *chunks_[ci];
        for (uint32_t i = 0; i < kSlotsPerChunk; ++i) {
          SharedEventSlot* s = &ch.slots[i];
          uint32_t zero = 0;
          if (s->refs.load(std::memory_order_acquire) != 0) continue;
          if (!s->refs.compare_exchange_strong(zero, 1, std::memory_order_acq_rel)) continue;
          s->manual = manual ? 1 : 0;
          s->signaled.store(initial ? 1 : 0, std::memory_order_release);
          s->magic = kSharedEventMagic;
          hint_chunk_ = ci;
          *chunk = &ch;
          *index = i;
          return s;
        }
      }
      if (pass == 0 && !grow()) return nullptr;
    }
    return nullptr;
  }

 private:
  bool grow() {
    auto ch = std::make_unique<Chunk>();
    ch->fd = ::memfd_create("vyk-events", MFD_CLOEXEC);
    if (ch->fd < 0) return false;
    if (::ftruncate(ch->fd, kChunkBytes) != 0) {
      ::close(ch->fd);
      return false;
    }
    void* p = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ch->fd, 0);
    if (p == MAP_FAILED) {
      ::close(ch->fd);
      return false;
    }
    ch->slots = static_cast<SharedEventSlot*>(p);
    hint_chunk_ = chunks_.size();
    chunks_.push_back(std::move(ch));
    return true;
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // guarded by mu_; never shrinks
  size_t hint_chunk_ = 0;                       // guarded by mu_
};

Arena& arena() {
  static auto* a = new Arena();  // lives to the end: drivers may still hold slots
  return *a;
}

class ArenaEvent final : public Waitable {
 public:
  ArenaEvent(const Chunk* chunk, uint32_t index, SharedEventSlot* slot)
      : chunk_(chunk), index_(index), slot_(slot) {}

  WaitWord wait_word() override { return WaitWord{&slot_->seq, &slot_->waiters, true}; }
  bool try_acquire(bool*) override { return shared_event_try_acquire(slot_); }
  void undo_acquire(bool) override {
    if (!slot_->manual) shared_event_set(slot_, true);
  }
  bool maybe_ready() override { return slot_->signaled.load(std::memory_order_acquire) != 0; }
  DWORD set_event(bool on) override {
    shared_event_set(slot_, on);
    return ERROR_SUCCESS;
  }
  bool lend(LendInfo* out) override {
    out->kind = kLendEvent;
    out->fd = chunk_->fd;
    out->offset = static_cast<uint64_t>(index_) * sizeof(SharedEventSlot);
    return true;
  }

 protected:
  ~ArenaEvent() override { slot_->refs.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  const Chunk* chunk_;
  const uint32_t index_;
  SharedEventSlot* slot_;
};

}  // namespace

HandleObject* new_unnamed_event(bool manual, bool initial) {
  const Chunk* chunk = nullptr;
  uint32_t index = 0;
  SharedEventSlot* s = arena().allocate(manual, initial, &chunk, &index);
  if (!s) return nullptr;
  return new ArenaEvent(chunk, index, s);
}

}  // namespace vyk::win
