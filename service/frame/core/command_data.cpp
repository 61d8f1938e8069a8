#include "service/frame/core/command_data.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// In front of every record, invisible to posters and takers: what the
// record owns beyond its own block.
struct alignas(16) RecordOwner {
  CommandPointerRelease release;
  void* object;
  int holds;  // frees still to be ignored (atomic builtins)
};

RecordOwner* owner_of(const CommandData* record) {
  return reinterpret_cast<RecordOwner*>(reinterpret_cast<char*>(const_cast<CommandData*>(record)) -
                                        sizeof(RecordOwner));
}

void copy_bounded(char16_t* dest, size_t capacity, std::u16string_view text) {
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(dest, text.data(), n * sizeof(char16_t));
  dest[n] = 0;
}

}  // namespace

void InitCommandData(CommandData* record, uint32_t payload_size) {
  std::memset(&record->head, 0, sizeof record->head);
  record->payload_size = payload_size;
  record->total_size = payload_size + kCommandDataOverhead;
}

CommandData* CreateCommandData(uint32_t payload_size) {
  if (payload_size > kMaxCommandPayload) return nullptr;
  size_t bytes = sizeof(RecordOwner) + sizeof(CommandData) + payload_size + kCommandDataTrailing;
  void* block = std::calloc(1, bytes);
  if (!block) return nullptr;
  auto* record = reinterpret_cast<CommandData*>(static_cast<char*>(block) + sizeof(RecordOwner));
  InitCommandData(record, payload_size);
  return record;
}

CommandData* HoldCommandData(CommandData* record) {
  if (record) __atomic_add_fetch(&owner_of(record)->holds, 1, __ATOMIC_ACQ_REL);
  return record;
}

bool CommandDataOnlyHeld(const CommandData* record) {
  return record && __atomic_load_n(&owner_of(record)->holds, __ATOMIC_ACQUIRE) == 0;
}

