// The service's short scans. A scan reads no file itself: it lists the files
// worth judging (those the start-up areas name, the images of running
// processes, recently started programs, files of earlier critical
// detections), marks its thread in the core monitoring driver and opens
// each file natively, so that the driver has the on-access engine judge it.
// Detections come back on the scan thread through the engine's per-thread
// callback, where the scan adds where it found the file.
//
// Three slots, each with a thread of its own: 0 the quick scan, 1 the
// update scan (after an update), 2 the scan of a snapshot. Progress goes to
// the user interface as QCMD_PROGRESS records (kinds 0, 5 and 8).
//
// One object per service (the QuickScan handler's); its constructor makes
// it the process-wide one. Start and cancel calls may come from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/win/sync/handle.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/protection/scans/startup_analysis.h"

class AVDetectReport;
class DBHandlerGeneric;
class ServiceQueue;
class SnapshotScanContext;

// The files one scan opens, in order, each once (lower case).
class ScanList {
 public:
  // Appends the path in lower case unless it is listed already (also by
  // the analysis).
  void AddCandidate(const std::u16string& path);
  const std::vector<std::u16string>& files() const { return files_; }

 private:
  std::vector<std::u16string> files_;
  std::unordered_set<std::u16string> seen_;
};

class QuickScanImpl final : public IQuickScanCalls {
 public:
  static constexpr int kSlots = 3;
  static constexpr uint32_t kProcessPathsBytes = 1048576;

  // `db` (may be null) is read by the snapshot scan through connections of
  // its own; progress is posted to `queue`.
  QuickScanImpl(DBHandlerGeneric* db, ServiceQueue& queue);
  // Stops and joins every scan.
  ~QuickScanImpl() override;
  QuickScanImpl(const QuickScanImpl&) = delete;
  QuickScanImpl& operator=(const QuickScanImpl&) = delete;

  // The process-wide object, or null.
  static QuickScanImpl* Instance();

  bool StartQuickScan(HANDLE token, int64_t start_ms) override;
  bool StartMiniScan();
  // Takes the handle in every case.
  bool StartQuickScanOnSnapshot(HANDLE handle, const std::u16string& provider,
                                const std::u16string& snapshot, int64_t start_ms);
  // False for an unknown slot or one whose thread has ended.
  bool CancelScan(int32_t slot);
  // Asks every running scan to stop and waits for it: a scan stops before
  // its next file; an analysis that runs ends first.
  void Stop();

  // Opens every file of the list once (see the .cpp); true.
  bool ScanFiles(const std::vector<std::u16string>& files, IMonitoringCalls* mon, int slot);
  // Adds the running processes' images (mapped into the snapshot when a
  // host is given); false when the driver gave no list.
  bool GetRunningProcesses(ScanList& list, int slot, StartupAreas::IAnalysisHost* mapper);

  // The detection callbacks of the scan threads.
  bool MalwareNotificationCallback(AVDetectReport* report);
  bool MalwareNotificationCallbackOnSnapshot(AVDetectReport* report);

  // Whether a slot's thread runs (tests).
  bool Running(int slot) const;

 private:
  struct Slot {
    std::thread thread;  // start_mu_
    std::atomic<bool> running{false};
    std::atomic<bool> started{false};
    std::atomic<int32_t> cancel{0};
    HANDLE extra = nullptr;       // start_mu_; the thread's own while it runs
    mutable std::mutex areas_mu;  // areas are read by detections of other slots
    StartupAreas::AreaMap areas;  // guarded by areas_mu
  };

  void ScanThread(int64_t start_ms);
  void MiniScanThread();
  void ScanOnSnapshotThread(int64_t start_ms);

  bool Cancelled(int slot) const { return slots_[slot].cancel.load() != 0; }
  void Progress(int slot, int32_t tasks, int32_t current, int text, int32_t completion,
                std::u16string_view item);
  void Closing(int slot, int text);
  // The start-up area analysis into the slot's map and the list.
  bool AnalyzeAreas(int slot, ScanList& list, StartupAreas::IAnalysisHost* host, HANDLE token,
                    IMonitoringCalls* mon);
  // Files named by earlier critical detections, as found in the snapshot.
  bool AddDetectedFiles(ScanList& list, SnapshotScanContext& context);
  // Copies the slot's items for the report's file into its locations.
  bool AddLocations(AVDetectReport* report, int slot, bool skip_equal);
  // Ends a slot's thread: closes its handle, marks it free.
  void EndSlot(int slot);
  HANDLE PauseEvent();

  DBHandlerGeneric* db_;
  ServiceQueue& queue_;
  std::mutex start_mu_;   // serialises the starts and guards the threads
  bool stopped_ = false;  // guarded by start_mu_; no start after Stop
  Slot slots_[kSlots];
  std::u16string provider_, snapshot_;  // start_mu_ to set; read by slot 2's thread
  std::atomic<int32_t> malware_found_{0};
  std::mutex pause_mu_;
  HANDLE pause_ = nullptr;  // guarded by pause_mu_; opened on first use
};

// Where the snapshot scans mounted their snapshots: (provider id, snapshot
// id) of the mounted location that starts the path (the location followed
// by "\" or the end), both empty when none.
std::pair<std::u16string, std::u16string> FindMountedSnapshot(const std::u16string& path);

// Installs the QuickScan and FullScan handlers' work (the program does so
// at start).
void InstallScanHandlers();
