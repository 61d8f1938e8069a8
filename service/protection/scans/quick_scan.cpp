#include "service/protection/scans/quick_scan.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/applog.h"
#include "common/strutil.h"
#include "platform/base/utf.h"
#include "platform/win/identity/token.h"
#include "platform/win/sync/sync.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/msg_store.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/quarantine/native_open.h"
#include "service/protection/scans/snapshot_scan.h"
#include "service/protection/scans/thread_priority.h"

namespace {

constexpr const char16_t kPauseEventName[] = u"{7F77EEDA-95AB-43BC-8C1C-1CB3A81495B5}";
constexpr uint32_t kScanKindSetting = 1;  // thread setting kind: the scan kind
constexpr uint32_t kQuickScanMark = 2;
constexpr int32_t kDetectionCategory = int32_t(0x80000002u);
constexpr size_t kMaxItemChars = 259;

// Local texts of the scans' progress.
enum : int {
  kTextInitializing = 8,
  kTextAnalyzing = 9,
  kTextScanning = 10,
  kTextFinishing = 11,
  kTextAborted = 12,
  kTextCanceled = 13,
  kTextError = 14,
  kTextNoEngine = 15,
  kTextSnapshotClean = 64,
  kTextSnapshotMalware = 65,
};

std::atomic<QuickScanImpl*> g_instance{nullptr};

std::u16string LocalText(int id) { return vyk::u16(GetLocalMessageText(id)); }

// A path longer than the record's field keeps its end, where the name is.
std::u16string ShownItem(std::u16string_view path) {
  if (path.size() <= kMaxItemChars) return std::u16string(path);
  return u"..." + std::u16string(path.substr(path.size() - (kMaxItemChars - 3)));
}

uint32_t ThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

void MarkThreadAsQuickScan(uint32_t tid, bool on) {
  constexpr const char* kWho = "QuickScanImpl::MarkThreadAsQuickScan";
  if (on) {
    const uint32_t value = kQuickScanMark;
    if (!CoreDriverSetThreadSettings(tid, kScanKindSetting, &value, sizeof value))
      applog_write(2, kWho, "Failed SetThreadSettings!!!");
  } else if (!CoreDriverClearThreadSettings(tid, kScanKindSetting)) {
    applog_write(2, kWho, "Failed ClearThreadSettings!!!");
  }
}

// The scan thread does service work except while it opens its files.
class ServiceThreadMark {
 public:
  ServiceThreadMark() { CoreDriverRegisterServiceThread(1); }
  ~ServiceThreadMark() { CoreDriverRegisterServiceThread(0); }
  ServiceThreadMark(const ServiceThreadMark&) = delete;
  ServiceThreadMark& operator=(const ServiceThreadMark&) = delete;
};

}  // namespace

// ---- ScanList ----

void ScanList::AddCandidate(const std::u16string& path) {
  std::u16string lower = strutil::utf16_lower(path);
  if (lower.empty() || !seen_.insert(lower).second) return;
  files_.push_back(std::move(lower));
}

// ---- the object ----

QuickScanImpl::QuickScanImpl(DBHandlerGeneric* db, ServiceQueue& queue) : db_(db), queue_(queue) {
  g_instance.store(this);
  SetQuickScanCalls(this);
}

QuickScanImpl::~QuickScanImpl() {
  SetQuickScanCalls(nullptr);
  QuickScanImpl* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  Stop();
  std::lock_guard<std::mutex> g(pause_mu_);
  if (pause_) CloseHandle(pause_);
}

QuickScanImpl* QuickScanImpl::Instance() { return g_instance.load(); }

bool QuickScanImpl::Running(int slot) const {
  return slot >= 0 && slot < kSlots && slots_[slot].running.load();
}

void QuickScanImpl::EndSlot(int slot) {
  std::lock_guard<std::mutex> g(start_mu_);
  Slot& s = slots_[slot];
  if (s.extra) CloseHandle(s.extra);
  s.extra = nullptr;
  if (slot == 2) {
    provider_.clear();
    snapshot_.clear();
  }
  s.running.store(false);
}

