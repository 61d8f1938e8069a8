// The service's automation server object: the class the user interface,
// the recovery utility and scripts create, its methods, its events and the
// command-handler part that sits in the core handler table.
//
// Lifecycle (all on the service's main thread): the factory builds the
// object and starts serving (StartComServer); the handler part turns the
// queue's notification commands into events; PrepareForStop makes it ignore
// commands; Stop fires ServiceShutsDown, disconnects every client and waits
// for the calls in progress; deleting the handler deletes the object.
//
// Methods run on the RPC layer's worker threads, each with its own database
// connection; firing is allowed from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/com/hostapi_table.h"
#include "platform/com/server.h"
#include "platform/com/sinks.h"
#include "service/frame/core/command_handler.h"
#include "service/frame/lifecycle/handler_table.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;

namespace hostapi {

inline constexpr char16_t kDescription[] = u"Karvesto Host API";
// Self-protection.
inline constexpr uint32_t kFeatureSelfProtection = 20213;
// The virtual disk image path, kept in the file-API code page.
inline constexpr uint32_t kFeatureVirtualDiskImage = 20108;
inline constexpr uint32_t kParamGuiAdminPwd = 0xFFFF0004;
inline constexpr uint32_t kParamClientConfig = 0xFFFF0005;
inline constexpr int32_t kAllFeatures = 0x7FFFFFFF;

// True for root and members of the admin group, and outside a client's call
// (the service itself).
bool CallerIsAdministrator();
// A path argument no method takes: longer than the longest Windows path
// (32767 units) or climbing with a ".." component.
bool BadPathArgument(std::u16string_view path);
// Logs the refusal of a call of `who` for want of an administrator; E_ACCESSDENIED.
HRESULT RefuseNonAdministrator(const char* who);
}  // namespace hostapi

// What the server object needs of the service. Copied into the object.
struct ComServerContext {
  ServiceQueue* queue = nullptr;         // must outlive the object
  const CallbackSlots* slots = nullptr;  // may be null (no live values)
  std::u16string database_path;          // the service database
  std::string client_id;                 // computed at start
  std::u16string remote_folder;          // the product's script folder (remote scripts)
  std::u16string signer_name = hostapi::kMakerSignerName;
  // Host paths of the script hosts whose scripts in remote_folder pass the
  // caller check; empty: the system folder's wscript.exe and cscript.exe.
  std::vector<std::string> script_hosts;
  // Empty: the service manager's socket, else VYK_ROOT/run/hostapi.sock.
  std::string socket_path;
  vyk::com::ServerOptions server_options;
};

class HostApiObject;

// The generic command-handler part: the operations the methods reach.
class COMApiHandlerImplGeneric : public CommandHandler {
 public:
  explicit COMApiHandlerImplGeneric(const ComServerContext& context) : context_(context) {}

  bool AcceptsCommand(int32_t id) override;
  void HandleCommand(int32_t id, CommandData* record) override;
  bool Init() override { return true; }
  bool Start() override { return true; }
  void PrepareForStop() override { stopping_.store(1); }
  void Stop() override;

  HostApiObject* owner() const { return owner_; }
  void set_owner(HostApiObject* owner) { owner_ = owner; }
  bool stopping() const { return stopping_.load() != 0; }
  const ComServerContext& context() const { return context_; }

  // QCMD_CONFIGURATION_CHANGED, then QCMD_NOTIFY_CONFIGURATION_CHANGED.
  virtual void NotifyConfigurationChanged();
  // The pairs stored: parameters one by one, features in one transaction.
  virtual bool ChangeProductFeatures(const std::vector<uint32_t>& ids,
                                     const std::vector<std::string>& values);
  // `ids` in, the answered ids out; `values` their texts (8-bit, as stored).
  virtual bool GetProductFeatures(std::vector<uint32_t>& ids, std::vector<std::string>& values);
  // The stored "client_config" record; false when there is none.
  virtual bool GetClientConfigRecord(std::vector<uint8_t>* record);

