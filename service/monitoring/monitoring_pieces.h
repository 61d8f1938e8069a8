// The parts of the monitoring engine that judge the driver's events and load
// what updates bring, attached to the engine: the event handling
// (monitoring_events.h) over the engine's thread callbacks, scan contexts
// and queue, the single-source loader thread that applies the staged
// update at start, and the engine's hooks into the security data loading
// (security_data.h) and the monitoring layer (monitoring_layer.h).
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "platform/win/sync/handle.h"

#include "service/monitoring/monitoring_events.h"

class Monitoring;

class EnginePieces final : public EventHost {
 public:
  explicit EnginePieces(Monitoring& engine);
  // Waits for the loader thread.
  ~EnginePieces() override;
  EnginePieces(const EnginePieces&) = delete;
  EnginePieces& operator=(const EnginePieces&) = delete;

  MonitoringEvents& events() { return events_; }

  // At Init: applies the staged update of `folder` on a thread of its own,
  // registered with the driver as a service thread, with a connection of
  // its own to the database at `db_path`; then re-enables the antivirus
  // where a failure is pending. WaitForLoader (at Start) waits for its end.
  void StartLoader(std::u16string db_path, std::u16string folder);
  void WaitForLoader();

  // The events storing thread (events_storing.cpp): at Init, lowest
  // priority, its own connections to the database at `db_path`; false
  // (logged) when it cannot be made. SignalStoringStop (PrepareForStop)
  // raises it and asks it to end; WaitForStoring (Stop) waits for its end.
  // Events still queued then are not stored.
  bool StartStoring(std::u16string db_path);
  void SignalStoringStop();
  void WaitForStoring();

  // ---- EventHost ----
  void OnDriverRequestAnswer(uint64_t number) override;
  void CallThreadCallback(uint32_t thread_id, AVDetectReport* report) override;
  bool GetScanContext(uint32_t thread_id, ScanDescriptor* out) override;
  int32_t GetProtectionLevel() override;
  int64_t StartTime() override;
  bool PostCommand(int32_t id, CommandData* record) override;
  std::pair<std::u16string, std::u16string> FindMountedSnapshot(
      const std::u16string& path) override;

 private:
  bool EventsStoringThread(HANDLE stop, const std::u16string& db_path);

  Monitoring& engine_;
  MonitoringEvents events_;
  std::thread loader_;             // main-loop thread only
  HANDLE storing_ = nullptr;       // main-loop thread only
  HANDLE storing_stop_ = nullptr;  // main-loop thread only
};

// Answers the upload code's behaviour report query from the database at
// *db_path, and its data requests' store queries on its own connection
// (the signature match through the engine); null withdraws both.
class IMonitoring;
void ServeBehaviourReports(IMonitoring* engine, const std::u16string* db_path);

// Installs the engine's hooks that are not set yet (the service program
// does so at start).
void InstallMonitoringPieces();
