#include "service/frame/hostapi/com_server.h"

#include "service/frame/hostapi/hostapi_protection_methods.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/hostapi/com_registration.h"
#include "service/frame/hostapi/product_state.h"
#include "service/frame/lifecycle/service_generic.h"
#include "service/frame/store/product_paths.h"

namespace {

std::atomic<HostApiObject*> g_object{nullptr};

GUID Guid(const char* text) { return *vyk::guid_parse(text); }

}  // namespace

HostApiObject* GetHostApiObject() { return g_object.load(); }

// ---- generic handler part ----

bool COMApiHandlerImplGeneric::AcceptsCommand(int32_t id) {
  return id == QCMD_NOTIFY_CONFIGURATION_CHANGED || id == QCMD_NOTIFY_NEW_MESSAGES ||
         id == QCMD_NOTIFY_MESSAGES_UNAVAILABLE || id == QCMD_PROGRESS;
}

void COMApiHandlerImplGeneric::HandleCommand(int32_t id, CommandData* record) {
  if (stopping() || !owner_) return;
  switch (id) {
    case QCMD_NOTIFY_CONFIGURATION_CHANGED:
      owner_->Fire_CallbackEvent(hostapi::DISPID_CONFIGURATION_CHANGED);
      break;
    case QCMD_NOTIFY_NEW_MESSAGES:
      owner_->Fire_CallbackEvent(hostapi::DISPID_NEW_MESSAGES_AVAILABLE);
      break;
    case QCMD_NOTIFY_MESSAGES_UNAVAILABLE:
      owner_->Fire_CallbackEvent(hostapi::DISPID_MESSAGES_UNAVAILABLE);
      break;
    case QCMD_PROGRESS: {
      applog_write(7, "COMApiHandlerImplGeneric::HandleCommand", "SetProtectionStatus: stage 21");
      if (!record || record->payload_size < sizeof(ProgressPayload)) break;
      applog_write(7, "COMApiHandlerImplGeneric::HandleCommand", "SetProtectionStatus: stage 22");
      ProgressPayload p;
      std::memcpy(&p, record->payload(), sizeof p);
      // The record's texts are bounded but not trusted to end in a NUL.
      p.task_name[std::size(p.task_name) - 1] = 0;
      // A snapshot list runs on after the record's own field.
      const std::u16string item = ProgressItem(record);
      owner_->Fire_Progress(p.kind, p.number_of_tasks, p.current_task, p.task_name,
                            p.task_completion, item.c_str());
      break;
    }
    default:
      break;
  }
}

void COMApiHandlerImplGeneric::Stop() {
  WaitForFormatThread();
  if (!owner_) return;
  owner_->Fire_CallbackEvent(hostapi::DISPID_SERVICE_SHUTS_DOWN);
  owner_->Disconnect();
}

void COMApiHandlerImplGeneric::NotifyConfigurationChanged() {
  if (!context_.queue) return;
  context_.queue->PostCommand(QCMD_CONFIGURATION_CHANGED, 0, nullptr);
  context_.queue->PostCommand(QCMD_NOTIFY_CONFIGURATION_CHANGED, 0, nullptr);
}

bool COMApiHandlerImplGeneric::OpenDatabase(DBHandlerGeneric& db) const {
  SQLitePool* pool = GetConnectionPool();
  // The pool serves the service database only; another path gets its own.
  bool pooled = pool && pool->path() == database_path();
  return db.OpenDB(!pooled);
}

bool COMApiHandlerImplGeneric::ChangeProductFeatures(const std::vector<uint32_t>& ids,
                                                     const std::vector<std::string>& values) {
  DBHandlerGeneric db(database_path());
  if (!OpenDatabase(db)) return false;
  return WriteProductFeatures(db, ids, values);
}

bool COMApiHandlerImplGeneric::GetProductFeatures(std::vector<uint32_t>& ids,
                                                  std::vector<std::string>& values) {
  DBHandlerGeneric db(database_path());
  if (!OpenDatabase(db)) return false;
  return ReadProductFeatures(db, context_.slots, ids, values);
}

bool COMApiHandlerImplGeneric::GetClientConfigRecord(std::vector<uint8_t>* record) {
  DBHandlerGeneric db(database_path());
  if (!OpenDatabase(db)) return false;
  auto blob = db.GetParameter(GetParameterName(hostapi::kParamClientConfig));
  if (!blob || blob->empty()) return false;
  *record = std::move(*blob);
  return true;
}

std::u16string COMApiHandlerImplGeneric::database_path() const {
  std::lock_guard<std::mutex> lock(path_mu_);
  return context_.database_path;
}

void COMApiHandlerImplGeneric::set_database_path(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(path_mu_);
  context_.database_path = path;
}

// ---- handler part in the table ----

COMApiHandlerImpl::COMApiHandlerImpl(const ComServerContext& context)
    : COMApiHandlerImplGeneric(context) {
  object_ = std::make_unique<HostApiObject>(*this);
  set_owner(object_.get());
}

COMApiHandlerImpl::~COMApiHandlerImpl() {
  // The object disconnects (when Stop did not) before the handler goes.
  object_.reset();
}

bool COMApiHandlerImpl::COMInit() {
  HRESULT hr = object_->Start();
  if (FAILED(hr)) {
    applog_write(2, "COMApiHandlerGeneric::COMInit", "Cannot start class factory");
    return false;
  }
  return true;
}

// ---- server object ----

