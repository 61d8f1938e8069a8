// The implementation object behind a command handler whose work belongs to
// another subsystem (monitoring, scans, virtualization, restoration, file
// saving, uploads, the server exchange, the scheduler, the COM server). The
// handler class in the frame does its routing and lifecycle; the work
// object does the rest. A subsystem installs its factory under the handler's
// name before the service starts; until it does, the handler runs a work
// object that does nothing and answers success.
//
// All calls come from the service's main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/frame/lifecycle/handler_table.h"

struct CommandData;

class HandlerWork {
 public:
  HandlerWork() = default;
  HandlerWork(const HandlerWork&) = delete;
  HandlerWork& operator=(const HandlerWork&) = delete;
  virtual ~HandlerWork() = default;

  virtual bool Init() { return true; }
  virtual bool Start() { return true; }
  virtual void PrepareForStop() {}
  virtual void Stop() {}
  virtual void OnConfigurationChanged() {}
  // An accepted command other than QCMD_CONFIGURATION_CHANGED, after the
  // handler's own part. The record follows the handler's rules: it stays
  // the queue's.
  virtual void HandleCommand(int32_t id, CommandData* record) {
    (void)id;
    (void)record;
  }
};

using HandlerWorkFactory = std::function<std::unique_ptr<HandlerWork>(
    ServiceQueue& queue, const OptionMap& options, DBHandlerGeneric* db, CallbackSlots& slots)>;

// Null factory removes the handler's entry.
void SetHandlerWorkFactory(const std::string& handler_name, HandlerWorkFactory factory);
// The installed work, else the one that does nothing.
std::unique_ptr<HandlerWork> CreateHandlerWork(const std::string& handler_name, ServiceQueue& queue,
                                               const OptionMap& options, DBHandlerGeneric* db,
                                               CallbackSlots& slots);
