// The handler tables of the two service identities: which handlers the
// main thread creates, in which order it starts them and in which it stops
// them.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/frame/core/command_handler.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;

// Option text -> value text, from the command line. A missing option reads
// as the empty text.
using OptionMap = std::map<std::u16string, std::u16string>;
std::u16string GetOption(const OptionMap& options, const char16_t* name);

using HandlerFactory = std::function<CommandHandler*(ServiceQueue& queue, const OptionMap& options,
                                                     DBHandlerGeneric* db, CallbackSlots& slots)>;
using HandlerDestroy = std::function<void(CommandHandler* handler)>;

struct HandlerTableEntry {
  const char* name;  // the handler class, for logs and tests
  HandlerFactory factory;
  HandlerDestroy destroy;
  int32_t start_order;
  int32_t stop_order;
};

// The deleting destructor; the destroy function of every entry but the COM
// handler's.
void DestroyHandler(CommandHandler* handler);

// 15 entries, in table order (the order decides ties).
std::vector<HandlerTableEntry> CoreHandlerTable();
// The timer handler alone, start and stop order 0.
std::vector<HandlerTableEntry> CommunicationHandlerTable();

// Later subsystems put their handler's real factory here (before the
// service selects its table); an entry whose name has an override takes it.
void SetHandlerFactoryOverride(const std::string& name, HandlerFactory factory);
void ClearHandlerFactoryOverrides();