HostApiObject::HostApiObject(COMApiHandlerImplGeneric& handler)
    : handler_(handler), server_(handler.context().server_options) {
  g_object.store(this);
  server_.register_class(Guid(hostapi::kClsid),
                         {hostapi::kProgId, hostapi::kVersionIndependentProgId},
                         {Guid(hostapi::kIidHostApi), Guid(hostapi::kIidHostApiVyk)});
  server_.register_event_interface(Guid(hostapi::kDiidGuiEvents));
  vyk::com::ServerHooks hooks;
  hooks.check_create = [this](const vyk::com::CallContext& ctx, const vyk::com::CreateRequest&) {
    return CreateInstance(ctx);
  };
  hooks.advise = [this](const vyk::com::CallContext&, vyk::com::SinkPtr sink, uint32_t* cookie) {
    return Advise(std::move(sink), cookie);
  };
  hooks.unadvise = [this](uint32_t cookie) { return Unadvise(cookie); };
  hooks.refused = [](uid_t uid, size_t limit) {
    applog_write(2, "COMApiHandlerGeneric::Accept",
                 "User %u holds %zu connections; further ones are refused",
                 static_cast<unsigned>(uid), limit);
  };
  server_.set_hooks(std::move(hooks));
  AddMethods();
}

HostApiObject::~HostApiObject() {
  Disconnect();
  HostApiObject* self = this;
  g_object.compare_exchange_strong(self, nullptr);
}

HRESULT HostApiObject::Start() {
  const std::string& path = handler_.context().socket_path;
  HRESULT hr = path.empty() ? server_.listen_default() : server_.listen_path(path);
  if (FAILED(hr)) return hr;
  return server_.ready();
}

HRESULT HostApiObject::CreateInstance(const vyk::com::CallContext& ctx) {
  bool protect = true;  // unreadable: treated as on, so the check fails closed
  {
    DBHandlerGeneric db(handler_.database_path());
    if (db.OpenDB(true)) {
      FeatureValue f(hostapi::kFeatureSelfProtection, "");
      if (db.GetFeatures(&f, 1)) protect = std::strcmp(f.value, "1") == 0;
    }
  }
  if (protect) {
    HRESULT hr = CheckCaller(ctx);
    if (FAILED(hr)) return hr;
  }
  if (stopping() || GetHostApiObject() != this) return E_FAIL;
  return S_OK;
}

HRESULT HostApiObject::Advise(vyk::com::SinkPtr sink, uint32_t* cookie) {
  if (stopping()) return CONNECT_E_NOCONNECTION;
  if (!sink) return CONNECT_E_CANNOTCONNECT;
  try {
    return sinks_.advise(std::move(sink), cookie);
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerGeneric::Advise", "%s", e.what());
    return CONNECT_E_NOCONNECTION;
  }
}

HRESULT HostApiObject::Unadvise(uint32_t cookie) {
  if (!stopping()) sinks_.unadvise(cookie);
  return S_OK;
}

HRESULT HostApiObject::Fire_CallbackEvent(vyk::com::DISPID id) {
  if (stopping()) return E_FAIL;
  return sinks_.fire(id, {}, [id](uint32_t, HRESULT hr) {
    applog_write(3, "COMApiHandlerGeneric::Fire_CallbackEvent", "Failed to trigger an event %d: %d",
                 static_cast<int>(id), static_cast<int>(hr));
  });
}

HRESULT HostApiObject::Fire_Progress(int32_t kind, int32_t tasks, int32_t current,
                                     const char16_t* task_name, int32_t completion,
                                     const char16_t* item) {
  if (stopping()) return E_FAIL;
  // Declaration order here; the RPC layer carries them as they stand.
  vyk::com::Variant args[6] = {
      vyk::com::Variant::i4(kind),       vyk::com::Variant::i4(tasks),
      vyk::com::Variant::i4(current),    vyk::com::Variant::bstr(task_name ? task_name : u""),
      vyk::com::Variant::i4(completion), vyk::com::Variant::bstr(item ? item : u"")};
  if (!args[3]->bstrVal || !args[5]->bstrVal) return E_FAIL;
  std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args), 6);
  return sinks_.fire(hostapi::DISPID_PROGRESS_CALLBACK, span, [](uint32_t, HRESULT hr) {
    applog_write(3, "COMApiHandlerGeneric::Fire_Progress",
                 "Failed to trigger ProgressCallback(); HRESULT: %X, ArgErr: %d",
                 static_cast<unsigned>(hr), 0);
  });
}

void HostApiObject::Disconnect() {
  std::lock_guard<std::mutex> lock(disconnect_mu_);
  if (stopping_.exchange(1) != 0) return;
  // Events already queued (ServiceShutsDown among them) drain first.
  server_.disconnect();
  sinks_.clear();
  server_.stop();
}

// ---- service entry points ----

std::unique_ptr<COMApiHandlerImpl> StartComServer(const ComServerContext& context) {
  auto handler = std::make_unique<COMApiHandlerImpl>(context);
  if (!handler->COMInit()) return nullptr;
  return handler;
}

void StopComServer(COMApiHandlerImpl& handler) { handler.Stop(); }

CommandHandler* CreateHostAPIHandler(ServiceQueue& queue, const OptionMap&, DBHandlerGeneric*,
                                     CallbackSlots& slots) {
  try {
    ProductPaths paths = GetProductPaths();
    ComServerContext context;
    context.queue = &queue;
    context.slots = &slots;
    context.database_path = paths.database_file;
    context.client_id = paths.client_id;
    context.remote_folder = paths.remote_folder;
    return StartComServer(context).release();
  } catch (const std::exception& e) {
    applog_write(2, "COMApiHandlerGeneric::COMInit", "%s", e.what());
  }
  return nullptr;
}

void InstallHostAPIHandler() {
  SetHandlerFactoryOverride("COMApiHandler", CreateHostAPIHandler);
  SetComRegistrationCalls(
      {[] { return RegisterComServer(); }, [] { return UnregisterComServer(); }});
}
