// The service's command queue: any thread posts numbered commands with an
// optional CommandData record; the main thread collects them in small
// batches (urgent ids 1 to 44 first) and hands them to the handlers.
//
// States: running, and quitting once SetQuit was called. While quitting the
// queue still takes posts; urgent commands are still delivered, others are
// dropped (and their records freed) as they are met.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "common/scoped.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"

using QueuedCommand = std::pair<int32_t, CommandData*>;
using CommandList = std::vector<QueuedCommand>;

class ServiceQueue {
 public:
  // Longest wait for the first command of a batch, and the alertable pause
  // after a batch that found nothing (queued APCs of the collecting thread
  // run there).
  static constexpr uint32_t kWaitMs = 900;
  static constexpr uint32_t kIdlePauseMs = 100;
  static constexpr size_t kBatchSize = 3;

  // Throws std::runtime_error when the port or the quit event cannot be made:
  // a queue without both must not exist.
  ServiceQueue();
  ServiceQueue(const ServiceQueue&) = delete;
  ServiceQueue& operator=(const ServiceQueue&) = delete;
  // Frees the records of commands still queued, then closes the quit event
  // and the port.
  ~ServiceQueue();

  // Thread-safe. `bytes` is the record's total size (0 without one). The
  // record is the queue's from here in every case; on failure it is freed,
  // the failure is logged and the answer is false.
  bool PostCommand(int32_t id, uint32_t bytes, CommandData* record);
  // Same, with the byte count taken from the record.
  bool PostCommand(int32_t id, CommandData* record) {
    return PostCommand(id, record ? record->total_size : 0, record);
  }

  void SetQuit();
  bool IsQuitting() const;
  static bool IsUrgentCommand(int32_t id) {
    return id >= kFirstUrgentCommand && id <= kLastUrgentCommand;
  }

  // Main thread only. Appends at most `batch` commands to `list` (urgent ones
  // first, each group in arrival order). The first wait lasts up to kWaitMs;
  // once a command is in hand only commands already queued are taken, so a
  // lone command is handed on at once. A batch that found nothing is followed
  // by the alertable kIdlePauseMs pause, any other by an alertable zero pause.
  // True means stop now: quitting and nothing collected.
  bool get_commands(CommandList& list, size_t batch);

 private:
  // Declared in this order so that the quit event is closed first.
  ScopedHandle port_;
  ScopedHandle quit_;
};
