#include "service/frame/core/command_loop.h"

#include <exception>

#include "common/applog.h"
#include "service/frame/core/command_ids.h"

namespace {

constexpr const char* kWriter = "ServiceGeneric::Process";

bool GoesToEveryTaker(int32_t id) {
  return id == QCMD_FILE_LIST_SET || id == QCMD_REAL_PARTITION_MOUNTED || id == QCMD_CONFIGURATION_CHANGED ||
         id == QCMD_NOTIFY_CONFIGURATION_CHANGED;
}

}  // namespace

bool DispatchCommand(const std::vector<CommandHandler*>& handlers, int32_t id, CommandData* record) {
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
  for (;;) {
    list.clear();
    if (queue.get_commands(list, ServiceQueue::kBatchSize)) break;
    for (const auto& [id, record] : list) {
      if (!queue.IsQuitting() || ServiceQueue::IsUrgentCommand(id)) DispatchCommand(handlers, id, record);
      FreeCommandData(record);
    }
  }
}
