#include "service/frame/db/callback_slots.h"

#include <utility>

bool CallbackSlots::Set(size_t index, CallbackSlot slot) {
  if (index >= kCount) return false;
  std::lock_guard<std::mutex> g(mu_);
  slots_[index] = std::move(slot);
  return true;
}

// A copy, so that a getter may itself use the slots.
CallbackSlot CallbackSlots::Get(size_t index) const {
  std::lock_guard<std::mutex> g(mu_);
  return slots_[index];
}

bool CallbackSlots::QueryFeature(size_t index, uint32_t id, int64_t* value) const {
  if (index >= kCount) return false;
  CallbackSlot s = Get(index);
  return s.query && s.query(id, value);
}

bool CallbackSlots::QueryFeatureAny(uint32_t id, int64_t* value) const {
  for (size_t i = 0; i < kCount; ++i)
    if (QueryFeature(i, id, value)) return true;
  return false;
}

bool CallbackSlots::QueryText(size_t index, uint32_t id, char* buffer, size_t size) const {
  if (index >= kCount) return false;
  CallbackSlot s = Get(index);
  return s.text && s.text(id, buffer, size);
}

bool CallbackSlots::QueryTextAny(uint32_t id, char* buffer, size_t size) const {
  for (size_t i = 0; i < kCount; ++i)
    if (QueryText(i, id, buffer, size)) return true;
  return false;
}

bool CallbackSlots::SaveStates(DBHandlerGeneric& db) const {
  for (size_t i = 0; i < kCount; ++i) {
    CallbackSlot s = Get(i);
    if (s.save_state && !s.save_state(db)) return false;
  }
  return true;
}
