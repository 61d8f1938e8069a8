// The main thread's command loop over the kept handlers.
#pragma once
#include <cstdint>
#include <vector>

#include "service/frame/core/command_handler.h"
#include "service/frame/core/service_queue.h"

// `handlers` are in start order; null entries are empty places (handlers
// whose Init failed). Main thread only.
//
// Offers one command to the handlers: QCMD_CONFIGURATION_CHANGED goes to
// every handler without asking; 2, 3 and 25 to every accepting handler; any
// other id to the first accepting one. An error raised by a handler is logged
// and the walk goes on. The record is not freed here. Answers whether any
// handler took the command (else "No handler is able to process command" is
// logged).
bool DispatchCommand(const std::vector<CommandHandler*>& handlers, int32_t id, CommandData* record);

// Collects batches and dispatches them until the queue says stop now; frees
// every record after its dispatch. Non-urgent commands met after quit are
// dropped.
// How long urgent commands are still handed out after the stop is asked for.
constexpr int kQuitDrainMs = 1000;
void RunCommandLoop(ServiceQueue& queue, const std::vector<CommandHandler*>& handlers);
