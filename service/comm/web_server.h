// The server handler: the service's one owner of the communication session
// and of the web thread, on which every exchange with the servers runs. The
// command loop hands it commands 16, 51, 52, 54 and 55; each becomes one
// pass on the web thread (equal commands waiting together collapse into
// one). A pass fetches incoming messages into table incoming, checks for
// updates, or posts table outgoing, as the stored times, the battery and
// disk state and the communication settings decide.
//
// Threads: Init, Start, HandleCommand, OnConfigurationChanged,
// PrepareForStop, Stop and the destructor run on the command loop's thread;
// ProcessWebCommands, the passes and the library callbacks on the web
// thread; MatchClientGroup, GrabProxySettings and the slot queries on any.
// Lock order: session lock, then state lock or groups lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"
#include "service/comm/comm_result.h"
#include "service/comm/comm_session.h"
#include "service/comm/updater.h"
#include "service/frame/lifecycle/handler_work.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;
struct CommMessage;
struct CommMessageInfo;

// The client text the library makes its user agent of.
constexpr char kCommClientText[] = "VYK/3.2.12918.5857-REL14";
// The callback slot the handler answers in.
constexpr size_t kWebServerSlot = 2;

// The time budget (seconds) of one walk of the group lists, from the time
// since the last successful fetch (ms; negative counts as recent).
int32_t WebGrInterval(int64_t elapsed_ms);

// The settings of the session as the handler builds them from the product
// features; strings are empty where the session takes none.
struct WebSessionSettings {
  std::string primary_host, backup_host, proxy, proxy_credentials, client_id, update_name,
      update_base_url;
  int32_t upload_rate = 0, upload_seconds = 0, list_time_budget = 0, cycle_methods = 0;
  bool operator==(const WebSessionSettings&) const = default;
};

class WebServerHandlerGeneric : public HandlerWork, public UpdaterHost {
 public:
  // db, queue and slots must outlive the handler; client_id is the
  // service's client id text.
  WebServerHandlerGeneric(ServiceQueue& queue, DBHandlerGeneric* db, CallbackSlots& slots,
                          std::string client_id);
  ~WebServerHandlerGeneric() override;

  // The one instance of the process, null when none exists.
  static WebServerHandlerGeneric* Instance();

  bool Init() override;
  bool Start() override { return true; }
  void PrepareForStop() override;
  // Waits until the web thread has ended (a running pass ends within a
  // quarter second of PrepareForStop), then stores the times and marks.
  void Stop() override;
  void OnConfigurationChanged() override;
  void HandleCommand(int32_t id, CommandData* record) override;

  // UpdaterHost.
  void PostCommand(int32_t id, CommandData* record) override;
  void SetUpdateResultTime(int64_t when, bool success) override;
  bool IsStopping() override;

  // With feature 15 on, the current (impersonated) user's proxy settings
  // go into the session.
  void GrabProxySettings();
  // The index of the group among the client's groups, else -1.
  int32_t MatchClientGroup(const char* name);
  // Slot 2: the stored times and marks by parameter id.
  bool QueryValue(uint32_t id, int64_t* value);
  bool QueryText(uint32_t id, char* buffer, size_t size);

  // Web thread: one pass for each queued id, after the session got the
  // current settings. Tests call these two directly, without the thread.
  virtual void ProcessWebCommands();
  void ExecuteWebCommand(int32_t id);
  // Appends the id unless it is queued already (web thread only).
  void QueueWebCommand(int32_t id);

  // The library's outgoing walk callback (SetOutgoingSender); context: the
  // handler.
  static bool MessageCallback(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size, int32_t group,
                              const uint8_t* body, uint32_t body_size, int32_t priority,
                              int64_t timestamp, int64_t expiration, DBHandlerGeneric* db,
                              void* context);
  // The fetch callback: one incoming message into table incoming.
  static CommResult MessageDispatch(CommMessage* message, const CommMessageInfo* info, void* arg);

  int32_t gr_interval() const { return gr_interval_; }
  CommSession* session() const { return session_; }
  bool has_web_thread() const { return thread_ != nullptr; }
  int64_t last_priority2_post() const { return last_post_.load(); }
  void set_last_upload(int64_t ms) { last_upload_.store(ms); }
  int64_t last_upload() const { return last_upload_.load(); }

 protected:
  // The upload step after command 54 (nothing here).
  virtual void ProcessUploads(DBHandlerGeneric& db) { (void)db; }
  // The service's database handler (its heavy-operations time).
  DBHandlerGeneric* service_db() const { return db_; }
  // The system disk's power state; an invalid handle counts as working.
  virtual bool SystemDiskWorking();
  // One update check on the session: true when it succeeded.
  virtual bool RunUpdateCheck(CommSession* session);

