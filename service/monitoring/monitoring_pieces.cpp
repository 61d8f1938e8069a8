#include "service/monitoring/monitoring_pieces.h"

#include "common/applog.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/monitoring/monitoring.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/security_data.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/scans/quick_scan.h"

EnginePieces::EnginePieces(Monitoring& engine) : engine_(engine), events_(*this) {}

EnginePieces::~EnginePieces() {
  WaitForStoring();
  WaitForLoader();
}

void EnginePieces::StartLoader(std::u16string db_path, std::u16string folder) {
  if (loader_.joinable()) return;
  loader_ = std::thread([this, db_path = std::move(db_path), folder = std::move(folder)] {
    applog_write(1, "Monitoring::SingleSourceLoaderThread", "STARTED THREAD - %i",
                 static_cast<int>(GetCurrentThreadId()));
    const bool registered = engine_.driver_present() && CoreDriverRegisterServiceThread(1);
    DBHandlerGeneric db(db_path);
    if (db.OpenDB(true)) {
      security_data::LoadSingleSourceData(engine_, db, folder);
      engine_.ReEnableAVIfNeeded(db);
    }
    if (registered) CoreDriverRegisterServiceThread(0);
  });
}

void EnginePieces::WaitForLoader() {
  if (loader_.joinable()) loader_.join();
}

void EnginePieces::OnDriverRequestAnswer(uint64_t number) { engine_.OnDriverRequestAnswer(number); }

void EnginePieces::CallThreadCallback(uint32_t thread_id, AVDetectReport* report) {
  bool answer = false;
  engine_.CallThreadCallback(thread_id, report, &answer);
}

bool EnginePieces::GetScanContext(uint32_t thread_id, ScanDescriptor* out) {
  return engine_.GetScanContext(thread_id, out);
}

int32_t EnginePieces::GetProtectionLevel() {
  return static_cast<int32_t>(engine_.GetProtectionLevel());
}

int64_t EnginePieces::StartTime() { return static_cast<int64_t>(engine_.start_time()); }

bool EnginePieces::PostCommand(int32_t id, CommandData* record) {
  return engine_.queue().PostCommand(id, record);
}

std::pair<std::u16string, std::u16string> EnginePieces::FindMountedSnapshot(
    const std::u16string& path) {
  return ::FindMountedSnapshot(path);
}

void InstallMonitoringPieces() {
  // Hooks set before (a test variant's) are kept.
  Monitoring::Hooks hooks = Monitoring::installed_hooks();
  if (!hooks.event)
    hooks.event = [](Monitoring& engine, void* data, uint32_t length) {
      return engine.pieces().events().OnRecord(data, length);
    };
  if (!hooks.security_item)
    hooks.security_item = [](Monitoring& engine, int32_t type, int32_t revision,
                             const uint8_t* data, uint32_t size, const void* header,
                             DBHandlerGeneric& db) {
      return security_data::ProcessSecurityDataItem(engine, type, revision, data, size,
                                                    static_cast<security_data::Header>(header), db);
    };
  if (!hooks.policy_revision)
    hooks.policy_revision = [] { return MonitoringLayer().get_revision(); };
  // The behaviour store asks the core driver which processes run.
  ProcessDriver processes;
  processes.list = [](ProcessKey* array, uint32_t* count) {
    return CoreDriverGetProcessList(reinterpret_cast<vyk::drivers::ProcessIdentity*>(array), count);
  };
  processes.query = &CoreDriverQueryProcess;
  MonitoringLayer().set_process_driver(std::move(processes));
  if (!hooks.match_signature)
    hooks.match_signature = [](const FileSignature& s) {
      return MonitoringLayer().match_signature(s);
    };
  Monitoring::SetHooks(std::move(hooks));
}
