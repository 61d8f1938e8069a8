#include "service/frame/core/command_loop.h"

#include <chrono>
#include <exception>
#include <optional>

#include "common/applog.h"
#include "service/frame/core/command_ids.h"

namespace {

constexpr const char* kWriter = "ServiceGeneric::Process";

bool GoesToEveryTaker(int32_t id) {
  return id == QCMD_FILE_LIST_SET || id == QCMD_REAL_PARTITION_MOUNTED ||
         id == QCMD_CONFIGURATION_CHANGED || id == QCMD_NOTIFY_CONFIGURATION_CHANGED;
}

}  // namespace

bool DispatchCommand(const std::vector<CommandHandler*>& handlers, int32_t id,
                     CommandData* record) {
  bool taken = false;
  for (CommandHandler* handler : handlers) {
    if (!handler) continue;
    try {
      if (id != QCMD_CONFIGURATION_CHANGED && !handler->AcceptsCommand(id)) continue;
      taken = true;
      handler->HandleCommand(id, record);
    } catch (const std::exception& e) {
      applog_write(2, kWriter, "%s", e.what());
    } catch (...) {
      applog_write(2, kWriter, "Unknown exception");
    }
    if (taken && !GoesToEveryTaker(id)) break;
  }
  if (!taken) applog_write(2, kWriter, "No handler is able to process command %d", id);
  return taken;
}

void RunCommandLoop(ServiceQueue& queue, const std::vector<CommandHandler*>& handlers) {
  CommandList list;
  list.reserve(ServiceQueue::kBatchSize);
  // Once the stop is asked for, urgent commands already queued are still
  // handed out, but only for a while: a stream of them (a running save's
  // progress) would otherwise hold the stop back until the stream ends,
  // and the save ends only at the stop. What is left is freed with the queue.
  std::optional<std::chrono::steady_clock::time_point> quit_seen;
  for (;;) {
    list.clear();
    if (queue.get_commands(list, ServiceQueue::kBatchSize)) break;
    for (const auto& [id, record] : list) {
      if (!queue.IsQuitting() || ServiceQueue::IsUrgentCommand(id))
        DispatchCommand(handlers, id, record);
      FreeCommandData(record);
    }
    if (queue.IsQuitting()) {
      const auto now = std::chrono::steady_clock::now();
      if (!quit_seen) quit_seen = now;
      if (now - *quit_seen >= std::chrono::milliseconds(kQuitDrainMs)) {
        applog_write(4, "RunCommandLoop", "Stopping with urgent commands still arriving");
        break;
      }
    }
  }
}