bool QuickScanImpl::StartQuickScan(HANDLE token, int64_t start_ms) {
  constexpr const char* kWho = "QuickScanImpl::StartQuickScan";
  std::lock_guard<std::mutex> g(start_mu_);
  applog_write(1, kWho, "StartQuickScan prepared");
  Slot& s = slots_[0];
  if (s.running.load() || stopped_) {
    if (token) CloseHandle(token);
    return false;
  }
  applog_write(1, kWho, "StartQuickScan thread is free");
  if (s.thread.joinable()) s.thread.join();
  if (s.extra) CloseHandle(s.extra);
  s.extra = token;
  s.cancel.store(0);
  s.running.store(true);
  s.started.store(true);
  try {
    s.thread = std::thread([this, start_ms] { ScanThread(start_ms); });
  } catch (const std::system_error& e) {
    applog_write(2, kWho, "scan thread creation failed: %d", e.code().value());
    s.running.store(false);
    if (s.extra) CloseHandle(s.extra);
    s.extra = nullptr;
    return false;
  }
  applog_write(1, kWho, "StartQuickScan new thread created");
  return true;
}

bool QuickScanImpl::StartMiniScan() {
  std::lock_guard<std::mutex> g(start_mu_);
  Slot& s = slots_[1];
  if (stopped_) return false;
  if (s.running.load()) return true;
  if (s.thread.joinable()) s.thread.join();
  s.cancel.store(0);
  s.running.store(true);
  s.started.store(true);
  try {
    s.thread = std::thread([this] { MiniScanThread(); });
  } catch (const std::system_error& e) {
    applog_write(2, "QuickScanImpl::StartMiniScan", "scan thread creation failed: %d",
                 e.code().value());
    s.running.store(false);
    return false;
  }
  return true;
}

bool QuickScanImpl::StartQuickScanOnSnapshot(HANDLE handle, const std::u16string& provider,
                                             const std::u16string& snapshot, int64_t start_ms) {
  std::lock_guard<std::mutex> g(start_mu_);
  Slot& s = slots_[2];
  if (s.running.load() || stopped_) {
    if (handle) CloseHandle(handle);
    return !stopped_;
  }
  if (s.thread.joinable()) s.thread.join();
  if (s.extra) CloseHandle(s.extra);
  s.extra = handle;
  provider_ = provider;
  snapshot_ = snapshot;
  s.cancel.store(0);
  s.running.store(true);
  s.started.store(true);
  try {
    s.thread = std::thread([this, start_ms] { ScanOnSnapshotThread(start_ms); });
  } catch (const std::system_error& e) {
    applog_write(2, "QuickScanImpl::StartQuickScan", "scan thread creation failed: %d",
                 e.code().value());
    s.running.store(false);
    if (s.extra) CloseHandle(s.extra);
    s.extra = nullptr;
    return false;
  }
  return true;
}

bool QuickScanImpl::CancelScan(int32_t slot) {
  if (slot < 0 || slot >= kSlots) return false;
  Slot& s = slots_[slot];
  if (s.started.load() && !s.running.load()) return false;
  s.cancel.fetch_add(1);
  return true;
}

void QuickScanImpl::Stop() {
  constexpr const char* kWho = "QuickScanImpl::Stop";
  // No thread is ended by force: each is asked to stop and joined.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(start_mu_);
    stopped_ = true;
    for (Slot& s : slots_) {
      s.cancel.fetch_add(1);
      if (s.thread.joinable()) threads.push_back(std::move(s.thread));
    }
  }
  for (std::thread& t : threads) {
    applog_write(7, kWho, "wait begin");
    t.join();
    applog_write(7, kWho, "wait end");
  }
}

// ---- progress ----

void QuickScanImpl::Progress(int slot, int32_t tasks, int32_t current, int text, int32_t completion,
                             std::u16string_view item) {
  static constexpr int32_t kKinds[kSlots] = {0, 5, 8};
  queue_.PostCommand(QCMD_PROGRESS,
                     CreateProgressData(kKinds[slot], tasks, current, LocalText(text), completion,
                                        ShownItem(item)));
}

void QuickScanImpl::Closing(int slot, int text) {
  slots_[slot].cancel.store(0);
  Progress(slot, 1, 1, kTextAborted, 100, LocalText(text));
}