 private:
  struct FetchContext {
    WebServerHandlerGeneric* handler;
    DBHandlerGeneric* db;
    bool clock_warning = false;
    bool groups_loaded = false;
  };

  static DWORD WINAPI ThreadProc(void* arg);
  static void CALLBACK QueueApc(ULONG_PTR data);
  void WakeWebThread(int32_t id);
  void RunLoop();

  bool LoadCommunicationParameters(DBHandlerGeneric& db);
  bool BuildSettings(DBHandlerGeneric& db, int32_t gr_interval, WebSessionSettings* out);
  CommSessionParams ParamsOf(const WebSessionSettings& s) const;
  bool CreateSession(DBHandlerGeneric& db, int32_t gr_interval);
  void DestroySession();
  void DropServerState(DBHandlerGeneric& db);
  bool ProcessIncomingCommands(DBHandlerGeneric& db);
  void LoadClientGroups();
  void StoreSessionState(DBHandlerGeneric& db);
  bool Post(int32_t cmd, const uint8_t* msgid, uint32_t msgid_size, const uint8_t* body,
            uint32_t body_size, int32_t priority, int64_t timestamp, int64_t expiration);
  int32_t GrIntervalNow();
  void UpdateMark(int64_t* mark, bool success);
  void SetMark(int64_t* mark);
  void StageR1(DBHandlerGeneric& db, int32_t id, bool urgent, bool recent_post, bool recent_upload);
  void StageR2(DBHandlerGeneric& db);
  bool OpenPassDatabase(DBHandlerGeneric& db) const;
  void StoreTimes(DBHandlerGeneric& db);
  // The updater's part of the handler: its start in Init and its
  // settings after command 24.
  bool AttachUpdater();
  void ReloadUpdaterSettings();

  ServiceQueue& queue_;
  DBHandlerGeneric* db_;
  CallbackSlots& slots_;
  const std::string client_id_;

  std::atomic<int64_t> last_post_{0};    // last priority-2 post
  std::atomic<int64_t> last_upload_{0};  // last upload of at least one item
  int32_t gr_interval_ = 0;              // web thread, or before it exists

  std::mutex session_mu_;  // a whole pass; replacing or reconfiguring the session
  CommSession* session_ = nullptr;
  std::optional<WebSessionSettings> kept_;  // guarded by session_mu_

  std::mutex state_mu_;
  // Guarded by state_mu_: the state block, the settings block, the marks.
  int64_t last_successful_ = 0, last_failed_ = 0, successful_update_ = 0, failed_update_ = 0,
          start_manual_update_ = 0;
  bool remote_control_ = false;
  int64_t session_interval_ = 0, long_postpone_limit_ = 0;
  int32_t min_battery_ = 0;
  int64_t cmds_postponed_ = 0, upd_postponed_ = 0;
  std::atomic<int32_t> automatic_updates_{0};

  std::mutex groups_mu_;
  std::vector<std::string> groups_;  // guarded by groups_mu_

  std::atomic<int32_t> stopping_{0};
  HANDLE stop_event_ = nullptr;  // manual reset
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  std::atomic<DWORD> pass_thread_{0};  // the thread of the pass in progress, 0 between passes
  HANDLE system_disk_ = INVALID_HANDLE_VALUE;
  std::deque<int32_t> web_queue_;  // web thread only
  bool initialized_ = false;       // Init created the library's state
  // Made by Init on the Data folder; its checks run on the web thread, its
  // settings are read again on the command loop's thread.
  std::unique_ptr<Updater> updater_;
};

// The handler of the service's table: the web thread marked as service
// work for the core monitoring driver around each batch of passes.
class WebServerHandler : public WebServerHandlerGeneric {
 public:
  using WebServerHandlerGeneric::WebServerHandlerGeneric;
  void ProcessWebCommands() override;
  // Tests: the uploads of one pass on the given connection, as command 54
  // runs them.
  void RunUploads(DBHandlerGeneric& db) { ProcessUploads(db); }

 protected:
  // The uploads after the outgoing messages, unless heavy operations were
  // postponed less than 15 minutes ago; every 32nd pass offers all chunks.
  void ProcessUploads(DBHandlerGeneric& db) override;

 private:
  uint32_t upload_pass_ = 0;  // web thread
};

// Installs the handler as "WebServerHandler" of the handler table.
void InstallWebServerHandler();
// Installs the upload handler's work, the automation methods' uploads and
// the data requests' gate (upload_impl.cpp).
void InstallUploads();
