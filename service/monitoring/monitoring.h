// The monitoring engine: the service side of the core monitoring driver. It
// keeps the driver's options and per-thread scan settings in step with the
// product features and the running scans, loads the driver's data (path
// groups, exclusions, self-protection, the environment, the security data
// file), receives the driver's events through a channel and answers the
// driver requests it posted.
//
// One engine per service, owned by the monitoring handler's work. Other
// service parts reach it through the frame's monitoring seam
// (GetMonitoringCalls); the engine sets that pointer while it lives, clears
// it before destruction begins and waits for the calls still running through
// it.
//
// Locks, each guarding only its own data; where two are held, the driver data
// lock is taken first (both are recursive: a configuration change holds them
// while it loads groups and sends options):
//   options_mu_   the feature mirrors, the protection level, the trust text
//   data_mu_      every load of driver data (loads never overlap)
//   callback_mu_  the thread callbacks, the driver requests and their counter
//   context_mu_   the scan contexts
//   event queue lock (process-wide, EventQueueLock()): the expiry limits and,
//                 later, the behaviour event queue
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"
#include "service/comm/xml_report.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/protection/channel/icomm.h"

class CallbackSlots;
class DBHandlerGeneric;
class ServiceQueue;
class AvdWrapper;
class EnginePieces;
struct FileSignature;

// The core driver's calls the engine makes; tests record them. Each answers
// whether the request succeeded.
struct MonitoringDriver {
  bool (*is_available)();
  bool (*check_version)(uint32_t version);
  bool (*set_data)(uint32_t kind, const void* data, uint32_t size);
  bool (*set_option)(const void* record);
  bool (*set_thread_settings)(int64_t thread_id, uint32_t kind, const void* value, uint32_t size);
  bool (*clear_thread_settings)(int64_t thread_id, uint32_t kind);
  bool (*post_request)(const void* data, uint32_t size);
  bool (*connect_channel)(ICommChannel* channel);
  bool (*disconnect_channel)();
  void (*close_handle)();
};
// The device client of service/protection/channel.
const MonitoringDriver& CoreMonitoringDriver();

// A name and value pair added to the driver's environment.
struct EnvironmentPair {
  std::u16string name;
  std::u16string value;
};

// What a driver request runs on the main-loop thread when its answer comes.
using DriverRequestCallback = void (*)(void* argument);

// The engine's interface, in slot order.
class IMonitoring {
 public:
  using ThreadCallback = IMonitoringCalls::ThreadCallback;

  virtual bool SetOption(uint32_t option, bool on) = 0;                   // 0
  virtual bool EnableRealTimeProtection(bool on) = 0;                     // 1
  virtual bool SetScanActive(bool on) = 0;                                // 2
  virtual bool ReloadRegexpGroupFiles(uint32_t list, bool wildcard) = 0;  // 3
  virtual bool LoadRegexpGroup(uint32_t list, const std::vector<std::u16string>& paths,
                               bool registry,
                               bool wildcard) = 0;                                     // 4
  virtual bool MatchSignatureTable(const FileSignature& signature) = 0;                // 5
  virtual bool SetThreadCallback(ThreadCallback callback) = 0;                         // 6
  virtual bool ClearThreadCallback() = 0;                                              // 7
  virtual bool LoadEnvironment(const EnvironmentPair* pairs, uint32_t count) = 0;      // 8
  virtual bool GetRecentProcessFiles(std::vector<std::string>* paths) = 0;             // 9
  virtual int CloseDriverHandle() = 0;                                                 // 10
  virtual bool PostDriverRequest(DriverRequestCallback callback, void* argument) = 0;  // 11
  virtual void SetScanContext(uint32_t thread_id, uint32_t kind, uint32_t level,
                              uint64_t start) = 0;                           // 12
  virtual bool GetScanContext(uint32_t thread_id, ScanDescriptor* out) = 0;  // 13
  virtual uint32_t GetProtectionLevel() = 0;                                 // 14
  virtual int32_t GetPolicyRevision() = 0;                                   // 15
  virtual bool HasAVBase(DBHandlerGeneric& db) = 0;                          // 16
  virtual void ReEnableAVIfNeeded(DBHandlerGeneric& db) = 0;                 // 17
  virtual void AVEngineFailed(DBHandlerGeneric& db) = 0;                     // 18
  virtual bool ReloadExclusions(DBHandlerGeneric& db, bool reset) = 0;       // 19
  virtual bool CorrectProtectionList(DBHandlerGeneric& db,
                                     const std::vector<std::u16string>& paths) = 0;  // 20
  virtual ~IMonitoring() = default;                                                  // 21
};

// The expiry limits of stored behaviour events (features 20209-20211).
struct EventExpiryLimits {
  int32_t limits[3] = {0, 0, 0};
};
std::mutex& EventQueueLock();
// Guarded by EventQueueLock().
EventExpiryLimits& EventExpiry();

// Set by Stop; the crash handler leaves the driver alone afterwards.
bool ServiceStopped();

