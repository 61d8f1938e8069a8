#include "service/comm/web_server.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <shared_mutex>

#include "common/applog.h"
#include "platform/win/sync/sync.h"
#include "service/comm/comm_lists.h"
#include "service/comm/comm_message.h"
#include "service/comm/comm_methods.h"
#include "service/comm/comm_signon.h"
#include "service/comm/master_key.h"
#include "service/comm/upload_impl.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/frame_features.h"
#include "service/frame/lifecycle/service_generic.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/queue_store.h"
#include "service/frame/store/product_paths.h"
#include "service/frame/store/system_helpers.h"

namespace {

constexpr const char* kWho = "WebServerHandlerGeneric";

// Stored parameters.
constexpr char kParamLastSuccessful[] = "LastSuccessful";
constexpr char kParamLastFailed[] = "LastFailed";
constexpr char kParamSession[] = "session";
constexpr char kParamSuccessfulUpdate[] = "SuccessfulUpdate";
constexpr char kParamFailedUpdate[] = "FailedUpdate";
constexpr char kParamCmdsPostponed[] = "CmdsPostponed";
constexpr char kParamUpdPostponed[] = "UpdPostponed";
constexpr char kParamClientID[] = "ClientID";
constexpr char kParamStartManualUpdate[] = "StartManualUpdate";

// Their ids in the slot queries.
constexpr uint32_t kIdLastSuccessful = 0xFFFF0002;
constexpr uint32_t kIdLastFailed = 0xFFFF0003;
constexpr uint32_t kIdFailedUpdate = 0xFFFF000A;
constexpr uint32_t kIdCmdsPostponed = 0xFFFF000D;
constexpr uint32_t kIdUpdPostponed = 0xFFFF000E;
constexpr uint32_t kIdStartManualUpdate = 0xFFFF0019;

constexpr int64_t kRecentPostMs = 1800000;
constexpr int64_t kRecentUploadMs = 3600000;
constexpr int64_t kClockSkewMs = 86400000;
constexpr int64_t kHeavyPostponeMs = 900000;
constexpr int32_t kClockWarningText = 84;
constexpr int64_t kClockWarningDurationMs = 3600000;
constexpr int32_t kClockWarningPriority = 10001;
constexpr int32_t kClockWarningPlace = static_cast<int32_t>(0x80000004u);

// The instance, and the lock that keeps it alive while another thread
// calls through it (the frame's seams).
std::shared_mutex g_instance_mu;
WebServerHandlerGeneric* g_instance = nullptr;  // guarded by g_instance_mu

int64_t NowMs() { return FrameNowMs(); }
int64_t NowSecondsMs() { return NowMs() / 1000 * 1000; }

// An 8-byte stored time; 0 when absent or of another size.
int64_t ReadTime(DBHandlerGeneric& db, const char* name) {
  auto v = db.GetParameter(name);
  if (!v || v->size() != 8) return 0;
  int64_t t = 0;
  for (int i = 7; i >= 0; --i) t = (t << 8) | (*v)[static_cast<size_t>(i)];
  return t;
}

void WriteTime(DBHandlerGeneric& db, const char* name, int64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  if (!db.SetParameter(name, b, sizeof b)) applog_write(2, kWho, "Cannot store %s", name);
}

// A stored decimal text; 0 when absent.
int64_t ReadDecimal(DBHandlerGeneric& db, const char* name) {
  auto v = db.GetParameter(name);
  if (!v || v->empty()) return 0;
  const std::string text(v->begin(), v->end());
  return std::strtoll(text.c_str(), nullptr, 10);
}

int64_t ToInt64(const char* text) { return std::strtoll(text, nullptr, 10); }

void CommLogLine(int level, void*, const char* fmt, va_list ap) {
  applog_vwrite(level, "COMM", fmt, ap);
}

bool AbortCheck(void* arg) { return static_cast<WebServerHandlerGeneric*>(arg)->IsStopping(); }

}  // namespace

int32_t WebGrInterval(int64_t elapsed_ms) {
  if (elapsed_ms < 600000) return 60;
  if (elapsed_ms < 3600000) return 120;
  if (elapsed_ms < 21600000) return 240;
  if (elapsed_ms < 43200000) return 360;
  if (elapsed_ms < 86400000) return 480;
  return 600;
}

// ---- life ----

WebServerHandlerGeneric::WebServerHandlerGeneric(ServiceQueue& queue, DBHandlerGeneric* db,
                                                 CallbackSlots& slots, std::string client_id)
    : queue_(queue), db_(db), slots_(slots), client_id_(std::move(client_id)) {
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    std::unique_lock<std::shared_mutex> g(g_instance_mu);
    g_instance = this;
  }
  // The frame reaches the handler through its seams; each call holds the
  // instance for its duration.
  SetOutgoingSender(&WebServerHandlerGeneric::MessageCallback, this);
  SetClientGroupMatcher([](const char* name) -> int32_t {
    std::shared_lock<std::shared_mutex> g(g_instance_mu);
    return g_instance ? g_instance->MatchClientGroup(name) : -1;
  });
  SetGrabProxySettings([] {
    std::shared_lock<std::shared_mutex> g(g_instance_mu);
    if (g_instance) g_instance->GrabProxySettings();
  });
}

