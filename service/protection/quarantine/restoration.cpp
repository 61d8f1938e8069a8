#include "service/protection/quarantine/restoration.h"

#include <exception>

#include <cstring>
#include "common/applog.h"
#include "common/strutil.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/parsers/xml_node.h"
#include "service/protection/quarantine/native_open.h"
#include "service/protection/quarantine/quarantine_ops.h"

std::mutex RestorationImpl::update_mu_;

bool LoadDetectionReport(std::u16string_view text, AVDetectReport* report) {
  XmlDocument doc("UTF-8");
  doc.Parse(vyk::u8(text), true);
  if (!doc.FindNode(u"AvDetectReport.AvDetect") && !doc.FindNode(u"AvDetect")) return false;
  return report->load_xml(text);
}

void MessageFieldValues::ApplyTo(AVDetectReport* r) const {
  if (analysis_state) r->restore_analysis.state = *analysis_state;
  if (latest) r->restore_analysis.latest = *latest;
  if (quarantine_state) r->quarantine_state = *quarantine_state;
  if (restore_state) r->restore_state = *restore_state;
  if (critical) r->restore_analysis.critical = *critical;
  if (locked) r->locked = *locked;
  if (failed) r->failed = *failed;
  if (failure_code) r->failure_code = *failure_code;
  if (failure_details) r->failure_details = *failure_details;
  if (fixed) r->fixed = *fixed;
  if (storage_guid) r->storage_guid = *storage_guid;
  if (quarantine_code) r->quarantine_code = *quarantine_code;
  if (restore_code) r->restore_code = *restore_code;
  if (exclusion_reason) r->exclusion_reason = *exclusion_reason;
  if (exclusion_comment) r->exclusion_comment = *exclusion_comment;
}

bool RestorationImpl::UpdateMessageFieldsLocked(int64_t id, DBHandlerGeneric& db,
                                                const MessageFieldValues& values) {
  constexpr char kWho[] = "RestorationImpl::UpdateMessageFieldsLocked";
  std::lock_guard lock(update_mu_);
  std::string updated;
  try {
    const std::string content = MsgGetContent(db, id);
    AVDetectReport report;
    if (content.empty() || !LoadDetectionReport(vyk::u16(content), &report)) return false;
    values.ApplyTo(&report);
    updated = vyk::u8(report.to_xml());
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
    return false;
  }
  Messaging::Instance().SetContent(id, updated.c_str(), &db);
  applog_write(1, kWho, "//// MESSAGE UPDATED! /////////////////////////////////");
  applog_write(1, kWho, "%s", updated.c_str());
  applog_write(1, kWho, "///////////////////////////////////////////////////////");
  return true;
}

// ---- the provider list ----

namespace {

std::mutex g_providers_mu;
std::vector<RestoreProvider> g_providers;  // guarded by g_providers_mu
bool g_providers_read = false;             // guarded by g_providers_mu

void ReadProviders() {
  std::vector<RestoreProvider> list;
  for (const std::u16string& id : restore_provider_wrapper::enum_restore_providers())
    list.emplace_back(id);
  std::lock_guard<std::mutex> g(g_providers_mu);
  g_providers = std::move(list);
  g_providers_read = true;
}

constexpr int32_t kNoticePriority = 20001;
constexpr int64_t kRepairNoticeMs = 86400000;
constexpr int64_t kRestoreNoticeMs = 31536000000;
constexpr int32_t kProgressSnapshots = 6;

void StoreNotice(int32_t text_id, int64_t duration_ms, DBHandlerGeneric* db) {
  Messaging::Instance().sendLocalMessage(GetLocalMessageText(text_id), duration_ms, kNoticePriority,
                                         kNoticePlace, db);
}

}  // namespace

std::vector<RestoreProvider> RestorationImpl::Providers() {
  {
    std::lock_guard<std::mutex> g(g_providers_mu);
    if (g_providers_read) return g_providers;
  }
  ReadProviders();
  std::lock_guard<std::mutex> g(g_providers_mu);
  return g_providers;
}

// ---- RestorationImpl ----

RestorationImpl::RestorationImpl(DBHandlerGeneric* db) : db_(db) {}

RestorationImpl::~RestorationImpl() {
  PrepareForStop();
  Stop();
}

bool RestorationImpl::OpenOwnDatabase(DBHandlerGeneric& db) const {
  SQLitePool* pool = GetConnectionPool();
  return db.OpenDB(!(pool && db_ && pool->path() == db_->path()));
}