class Monitoring final : public IMonitoring {
 public:
  // The driver's calls default to the device client.
  Monitoring(ServiceQueue& queue, CallbackSlots& slots, DBHandlerGeneric* db,
             const MonitoringDriver& driver = CoreMonitoringDriver());
  ~Monitoring() override;
  Monitoring(const Monitoring&) = delete;
  Monitoring& operator=(const Monitoring&) = delete;

  // ---- the handler's steps (main-loop thread) ----
  bool Init();
  bool Start();
  void PrepareForStop();
  void Stop();
  void OnConfigurationChanged();
  void OnFileListSet(uint8_t list);
  void OnRealPartitionMounted(char16_t letter);
  // Command 42: an item of the security data. The policy, the anti-virus
  // parameters and the security data items other than the file are loaded
  // by ProcessSecurityDataItemHook when one is set; answers true for the
  // rest.
  bool ProcessSecurityDataItem(int32_t type, int32_t revision, const uint8_t* data, uint32_t size,
                               const void* header, DBHandlerGeneric& db);
  void SaveStartupSignatures();
  void InitAvDriver(const std::vector<std::u16string>& processes);
  // The third member of the slots' entry 3.
  bool SaveFeatureState(DBHandlerGeneric* db);
  // The service log the crash path appends to.
  void set_log_path(std::u16string path) { log_path_ = std::move(path); }

  // ---- IMonitoring ----
  bool SetOption(uint32_t option, bool on) override;
  bool EnableRealTimeProtection(bool on) override;
  bool SetScanActive(bool on) override;
  bool ReloadRegexpGroupFiles(uint32_t list, bool wildcard) override;
  bool LoadRegexpGroup(uint32_t list, const std::vector<std::u16string>& paths, bool registry,
                       bool wildcard) override;
  bool MatchSignatureTable(const FileSignature& signature) override;
  bool SetThreadCallback(ThreadCallback callback) override;
  bool ClearThreadCallback() override;
  bool LoadEnvironment(const EnvironmentPair* pairs, uint32_t count) override;
  bool GetRecentProcessFiles(std::vector<std::string>* paths) override;
  int CloseDriverHandle() override;
  bool PostDriverRequest(DriverRequestCallback callback, void* argument) override;
  void SetScanContext(uint32_t thread_id, uint32_t kind, uint32_t level, uint64_t start) override;
  bool GetScanContext(uint32_t thread_id, ScanDescriptor* out) override;
  uint32_t GetProtectionLevel() override;
  int32_t GetPolicyRevision() override;
  bool HasAVBase(DBHandlerGeneric& db) override;
  void ReEnableAVIfNeeded(DBHandlerGeneric& db) override;
  void AVEngineFailed(DBHandlerGeneric& db) override;
  bool ReloadExclusions(DBHandlerGeneric& db, bool reset) override;
  bool CorrectProtectionList(DBHandlerGeneric& db,
                             const std::vector<std::u16string>& paths) override;

  // ---- driver switches ----
  // level -1 clears; scope 1 is the given thread, 0 the default of all.
  bool ApplyHeuristics(int32_t level, uint32_t scope, uint32_t thread_id);
  bool MarkThreadAsFullScan(uint32_t thread_id, bool on);
  void ApplyAvIntegration();
  void ApplyFeature20220(bool force);
  void ApplyNetworkProtection();
  // The driver's answer to a request PostDriverRequest sent.
  void OnDriverRequestAnswer(uint64_t number);
  // The thread callback of a thread, called under the callback lock; false
  // when the thread has none.
  bool CallThreadCallback(uint32_t thread_id, AVDetectReport* report, bool* answer);

  // ---- driver data ----
  bool LoadRegexpGroupFiles(int32_t list, bool load_empty, bool wildcard, DBHandlerGeneric& db);
  bool LoadRegexpGroup(const std::u16string& group, bool load_empty, bool wildcard,
                       DBHandlerGeneric& db);
  bool LoadExcludedSystemFilesGroup(DBHandlerGeneric& db);
  void LoadSelfProtectionFilesGroup();
  void LoadSignatureGroup(int32_t list);
  // Type -1 loads the security data file beside the program; other types go
  // to the item hook (false without one).
  bool LoadSecurityData(int32_t type, const uint8_t* data, uint32_t size);
  // load false only waits for a load that runs.
  bool LoadAVParameters(bool load, const uint8_t* data, uint32_t size, int32_t revision,
                        const void* header, DBHandlerGeneric& db);

  // ---- the heavy-operations marker ----
  void ProcessHeavyOperationsMarker();
  bool ClearHeavyOperationsMarker();

  // ---- the event channel ----
  // The channel's data callback: answers of driver requests (parameter -3)
  // here; the rest goes to the event hook, else is released.
  static bool EventDataCallback(void* user, void* data, uint32_t length);