WebServerHandlerGeneric::~WebServerHandlerGeneric() {
  if (thread_) {
    PrepareForStop();
    WaitForSingleObject(thread_, INFINITE);
  }
  if (thread_) CloseHandle(thread_);
  thread_ = nullptr;
  SetOutgoingSender(nullptr, nullptr);
  SetClientGroupMatcher(nullptr);
  SetGrabProxySettings(nullptr);
  slots_.Set(kWebServerSlot, CallbackSlot{});
  {
    std::unique_lock<std::shared_mutex> g(g_instance_mu);
    if (g_instance == this) g_instance = nullptr;
  }
  // Without a web thread the session and the library end here.
  if (session_) DestroySession();
  if (initialized_) CommShutdown();
  initialized_ = false;
  if (system_disk_ != INVALID_HANDLE_VALUE && system_disk_) CloseHandle(system_disk_);
  if (stop_event_) CloseHandle(stop_event_);
}

WebServerHandlerGeneric* WebServerHandlerGeneric::Instance() {
  std::shared_lock<std::shared_mutex> g(g_instance_mu);
  return g_instance;
}

bool WebServerHandlerGeneric::Init() {
  if (!db_ || !db_->IsOpen()) return false;
  if (CommInitialize(kCommClientText) != COMM_OK) return false;
  initialized_ = true;
  if (!LoadCommunicationParameters(*db_)) return false;
  // A saved session belongs to one client id.
  if (auto stored = db_->GetParameter(kParamClientID); stored && !stored->empty()) {
    if (std::string(stored->begin(), stored->end()) != client_id_)
      db_->DeleteParameter(kParamSession);
  }
  auto blob = db_->GetParameter(kParamSession);
  const int64_t last_successful = ReadTime(*db_, kParamLastSuccessful);
  {
    std::lock_guard<std::mutex> g(state_mu_);
    last_successful_ = last_successful;
  }
  std::lock_guard<std::mutex> session(session_mu_);
  if (!CreateSession(*db_, WebGrInterval(NowMs() - last_successful))) return false;
  if (blob) {
    CommSessionRestore(session_, blob->data(), static_cast<uint32_t>(blob->size()));
    LoadClientGroups();
  }
  {
    std::lock_guard<std::mutex> g(state_mu_);
    last_failed_ = ReadTime(*db_, kParamLastFailed);
    successful_update_ = ReadTime(*db_, kParamSuccessfulUpdate);
    start_manual_update_ = ReadDecimal(*db_, kParamStartManualUpdate);
    failed_update_ = ReadTime(*db_, kParamFailedUpdate);
  }
  if (!AttachUpdater()) return false;
  const std::u16string folder = GetProductPaths().config_folder;
  if (!folder.empty() && folder.size() > 1 && folder[1] == u':')
    system_disk_ = OpenPhysicalDriveOfLetter(folder[0]);
  CallbackSlot slot;
  slot.query = [this](uint32_t id, int64_t* value) { return QueryValue(id, value); };
  slot.text = [this](uint32_t id, char* buffer, size_t size) {
    return QueryText(id, buffer, size);
  };
  // The readiness check: always ready.
  slot.save_state = [](DBHandlerGeneric&) { return true; };
  slots_.Set(kWebServerSlot, std::move(slot));
  return true;
}

void WebServerHandlerGeneric::PrepareForStop() {
  applog_write(5, kWho, "Web prepare for stop");
  ++stopping_;
  if (stop_event_) SetEvent(stop_event_);
}

bool WebServerHandlerGeneric::IsStopping() {
  int32_t zero = 0;
  return !stopping_.compare_exchange_strong(zero, 0);
}

void WebServerHandlerGeneric::Stop() {
  if (thread_) {
    applog_write(5, kWho, "Start waiting WebThread on exit");
    // The pass in progress sees the stop through the transport's abort
    // check and ends within a quarter second; the thread frees the session.
    WaitForSingleObject(thread_, INFINITE);
    applog_write(5, kWho, "wait end");
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (db_ && db_->IsOpen()) StoreTimes(*db_);
  if (system_disk_ != INVALID_HANDLE_VALUE && system_disk_) CloseHandle(system_disk_);
  system_disk_ = INVALID_HANDLE_VALUE;
}

void WebServerHandlerGeneric::StoreTimes(DBHandlerGeneric& db) {
  int64_t ls, lf, cm, um;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    ls = last_successful_;
    lf = last_failed_;
    cm = cmds_postponed_;
    um = upd_postponed_;
  }
  WriteTime(db, kParamLastSuccessful, ls);
  WriteTime(db, kParamLastFailed, lf);
  WriteTime(db, kParamCmdsPostponed, cm);
  WriteTime(db, kParamUpdPostponed, um);
}

// ---- commands ----