void RestorationImpl::Init() {
  ReadProviders();
  ApplyConfiguration();
  ProcessPendingMessages();
  if (!worker_.joinable()) worker_ = std::thread([this] { FileProcessingThread(); });
}

void RestorationImpl::ApplyConfiguration() {
  recovery_monitor_.store(IsFeatureEnabled(db_, kFeatureRecoveryMonitor) ? 1 : 0);
}

void RestorationImpl::QueueItemForAnalysis(std::unique_ptr<AVDetectReport> report) {
  constexpr char kWho[] = "RestorationImpl::QueueItemForAnalysis";
  if (!report) return;
  applog_write(7, kWho, "Posting message for analysis");
  if (!recovery_monitor()) {
    applog_write(7, kWho, "Recovery monitor option is off - dropping");
    return;
  }
  std::lock_guard<std::mutex> g(pending_mu_);
  const int64_t id = report->message_id;
  pending_[id] = std::move(report);
  work_ = true;
  work_cv_.notify_all();
}

uint32_t RestorationImpl::GetAnalysisStatus(const std::vector<int64_t>& ids) {
  std::lock_guard<std::mutex> g(pending_mu_);
  uint32_t n = 0;
  for (int64_t id : ids) n += pending_.count(id) ? 1 : 0;
  return n;
}

void RestorationImpl::ExcludeFromSnapshots(const std::u16string& path) {
  const std::string device = vyk::u8(win::get_device_path(path));
  for (const RestoreProvider& p : Providers()) restore_provider_wrapper::exclude(p, device);
}

void RestorationImpl::QuerySnapshots(int32_t kind, std::vector<std::string>* provider_ids,
                                     std::vector<std::string>* snapshot_ids,
                                     std::vector<int64_t>* created,
                                     std::vector<std::string>* names) {
  for (const RestoreProvider& p : Providers()) {
    std::vector<ProviderSnapshot> snapshots;
    restore_provider_wrapper::query_snapshots(p, snapshots, kind == 1);
    for (const ProviderSnapshot& s : snapshots) {
      if (provider_ids) provider_ids->push_back(vyk::u8(p.provider_id));
      if (snapshot_ids) snapshot_ids->push_back(s.id);
      if (created) created->push_back(s.created);
      if (names) names->push_back(s.name);
    }
    restore_provider_wrapper::cleanup(p);
  }
}

bool RestorationImpl::QueryFilePresence(const std::string& provider_id,
                                        const std::string& snapshot_id, const std::string& path) {
  for (const RestoreProvider& p : Providers()) {
    if (vyk::u8(p.provider_id) != provider_id) continue;
    std::vector<ProviderFileVersion> versions;
    restore_provider_wrapper::query_file(p, path, versions);
    bool found = false;
    for (const ProviderFileVersion& v : versions)
      if (!v.path.empty() && v.snapshot_id == snapshot_id) found = true;
    restore_provider_wrapper::cleanup(p);
    return found;
  }
  return false;
}

void RestorationImpl::QuerySnapshotsAsync(int32_t kind, ServiceQueue& queue) {
  const std::vector<RestoreProvider> providers = Providers();
  const int32_t n = int32_t(providers.size());
  queue.PostCommand(QCMD_PROGRESS, CreateProgressData(kProgressSnapshots, n, 0, u"", 100, u""));
  for (int32_t i = 0; i < n; ++i) {
    const RestoreProvider& p = providers[size_t(i)];
    std::vector<ProviderSnapshot> snapshots;
    restore_provider_wrapper::query_snapshots(p, snapshots, kind == 1);
    RestoreSnapshotsReport report;
    for (const ProviderSnapshot& s : snapshots)
      report.snapshots.push_back(
          {p.provider_id, {}, vyk::u16(s.id), vyk::u16(s.name), s.created, {}});
    restore_provider_wrapper::cleanup(p);
    queue.PostCommand(QCMD_PROGRESS, CreateLongProgressData(kProgressSnapshots, n, i + 1,
                                                            p.provider_id, 100, report.to_xml()));
  }
}

