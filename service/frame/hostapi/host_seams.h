// What the host interface's upload, policy and metric methods need of the
// monitoring engine and of the upload manager. Those subsystems install
// their parts here; until they do, the methods give their failures.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"

class DBHandlerGeneric;
class AVDetectReport;

// ---- the monitoring object ----

class IMonitoringCalls {
 public:
  virtual ~IMonitoringCalls() = default;
  virtual int32_t IsSignatureTableLoaded() = 0;
  virtual void ReloadExclusions(DBHandlerGeneric& db, int32_t flag) = 0;
  virtual void CorrectProtectionList(DBHandlerGeneric& db, const std::vector<std::u16string>& roots,
                                     int32_t flag) = 0;
  // A monitoring option of the engine (7 and 26 are switched on before
  // virtual mode starts); false when the driver did not take it.
  virtual bool SetOption(int32_t option, int32_t value) = 0;
  // A detection callback of the calling thread: every report raised for a
  // file that thread opens goes to it, on that thread, before the engine
  // stores it. Clear answers whether one was set.
  using ThreadCallback = std::function<bool(AVDetectReport* report)>;
  virtual void SetThreadCallback(ThreadCallback callback) { (void)callback; }
  virtual bool ClearThreadCallback() { return false; }
  // One record of a new update container, in container order, on the
  // monitoring handler's thread (command 42): applied by its id, with the
  // container's version pair (revision first). True when applied.
  virtual bool ProcessSecurityDataItem(int32_t id, int32_t kind, const uint8_t* data, int32_t size,
                                       const int32_t versions[2], DBHandlerGeneric& db) {
    (void)id, (void)kind, (void)data, (void)size, (void)versions, (void)db;
    return false;
  }
  // After an update is installed: the antivirus switched on again when a
  // failure was pending and definitions are present.
  virtual void ReEnableAVIfNeeded(DBHandlerGeneric& db) { (void)db; }

  // ---- what the scans call ----
  // Whether antivirus definitions are loaded.
  virtual bool HasAVBase(DBHandlerGeneric& db) {
    (void)db;
    return false;
  }
  // Both are counted: on adds a user, off removes one, the last off
  // switches it off. Real-time protection follows the protection level;
  // scan-active is the driver's full-scan mode.
  virtual bool EnableRealTimeProtection(bool on) {
    (void)on;
    return false;
  }
  virtual bool SetScanActive(bool on) {
    (void)on;
    return false;
  }
  // Product feature 20203, 1 to 3.
  virtual int32_t GetProtectionLevel() { return 0; }
  // What the engine notes on detections made by that thread's opens.
  virtual void SetScanContext(uint32_t thread_id, int32_t kind, int32_t level, int64_t start_ms) {
    (void)thread_id;
    (void)kind;
    (void)level;
    (void)start_ms;
  }
  // The thread's scan options from the level (mode 1: the thread given);
  // level -1 clears them.
  virtual bool ApplyHeuristics(int32_t level, int32_t mode, uint32_t thread_id) {
    (void)level;
    (void)mode;
    (void)thread_id;
    return false;
  }
  virtual void MarkThreadAsFullScan(uint32_t thread_id, bool on) {
    (void)thread_id;
    (void)on;
  }
  // Appends the image files (UTF-8) of recently started processes.
  virtual bool GetRecentProcessFiles(std::vector<std::string>* paths) {
    (void)paths;
    return false;
  }
  // Compiles the texts as path patterns into the driver's group.
  virtual bool LoadRegexpGroup(int32_t group, const std::vector<std::u16string>& texts,
                               int32_t flag, int32_t reserved) {
    (void)group;
    (void)texts;
    (void)flag;
    (void)reserved;
    return false;
  }
  // Sends the marker's two values (a procedure void(void*) and its bound
  // call) to the core monitoring driver, whose answer comes back behind
  // every event queued before it; the engine then runs the procedure with
  // the call, which destroys it. False: not sent, the call is the caller's.
  virtual bool PostDriverRequest(uintptr_t procedure, uintptr_t call) {
    (void)procedure;
    (void)call;
    return false;
  }
};

// Scan kinds of SetScanContext.
enum ScanKind : int32_t { kScanQuick = 1, kScanUpdate = 2, kScanFull = 3, kScanSnapshot = 4 };
// Path groups the scans load.
constexpr int32_t kGroupRegistryStartup = 7;
constexpr int32_t kGroupFileStartup = 8;
// The process-wide monitoring object; null until the engine made it. Its
// pointer lives in vyk_frame_host_seams, which the frame's handlers link
// too.
void SetMonitoringCalls(IMonitoringCalls* monitoring);
IMonitoringCalls* GetMonitoringCalls();

// ---- the quick scan object ----

// What the host interface calls on the scans' object directly.
class IQuickScanCalls {
 public:
  virtual ~IQuickScanCalls() = default;
  // Takes the token (closed when the scan ends or when none starts); false
  // when a quick scan runs already or its thread could not start.
  virtual bool StartQuickScan(HANDLE token, int64_t start_ms) = 0;
};
// Set by the scans' object while it lives.
void SetQuickScanCalls(IQuickScanCalls* calls);
// The object's StartQuickScan, called under the seam's lock so that the
// object cannot go meanwhile; false (the token closed) without one.
bool StartQuickScanThroughSeam(HANDLE token, int64_t start_ms);