void FreeCommandData(CommandData* record) {
  if (!record) return;
  RecordOwner* owner = owner_of(record);
  int holds = __atomic_load_n(&owner->holds, __ATOMIC_ACQUIRE);
  while (holds > 0)
    if (__atomic_compare_exchange_n(&owner->holds, &holds, holds - 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return;
  if (owner->release && owner->object) owner->release(owner->object);
  std::free(owner);
}

CommandData* CreateByteCommandData(uint8_t value) {
  CommandData* record = CreateCommandData(0);
  if (record) record->trailing()[0] = value;
  return record;
}

CommandData* CreatePointerCommandData(void* object, CommandPointerRelease release) {
  CommandData* record = CreateCommandData(sizeof(void*));
  if (!record) return nullptr;
  std::memcpy(record->payload(), &object, sizeof object);
  RecordOwner* owner = owner_of(record);
  owner->release = release;
  owner->object = object;
  return record;
}

void* CommandPointer(const CommandData* record) {
  if (!record || record->payload_size < sizeof(void*)) return nullptr;
  void* object;
  std::memcpy(&object, record->payload(), sizeof object);
  return object;
}

void* TakeCommandPointer(CommandData* record) {
  void* object = CommandPointer(record);
  if (record) {
    RecordOwner* owner = owner_of(record);
    owner->release = nullptr;
    owner->object = nullptr;
  }
  return object;
}

CommandData* CreatePathCommandData(std::u16string_view path) {
  if (path.size() >= kMaxCommandPayload / sizeof(char16_t)) return nullptr;
  CommandData* record =
      CreateCommandData(static_cast<uint32_t>((path.size() + 1) * sizeof(char16_t)));
  if (!record) return nullptr;
  std::memcpy(record->payload(), path.data(), path.size() * sizeof(char16_t));
  return record;
}

std::u16string_view CommandPath(const CommandData* record) {
  if (!record || record->payload_size < sizeof(char16_t)) return {};
  const auto* text = reinterpret_cast<const char16_t*>(record->payload());
  size_t max = record->payload_size / sizeof(char16_t);
  size_t n = 0;
  while (n < max && text[n]) ++n;
  return {text, n};
}

CommandData* CreateFeatureListData(
    const std::vector<std::pair<uint32_t, std::string_view>>& features) {
  if (features.size() > kMaxCommandPayload / kFeatureRecordSize) return nullptr;
  CommandData* record =
      CreateCommandData(static_cast<uint32_t>(features.size() * kFeatureRecordSize));
  if (!record) return nullptr;
  uint8_t* p = record->payload();
  for (const auto& [id, value] : features) {
    std::memcpy(p, &id, sizeof id);
    size_t n = std::min(value.size(), kFeatureValueSize - 1);
    std::memcpy(p + 4, value.data(), n);
    p += kFeatureRecordSize;
  }
  return record;
}

size_t FeatureListCount(const CommandData* record) {
  return record ? record->payload_size / kFeatureRecordSize : 0;
}

CommandData* CreateProgressData(int32_t kind, int32_t number_of_tasks, int32_t current_task,
                                std::u16string_view task_name, int32_t task_completion,
                                std::u16string_view analysed_item) {
  return CreateLongProgressData(
      kind, number_of_tasks, current_task, task_name, task_completion,
      analysed_item.substr(0, std::size(ProgressPayload{}.analysed_item) - 1));
}

namespace {

CommandData* FillProgressData(uint32_t size, int32_t kind, int32_t number_of_tasks,
                              int32_t current_task, std::u16string_view task_name,
                              int32_t task_completion, std::u16string_view analysed_item) {
  CommandData* record = CreateCommandData(size);
  if (!record) return nullptr;
  auto* p = reinterpret_cast<ProgressPayload*>(record->payload());
  p->kind = kind;
  p->number_of_tasks = number_of_tasks;
  p->current_task = current_task;
  copy_bounded(p->task_name, std::size(p->task_name), task_name);
  p->task_completion = task_completion;
  copy_bounded(p->analysed_item, std::size(p->analysed_item), analysed_item);
  return record;
}

}  // namespace

CommandData* CreateLongProgressData(int32_t kind, int32_t number_of_tasks, int32_t current_task,
                                    std::u16string_view task_name, int32_t task_completion,
                                    std::u16string_view analysed_item) {
  constexpr size_t kField = std::size(ProgressPayload{}.analysed_item) - 1;
  if (analysed_item.size() <= kField)
    return FillProgressData(sizeof(ProgressPayload), kind, number_of_tasks, current_task, task_name,
                            task_completion, analysed_item);
  const uint64_t size = sizeof(ProgressPayload) + (uint64_t(analysed_item.size()) + 1) * 2;
  if (size > kMaxCommandPayload) return nullptr;
  CommandData* record = FillProgressData(uint32_t(size), kind, number_of_tasks, current_task,
                                         task_name, task_completion, analysed_item);
  if (record)
    std::memcpy(record->payload() + sizeof(ProgressPayload), analysed_item.data(),
                analysed_item.size() * 2);
  return record;
}

std::u16string ProgressItem(const CommandData* record) {
  if (!record || record->payload_size < sizeof(ProgressPayload)) return {};
  const uint8_t* tail = record->payload() + sizeof(ProgressPayload);
  const size_t tail_chars = (record->payload_size - sizeof(ProgressPayload)) / 2;
  std::u16string out;
  if (tail_chars > 0) {
    out.resize(tail_chars);
    std::memcpy(out.data(), tail, tail_chars * 2);
  } else {
    ProgressPayload p;
    std::memcpy(&p, record->payload(), sizeof p);
    out.assign(p.analysed_item, std::size(p.analysed_item));
  }
  const size_t nul = out.find(u'\0');
  if (nul != std::u16string::npos) out.resize(nul);
  return out;
}
