// Base of the service's command handlers. The main thread creates each
// handler from the handler table, calls Init, Start, then HandleCommand for
// the commands it takes, then PrepareForStop and Stop, and destroys it; all
// of these run on that one thread.
#pragma once
#include <cstdint>

struct CommandData;

class CommandHandler {
 public:
  CommandHandler() = default;
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;

  // Asked for every id but QCMD_CONFIGURATION_CHANGED, which every handler
  // gets without being asked.
  virtual bool AcceptsCommand(int32_t id) = 0;
  // `record` is null for commands without one. It stays the queue's: the
  // handler must not free it nor keep pointers into it after returning
  // (TakeCommandPointer hands over what a record owns).
  virtual void HandleCommand(int32_t id, CommandData* record) = 0;
  // False drops the handler.
  virtual bool Init() = 0;
  virtual bool Start() { return true; }
  virtual void PrepareForStop() {}
  virtual void Stop() = 0;
  virtual ~CommandHandler() = default;

  // Written by the main thread right after creation from the table entry.
  int32_t stop_order_ = 0;
};
