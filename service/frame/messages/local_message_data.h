// Payload of QCMD_ADD_LOCAL_MESSAGE: a local notice for the message store.
// The taker (the messaging handler) stores it, writes the new message id
// into the payload and signals the event when one is given; the event stays
// the poster's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win/sync/handle.h"

struct CommandData;

struct LocalMessagePayload {
  int64_t message_id;  // written by the taker
  uint32_t duration_ms;
  uint32_t second_value;
  int32_t priority;
  int32_t place;  // e.g. 0x80000004
  HANDLE event;   // or null
  char text[1];   // NUL-terminated, held in the record
};
static_assert(offsetof(LocalMessagePayload, duration_ms) == 8);
static_assert(offsetof(LocalMessagePayload, place) == 20);
static_assert(offsetof(LocalMessagePayload, event) == 24);
static_assert(offsetof(LocalMessagePayload, text) == 32);

constexpr size_t kLocalMessageHead = offsetof(LocalMessagePayload, text);

// Payload size = text length + 1 + 32. Null when memory runs out.
CommandData* CreateLocalMessageData(std::string_view text, uint32_t duration_ms,
                                    uint32_t second_value, int32_t priority, int32_t place,
                                    HANDLE event = nullptr);
// The payload of a record, or null when it is too small to be one.
LocalMessagePayload* GetLocalMessagePayload(CommandData* record);