void WebServerHandlerGeneric::HandleCommand(int32_t id, CommandData* record) {
  (void)record;
  if (IsStopping()) return;
  switch (id) {
    case QCMD_DROP_SERVER_STATE:
    case QCMD_COMMUNICATION_TIMER:
    case QCMD_SEND_AND_RECEIVE:
    case QCMD_SEND_OUTGOING_MESSAGES:
    case QCMD_CHECK_FOR_UPDATES:
      WakeWebThread(id);
      break;
    default:
      break;
  }
}

void WebServerHandlerGeneric::OnConfigurationChanged() {
  if (IsStopping() || !db_ || !db_->IsOpen()) return;
  LoadCommunicationParameters(*db_);
  ReloadUpdaterSettings();
  const int64_t failed = ReadTime(*db_, kParamFailedUpdate);
  const int64_t manual = ReadDecimal(*db_, kParamStartManualUpdate);
  {
    std::lock_guard<std::mutex> g(state_mu_);
    failed_update_ = failed;
    start_manual_update_ = manual;
  }
  FeatureValue f4(4, "");
  if (db_->GetFeatures(&f4, 1)) automatic_updates_.exchange(ToInt64(f4.value) > 0 ? 1 : 0);
}

void WebServerHandlerGeneric::PostCommand(int32_t id, CommandData* record) {
  queue_.PostCommand(id, record);
}

void WebServerHandlerGeneric::SetUpdateResultTime(int64_t when, bool success) {
  std::lock_guard<std::mutex> g(state_mu_);
  (success ? successful_update_ : failed_update_) = when;
}

bool WebServerHandlerGeneric::LoadCommunicationParameters(DBHandlerGeneric& db) {
  try {
    FeatureValue f[5] = {{5, ""}, {4, ""}, {9, ""}, {10, ""}, {8, ""}};
    if (!db.GetFeatures(f, 5)) return false;
    const bool cmds_stored = db.GetParameter(kParamCmdsPostponed).has_value();
    const bool upd_stored = db.GetParameter(kParamUpdPostponed).has_value();
    const int64_t cmds = ReadTime(db, kParamCmdsPostponed), upd = ReadTime(db, kParamUpdPostponed);
    std::lock_guard<std::mutex> g(state_mu_);
    remote_control_ = std::strcmp(f[0].value, "1") == 0;
    session_interval_ = ToInt64(f[1].value);
    long_postpone_limit_ = ToInt64(f[2].value);
    min_battery_ = static_cast<int32_t>(ToInt64(f[3].value));
    automatic_updates_.exchange(session_interval_ != 0 ? 1 : 0);
    const int64_t timer = ToInt64(f[4].value);
    if (session_interval_ > 0 && session_interval_ < 2 * timer) session_interval_ = 2 * timer;
    if (cmds_stored) cmds_postponed_ = cmds;
    if (upd_stored) upd_postponed_ = upd;
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "WebServerHandlerGeneric::LoadCommunicationParameters", "%s", e.what());
    return false;
  }
}

// ---- the session ----

bool WebServerHandlerGeneric::BuildSettings(DBHandlerGeneric& db, int32_t gr_interval,
                                            WebSessionSettings* out) {
  FeatureValue f[9] = {{1, ""}, {2, ""},  {3, ""},  {6, ""}, {12, ""},
                       {8, ""}, {13, ""}, {14, ""}, {15, ""}};
  if (!db.GetFeatures(f, 9)) return false;
  bool remote;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    remote = remote_control_;
  }
  WebSessionSettings s;
  s.primary_host = f[0].value;
  s.backup_host = f[6].value;
  s.proxy = f[1].value;
  s.proxy_credentials = f[2].value;
  s.client_id = client_id_;
  s.update_name = f[3].value;
  s.upload_rate = static_cast<int32_t>(ToInt64(f[4].value));
  const int64_t timer = ToInt64(f[5].value);
  s.upload_seconds = static_cast<int32_t>((remote ? timer / 2 : timer * 10) / 1000);
  s.update_base_url = f[7].value;
  s.list_time_budget = gr_interval;
  s.cycle_methods = std::strcmp(f[8].value, "1") == 0 ? 1 : 0;
  *out = std::move(s);
  return true;
}

CommSessionParams WebServerHandlerGeneric::ParamsOf(const WebSessionSettings& s) const {
  auto or_null = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
  CommSessionParams p{};
  p.primary_host = s.primary_host.c_str();
  p.backup_host = or_null(s.backup_host);
  p.proxy = or_null(s.proxy);
  p.proxy_credentials = or_null(s.proxy_credentials);
  p.client_id = s.client_id.c_str();
  p.credential_fn = secret_function;
  p.credential_arg = 0;
  p.master_key = kMasterPublicKey;
  p.master_key_length = static_cast<uint32_t>(kMasterPublicKeySize);
  p.update_name = or_null(s.update_name);
  p.log_fn = CommLogLine;
  p.log_arg = nullptr;
  p.upload_rate = s.upload_rate;
  p.upload_seconds = s.upload_seconds;
  p.plain_http = 0;
  p.update_base_url = or_null(s.update_base_url);
  p.relaxed_certs = 0;
  p.list_time_budget = s.list_time_budget;
  p.cycle_methods = s.cycle_methods;
  return p;
}