  // Opens a connection for one method: pooled when the service has a pool,
  // else private.
  bool OpenDatabase(DBHandlerGeneric& db) const;
  // The service database; renamed when the client seed changes.
  std::u16string database_path() const;
  void set_database_path(const std::u16string& path);

 protected:
  ComServerContext context_;  // database_path guarded by path_mu_
  mutable std::mutex path_mu_;
  HostApiObject* owner_ = nullptr;
  std::atomic<int32_t> stopping_{0};
};

// The part entered in the handler table. Owns the server object.
class COMApiHandlerImpl : public COMApiHandlerImplGeneric {
 public:
  explicit COMApiHandlerImpl(const ComServerContext& context);
  ~COMApiHandlerImpl() override;

  // Starts serving (registration of the class and listening). False logs
  // "Cannot start class factory".
  bool COMInit();

 private:
  std::unique_ptr<HostApiObject> object_;
};

// The server object.
class HostApiObject {
 public:
  explicit HostApiObject(COMApiHandlerImplGeneric& handler);
  HostApiObject(const HostApiObject&) = delete;
  HostApiObject& operator=(const HostApiObject&) = delete;
  // Disconnects if Stop did not.
  ~HostApiObject();

  HRESULT Start();

  // The class factory's create: self-protection and the caller check.
  HRESULT CreateInstance(const vyk::com::CallContext& ctx);
  // E_ACCESSDENIED for a refused caller (reported), S_OK otherwise.
  HRESULT CheckCaller(const vyk::com::CallContext& ctx);

  HRESULT Advise(vyk::com::SinkPtr sink, uint32_t* cookie);
  HRESULT Unadvise(uint32_t cookie);

  // Every sink, in slot order; E_FAIL when none was called or stopping.
  HRESULT Fire_CallbackEvent(vyk::com::DISPID id);
  HRESULT Fire_Progress(int32_t kind, int32_t tasks, int32_t current, const char16_t* task_name,
                        int32_t completion, const char16_t* item);

  // Once: the object's stopping flag, every connection and sink dropped,
  // the calls in progress waited for.
  void Disconnect();
  bool stopping() const { return stopping_.load() != 0; }

  COMApiHandlerImplGeneric& handler() { return handler_; }
  vyk::com::Server& server() { return server_; }
  size_t sink_count() const { return sinks_.count(); }

 private:
  // Every method of the areas' tables; E_NOTIMPL for the rest.
  void AddMethods();

  COMApiHandlerImplGeneric& handler_;
  vyk::com::Server server_;
  vyk::com::SinkTable sinks_;
  std::atomic<int32_t> stopping_{0};
  std::mutex disconnect_mu_;  // serialises Disconnect
};

// The object while it exists (for the parts that fire progress directly);
// null otherwise.
HostApiObject* GetHostApiObject();

// The core table's COM handler: builds the context from the product paths
// and the service's queue and slots, starts serving; null when it cannot.
CommandHandler* CreateHostAPIHandler(ServiceQueue& queue, const OptionMap& options,
                                     DBHandlerGeneric* db, CallbackSlots& slots);
// Makes CreateHostAPIHandler the factory of the "COMApiHandler" entry.
void InstallHostAPIHandler();

// Starts a server object on a context (tests, and the factory); null when
// the class factory cannot start. StopComServer is the handler's Stop.
std::unique_ptr<COMApiHandlerImpl> StartComServer(const ComServerContext& context);
void StopComServer(COMApiHandlerImpl& handler);

// The caller check's pieces, reachable for tests.
namespace hostapi {
// The script host exception: the program is one of the script hosts and
// genuine (on the trust list, or a root-owned file closed to other writers
// in a folder of the same kind), and its script file (its first argument
// that is not a "//" option) lies in the remote folder, owned by root or an
// administrator and writable by no one else.
bool IsRemoteScriptHost(const std::string& executable, const std::vector<std::string>& argv,
                        const std::string& cwd, const ComServerContext& context);
// Control characters as \xNN, so a log line stays one line.
std::string EscapeControlCharacters(const std::string& text);
}  // namespace hostapi
