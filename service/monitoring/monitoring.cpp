// The engine object, its seam, and the driver switches: options, the counted
// real-time and scan switches, per-thread scan settings, thread callbacks,
// scan contexts and driver requests.
#include "service/monitoring/monitoring.h"

#include <rpc/xdr.h>

#include <cstring>
#include <shared_mutex>
#include <vector>

#include "common/applog.h"
#include "drivers/common/driver_interface.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/monitoring/event_value.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/monitoring_pieces.h"
#include "service/monitoring/sb_manager.h"
#include "service/protection/channel/avd_wrapper.h"
#include "service/protection/channel/core_driver.h"

using namespace vyk::drivers;

namespace {

constexpr char16_t kPauseEventName[] = u"{7F77EEDA-95AB-43BC-8C1C-1CB3A81495B5}";
constexpr DWORD kSynchronize = 0x00100000;
// The parameter of a driver request and of its answer.
constexpr int32_t kRequestParameter = -3;

Monitoring::Hooks& TheHooks() {
  static Monitoring::Hooks hooks;
  return hooks;
}

// The frame's seam over the engine. It outlives every engine, so that a
// caller that took the pointer never reaches freed memory: the engine is
// detached under the exclusive lock, after the calls that hold the shared
// lock have returned.
class MonitoringSeam final : public IMonitoringCalls {
 public:
  void Attach(Monitoring* engine) {
    std::unique_lock<std::shared_mutex> g(mu_);
    engine_ = engine;
  }

  int32_t IsSignatureTableLoaded() override {
    return With(-1, [](Monitoring& m) { return m.GetPolicyRevision(); });
  }
  void ReloadExclusions(DBHandlerGeneric& db, int32_t flag) override {
    With(false, [&](Monitoring& m) { return m.ReloadExclusions(db, flag != 0); });
  }
  void CorrectProtectionList(DBHandlerGeneric& db, const std::vector<std::u16string>& roots,
                             int32_t) override {
    With(false, [&](Monitoring& m) { return m.CorrectProtectionList(db, roots); });
  }
  bool SetOption(int32_t option, int32_t value) override {
    return With(false, [&](Monitoring& m) {
      return m.SetOption(static_cast<uint32_t>(option), value != 0);
    });
  }
  void SetThreadCallback(ThreadCallback callback) override {
    With(false, [&](Monitoring& m) { return m.SetThreadCallback(std::move(callback)); });
  }
  bool ClearThreadCallback() override {
    return With(false, [](Monitoring& m) { return m.ClearThreadCallback(); });
  }
  bool ProcessSecurityDataItem(int32_t id, int32_t, const uint8_t* data, int32_t size,
                               const int32_t versions[2], DBHandlerGeneric& db) override {
    if (size < 0) return false;
    return With(false, [&](Monitoring& m) {
      return m.ProcessSecurityDataItem(id, versions ? versions[0] : -1, data,
                                       static_cast<uint32_t>(size), versions, db);
    });
  }
  void ReEnableAVIfNeeded(DBHandlerGeneric& db) override {
    With(false, [&](Monitoring& m) {
      m.ReEnableAVIfNeeded(db);
      return true;
    });
  }
  bool HasAVBase(DBHandlerGeneric& db) override {
    return With(false, [&](Monitoring& m) { return m.HasAVBase(db); });
  }
  bool EnableRealTimeProtection(bool on) override {
    return With(false, [&](Monitoring& m) { return m.EnableRealTimeProtection(on); });
  }
  bool SetScanActive(bool on) override {
    return With(false, [&](Monitoring& m) { return m.SetScanActive(on); });
  }
  int32_t GetProtectionLevel() override {
    return With(0, [](Monitoring& m) { return static_cast<int32_t>(m.GetProtectionLevel()); });
  }
  void SetScanContext(uint32_t thread_id, int32_t kind, int32_t level, int64_t start_ms) override {
    With(false, [&](Monitoring& m) {
      m.SetScanContext(thread_id, static_cast<uint32_t>(kind), static_cast<uint32_t>(level),
                       static_cast<uint64_t>(start_ms));
      return true;
    });
  }
  bool ApplyHeuristics(int32_t level, int32_t mode, uint32_t thread_id) override {
    return With(false, [&](Monitoring& m) {
      return m.ApplyHeuristics(level, static_cast<uint32_t>(mode), thread_id);
    });
  }
  void MarkThreadAsFullScan(uint32_t thread_id, bool on) override {
    With(false, [&](Monitoring& m) { return m.MarkThreadAsFullScan(thread_id, on); });
  }
  bool GetRecentProcessFiles(std::vector<std::string>* paths) override {
    return With(false, [&](Monitoring& m) { return m.GetRecentProcessFiles(paths); });
  }
  bool LoadRegexpGroup(int32_t group, const std::vector<std::u16string>& texts, int32_t flag,
                       int32_t) override {
    if (group < 0) return false;
    return With(false, [&](Monitoring& m) {
      return m.LoadRegexpGroup(static_cast<uint32_t>(group), texts, flag != 0, false);
    });
  }
  bool PostDriverRequest(uintptr_t procedure, uintptr_t call) override {
    return With(false, [&](Monitoring& m) {
      return m.PostDriverRequest(reinterpret_cast<DriverRequestCallback>(procedure),
                                 reinterpret_cast<void*>(call));
    });
  }

