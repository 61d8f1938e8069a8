// The service's five slots through which command handlers answer computed
// values for the others: a numeric getter (the slot's feature query), a text
// getter and a state saver. The service owns one and gives it to every
// handler factory. Slots are filled while handlers initialise and read from
// any thread; a getter guards its own object.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class DBHandlerGeneric;

struct CallbackSlot {
  // (id, value out) -> whether the id is known.
  std::function<bool(uint32_t id, int64_t* value)> query;
  // (id, buffer, size) -> whether the id is known; the text is NUL-terminated.
  std::function<bool(uint32_t id, char* buffer, size_t size)> text;
  // Stores the handler's live values through the given open handler.
  std::function<bool(DBHandlerGeneric& db)> save_state;
};

class CallbackSlots {
 public:
  static constexpr size_t kCount = 5;

  CallbackSlots() = default;
  CallbackSlots(const CallbackSlots&) = delete;
  CallbackSlots& operator=(const CallbackSlots&) = delete;

  // False (nothing stored) for an index above 4.
  bool Set(size_t index, CallbackSlot slot);
  // The slot's query; false for an empty slot or an index above 4.
  bool QueryFeature(size_t index, uint32_t id, int64_t* value) const;
  // Slots 0 to 4 in order; the first true answer.
  bool QueryFeatureAny(uint32_t id, int64_t* value) const;
  bool QueryText(size_t index, uint32_t id, char* buffer, size_t size) const;
  bool QueryTextAny(uint32_t id, char* buffer, size_t size) const;
  // Every slot that holds a saver; false when any refuses.
  bool SaveStates(DBHandlerGeneric& db) const;

 private:
  CallbackSlot Get(size_t index) const;

  mutable std::mutex mu_;
  CallbackSlot slots_[kCount];  // guarded by mu_; callbacks run outside it
};
