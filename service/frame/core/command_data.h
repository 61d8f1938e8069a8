// The record that travels with a queue command: a zeroed heap block with an
// OVERLAPPED head, the payload size, the total size and the payload. Four
// zero bytes follow the payload; commands without a payload carry a flag
// byte (a list id, a drive letter) in the first of them.
//
// The record lives inside the service process only, so the head keeps the
// fields of OVERLAPPED rather than its 32-bit size; the total size keeps its
// meaning (payload size + 32).
//
// Ownership: from a post (successful or not) the record is the queue's; the
// command loop frees it after dispatch, the queue when a post fails, when a
// command is dropped at quit and when the queue is destroyed. A record can
// own one further resource (an object its payload points to); it is
// released with the record unless a taker claims it with TakeCommandPointer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/sync/iocp.h"

struct CommandData {
  OVERLAPPED head;
  uint32_t payload_size;
  uint32_t total_size;

  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  // The four zero bytes after the payload.
  uint8_t* trailing() { return payload() + payload_size; }
  const uint8_t* trailing() const { return payload() + payload_size; }
};
static_assert(offsetof(CommandData, head) == 0);
static_assert(offsetof(CommandData, payload_size) == sizeof(OVERLAPPED));
static_assert(offsetof(CommandData, total_size) == sizeof(OVERLAPPED) + 4);
static_assert(sizeof(CommandData) % 8 == 0, "payloads holding pointers must stay aligned");

constexpr uint32_t kCommandDataOverhead = 32;  // total size - payload size
constexpr uint32_t kCommandDataTrailing = 4;
// Bounds a payload so that the total size stays a 32-bit value.
constexpr uint32_t kMaxCommandPayload = 0x7FFFFFFF - kCommandDataOverhead;

// Head zeroed, sizes set.
void InitCommandData(CommandData* record, uint32_t payload_size);

// A zeroed record with room for `payload_size` bytes; null when memory runs
// out or the size is beyond kMaxCommandPayload.
CommandData* CreateCommandData(uint32_t payload_size);

// Releases what the record owns, then the record. Null does nothing.
void FreeCommandData(CommandData* record);

// A poster that reads its answer out of the record after the command ran
// holds the record: the free after dispatch (or at a drop) then leaves it to
// the poster's own FreeCommandData. Gives the record.
CommandData* HoldCommandData(CommandData* record);
// True once every free but the holder's has happened: the queue is done
// with the record, whether or not a handler saw it.
bool CommandDataOnlyHeld(const CommandData* record);

// Payload size 0; `value` in the first trailing byte.
CommandData* CreateByteCommandData(uint8_t value);
inline uint8_t CommandByte(const CommandData* record) { return record ? record->trailing()[0] : 0; }

// The payload is one pointer. `release` (may be null) frees the object when
// the record is freed and nobody claimed it.
using CommandPointerRelease = void (*)(void* object);
CommandData* CreatePointerCommandData(void* object, CommandPointerRelease release);
// The payload's pointer without taking it.
void* CommandPointer(const CommandData* record);
// Hands the object over to the caller: the record no longer releases it.
void* TakeCommandPointer(CommandData* record);

// The payload is a wide text with its NUL; the taker copies it.
CommandData* CreatePathCommandData(std::u16string_view path);
std::u16string_view CommandPath(const CommandData* record);

// Feature list: n records of a 32-bit id and a 1024-byte NUL-terminated
// value (longer values are cut at 1023 bytes).
constexpr size_t kFeatureRecordSize = 1028;
constexpr size_t kFeatureValueSize = 1024;
CommandData* CreateFeatureListData(
    const std::vector<std::pair<uint32_t, std::string_view>>& features);
size_t FeatureListCount(const CommandData* record);

// Payload of QCMD_PROGRESS.
struct ProgressPayload {
  int32_t kind;
  int32_t number_of_tasks;
  int32_t current_task;
  char16_t task_name[100];
  int32_t task_completion;
  char16_t analysed_item[260];
};
static_assert(sizeof(ProgressPayload) == 736);
static_assert(offsetof(ProgressPayload, task_name) == 12);
static_assert(offsetof(ProgressPayload, task_completion) == 212);
static_assert(offsetof(ProgressPayload, analysed_item) == 216);

// Texts are copied bounded and stay NUL-terminated.
CommandData* CreateProgressData(int32_t kind, int32_t number_of_tasks, int32_t current_task,
                                std::u16string_view task_name, int32_t task_completion,
                                std::u16string_view analysed_item);
// The same, followed by the whole item with its NUL when it is longer than
// the record's field (a snapshot list); the reader takes it from there.
CommandData* CreateLongProgressData(int32_t kind, int32_t number_of_tasks, int32_t current_task,
                                    std::u16string_view task_name, int32_t task_completion,
                                    std::u16string_view analysed_item);
// The whole item of a progress record: the tail when it has one, else the
// field (bounded). Empty for a record too small to be one.
std::u16string ProgressItem(const CommandData* record);