 private:
  template <class R, class F>
  R With(R fail, F f) {
    std::shared_lock<std::shared_mutex> g(mu_);
    return engine_ ? static_cast<R>(f(*engine_)) : fail;
  }

  std::shared_mutex mu_;
  Monitoring* engine_ = nullptr;  // guarded by mu_
};

MonitoringSeam& Seam() {
  static MonitoringSeam* seam = new MonitoringSeam;  // never destroyed: callers may hold it
  return *seam;
}

bool DriverIsAvailable() { return CoreDriverIsAvailable(); }
bool DriverCheckVersion(uint32_t v) { return CoreDriverCheckInterfaceVersion(v); }
bool DriverConnect(ICommChannel* c) { return CoreDriverConnectChannel(c); }
bool DriverDisconnect() { return CoreDriverDisconnectChannel(); }

// The scan settings word of a level and scope.
uint32_t HeuristicsWord(int32_t level, uint32_t scope) {
  if (scope == 0) {
    switch (level) {
      case 0:
      case 1:
        return 164;
      case 3:
        return 440;
      default:
        return 294;
    }
  }
  switch (level) {
    case 0:
      return scope == 1 ? 1189 : 3367;
    case 1:
      return 3367;
    case 3:
      return 7753;
    default:
      return 5561;
  }
}

}  // namespace

const MonitoringDriver& CoreMonitoringDriver() {
  static const MonitoringDriver driver = {
      &DriverIsAvailable,
      &DriverCheckVersion,
      &CoreDriverSetData,
      &CoreDriverSetOption,
      &CoreDriverSetThreadSettings,
      &CoreDriverClearThreadSettings,
      &CoreDriverPostRequest,
      &DriverConnect,
      &DriverDisconnect,
      &CoreDriverCloseHandle,
  };
  return driver;
}

std::mutex& EventQueueLock() {
  static std::mutex mu;
  return mu;
}

EventExpiryLimits& EventExpiry() {
  static EventExpiryLimits limits;
  return limits;
}

void Monitoring::SetHooks(Hooks hooks) { TheHooks() = std::move(hooks); }
const Monitoring::Hooks& Monitoring::installed_hooks() { return TheHooks(); }

Monitoring::Monitoring(ServiceQueue& queue, CallbackSlots& slots, DBHandlerGeneric* db,
                       const MonitoringDriver& driver)
    : queue_(queue), slots_(slots), db_(db), driver_(driver) {
  start_time_ = static_cast<uint64_t>(GetUnixTimeMs());
  // Init creates the event; until then one made earlier (by a previous
  // engine of the process) is used.
  pause_event_ = OpenEventW(kSynchronize, FALSE, kPauseEventName);
  pieces_ = std::make_unique<EnginePieces>(*this);
  Seam().Attach(this);
  SetMonitoringCalls(&Seam());
}

Monitoring::~Monitoring() {
  if (driver_.set_data == CoreMonitoringDriver().set_data) DisarmMonitoringCrashHandler();
  SetMonitoringCalls(nullptr);
  Seam().Attach(nullptr);  // waits for the calls still running
  if (channel_) ICommDestroy(channel_);
  avd_.reset();
  if (pause_event_) CloseHandle(pause_event_);
}

Monitoring::Features Monitoring::features() {
  std::lock_guard<std::recursive_mutex> g(options_mu_);
  return f_;
}

// ---- options ----

bool Monitoring::SetOption(uint32_t option, bool on) {
  const OptionRecord r{sizeof(OptionRecord), on ? 1u : 0u, 1u, option};
  return driver_.set_option(&r);
}

bool Monitoring::EnableRealTimeProtection(bool on) {
  if (on) {
    ++real_time_users_;
  } else {
    const int32_t left = --real_time_users_;
    if (left > 0) return true;
    if (left < 0) real_time_users_.store(0);
  }
  uint32_t level;
  bool f20220;
  {
    std::lock_guard<std::recursive_mutex> g(options_mu_);
    level = f_.level;
    f20220 = f_.f20220;
  }
  const bool rt = on;
  const bool adv = rt && f20220;
  SendOption(6, rt);
  SendOption(13, rt && level == 3);
  SendOption(15, rt && level == 0);
  SendOption(14, rt && level == 2);
  SendOption(18, rt && level >= 3);
  SendOption(17, rt && level >= 2);
  SendOption(16, rt && level != 0);
  SendOption(32, adv && level >= 3);
  SendOption(31, adv && level >= 2);
  SendOption(30, adv && level != 0);
  return true;
}