// Session lock held.
bool WebServerHandlerGeneric::CreateSession(DBHandlerGeneric& db, int32_t gr_interval) {
  WebSessionSettings s;
  if (!BuildSettings(db, gr_interval, &s)) return false;
  kept_ = std::move(s);
  const CommSessionParams p = ParamsOf(*kept_);
  CommSession* created = nullptr;
  if (CommSessionCreate(&p, &created) != COMM_OK || !created) return false;
  created->transport_options.abort_check = AbortCheck;
  created->transport_options.abort_arg = this;
  session_ = created;
  gr_interval_ = gr_interval;
  return true;
}

// Session lock held (or no other thread left).
void WebServerHandlerGeneric::DestroySession() {
  CommSessionDestroy(session_);
  session_ = nullptr;
}

// Session lock held.
void WebServerHandlerGeneric::DropServerState(DBHandlerGeneric& db) {
  db.DeleteParameter(kParamSession);
  if (session_) DestroySession();
  int64_t last_successful;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    last_successful = last_successful_;
  }
  if (!CreateSession(db, WebGrInterval(NowMs() - last_successful)))
    applog_write(2, kWho, "Cannot create communication session");
  LoadClientGroups();
}

int32_t WebServerHandlerGeneric::GrIntervalNow() {
  std::lock_guard<std::mutex> g(state_mu_);
  return WebGrInterval(NowMs() - last_successful_);
}

// Session lock held.
void WebServerHandlerGeneric::LoadClientGroups() {
  std::lock_guard<std::mutex> g(groups_mu_);
  groups_.clear();
  std::string text;
  char** names = nullptr;
  if (session_ && CommGetClientGroups(session_, &names) == COMM_OK && names) {
    for (char** n = names; *n; ++n) {
      groups_.push_back(*n);
      text += *n;
      text += ";";
    }
    std::free(names);
  }
  applog_write(1, kWho, "Getting client groups from libcomm: %s", text.c_str());
}

// Session lock held.
void WebServerHandlerGeneric::StoreSessionState(DBHandlerGeneric& db) {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (!session_ || CommSessionSave(session_, &bytes, &length) != COMM_OK) return;
  db.SetParameter(kParamSession, bytes, length);
  if (length) db.SetParameter(kParamClientID, client_id_.data(), client_id_.size());
  std::free(bytes);
}

int32_t WebServerHandlerGeneric::MatchClientGroup(const char* name) {
  std::lock_guard<std::mutex> g(groups_mu_);
  for (size_t i = 0; i < groups_.size(); ++i)
    if (groups_[i] == name) return static_cast<int32_t>(i);
  applog_write(1, "WebServerHandlerGeneric::MatchClientGroup",
               "Message with group %s is not actual for client with %i groups", name,
               static_cast<int>(groups_.size()));
  return -1;
}

void WebServerHandlerGeneric::GrabProxySettings() {
  DBHandlerGeneric db(db_ ? db_->path() : u"");
  if (!db_ || !OpenPassDatabase(db)) return;
  FeatureValue f15(15, "");
  if (!db.GetFeatures(&f15, 1) || std::strcmp(f15.value, "1") != 0) return;
  // Never while a pass uses the session.
  std::lock_guard<std::mutex> session(session_mu_);
  const bool ok = session_ && CommGrabProxySettings(session_) == COMM_OK;
  applog_write(1, "WebServerHandlerGeneric::GrabProxySettings", "Grabbing proxy settings - %s",
               ok ? "success" : "failed");
}

// ---- slot 2 ----

bool WebServerHandlerGeneric::QueryValue(uint32_t id, int64_t* value) {
  std::lock_guard<std::mutex> g(state_mu_);
  switch (id) {
    case kIdLastSuccessful:
      *value = last_successful_;
      return true;
    case kIdLastFailed:
      *value = last_failed_;
      return true;
    case kIdFailedUpdate:
      *value = failed_update_;
      return true;
    case kIdCmdsPostponed:
      *value = cmds_postponed_;
      return true;
    case kIdUpdPostponed:
      *value = upd_postponed_;
      return true;
    case kIdStartManualUpdate:
      *value = start_manual_update_;
      return true;
    default:
      return false;
  }
}

bool WebServerHandlerGeneric::QueryText(uint32_t id, char* buffer, size_t size) {
  int64_t v = 0;
  if (!QueryValue(id, &v) || !buffer || size == 0) return false;
  std::snprintf(buffer, size, "%" PRId64, v);
  return true;
}

// ---- the web thread ----

void WebServerHandlerGeneric::WakeWebThread(int32_t id) {
  if (!thread_) {
    DWORD tid = 0;
    thread_ = CreateThread(nullptr, 0, &WebServerHandlerGeneric::ThreadProc, this, 0, &tid);
    if (!thread_) {
      applog_write(2, kWho, "Cannot create web thread");
      std::lock_guard<std::mutex> g(state_mu_);
      if (id == QCMD_COMMUNICATION_TIMER || id == QCMD_SEND_AND_RECEIVE) SetMark(&cmds_postponed_);
      if (id == QCMD_COMMUNICATION_TIMER || id == QCMD_CHECK_FOR_UPDATES) SetMark(&upd_postponed_);
      return;
    }
    thread_id_ = tid;
  }
  QueueUserAPC(&WebServerHandlerGeneric::QueueApc, thread_, static_cast<ULONG_PTR>(id));
}