// ---- the virtualization object ----

// What the host interface calls on the virtualization object directly,
// on the calling thread.
class IVirtualizationCalls {
 public:
  virtual ~IVirtualizationCalls() = default;
  virtual bool VirtualizeAdditionalPartition(const std::u16string& drive_path, bool enable) = 0;
  virtual bool VirtualizeAdditionalPartitionAfterReboot(const std::u16string& drive_path,
                                                        bool enable) = 0;
  // (letter, status flags) of each volume; false when the listing failed.
  virtual bool EnumAdditionalPartitions(std::vector<std::pair<char16_t, uint32_t>>* out) = 0;
};
// Set by the virtualization handler while its object runs; null otherwise.
void SetVirtualizationCalls(IVirtualizationCalls* calls);
IVirtualizationCalls* GetVirtualizationCalls();

// The well-known path areas of a user's environment, each with its file
// list id: (paths out, ids out, the user, 1).
using BuildPathAreasFn = std::function<void(std::vector<std::u16string>* paths,
                                            std::vector<uint16_t>* ids, uid_t user, int32_t flag)>;
void SetBuildPathAreas(BuildPathAreasFn fn);
// The current (impersonated) user's proxy settings for the server exchange.
void SetGrabProxySettings(std::function<void()> fn);
void BuildPathAreas(std::vector<std::u16string>* paths, std::vector<uint16_t>* ids, uid_t user,
                    int32_t flag);
void GrabProxySettings();

// ---- the upload manager ----

struct UploadSource {
  int64_t id = 0;
  int32_t purpose = 0;
  std::string name;      // UTF-8
  std::string metadata;  // UTF-8
  bool approved = false;
  int32_t required = 0;
  int32_t sent = 0;
};

struct UploadSourceAttributes {
  bool approved = false;
  int32_t priority = 0;
  int64_t expiration = 0;
  int64_t request_id = 0;
  int64_t modification = 0;
};

// The upload side of the server exchange, over one connection, for one
// call. Errors are thrown (std::exception).
class IUploadCalls {
 public:
  virtual ~IUploadCalls() = default;
  // False when the listing failed.
  virtual bool ListSources(bool include_uploaded, bool files_only,
                           std::vector<UploadSource>* out) = 0;
  virtual void Submit(int64_t purpose, const std::u16string& file_name,
                      const UploadSourceAttributes& attributes, const std::string& metadata) = 0;
  // Writes the item's content into the open file; false when it could not.
  virtual bool ExportContent(int64_t upload_item_id, HANDLE file) = 0;
};

struct UploadLimits {
  int64_t processing_window = 100;  // parameter "SBMessagesProcessingWindow"
  int64_t size_limit = -1;          // feature 20218 (MB) in bytes; -1 unknown
};
UploadLimits ReadUploadLimits(DBHandlerGeneric& db);

using UploadFactory =
    std::function<std::unique_ptr<IUploadCalls>(DBHandlerGeneric& db, const UploadLimits& limits)>;
void SetUploadFactory(UploadFactory factory);
// The upload object of one call; throws when there is no upload manager.
std::unique_ptr<IUploadCalls> MakeUploadImpl(DBHandlerGeneric& db);

// The approved sources with chunks still to upload, which the upload
// handler's data requests wait for; 0 while no upload manager counts them.
using PendingUploadCounter = std::function<int64_t(DBHandlerGeneric& db)>;
void SetPendingUploadCounter(PendingUploadCounter counter);
int64_t CountPendingUploadSources(DBHandlerGeneric& db);

// ---- the behaviour store ----

// One stored event of a report: its rule id and the record the signature
// table is matched against.
struct BehaviourReportEvent {
  int32_t rule_id = 0;
  std::vector<uint8_t> record;
};
struct BehaviourReport {
  int64_t process_id = 0, start_time = 0, revision = 0;
  std::string image_name;  // UTF-8
  std::vector<BehaviourReportEvent> events;
  int64_t latest_event = 0;  // ms since 1970
};
// The store's queries the data requests use: the file names whose stored
// signature matches a signature record (ten slots of 16, 16, 16, 16, 4, 4,
// 4, 320, 4 and 16 bytes), most recently used first; the process reports
// with their events of a rule id range; and the monitoring engine's match of
// an event against the compiled signature table. Each is empty until the
// behaviour store and the engine install it.
struct BehaviourStoreCalls {
  std::function<std::vector<std::string>(DBHandlerGeneric& db,
                                         const std::vector<uint8_t>& signature, int32_t limit)>
      find_file_names;
  std::function<std::vector<BehaviourReport>(DBHandlerGeneric& db, int32_t max_processes,
                                             int32_t max_events, int32_t first_rule,
                                             int32_t last_rule)>
      find_process_and_events_info;
  std::function<bool(const BehaviourReportEvent& event)> match_signature_table;
};
void SetBehaviourStoreCalls(BehaviourStoreCalls calls);
BehaviourStoreCalls GetBehaviourStoreCalls();