HANDLE QuickScanImpl::PauseEvent() {
  std::lock_guard<std::mutex> g(pause_mu_);
  if (!pause_) pause_ = OpenEventW(SYNCHRONIZE, FALSE, kPauseEventName);
  return pause_;
}

// ---- the file scan ----

bool QuickScanImpl::ScanFiles(const std::vector<std::u16string>& files, IMonitoringCalls* mon,
                              int slot) {
  constexpr const char* kWho = "QuickScanImpl::ScanFiles";
  const size_t n = files.size();
  // The opens are judged like any program's.
  if (n) CoreDriverRegisterServiceThread(0);
  Progress(slot, 4, 3, kTextScanning, 0, u"");
  if (n == 0) return true;
  const size_t step = n < 20 ? 1 : n / 20;
  const int32_t increment = n < 20 ? static_cast<int32_t>(100 / n) : 5;
  int32_t percent = 0;
  for (size_t i = 0; i < n; ++i) {
    if (Cancelled(slot)) break;
    if (mon) {
      // The pause ends when the event is reset, or for a stop.
      if (HANDLE pause = PauseEvent())
        while (WaitForSingleObject(pause, 0) == WAIT_OBJECT_0 && !Cancelled(slot)) Sleep(100);
      if (Cancelled(slot)) break;
    }
    const std::u16string& path = files[i];
    HANDLE h = nullptr;
    const NTSTATUS st = OpenFileNative(&h, path.c_str(), FILE_READ_DATA, FILE_NON_DIRECTORY_FILE);
    if (NT_SUCCESS(st)) {
      applog_write(5, kWho, "process %s", vyk::u8(path).c_str());
      NtClose(h);
    } else {
      applog_write(3, kWho, "open returns %X for %s", static_cast<unsigned>(st),
                   vyk::u8(path).c_str());
    }
    if (percent < 100 && (i + 1) % step == 0) {
      percent += increment;
      Progress(slot, 4, 3, kTextScanning, percent, path);
    }
  }
  CoreDriverRegisterServiceThread(1);
  return true;
}

bool QuickScanImpl::GetRunningProcesses(ScanList& list, int slot,
                                        StartupAreas::IAnalysisHost* mapper) {
  (void)slot;
  constexpr const char* kWho = "QuickScanImpl::GetRunningProcesses";
  std::vector<char16_t> buffer(kProcessPathsBytes / sizeof(char16_t), 0);
  uint32_t size = kProcessPathsBytes;
  if (!CoreDriverGetProcessPaths(buffer.data(), &size) || size == 0) return false;
  const size_t units = std::min<size_t>(size / sizeof(char16_t), buffer.size());
  size_t at = 0;
  while (at < units && buffer[at]) {
    size_t end = at;
    while (end < units && buffer[end]) ++end;
    const std::u16string image(buffer.data() + at, end - at);
    at = end + 1;
    std::u16string path = mapper ? mapper->MapPath(image) : image;
    if (!path.empty() && GetNativePath(path) && !path.empty())
      list.AddCandidate(path);
    else
      applog_write(4, kWho, "GetNativePath() failed for %s", vyk::u8(image).c_str());
  }
  return true;
}

// ---- the start-up areas ----