bool Monitoring::SetScanActive(bool on) {
  if (on) {
    ++scan_users_;
  } else {
    const int32_t left = --scan_users_;
    if (left > 0) return true;
    if (left < 0) scan_users_.store(0);
  }
  SendOption(19, on);
  return true;
}

void Monitoring::SendVirusGuardOptions(bool vg, uint32_t level, bool* all_sent) {
  const std::pair<uint32_t, bool> options[] = {
      {3, vg && level == 3},  {9, vg && level == 0},  {8, vg && level == 2},
      {12, vg && level >= 3}, {11, vg && level >= 2}, {10, vg},
  };
  for (const auto& [id, on] : options) {
    if (!SendOption(id, on)) {
      if (all_sent) {
        *all_sent = false;
        return;
      }
    }
  }
  if (all_sent) *all_sent = true;
}

void Monitoring::ApplyAvIntegration() {
  const bool on = IsFeatureEnabled(db_, 20219);
  std::lock_guard<std::recursive_mutex> g(options_mu_);
  if (on == f_.av_integration) return;
  f_.av_integration = on;
  if (avd_) avd_->Enable(on);
}

void Monitoring::ApplyFeature20220(bool force) {
  const bool on = IsFeatureEnabled(db_, 20220);
  std::lock_guard<std::recursive_mutex> g(options_mu_);
  if (on == f_.f20220 && !force) return;
  f_.f20220 = on;
  SendOption(29, on && f_.level >= 3);
  SendOption(28, on && f_.level >= 2);
  SendOption(27, on);
}

void Monitoring::ApplyNetworkProtection() {
  std::lock_guard<std::recursive_mutex> g(options_mu_);
  const bool on = f_.network;
  SendOption(25, on && f_.level == 3);
  SendOption(23, on);
  SendOption(24, on && f_.level >= 2);
}

// ---- per-thread scan settings ----

bool Monitoring::ApplyHeuristicsFrom(const char* who, int32_t level, uint32_t scope,
                                     uint32_t thread_id) {
  const int64_t thread = scope == 1 ? static_cast<int64_t>(thread_id) : 0;
  if (level == -1) {
    if (driver_.clear_thread_settings(thread, 0)) return true;
    applog_write(2, who, "Failed ClearThreadSettings!!!");
    return false;
  }
  const uint32_t word = HeuristicsWord(level, scope);
  if (driver_.set_thread_settings(thread, 0, &word, sizeof word)) return true;
  applog_write(2, who, "Failed SetThreadSettings!!!");
  return false;
}

bool Monitoring::ApplyHeuristics(int32_t level, uint32_t scope, uint32_t thread_id) {
  return ApplyHeuristicsFrom("Monitoring::ApplyHeuristics", level, scope, thread_id);
}

bool Monitoring::MarkThreadAsFullScan(uint32_t thread_id, bool on) {
  constexpr const char* kWho = "Monitoring::MarkThreadAsFullScan";
  const int64_t thread = static_cast<int64_t>(thread_id);
  if (!on) {
    if (driver_.clear_thread_settings(thread, 1)) return true;
    applog_write(2, kWho, "Failed ClearThreadSettings!!!");
    return false;
  }
  const uint32_t one = 1;
  if (driver_.set_thread_settings(thread, 1, &one, sizeof one)) return true;
  applog_write(2, kWho, "Failed SetThreadSettings!!!");
  return false;
}

// ---- thread callbacks and scan contexts ----

bool Monitoring::SetThreadCallback(ThreadCallback callback) {
  std::lock_guard<std::mutex> g(callback_mu_);
  thread_callbacks_[GetCurrentThreadId()] = std::move(callback);
  return true;
}

bool Monitoring::ClearThreadCallback() {
  std::lock_guard<std::mutex> g(callback_mu_);
  return thread_callbacks_.erase(GetCurrentThreadId()) != 0;
}

bool Monitoring::CallThreadCallback(uint32_t thread_id, AVDetectReport* report, bool* answer) {
  std::lock_guard<std::mutex> g(callback_mu_);
  auto it = thread_callbacks_.find(thread_id);
  if (it == thread_callbacks_.end() || !it->second) return false;
  *answer = it->second(report);
  return true;
}

void Monitoring::SetScanContext(uint32_t thread_id, uint32_t kind, uint32_t level, uint64_t start) {
  std::lock_guard<std::mutex> g(context_mu_);
  ScanDescriptor d;
  d.kind = static_cast<int32_t>(kind);
  d.level = static_cast<int32_t>(level);
  d.start = static_cast<int64_t>(start);
  contexts_[thread_id] = d;
}

