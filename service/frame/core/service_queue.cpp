#include "service/frame/core/service_queue.h"

#include <stdexcept>
#include <string>

#include "common/applog.h"
#include "platform/win/sync/iocp.h"
#include "platform/win/sync/sync.h"

ServiceQueue::ServiceQueue() {
  port_.Reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port_.Get()) {
    DWORD err = GetLastError();
    throw std::runtime_error("Cannot create the command queue's completion port: " +
                             vyk::win32_error_text(err));
  }
  quit_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!quit_.Get()) {
    DWORD err = GetLastError();
    throw std::runtime_error("Cannot create the command queue's quit event: " +
                             vyk::win32_error_text(err));
  }
}

ServiceQueue::~ServiceQueue() {
  // Whatever is still queued is freed with what it owns.
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
  while (GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &overlapped, 0))
    FreeCommandData(reinterpret_cast<CommandData*>(overlapped));
}

bool ServiceQueue::PostCommand(int32_t id, uint32_t bytes, CommandData* record) {
  static_assert(offsetof(CommandData, head) == 0, "the record travels as its OVERLAPPED head");
  if (PostQueuedCompletionStatus(port_.Get(), bytes,
                                 static_cast<ULONG_PTR>(static_cast<uint32_t>(id)),
                                 record ? &record->head : nullptr))
    return true;
  applog_write(3, "ServiceQueue::PostCommand", "Error %i posting command %i",
               static_cast<int>(GetLastError()), id);
  FreeCommandData(record);
  return false;
}

void ServiceQueue::SetQuit() { SetEvent(quit_.Get()); }

bool ServiceQueue::IsQuitting() const {
  return WaitForSingleObject(quit_.Get(), 0) == WAIT_OBJECT_0;
}

bool ServiceQueue::get_commands(CommandList& list, size_t batch) {
  CommandList urgent;
  for (;;) {
    bool empty = list.empty() && urgent.empty();
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    if (!GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &overlapped, empty ? kWaitMs : 0)) {
      if (GetLastError() == WAIT_TIMEOUT) SleepEx(empty ? kIdlePauseMs : 0, TRUE);
      break;
    }
    auto id = static_cast<int32_t>(static_cast<uint32_t>(key));
    auto* record = reinterpret_cast<CommandData*>(overlapped);
    if (IsUrgentCommand(id)) {
      applog_write(7, "ServiceQueue::get_commands", "Got urgent queue command %i", id);
      urgent.emplace_back(id, record);
    } else if (IsQuitting()) {
      applog_write(4, "ServiceQueue::get_commands",
                   "Got normal queue command but ignored due to quit %i", id);
      FreeCommandData(record);
    } else {
      applog_write(7, "ServiceQueue::get_commands", "Got normal queue command %i", id);
      list.emplace_back(id, record);
    }
    if (list.size() + urgent.size() >= batch) break;
  }
  list.insert(list.begin(), urgent.begin(), urgent.end());
  return IsQuitting() && list.empty();
}
