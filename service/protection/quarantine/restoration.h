// Restoration analysis: for every detected file, the newest snapshot of the
// restore providers that holds a clean copy of it (or no copy at all) is
// written into its detection message, so that the user can restore from
// it. One worker thread takes the queued reports; the command loop and the
// automation methods ask the providers for snapshot lists, file presence
// and exclusions, and the start-up check tells the user after a full
// restore that the older snapshot still holds the files.
//
// Also the one rewriting of detection messages: one field update of a
// stored detection report at a time, for every part that writes an outcome
// into a message (the quarantine operations, the exclusions, the analysis).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/restore_provider.h"
#include "platform/win/sync/handle.h"
#include "service/comm/xml_report.h"

class DBHandlerGeneric;
class ServiceQueue;

// One optional value per field; an absent value leaves the field as stored.
struct MessageFieldValues {
  std::optional<int32_t> analysis_state;
  std::optional<SnapshotLocation> latest;
  std::optional<int32_t> quarantine_state;
  std::optional<int32_t> restore_state;
  std::optional<bool> critical;
  std::optional<bool> locked;
  std::optional<bool> failed;
  std::optional<int32_t> failure_code;
  std::optional<std::u16string> failure_details;
  std::optional<bool> fixed;
  std::optional<std::u16string> storage_guid;
  std::optional<int32_t> quarantine_code;
  std::optional<int32_t> restore_code;
  std::optional<int32_t> exclusion_reason;
  std::optional<std::u16string> exclusion_comment;

  // Copies every given value into the report.
  void ApplyTo(AVDetectReport* report) const;
};

// The text as a detection report: false unless it holds the report's
// "AvDetect" element (report readers take anything and keep defaults).
bool LoadDetectionReport(std::u16string_view text, AVDetectReport* report);

constexpr int32_t kDetectionCategory = int32_t(0x80000002);
constexpr int32_t kEventCategory = int32_t(0x80000007);
constexpr int32_t kNoticePlace = int32_t(0x80000005);
constexpr uint32_t kFeatureRecoveryMonitor = 20214;

enum RecoveryStatus : uint32_t { kRecoveryNew = 0, kRecoveryProcessed = 2, kRecoveryDeclined = 5 };

class RestorationImpl {
 public:
  // db: the service's handler, used on the main thread only; the worker and
  // the automation methods open their own connections on its file.
  explicit RestorationImpl(DBHandlerGeneric* db);
  ~RestorationImpl();
  RestorationImpl(const RestorationImpl&) = delete;
  RestorationImpl& operator=(const RestorationImpl&) = delete;

  // Builds the provider list, applies the configuration, queues the
  // messages still waiting from the last run and starts the worker.
  void Init();
  // The recovery monitor option from feature 20214.
  void ApplyConfiguration();
  // Takes the report (its message_id set); dropped while the option is off.
  void QueueItemForAnalysis(std::unique_ptr<AVDetectReport> report);
  // How many of the ids still wait for analysis.
  uint32_t GetAnalysisStatus(const std::vector<int64_t>& ids);
  // The path (device form) is excluded from future snapshots of every provider.
  void ExcludeFromSnapshots(const std::u16string& path);
  // Progress records of kind 6: a first one, then one per provider whose
  // item is its snapshot list (RestoreSnapshotsReport).
  void QuerySnapshotsAsync(int32_t kind, ServiceQueue& queue);
  void CheckRecoveryStatus();
  void ProcessPendingMessages();
  // The stop event; commands after it are the handler's to ignore.
  void PrepareForStop();
  // Waits for the worker.
  void Stop();

  // The latest location of the report's file whose copy is clean or
  // absent; empty when there is none.
  SnapshotLocation ProcessFile(const AVDetectReport& report);
  // A copy in a snapshot is clean only when the judged open succeeded.
  bool IsFileClean(const std::string& path);

  bool recovery_monitor() const { return recovery_monitor_.load() != 0; }
  bool stopping() const { return stop_.load(); }

  // ---- on any thread ----

  // Every provider's snapshots (restore snapshots for kind 1, else undo
  // snapshots), one entry per snapshot in each given list.
  static void QuerySnapshots(int32_t kind, std::vector<std::string>* provider_ids,
                             std::vector<std::string>* snapshot_ids, std::vector<int64_t>* created,
                             std::vector<std::string>* names);
  // Whether that provider's snapshot holds a copy of the file (UTF-8 texts).
  static bool QueryFilePresence(const std::string& provider_id, const std::string& snapshot_id,
                                const std::string& path);
  // The registered providers, read once (again by Init).
  static std::vector<RestoreProvider> Providers();

  // Reads the message's report, sets the given fields and stores it as the
  // message's new content (the user interface is told). Every update of
  // every thread runs under one lock, so two writers never lose each
  // other's fields. False, and the message unchanged, when its content is
  // not a detection report.
  static bool UpdateMessageFieldsLocked(int64_t message_id, DBHandlerGeneric& db,
                                        const MessageFieldValues& values);
  // That lock; the event messages of the monitoring handler take it too.
  static std::mutex& MessageLock() { return update_mu_; }

 private:
  void FileProcessingThread();
  bool OpenOwnDatabase(DBHandlerGeneric& db) const;

  DBHandlerGeneric* db_;
  std::atomic<int32_t> recovery_monitor_{1};
  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::mutex pending_mu_;  // guards pending_ and wakes work_cv_; never held with update_mu_
  std::condition_variable work_cv_;
  bool work_ = false;  // guarded by pending_mu_ (the work event)
  std::map<int64_t, std::unique_ptr<AVDetectReport>> pending_;  // guarded by pending_mu_

  static std::mutex update_mu_;  // serialises UpdateMessageFieldsLocked
};

// The record of QCMD_QUEUE_FOR_ANALYSIS, which owns the report until the
// restoration handler takes it; null (the report freed) on failure.
struct CommandData;
CommandData* CreateAnalysisItemData(std::unique_ptr<AVDetectReport> report);

// Installs the restoration handler's work (vykmon calls it at start).
void InstallRestorationHandler();