  // ---- hooks for the pieces that load policies and judge events ----
  // Each is set before Init and called with the engine.
  struct Hooks {
    // An event record other than a request's answer; true keeps the buffer.
    std::function<bool(Monitoring& engine, void* data, uint32_t length)> event;
    // Items of the security data other than type -1 (policy, anti-virus
    // parameters, signature and group items); true when loaded.
    std::function<bool(Monitoring& engine, int32_t type, int32_t revision, const uint8_t* data,
                       uint32_t size, const void* header, DBHandlerGeneric& db)>
        security_item;
    // Whether anti-virus definitions are loaded (false without a hook).
    std::function<bool(Monitoring& engine, DBHandlerGeneric& db)> has_av_base;
    // The revision of the loaded policy (-1 without a hook).
    std::function<int32_t()> policy_revision;
    std::function<bool(const FileSignature& signature)> match_signature;
  };
  static void SetHooks(Hooks hooks);
  static const Hooks& installed_hooks();

  // The event handling, the loader of the staged update (monitoring_pieces.h).
  EnginePieces& pieces() { return *pieces_; }

  // ---- for the hooks and tests ----
  const MonitoringDriver& driver() const { return driver_; }
  std::recursive_mutex& data_lock() { return data_mu_; }
  std::recursive_mutex& options_lock() { return options_mu_; }
  ServiceQueue& queue() { return queue_; }
  CallbackSlots& slots() { return slots_; }
  DBHandlerGeneric* service_db() { return db_; }
  bool driver_present() const { return driver_present_; }
  void set_policy_loaded(bool loaded) { policy_loaded_ = loaded; }
  bool policy_loaded() const { return policy_loaded_; }
  HANDLE background_pause_event() const { return pause_event_; }
  int32_t real_time_users() const { return real_time_users_.load(); }
  int32_t scan_users() const { return scan_users_.load(); }
  const std::u16string& real_partition_device() const { return real_partition_; }
  uint64_t start_time() const { return start_time_; }

  // The feature mirrors, read under the options lock.
  struct Features {
    bool trust_a = false;          // 20200
    bool trust_b = false;          // 20215
    bool file_protection = false;  // 20202
    bool virus_guard = false;      // 20201
    bool collection = false;       // 20206
    bool self_protection = true;   // 20213
    bool network = true;           // 20216
    bool av_integration = false;   // 20219
    bool f20220 = false;           // 20220
    uint32_t level = 0;            // 20203
  };
  Features features();

  // Option values of the Virus Guard and real-time groups for a level.
  void SendVirusGuardOptions(bool on, uint32_t level, bool* all_sent);

 private:
  bool SendOption(uint32_t option, bool on) { return SetOption(option, on); }
  void MarkDirty() { dirty_.exchange(true); }
  bool ReadFeatures(const std::vector<uint32_t>& ids, std::vector<std::string>* texts);
  bool CompileAndLoadGroup(const std::u16string& name, const std::vector<std::u16string>& patterns,
                           const std::vector<uint16_t>& tags);
  bool ApplyHeuristicsFrom(const char* who, int32_t level, uint32_t scope, uint32_t thread_id);
  void ResendPolicyOptions();

  ServiceQueue& queue_;
  CallbackSlots& slots_;
  DBHandlerGeneric* db_;  // main-loop thread only
  const MonitoringDriver driver_;
  std::unique_ptr<AvdWrapper> avd_;

  std::recursive_mutex options_mu_;
  std::recursive_mutex data_mu_;
  std::mutex callback_mu_;
  std::mutex context_mu_;

  Features f_;                 // guarded by options_mu_
  std::u16string trust_text_;  // guarded by options_mu_
  std::atomic<bool> dirty_{false};
  int32_t startup_signature_limit_ = 0;  // main-loop thread

  std::atomic<int32_t> real_time_users_{0};
  std::atomic<int32_t> scan_users_{0};
  bool driver_present_ = false;
  std::atomic<bool> policy_loaded_{false};
  uint64_t start_time_ = 0;
  std::u16string real_partition_;  // upper case; guarded by data_mu_
  HANDLE pause_event_ = nullptr;

  std::map<uint32_t, ThreadCallback> thread_callbacks_;  // guarded by callback_mu_
  struct Request {
    DriverRequestCallback callback;
    void* argument;
  };
  std::map<uint64_t, Request> requests_;         // guarded by callback_mu_
  uint64_t next_request_ = 0;                    // guarded by callback_mu_
  std::map<uint32_t, ScanDescriptor> contexts_;  // guarded by context_mu_

  ICommChannel* channel_ = nullptr;  // main-loop thread
  std::u16string log_path_;
  // Last, so that it goes first: its loader thread and the event handling
  // use the members above.
  std::unique_ptr<EnginePieces> pieces_;
};

// The monitoring handler's work, installed from the service program.
void InstallMonitoringHandler();

// The crash path while the service runs: on a fatal signal or
// std::terminate the driver's policy is cleared and its handle closed, then
// the process dies as it would have. Everything it sends is built here.
// The log lines go to the log file at log_path (a host path), appended.
void InstallMonitoringCrashHandler(Monitoring& engine, const std::u16string& log_path);
// The engine stops or goes: the crash path leaves the driver alone.
void DisarmMonitoringCrashHandler();