void RestorationImpl::CheckRecoveryStatus() {
  bool available = false;
  for (const RestoreProvider& p : Providers()) {
    std::vector<ProviderSnapshot> snapshots;
    restore_provider_wrapper::query_snapshots(p, snapshots, false);
    for (const ProviderSnapshot& s : snapshots) {
      const std::u16string key = kRecoveryKey + vyk::u16(s.id) + p.provider_id;
      DWORD status = kRecoveryNew;
      win::reg_get_value(HKEY_LOCAL_MACHINE, key.c_str(), u"Status", status, kRecoveryNew);
      if (status == kRecoveryProcessed || status == kRecoveryDeclined) continue;
      const std::string program =
          vyk::u8(win::get_device_path(GetInstallerPath() + u"\\VYKRCVR.EXE"));
      std::vector<ProviderFileVersion> rows;
      restore_provider_wrapper::query_file(p, program, rows);
      for (const ProviderFileVersion& r : rows) {
        // A row without a path says the snapshot has no copy of the program.
        if (r.path.empty() || r.snapshot_id != s.id || r.snapshot_name != s.name) continue;
        available = true;
        break;
      }
      if (available) break;
    }
    restore_provider_wrapper::cleanup(p);
    if (available) break;
  }
  const char* value = available ? "1" : "0";
  if (db_) db_->SetParameter("UndoSnapshotsAvailable", value, 2);
  if (available) {
    StoreNotice(74, kRestoreNoticeMs, db_);
    return;
  }
  if (!db_) return;
  // The notice of an earlier restore is marked deleted.
  const std::string notice = GetLocalMessageText(74);
  std::vector<int64_t> ids;
  std::vector<std::u16string> contents;
  if (!MsgListMessagesContentsByPlaces(*db_, {kNoticePlace}, &ids, &contents)) return;
  for (size_t i = 0; i < ids.size(); ++i)
    if (vyk::u8(contents[i]).find(notice) != std::string::npos)
      Messaging::Instance().SetUserStatus(ids[i], MSG_DELETED, db_);
}

void RestorationImpl::ProcessPendingMessages() {
  constexpr char kWho[] = "RestorationImpl::ProcessPendingMessages";
  if (!db_) return;
  int repaired = 0;
  bool repairs_failed = false;
  const std::vector<int64_t> ids =
      MsgListMessagesByCategories(*db_, GetUnixTimeMs(), -1, {kDetectionCategory}, true);
  for (int64_t id : ids) {
    try {
      const std::string content = MsgGetContent(*db_, id);
      if (content.empty()) continue;
      auto report = std::make_unique<AVDetectReport>();
      if (LoadDetectionReport(vyk::u16(content), report.get())) {
        if (report->file.empty()) continue;
        if (report->locked) {
          bool fixed = false;
          QuarantineMoveRequest rq;
          rq.message_ids = {id};
          rq.restore = report->restore_state != 0;
          rq.analysis = true;
          rq.fixed = &fixed;
          QuarantineImpl(db_->path()).MoveToQuarantine(rq);
          if (fixed)
            ++repaired;
          else
            repairs_failed = true;
        }
        if (report->restore_analysis.state == 1) {
          report->message_id = id;
          QueueItemForAnalysis(std::move(report));
        }
        continue;
      }
      NotTrustedProcessReport not_trusted;
      if (not_trusted.load_xml(vyk::u16(content)) && !not_trusted.files.empty())
        MsgSetPlace(*db_, id, kEventCategory);
    } catch (const std::exception& e) {
      applog_write(2, kWho, "%s", e.what());
    }
  }
  if (repaired > 0 && !repairs_failed) StoreNotice(75, kRepairNoticeMs, db_);
}

void RestorationImpl::PrepareForStop() {
  std::lock_guard<std::mutex> g(pending_mu_);
  stop_.store(true);
  work_cv_.notify_all();
}

void RestorationImpl::Stop() {
  if (!worker_.joinable()) return;
  applog_write(4, "RestorationImpl::Stop", "start waiting");
  worker_.join();
  applog_write(4, "RestorationImpl::Stop", "finish waiting");
}

bool RestorationImpl::IsFileClean(const std::string& path) {
  constexpr char kWho[] = "RestorationImpl::IsFileClean";
  IMonitoringCalls* mon = GetMonitoringCalls();
  if (!mon) {
    // Nobody judges the open: the copy cannot be taken as clean.
    applog_write(1, kWho, "Error getting monitoring");
    return false;
  }
  if (!mon->SetOption(22, 1)) {
    // No driver takes the switch: nothing refuses an infected open.
    applog_write(1, kWho, "copy at %s not judged: no driver", path.c_str());
    return false;
  }
  // The open is judged by the on-access engine only outside service work.
  RegisterServiceThread(false);
  RegisterServiceThread(false);
  HANDLE h = nullptr;
  const std::u16string native = vyk::u16(path);
  const NTSTATUS s = OpenFileNative(&h, native.c_str(), FILE_READ_DATA, FILE_NON_DIRECTORY_FILE);
  applog_write(1, kWho, "OpenNativeFile - %i", int(s));
  RegisterServiceThread(true);
  RegisterServiceThread(true);
  mon->SetOption(22, 0);
  if (h) NtClose(h);
  if (NT_SUCCESS(s)) return true;
  if (s == STATUS_ACCESS_DENIED)
    applog_write(1, kWho, "infected copy at %s", path.c_str());
  else
    applog_write(1, kWho, "copy at %s not judged (%X): not taken as clean", path.c_str(),
                 unsigned(s));
  return false;
}