void CALLBACK WebServerHandlerGeneric::QueueApc(ULONG_PTR data) {
  // Runs on the web thread during its alertable wait.
  if (WebServerHandlerGeneric* h = Instance()) h->QueueWebCommand(static_cast<int32_t>(data));
}

void WebServerHandlerGeneric::QueueWebCommand(int32_t id) {
  for (int32_t queued : web_queue_)
    if (queued == id) return;
  web_queue_.push_back(id);
}

DWORD WINAPI WebServerHandlerGeneric::ThreadProc(void* arg) {
  auto* self = static_cast<WebServerHandlerGeneric*>(arg);
  applog_write(1, kWho, "STARTED THREAD - %i", static_cast<int>(GetCurrentThreadId()));
  self->RunLoop();
  {
    std::lock_guard<std::mutex> session(self->session_mu_);
    if (self->session_) self->DestroySession();
  }
  if (self->initialized_) CommShutdown();
  self->initialized_ = false;
  return 0;
}

void WebServerHandlerGeneric::RunLoop() {
  for (;;) {
    if (web_queue_.empty()) {
      // Queued procedure calls run during this wait and fill the queue.
      if (WaitForSingleObjectEx(stop_event_, INFINITE, TRUE) == WAIT_OBJECT_0) return;
    }
    while (!web_queue_.empty()) {
      if (WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0) return;
      ProcessWebCommands();
    }
  }
}

// A connection of its own, never one of the pool's few: a pass can wait on
// the network for minutes, and the command loop, which stops this thread,
// may hold a pooled one while it waits for the thread to end.
bool WebServerHandlerGeneric::OpenPassDatabase(DBHandlerGeneric& db) const {
  return db.OpenDB(true);
}

void WebServerHandlerGeneric::ProcessWebCommands() {
  {
    DBHandlerGeneric db(db_->path());
    WebSessionSettings s;
    if (OpenPassDatabase(db) && BuildSettings(db, gr_interval_, &s)) {
      std::lock_guard<std::mutex> session(session_mu_);
      if (session_ && (!kept_ || !(s == *kept_))) {
        const CommSessionParams p = ParamsOf(s);
        const CommResult r = CommChangeSessionParams(session_, &p);
        // Kept only once the session has them, so that a failed change is
        // tried again at the next batch.
        if (r == COMM_OK)
          kept_ = std::move(s);
        else
          applog_write(2, kWho, "CommChangeSessionParams() failed: %d", static_cast<int>(r));
      }
    }
  }
  std::deque<int32_t> batch;
  batch.swap(web_queue_);
  for (int32_t id : batch) ExecuteWebCommand(id);
}

void WebServerHandlerGeneric::ExecuteWebCommand(int32_t id) {
  constexpr const char* kPass = "WebServerHandlerGeneric::ExecuteWebCommand";
  try {
    applog_write(1, kPass, "Start processing command %i", id);
    DBHandlerGeneric db(db_->path());
    if (!OpenPassDatabase(db)) return;
    applog_write(1, kPass, "DB Opened");
    std::lock_guard<std::mutex> session(session_mu_);
    struct PassMark {
      std::atomic<DWORD>& t;
      explicit PassMark(std::atomic<DWORD>& at) : t(at) { t.store(GetCurrentThreadId()); }
      ~PassMark() { t.store(0); }
    } mark(pass_thread_);
    if (id == QCMD_DROP_SERVER_STATE) {
      DropServerState(db);
      return;
    }
    if (id == QCMD_SEND_OUTGOING_MESSAGES) {
      applog_write(7, kPass, "Sending outgoing messages (if any)");
      ReportChangedFeatures(db, false, 1);
      if (!IsStopping()) ProcessUploads(db);
      return;
    }
    bool remote, pending;
    int64_t success_used, failure_used, interval;
    {
      std::lock_guard<std::mutex> g(state_mu_);
      remote = remote_control_;
      interval = session_interval_;
      if (remote) {
        applog_write(1, kPass, "RemoteControl Enabled");
        success_used = successful_update_;
        failure_used = failed_update_;
        pending = upd_postponed_ != 0;
      } else {
        applog_write(1, kPass, "RemoteControl Not Enabled");
        success_used = last_successful_;
        failure_used = last_failed_;
        pending = cmds_postponed_ != 0;
      }
    }
    const int64_t due = std::max(success_used, failure_used) + interval;
    applog_write(1, kPass, "Params - %i, %lld, %lld, %lld, %i",
                 static_cast<int>(static_cast<int32_t>(success_used)), static_cast<long long>(due),
                 static_cast<long long>(failure_used), static_cast<long long>(interval),
                 pending ? 1 : 0);
    const int64_t now = NowMs(), now_s = NowSecondsMs();
    bool recent_post = false, recent_upload = false;
    if (id == QCMD_COMMUNICATION_TIMER) {
      recent_post = now - last_post_.load() <= kRecentPostMs;
      if (!recent_post) recent_upload = now - last_upload_.load() <= kRecentUploadMs;
    }
    const bool urgent = !pending && now_s >= due;
    applog_write(1, kPass, "Urgent configure: %i, %i, %i, %lld, %lld", recent_post ? 1 : 0,
                 recent_upload ? 1 : 0, urgent ? 1 : 0, static_cast<long long>(now_s),
                 static_cast<long long>(now));
    if (id == QCMD_CHECK_FOR_UPDATES || id == QCMD_SEND_AND_RECEIVE || urgent || recent_post ||
        recent_upload)
      StageR1(db, id, urgent, recent_post, recent_upload);
    else
      StageR2(db);
  } catch (const std::exception& e) {
    applog_write(2, kPass, "Web thread caught an exception");
    applog_write(2, kPass, "%s", e.what());
  } catch (...) {
    applog_write(2, kPass, "Web thread caught an exception");
  }
}

