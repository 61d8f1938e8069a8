// The core service: command line, the two identities, installation and
// removal, the start-up payload, the main thread that runs the handlers and
// the command loop, and the stop.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/lifecycle/handler_table.h"
#include "service/frame/lifecycle/service_wrapper.h"

constexpr char kServiceVersion[] = "3.2.12907.5857";
constexpr char kCommVersion[] = "1.0.12910.5857";

struct ServiceIdentity {
  const char16_t* name;
  const char16_t* display_name;
};
constexpr ServiceIdentity kCoreIdentity{u"VYKMONBL", u"Karvesto Bastionel Core Service"};
constexpr ServiceIdentity kCommunicationIdentity{u"VYKMONCS", u"Karvesto Communication Service"};

// Process-wide start-up state.
// True when no interactive session existed when the payload started; read
// by the monitoring engine.
bool NoUserLoggedOnAtStart();
const std::string& ServiceClientId();

class ServiceGeneric : public ServiceWrapper {
 public:
  ServiceGeneric(const ServiceIdentity& identity, OptionMap options);
  ~ServiceGeneric() override;

  bool Run(int argc, char16_t** argv) override;

  virtual DBHandlerGeneric* CreateDBHandler(const std::u16string& path);
  virtual void PrepareDataFolder(const char* client_id, bool first_pass);
  virtual void OnLogOff() {}
  // The main thread's body: handlers created, initialised and started in
  // start order, the command loop, then the stop sequence.
  virtual void Process();
  virtual void SelectHandlerTable(bool communication);

  // False when the main thread could not be started.
  bool StartPayLoad();
  bool StopPayLoad();

  ServiceQueue& queue() { return queue_; }
  const OptionMap& options() const { return options_; }
  DBHandlerGeneric* db() const { return db_.get(); }
  CallbackSlots& slots() { return slots_; }
  std::vector<HandlerTableEntry>& handler_table() { return table_; }
  void set_db(std::unique_ptr<DBHandlerGeneric> db) { db_ = std::move(db); }

  // The kept handlers in start order (null for a dropped one); valid while
  // the command loop runs. Tests only.
  const std::vector<CommandHandler*>& handlers() const { return handlers_; }

 private:
  static unsigned WINAPI MainThreadProc(void* self);

  std::vector<HandlerTableEntry> table_;
  ServiceQueue queue_;
  OptionMap options_;
  std::unique_ptr<DBHandlerGeneric> db_;  // created by the payload, deleted by StopPayLoad
  CallbackSlots slots_;
  HANDLE main_thread_ = nullptr;
  std::vector<CommandHandler*> handlers_;  // main thread only
  std::vector<int> handler_entry_;         // main thread only; table index of each place
};

class ServiceImpl : public ServiceGeneric {
 public:
  using ServiceGeneric::ServiceGeneric;

  DBHandlerGeneric* CreateDBHandler(const std::u16string& path) override;
  void PrepareDataFolder(const char* client_id, bool first_pass) override;
  void OnLogOff() override;
  void Process() override;
};

// The automation server's class registration (register-all, unregister-all)
// that installation and removal of the core identity run; its component
// installs it with its handler. Until then nothing is registered.
struct ComRegistrationCalls {
  std::function<HRESULT()> register_all;
  std::function<HRESULT()> unregister_all;
};
void SetComRegistrationCalls(ComRegistrationCalls calls);

// Removal of an installed service: 0 stopped and deleted, 1 deleted but not
// stopped or its key deleted directly, -1 otherwise.
int RemoveService(ServiceWrapper& wrapper, bool full, bool communication, bool full_again);

// The program's entry: options, version, installation, removal, service or
// console run. argv are the program's arguments as UTF-16.
int ServiceMain(int argc, char16_t** argv);

// The installed service's arguments from -srvlog, -host and -srverrlevel.
std::u16string InstalledArgumentText(const OptionMap& options);
// "Usage:" and its four lines for the program path.
std::string UsageText(const std::string& program);