SnapshotLocation RestorationImpl::ProcessFile(const AVDetectReport& report) {
  constexpr char kWho[] = "RestorationImpl::ProcessFile";
  SnapshotLocation out;
  try {
    ProviderFileVersion best;
    const RestoreProvider* best_provider = nullptr;
    const std::vector<RestoreProvider> providers = Providers();
    const std::string file = vyk::u8(report.file);
    for (const RestoreProvider& p : providers) {
      std::vector<ProviderFileVersion> rows;
      restore_provider_wrapper::query_file(p, file, rows);
      applog_write(1, kWho, "%i snapshots are available to analyze", int(rows.size()));
      for (const ProviderFileVersion& r : rows) {
        applog_write(1, kWho, "Analyzing path at snapshot - %s", r.path.c_str());
        if (!r.path.empty() && !IsFileClean(r.path)) continue;
        applog_write(1, kWho, "File is clean or absent - %s", r.path.c_str());
        if (uint64_t(r.created) > uint64_t(best.created)) {
          applog_write(1, kWho, "File is more fresh - %s", r.path.c_str());
          best = r;
          best_provider = &p;
        }
      }
      if (stopping()) break;
    }
    if (best_provider) {
      out.provider = best_provider->display_name;
      out.uid = best_provider->provider_id;
      out.snapshot = vyk::u16(best.snapshot_id);
      out.name = vyk::u16(best.snapshot_name);
      out.created = best.created;
      out.path = vyk::u16(best.path);
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s in %s", e.what(), kWho);
  }
  return out;
}

void RestorationImpl::FileProcessingThread() {
  constexpr char kWho[] = "RestorationImpl::FileProcessingThread";
  applog_write(1, kWho, "STARTED THREAD - %i", int(GetCurrentThreadId()));
  RegisterServiceThread(true);
  if (!db_) return;
  // This thread lives as long as the service: a connection of the fixed
  // pool held here would leave the other users one short (with a pool of
  // two, the next handler's start waits for ever).
  DBHandlerGeneric db(db_->path());
  if (!db.OpenDB(true)) {
    RegisterServiceThread(false);
    return;
  }
  IMonitoringCalls* mon = GetMonitoringCalls();
  // Snapshot files opened here must not become messages.
  if (mon)
    mon->SetThreadCallback([](AVDetectReport* r) {
      if (r) r->suppress = true;
      return true;
    });
  try {
    for (;;) {
      std::vector<std::unique_ptr<AVDetectReport>> list;
      {
        std::unique_lock<std::mutex> g(pending_mu_);
        work_cv_.wait(g, [this] { return stop_.load() || work_; });
        if (stop_.load()) break;
        work_ = false;
        for (const auto& [id, r] : pending_) list.push_back(std::make_unique<AVDetectReport>(*r));
      }
      applog_write(3, kWho, "Start analysing messages. Count %i", int(list.size()));
      for (auto& r : list) {
        applog_write(3, kWho, "Analyzing at provider");
        MessageFieldValues v;
        v.latest = ProcessFile(*r);
        applog_write(3, kWho, "Analyzed at provider message id %lld", (long long)r->message_id);
        v.analysis_state = 0;
        v.critical = r->restore_analysis.critical;
        UpdateMessageFieldsLocked(r->message_id, db, v);
        {
          std::lock_guard<std::mutex> g(pending_mu_);
          pending_.erase(r->message_id);
        }
        if (stop_.load()) break;
        if (!recovery_monitor()) break;
      }
      if (stop_.load()) break;
      bool empty = false;
      {
        std::lock_guard<std::mutex> g(pending_mu_);
        empty = pending_.empty();
      }
      if (empty)
        for (const RestoreProvider& p : Providers()) restore_provider_wrapper::cleanup(p);
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s in %s", e.what(), kWho);
  }
  if (mon) mon->ClearThreadCallback();
  db.CloseDB();
  RegisterServiceThread(false);
}

void ReleaseDetectionReport(void* object) { delete static_cast<AVDetectReport*>(object); }

CommandData* CreateAnalysisItemData(std::unique_ptr<AVDetectReport> report) {
  CommandData* r = CreatePointerCommandData(report.get(), ReleaseDetectionReport);
  if (r) report.release();
  return r;
}