// State lock held.
void WebServerHandlerGeneric::SetMark(int64_t* mark) {
  if (*mark == 0) *mark = NowMs();
}

void WebServerHandlerGeneric::UpdateMark(int64_t* mark, bool success) {
  std::lock_guard<std::mutex> g(state_mu_);
  if (success)
    *mark = 0;
  else
    SetMark(mark);
}

void WebServerHandlerGeneric::StageR1(DBHandlerGeneric& db, int32_t id, bool urgent,
                                      bool recent_post, bool recent_upload) {
  constexpr const char* kStage = "WebServerHandlerGeneric::ExecuteWebCommand";
  applog_write(1, kStage, "Stage R1");
  int32_t min_battery;
  bool remote;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    min_battery = min_battery_;
    remote = remote_control_;
  }
  if (BatteriesAreLow(min_battery)) {
    applog_write(1, kStage, "Stage R1 - postponing");
    applog_write(7, kStage, "R1 case - postponing updated and commands");
    std::lock_guard<std::mutex> g(state_mu_);
    SetMark(&cmds_postponed_);
    SetMark(&upd_postponed_);
    return;
  }
  applog_write(1, kStage, "Stage R1 Batteries are enough");
  if (id == QCMD_SEND_AND_RECEIVE || id == QCMD_COMMUNICATION_TIMER) {
    applog_write(1, kStage, "Stage R1 Batteries command filtered");
    if (remote || urgent || recent_post || id == QCMD_SEND_AND_RECEIVE) {
      applog_write(1, kStage, "Stage R1 doing ProcessIncomingCommands");
      applog_write(7, kStage, "R1.1 case - check commands and postpone if failed");
      UpdateMark(&cmds_postponed_, ProcessIncomingCommands(db));
    }
  }
  applog_write(1, kStage, "Stage R1 before checking updates schedule");
  int32_t one = 1;
  const bool automatic = automatic_updates_.compare_exchange_strong(one, 1);
  if (id == QCMD_CHECK_FOR_UPDATES || (id == QCMD_COMMUNICATION_TIMER && automatic)) {
    applog_write(1, kStage, "Stage R1 checking updates schedule");
    if (id != QCMD_CHECK_FOR_UPDATES && !urgent && !recent_upload) {
      applog_write(7, kStage, "R1.2 case - postponing updates");
      std::lock_guard<std::mutex> g(state_mu_);
      SetMark(&upd_postponed_);
    } else {
      applog_write(1, kStage, "Stage R1 doing CheckForUpdates");
      applog_write(7, kStage, "R1.2 case - check updates and postponing if failed");
      UpdateMark(&upd_postponed_, RunUpdateCheck(session_));
    }
  }
}

void WebServerHandlerGeneric::StageR2(DBHandlerGeneric& db) {
  constexpr const char* kStage = "WebServerHandlerGeneric::ExecuteWebCommand";
  applog_write(1, kStage, "Stage R2");
  int32_t min_battery;
  bool remote;
  int64_t limit, cmds, upd;
  {
    std::lock_guard<std::mutex> g(state_mu_);
    min_battery = min_battery_;
    remote = remote_control_;
    limit = long_postpone_limit_;
    cmds = cmds_postponed_;
  }
  if (cmds != 0 || remote) {
    applog_write(1, kStage, "Stage R2 before schedule check");
    if (!BatteriesAreLow(min_battery) || (cmds != 0 && cmds + limit <= NowSecondsMs())) {
      applog_write(1, kStage, "Stage R2 doing ProcessIncomingCommands - %lld",
                   static_cast<long long>(limit));
      applog_write(7, kStage, "R2.1 case - check commands and postponing if failed");
      UpdateMark(&cmds_postponed_, ProcessIncomingCommands(db));
    } else {
      applog_write(1, kStage, "Stage R2 schedule not matched - %lld",
                   static_cast<long long>(limit));
      applog_write(7, kStage, "R2.1 case - postponing commands");
      std::lock_guard<std::mutex> g(state_mu_);
      SetMark(&cmds_postponed_);
    }
  }
  {
    std::lock_guard<std::mutex> g(state_mu_);
    upd = upd_postponed_;
  }
  if (upd == 0) return;
  if ((SystemDiskWorking() && !BatteriesAreLow(min_battery)) || upd + limit <= NowSecondsMs()) {
    applog_write(1, kStage, "Stage R2 doing CheckForUpdates - %lld", static_cast<long long>(limit));
    applog_write(7, kStage, "R2.2 case - check updates and postponing if failed");
    UpdateMark(&upd_postponed_, RunUpdateCheck(session_));
  } else {
    applog_write(1, kStage, "Stage R2 schedule not matched - %lld", static_cast<long long>(limit));
    applog_write(7, kStage, "R2.2 case - postponing updates");
  }
}