bool Monitoring::GetScanContext(uint32_t thread_id, ScanDescriptor* out) {
  std::lock_guard<std::mutex> g(context_mu_);
  auto it = contexts_.find(thread_id);
  if (it == contexts_.end()) return false;
  *out = it->second;
  return true;
}

// ---- driver requests ----

namespace {

// Kind word 1 and the one parameter {-3; int64 number}.
bool EncodeRequest(uint64_t number, std::vector<char>* out) {
  for (size_t size = 512; size < 8192; size *= 2) {
    out->assign(size, 0);
    XDR x;
    xdrmem_create(&x, out->data(), static_cast<u_int>(size), XDR_ENCODE);
    int32_t kind = 1;
    EventParam p{};
    p.attribute = kRequestParameter;
    p.value.kind = kEventValueInt64;
    p.value.int64 = static_cast<int64_t>(number);
    const bool ok = xdr_vyk_event_kind(&x, &kind) && xdr_vyk_event_param(&x, &p);
    const u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (ok) {
      out->resize(used);
      return true;
    }
  }
  return false;
}

// The request number a record answers, when it carries one.
bool RequestAnswerOf(const void* data, uint32_t length, uint64_t* number) {
  XDR x;
  xdrmem_create(&x, static_cast<char*>(const_cast<void*>(data)), length, XDR_DECODE);
  bool found = false;
  int32_t kind = 0;
  if (xdr_vyk_event_kind(&x, &kind)) {
    while (!found && xdr_getpos(&x) < length) {
      EventParam p{};
      const bool ok = xdr_vyk_event_param(&x, &p);
      if (ok && p.attribute == kRequestParameter && p.value.kind == kEventValueInt64) {
        *number = static_cast<uint64_t>(p.value.int64);
        found = true;
      }
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_vyk_event_param), reinterpret_cast<char*>(&p));
      if (!ok) break;
    }
  }
  xdr_destroy(&x);
  return found;
}

}  // namespace

bool Monitoring::PostDriverRequest(DriverRequestCallback callback, void* argument) {
  std::lock_guard<std::mutex> g(callback_mu_);
  const uint64_t number = next_request_++;
  requests_[number] = {callback, argument};
  std::vector<char> bytes;
  if (!EncodeRequest(number, &bytes)) return false;
  return driver_.post_request(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void Monitoring::OnDriverRequestAnswer(uint64_t number) {
  std::lock_guard<std::mutex> g(callback_mu_);
  auto it = requests_.find(number);
  if (it == requests_.end()) return;
  CommandData* record = CreateCommandData(sizeof(RunOnMonitoringPayload));
  if (!record) return;
  const RunOnMonitoringPayload p{it->second.callback, it->second.argument};
  std::memcpy(record->payload(), &p, sizeof p);
  requests_.erase(it);
  queue_.PostCommand(QCMD_RUN_ON_MONITORING, record);
}

bool Monitoring::EventDataCallback(void* user, void* data, uint32_t length) {
  auto* engine = static_cast<Monitoring*>(user);
  if (!engine || !data) return false;
  uint64_t number = 0;
  if (RequestAnswerOf(data, length, &number)) {
    engine->OnDriverRequestAnswer(number);
    return false;
  }
  const Hooks& hooks = TheHooks();
  return hooks.event ? hooks.event(*engine, data, length) : false;
}

// ---- the rest of the interface ----

bool Monitoring::MatchSignatureTable(const FileSignature& signature) {
  const Hooks& hooks = TheHooks();
  return hooks.match_signature ? hooks.match_signature(signature) : false;
}

bool Monitoring::GetRecentProcessFiles(std::vector<std::string>* paths) {
  MonitoringLayer().get_recent_files(paths);
  if (!db_) return true;
  DBHandlerGeneric db(db_->path());
  if (!db.OpenDB(false) && !db.OpenDB(true)) return false;
  try {
    sb_data_layer data(db.db());
    sb_manager store(&data, &MonitoringLayer());
    std::vector<ProcessSummary> latest;
    store.find_latest_processes(&latest, 500);
    for (const ProcessSummary& p : latest) paths->push_back(p.image);
  } catch (const std::exception& e) {
    applog_write(2, "Monitoring::GetRecentProcessFiles", "%s", e.what());
    return false;
  }
  return true;
}

int Monitoring::CloseDriverHandle() {
  driver_.close_handle();
  return 1;
}

uint32_t Monitoring::GetProtectionLevel() {
  std::lock_guard<std::recursive_mutex> g(options_mu_);
  return f_.level;
}

int32_t Monitoring::GetPolicyRevision() {
  const Hooks& hooks = TheHooks();
  return hooks.policy_revision ? hooks.policy_revision() : -1;
}