bool QuickScanImpl::AnalyzeAreas(int slot, ScanList& list, StartupAreas::IAnalysisHost* host,
                                 HANDLE token, IMonitoringCalls* mon) {
  Progress(slot, 4, 2, kTextAnalyzing, 0, u"");
  Slot& s = slots_[slot];
  StartupAreas::AreaMap found;
  if (token && !ImpersonateLoggedOnUser(token)) return false;
  const bool ran = StartupAreas::Analyze(&found, host,
                                         [this, slot](const std::u16string& text, int32_t percent) {
                                           Progress(slot, 4, 2, kTextAnalyzing, percent, text);
                                         });
  if (token) RevertToSelf();
  if (!ran) return false;
  std::vector<std::u16string> files, registry;
  for (const auto& [path, items] : found) {
    list.AddCandidate(path);
    for (const auto& item : items) {
      switch (item->GetKind()) {
        case 0:
          files.push_back(item->GetFileName());
          break;
        case 2:
        case 3:
        case 6:
        case 7:
          registry.push_back(item->GetDisplayText());
          break;
        default:
          break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(s.areas_mu);
    s.areas = std::move(found);
  }
  if (Cancelled(slot)) return true;
  bool ok = true;
  if (!files.empty()) ok = mon && mon->LoadRegexpGroup(kGroupFileStartup, files, 0, 0);
  if (ok && !registry.empty())
    ok = mon && mon->LoadRegexpGroup(kGroupRegistryStartup, registry, 1, 0);
  if (!ok) return false;
  Progress(slot, 4, 2, kTextAnalyzing, 100, u"");
  return true;
}

// ---- the scans ----

void QuickScanImpl::ScanThread(int64_t start_ms) {
  constexpr const char* kWho = "QuickScanImpl::ScanThread";
  constexpr int kSlot = 0;
  const uint32_t tid = ThreadId();
  applog_write(1, kWho, "STARTED THREAD - %i", static_cast<int>(tid));
  IMonitoringCalls* mon = GetMonitoringCalls();
  bool protection = false;
  {
    ServiceThreadMark service;
    MarkThreadAsQuickScan(tid, true);
    try {
      applog_write(7, kWho, "Starting quick scan");
      Progress(kSlot, 4, 1, kTextInitializing, 0, u"");
      if (Cancelled(kSlot)) {
        Closing(kSlot, kTextCanceled);
      } else if (!mon || !(protection = mon->EnableRealTimeProtection(true))) {
        Closing(kSlot, kTextNoEngine);
        applog_write(2, kWho, "AV engine unavailable");
      } else {
        mon->SetScanContext(tid, kScanQuick, mon->GetProtectionLevel(), start_ms);
        Progress(kSlot, 4, 1, kTextInitializing, 100, u"");
        if (Cancelled(kSlot)) {
          Closing(kSlot, kTextCanceled);
        } else {
          {
            std::lock_guard<std::mutex> g(slots_[kSlot].areas_mu);
            slots_[kSlot].areas.clear();
          }
          applog_write(7, kWho, "Starting analysis af autoruns and running processes");
          ScanList list;
          HANDLE token;
          {
            std::lock_guard<std::mutex> g(start_mu_);
            token = slots_[kSlot].extra;
          }
          bool ok = AnalyzeAreas(kSlot, list, nullptr, token, mon);
          if (ok) ok = GetRunningProcesses(list, kSlot, nullptr);
          applog_write(7, kWho, "Analysis af autoruns and running processes finished");
          if (Cancelled(kSlot)) {
            Closing(kSlot, kTextCanceled);
          } else if (!ok) {
            Closing(kSlot, kTextError);
          } else {
            mon->SetThreadCallback(
                [this](AVDetectReport* r) { return MalwareNotificationCallback(r); });
            applog_write(7, kWho, "Starting scan of files");
            ScanFiles(list.files(), mon, kSlot);
            applog_write(7, kWho, "Scan of files finished");
            if (Cancelled(kSlot)) {
              Closing(kSlot, kTextCanceled);
            } else {
              Progress(kSlot, 4, 4, kTextFinishing, 0, u"");
              Progress(kSlot, 4, 4, kTextFinishing, 100, u"");
            }
          }
        }
      }
    } catch (const std::exception& e) {
      Closing(kSlot, kTextError);
      applog_write(2, kWho, "%s", e.what());
    }
    applog_write(7, kWho, "Quick scan finished");
    if (mon) {
      mon->ClearThreadCallback();
      if (protection) mon->EnableRealTimeProtection(false);
    }
    MarkThreadAsQuickScan(tid, false);
  }
  EndSlot(kSlot);
}

void QuickScanImpl::MiniScanThread() {
  constexpr const char* kWho = "QuickScanImpl::MiniScanThread";
  constexpr int kSlot = 1;
  const uint32_t tid = ThreadId();
  applog_write(1, kWho, "STARTED THREAD - %i", static_cast<int>(tid));
  IMonitoringCalls* mon = GetMonitoringCalls();
  bool protection = false;
  {
    ServiceThreadMark service;
    MarkThreadAsQuickScan(tid, true);
    try {
      applog_write(7, kWho, "Starting mini scan");
      Progress(kSlot, 4, 1, kTextInitializing, 0, u"");
      if (!mon || !(protection = mon->EnableRealTimeProtection(true))) {
        applog_write(2, kWho, "AV engine unavailable");
      } else {
        mon->SetScanContext(tid, kScanUpdate, mon->GetProtectionLevel(), GetUnixTimeMs());
        Progress(kSlot, 4, 1, kTextInitializing, 100, u"");
        applog_write(7, kWho, "Starting analysis of scheduled and running processes");
        Progress(kSlot, 4, 2, kTextAnalyzing, 0, u"");
        {
          std::lock_guard<std::mutex> g(slots_[kSlot].areas_mu);
          slots_[kSlot].areas.clear();
        }
        ScanList list;
        std::vector<std::string> recent;
        bool ok = mon->GetRecentProcessFiles(&recent);
        for (const std::string& f : recent) list.AddCandidate(vyk::u16(f));
        ThreadPriorityScope below(THREAD_PRIORITY_BELOW_NORMAL);
        if (ok) ok = GetRunningProcesses(list, kSlot, nullptr);
        applog_write(7, kWho, "Analysis of scheduled and running processes finished");
        Progress(kSlot, 4, 2, kTextAnalyzing, 100, u"");
        if (ok) {
          mon->SetThreadCallback(
              [this](AVDetectReport* r) { return MalwareNotificationCallback(r); });
          ScanFiles(list.files(), mon, kSlot);
          Progress(kSlot, 4, 4, kTextFinishing, 0, u"");
          Progress(kSlot, 4, 4, kTextFinishing, 100, u"");
        } else {
          Closing(kSlot, kTextError);
        }
      }
    } catch (const std::exception& e) {
      Closing(kSlot, kTextError);
      applog_write(2, kWho, "%s", e.what());
    }
    applog_write(7, kWho, "Quick scan finished");
    if (mon) {
      mon->ClearThreadCallback();
      if (protection) mon->EnableRealTimeProtection(false);
    }
    MarkThreadAsQuickScan(tid, false);
  }
  EndSlot(kSlot);
}

bool QuickScanImpl::AddDetectedFiles(ScanList& list, SnapshotScanContext& context) {
  constexpr const char* kWho = "QuickScanImpl::ScanOnSnapshotThread";
  if (!db_) return true;
  DBHandlerGeneric db(db_->path());
  SQLitePool* pool = GetConnectionPool();
  if (!db.OpenDB(!(pool && pool->path() == db_->path()))) return false;
  const int64_t now = GetUnixTimeMs();
  for (int64_t id : MsgListMessagesByCategories(db, now, -1, {kDetectionCategory}, true)) {
    if (Cancelled(2)) break;
    try {
      const std::string content = MsgGetContent(db, id);
      if (content.empty()) continue;
      AVDetectReport report;
      if (!report.load_xml(vyk::u16(content)) || report.file.empty() ||
          !report.restore_analysis.critical)
        continue;
      std::u16string path = context.MapPath(report.file);
      if (!path.empty() && GetNativePath(path)) list.AddCandidate(path);
    } catch (const std::exception& e) {
      applog_write(2, kWho, "%s", e.what());
    }
  }
  return true;
}

void QuickScanImpl::ScanOnSnapshotThread(int64_t start_ms) {
  constexpr const char* kWho = "QuickScanImpl::ScanOnSnapshotThread";
  constexpr int kSlot = 2;
  const uint32_t tid = ThreadId();
  applog_write(1, kWho, "STARTED THREAD - %i", static_cast<int>(tid));
  IMonitoringCalls* mon = GetMonitoringCalls();
  bool protection = false;
  std::u16string provider, snapshot;
  {
    std::lock_guard<std::mutex> g(start_mu_);
    provider = provider_;
    snapshot = snapshot_;
  }
  {
    ServiceThreadMark service;
    MarkThreadAsQuickScan(tid, true);
    try {
      applog_write(7, kWho, "Starting quick scan");
      Progress(kSlot, 4, 1, kTextInitializing, 0, u"");
      std::unique_ptr<SnapshotScanContext> context;
      if (Cancelled(kSlot)) {
        Closing(kSlot, kTextCanceled);
      } else {
        context = std::make_unique<SnapshotScanContext>(provider, snapshot);
        context->Build();
        if (!mon || !(protection = mon->EnableRealTimeProtection(true))) {
          Closing(kSlot, kTextNoEngine);
          applog_write(2, kWho, "AV engine unavailable");
        } else {
          mon->SetScanContext(tid, kScanSnapshot, mon->GetProtectionLevel(), start_ms);
          Progress(kSlot, 4, 1, kTextInitializing, 100, u"");
          if (Cancelled(kSlot)) {
            Closing(kSlot, kTextCanceled);
          } else {
            applog_write(7, kWho, "Starting analysis of autoruns and running processes");
            {
              std::lock_guard<std::mutex> g(slots_[kSlot].areas_mu);
              slots_[kSlot].areas.clear();
            }
            ScanList list;
            bool ok = AnalyzeAreas(kSlot, list, context.get(), nullptr, mon);
            if (ok) ok = GetRunningProcesses(list, kSlot, context.get());
            if (ok) ok = AddDetectedFiles(list, *context);
            applog_write(7, kWho, "Analysis af autoruns and running processes finished");
            if (Cancelled(kSlot)) {
              Closing(kSlot, kTextCanceled);
            } else if (!ok) {
              Closing(kSlot, kTextError);
            } else {
              malware_found_.store(0);
              mon->SetThreadCallback(
                  [this](AVDetectReport* r) { return MalwareNotificationCallbackOnSnapshot(r); });
              applog_write(7, kWho, "Starting scan of files");
              ScanFiles(list.files(), mon, kSlot);
              applog_write(7, kWho, "Scan of files finished");
              if (Cancelled(kSlot)) {
                Closing(kSlot, kTextCanceled);
              } else {
                Progress(kSlot, 4, 4, kTextFinishing, 0, u"");
                Progress(
                    kSlot, 4, 4, kTextFinishing, 100,
                    LocalText(malware_found_.load() ? kTextSnapshotMalware : kTextSnapshotClean));
              }
            }
          }
        }
      }
      context.reset();
    } catch (const std::exception& e) {
      Closing(kSlot, kTextError);
      applog_write(2, kWho, "%s", e.what());
    }
    applog_write(7, kWho, "Quick scan finished");
    if (mon) {
      mon->ClearThreadCallback();
      if (protection) mon->EnableRealTimeProtection(false);
    }
    MarkThreadAsQuickScan(tid, false);
  }
  EndSlot(kSlot);
}

// ---- detections ----

bool QuickScanImpl::AddLocations(AVDetectReport* report, int slot, bool skip_equal) {
  const std::u16string key = strutil::utf16_lower(report->file);
  Slot& s = slots_[slot];
  std::lock_guard<std::mutex> g(s.areas_mu);
  auto it = s.areas.find(key);
  if (it == s.areas.end() || it->second.empty()) return false;
  for (const auto& item : it->second) {
    if (skip_equal &&
        std::any_of(report->locations.begin(), report->locations.end(),
                    [&](const auto& have) { return have && have->Compare(*item) == 0; }))
      continue;
    report->locations.push_back(item->Clone());
  }
  return true;
}

bool QuickScanImpl::MalwareNotificationCallback(AVDetectReport* report) {
  constexpr const char* kWho = "QuickScanImpl::MalwareNotificationCallback";
  if (!report) return false;
  try {
    if (report->file.empty()) applog_write(4, kWho, "Cannot find Report.File");
    report->quick_scan = true;
    // The update scan's detections too are placed by the quick scan's map.
    return AddLocations(report, 0, true);
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  return false;
}

bool QuickScanImpl::MalwareNotificationCallbackOnSnapshot(AVDetectReport* report) {
  constexpr const char* kWho = "QuickScanImpl::MalwareNotificationCallbackOnSnapshot";
  if (!report) return false;
  int32_t zero = 0;
  malware_found_.compare_exchange_strong(zero, 1);
  try {
    if (report->file.empty()) applog_write(4, kWho, "Cannot find Report.File");
    report->quick_scan = true;
    report->on_snapshot = true;
    {
      std::lock_guard<std::mutex> g(start_mu_);
      report->snapshot_provider = provider_;
      report->snapshot = snapshot_;
    }
    // The snapshot's own analysis named the files inside it.
    return AddLocations(report, 2, false);
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  return false;
}