bool WebServerHandlerGeneric::SystemDiskWorking() {
  if (system_disk_ == INVALID_HANDLE_VALUE || !system_disk_) return true;
  return HDDIsWorking(system_disk_);
}

// ---- incoming ----

// Session lock held.
bool WebServerHandlerGeneric::ProcessIncomingCommands(DBHandlerGeneric& db) {
  constexpr const char* kFetch = "WebServerHandlerGeneric::ProcessIncomingCommands";
  applog_write(7, kFetch, "Checking whether incoming messages are available");
  FetchContext context{this, &db};
  CommResult r = COMM_E_SYSTEM;
  if (session_)
    r = CommFetchMessages(session_, &WebServerHandlerGeneric::MessageDispatch, &context);
  else
    applog_write(3, kFetch, "There is no communication session");
  if (r != COMM_OK)
    applog_write(3, kFetch, "Fetching messages failed: %s (0x%X)", CommResultText(r), r);
  if (context.clock_warning)
    Messaging::Instance().sendLocalMessage(GetLocalMessageText(kClockWarningText),
                                           kClockWarningDurationMs, kClockWarningPriority,
                                           kClockWarningPlace, &db);
  LoadClientGroups();
  StoreSessionState(db);
  const int32_t gr = GrIntervalNow();
  if (gr != gr_interval_ && session_ && kept_) {
    applog_write(1, kFetch, "Changing GR interval from %i to %i", gr_interval_, gr);
    kept_->list_time_budget = gr;
    const CommSessionParams p = ParamsOf(*kept_);
    const CommResult c = CommChangeSessionParams(session_, &p);
    if (c == COMM_OK)
      gr_interval_ = gr;
    else
      applog_write(2, kWho, "CommChangeSessionParams() failed: %d", static_cast<int>(c));
  }
  {
    std::lock_guard<std::mutex> g(state_mu_);
    (r != COMM_OK ? last_failed_ : last_successful_) = NowMs();
  }
  queue_.PostCommand(QCMD_PROCESS_INCOMING_MESSAGES, nullptr);
  return r == COMM_OK;
}

CommResult WebServerHandlerGeneric::MessageDispatch(CommMessage* message,
                                                    const CommMessageInfo* info, void* arg) {
  constexpr const char* kDispatch = "WebServerHandlerGeneric::MessageDispatch";
  auto* c = static_cast<FetchContext*>(arg);
  WebServerHandlerGeneric* self = c->handler;
  std::unique_ptr<CommMessage, void (*)(CommMessage*)> hold(message, CommMessageFree);
  if (!c->groups_loaded) {
    self->LoadClientGroups();
    c->groups_loaded = true;
  }
  if (self->IsStopping()) {
    applog_write(5, kDispatch, "Cancelled libcomm callback %s",
                 "WebServerHandlerGeneric::MessageDispatch");
    return COMM_E_ABORTED;
  }
  self->StoreSessionState(*c->db);
  applog_write(7, kDispatch, "sequence number is %lld", static_cast<long long>(info->seqno));
  int32_t cmd = 0;
  const uint8_t *msgid = nullptr, *body = nullptr;
  uint32_t msgid_size = 0, body_size = 0;
  int64_t expiration = 0, timestamp = 0;
  CommResult r = CommMessageGetCmd(message, &cmd);
  applog_write(7, kDispatch, "CommMessageGetCmd(): Status=%d, Command=%d", static_cast<int>(r),
               cmd);
  if (r == COMM_OK) r = CommMessageGetMsgId(message, &msgid, &msgid_size);
  if (r == COMM_OK) r = CommMessageGetBody(message, &body, &body_size);
  if (r == COMM_OK) r = CommMessageGetExpiration(message, &expiration);
  if (r == COMM_OK) r = CommMessageGetTimestamp(message, &timestamp);
  if (r != COMM_OK) return r;
  const int64_t now = NowMs();
  const bool expired = now >= expiration;
  applog_write(7, kDispatch, "Adding message %d, expiration %lld; message is %s", cmd,
               static_cast<long long>(expiration), expired ? "Expired" : "Not expired");
  const int64_t skew = now - info->server_time;
  if (expired && (skew >= kClockSkewMs || skew <= -kClockSkewMs)) c->clock_warning = true;
  const int32_t group = info->group ? AddClientGroupIfNeeded(*c->db, info->group) : -1;
  // A message that could not be stored is not accepted: the list offers it
  // again at the next fetch.
  if (!AddMessage(*c->db, kIncomingTable, cmd, msgid, msgid_size, body, body_size, 0, timestamp,
                  expiration, group))
    return COMM_E_SYSTEM;
  return COMM_OK;
}

// ---- outgoing ----

bool WebServerHandlerGeneric::MessageCallback(int32_t cmd, const uint8_t* msgid,
                                              uint32_t msgid_size, int32_t group,
                                              const uint8_t* body, uint32_t body_size,
                                              int32_t priority, int64_t timestamp,
                                              int64_t expiration, DBHandlerGeneric* db,
                                              void* context) {
  (void)group;
  (void)db;
  auto* self = static_cast<WebServerHandlerGeneric*>(context);
  if (self->IsStopping()) {
    applog_write(1, "WebServerHandlerGeneric::MessageCallback", "Cancelled libcomm callback %s",
                 "WebServerHandlerGeneric::MessageCallback");
    return false;
  }
  // Only a pass uses the session: a walk on another thread (the database
  // handler's own reports) leaves the messages for the next command 54.
  if (GetCurrentThreadId() != self->pass_thread_.load()) {
    applog_write(7, "WebServerHandlerGeneric::MessageCallback",
                 "Not on the web thread, left for the next pass");
    return false;
  }
  return self->Post(cmd, msgid, msgid_size, body, body_size, priority, timestamp, expiration);
}

// Session lock held (the pass's).
bool WebServerHandlerGeneric::Post(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size,
                                   const uint8_t* body, uint32_t body_size, int32_t priority,
                                   int64_t timestamp, int64_t expiration) {
  constexpr const char* kCallback = "WebServerHandlerGeneric::MessageCallback";
  if (!session_) return false;
  std::unique_ptr<CommMessage, void (*)(CommMessage*)> m(CommMessageNew(), CommMessageFree);
  if (!m) return false;
  if (CommMessageSetMsgId(m.get(), msgid, msgid_size) != COMM_OK ||
      CommMessageSetTimestamp(m.get(), timestamp) != COMM_OK ||
      CommMessageSetCmd(m.get(), cmd) != COMM_OK ||
      CommMessageSetPriority(m.get(), priority) != COMM_OK ||
      CommMessageSetExpiration(m.get(), expiration) != COMM_OK ||
      CommMessageSetBody(m.get(), body, body_size) != COMM_OK)
    return false;
  const CommResult r = CommMessagePost(session_, m.get());
  applog_write(1, kCallback, "Posted command %d, result=%d", cmd, static_cast<int>(r));
  if (r != COMM_OK) {
    applog_write(1, kCallback, "%s", CommResultText(r));
    return false;
  }
  if (priority == kOutgoingPriority) last_post_.store(NowMs());
  return true;
}

// ---- the updater ----
//
// The update check of stages R1 and R2, the updater's settings after
// command 24 and its start in Init.

bool WebServerHandlerGeneric::AttachUpdater() {
  if (!updater_) updater_ = std::make_unique<Updater>(db_, GetProductPaths().data_folder);
  updater_->SetHost(this);
  return UpdateEnvironment();
}

void WebServerHandlerGeneric::ReloadUpdaterSettings() {
  if (updater_) updater_->ReloadSettings();
}

bool WebServerHandlerGeneric::RunUpdateCheck(CommSession* session) {
  if (updater_) return updater_->CheckForUpdates(session);
  applog_write(3, "WebServerHandlerGeneric::CheckForUpdates", "The updater is not available");
  SetUpdateResultTime(NowMs(), false);
  return false;
}

// ---- WebServerHandler ----

void WebServerHandler::ProcessWebCommands() {
  RegisterServiceThread(true);
  try {
    WebServerHandlerGeneric::ProcessWebCommands();
  } catch (...) {
    RegisterServiceThread(false);
    throw;
  }
  RegisterServiceThread(false);
}

void WebServerHandler::ProcessUploads(DBHandlerGeneric& db) {
  constexpr const char* kWho = "WebServerHandler::ProcessUploads";
  const int64_t heavy = service_db() ? service_db()->heavyOperationsTime() : 0;
  const int64_t now = NowMs();
  applog_write(1, kWho, "Checking for the postpone interval - %lld_%lld",
               static_cast<long long>(heavy), static_cast<long long>(now));
  if (heavy != 0 && heavy <= now && now - heavy <= kHeavyPostponeMs) return;
  applog_write(1, kWho, "Checking for the postpone interval passed");
  {
    UploadImpl runner(db, session(), [this] { return IsStopping(); });
    uint32_t uploaded = 0;
    runner.Upload(UploadImpl::AdvancePassCounter(&upload_pass_), &uploaded);
    if (uploaded > 0) set_last_upload(NowMs());
  }
  PostCommand(QCMD_NOTIFY_CONFIGURATION_CHANGED, nullptr);
}

void InstallWebServerHandler() {
  SetHandlerWorkFactory("WebServerHandler",
                        [](ServiceQueue& queue, const OptionMap&, DBHandlerGeneric* db,
                           CallbackSlots& slots) -> std::unique_ptr<HandlerWork> {
                          return std::make_unique<WebServerHandler>(queue, db, slots,
                                                                    ServiceClientId());
                        });
}
