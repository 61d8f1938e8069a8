// The engine's life in the service: Init, Start, PrepareForStop and Stop,
// the configuration change, the feature store and the engine failure.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/applog.h"
#include "drivers/common/driver_interface.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/lifecycle/service_generic.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/store/product_paths.h"
#include "service/monitoring/monitoring.h"
#include "service/monitoring/monitoring_pieces.h"
#include "service/protection/channel/avd_wrapper.h"

using namespace vyk::drivers;

namespace {

constexpr char16_t kPauseEventName[] = u"{7F77EEDA-95AB-43BC-8C1C-1CB3A81495B5}";
constexpr char16_t kSecurityDataFile[] = u"VYKMON.psf";
constexpr uint32_t kChannelRecordSize = 512;
constexpr uint32_t kChannelRecords = 10000;
constexpr int64_t kLocalMessageMs = 86400000;
constexpr int32_t kLocalMessagePriority = 20001;
constexpr int32_t kLocalMessagePlace = static_cast<int32_t>(0x80000004u);

std::atomic<bool> g_service_stopped{false};

const char* Param(uint32_t id) { return GetParameterName(id); }
constexpr uint32_t kParamAVBaseRevision = 0xFFFF001E;
constexpr uint32_t kParamListsRevision = 0xFFFF001F;
constexpr uint32_t kParamAVEngineFailPending = 0xFFFF0020;

void* ChannelAllocate(void*, uint32_t size) { return std::calloc(1, size); }
void ChannelFree(void*, void* block) { std::free(block); }

void SendLocalMessage(int32_t text, DBHandlerGeneric& db) {
  if (const char* t = GetLocalMessageText(text))
    Messaging::Instance().sendLocalMessage(t, kLocalMessageMs, kLocalMessagePriority,
                                           kLocalMessagePlace, &db);
}

}  // namespace

bool ServiceStopped() { return g_service_stopped.load(); }

bool Monitoring::ReadFeatures(const std::vector<uint32_t>& ids, std::vector<std::string>* texts) {
  if (!db_) return false;
  std::vector<FeatureValue> list;
  for (uint32_t id : ids) list.emplace_back(id, "");
  if (!db_->GetFeatures(list.data(), list.size())) return false;
  texts->clear();
  for (const FeatureValue& v : list) texts->emplace_back(v.value);
  return true;
}

bool Monitoring::Init() {
  bool reads_failed = false;
  std::vector<std::string> t;
  {
    std::lock_guard<std::recursive_mutex> g(options_mu_);
    if (ReadFeatures({20200, 20202, 20201, 20206}, &t)) {
      f_.trust_a = t[0] == "1";
      f_.file_protection = t[1] == "1";
      f_.virus_guard = t[2] == "1";
      f_.collection = t[3] == "1";
      trust_text_ = f_.trust_a ? u"1" : u"";
    } else {
      reads_failed = true;
    }
  }
  InstallMonitoringCrashHandler(*this, log_path_);
  ProcessHeavyOperationsMarker();
  if (!reads_failed) {
    std::lock_guard<std::recursive_mutex> g(options_mu_);
    f_.self_protection = IsFeatureEnabled(db_, 20213);
    f_.network = IsFeatureEnabled(db_, 20216);
    if (ReadFeatures({20209, 20210, 20211, 20203, 20217}, &t)) {
      {
        std::lock_guard<std::mutex> q(EventQueueLock());
        for (int i = 0; i < 3; ++i) EventExpiry().limits[i] = std::atoi(t[i].c_str());
      }
      f_.level = t[3].empty() ? 2 : static_cast<uint32_t>(std::atoi(t[3].c_str()));
      startup_signature_limit_ = std::atoi(t[4].c_str());
    } else {
      reads_failed = true;
    }
    if (!reads_failed && ReadFeatures({20215}, &t))
      f_.trust_b = t[0] == "1";
    else
      reads_failed = true;
  }
  ApplyAvIntegration();
  if (reads_failed) SaveFeatureState(nullptr);

  if (!driver_.is_available()) {
    applog_write(2, "Monitoring::Init", "InitializeMSDK failed");
    if (db_) AVEngineFailed(*db_);
    return true;
  }
  driver_present_ = true;
  const Features f = features();
  ApplyHeuristics(static_cast<int32_t>(f.level), 0, 0);
  const bool loaded = db_ && LoadEnvironment(nullptr, 0) && LoadSecurityData(-1, nullptr, 0) &&
                      LoadRegexpGroupFiles(2, false, false, *db_) &&
                      LoadRegexpGroupFiles(1, !f.file_protection, true, *db_) &&
                      LoadRegexpGroup(u"system_folders", false, true, *db_);
  if (!loaded) {
    if (db_) AVEngineFailed(*db_);
    return true;
  }
  ClearHeavyOperationsMarker();
  LoadSelfProtectionFilesGroup();

  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, kPauseEventName);
  if (created) {
    if (pause_event_) CloseHandle(pause_event_);
    pause_event_ = created;
  }
  if (db_) pieces_->StartLoader(db_->path(), GetProductPaths().data_folder);

  uint32_t size = kChannelRecordSize, count = kChannelRecords;
  channel_ = ICommCreate(kChannelVersion, &size, &count, &ChannelAllocate, &ChannelFree,
                         &EventDataCallback, this);
  if (!channel_ || !driver_.connect_channel(channel_)) return true;

  slots_.Set(3, CallbackSlot{nullptr, nullptr,
                             [this](DBHandlerGeneric& db) { return SaveFeatureState(&db); }});
  if (db_) {
    pieces_->StartStoring(db_->path());
    ServeBehaviourReports(this, &db_->path());
  }
  pieces_->events().startup_modules().Load(startup_signature_limit_, NoUserLoggedOnAtStart(), db_);
  return true;
}

bool Monitoring::Start() {
  pieces_->WaitForLoader();
  SetScanActive(false);
  EnableRealTimeProtection(false);
  if (db_) ReloadExclusions(*db_, false);
  return true;
}

void Monitoring::PrepareForStop() {
  pieces_->SignalStoringStop();
  if (channel_) ICommSignalStop(channel_);
}

void Monitoring::Stop() {
  pieces_->WaitForStoring();
  ServeBehaviourReports(nullptr, nullptr);
  SaveFeatureState(nullptr);
  driver_.disconnect_channel();
  if (channel_) {
    ICommDestroy(channel_);
    channel_ = nullptr;
  }
  SaveStartupSignatures();
  int64_t v100 = 0, v102 = 0;
  const bool virtual_mode = (slots_.QueryFeature(0, 20100, &v100) && v100) ||
                            (slots_.QueryFeature(0, 20102, &v102) && v102);
  if (virtual_mode) {
    SetOption(1, false);
  } else {
    driver_.set_data(DRIVER_DATA_POLICY, nullptr, 0);
    driver_.set_data(DRIVER_DATA_AV_PARAMETERS, nullptr, 0);
  }
  g_service_stopped.store(true);
  DisarmMonitoringCrashHandler();
  CloseDriverHandle();
}

void Monitoring::SaveStartupSignatures() {
  if (db_) pieces_->events().startup_modules().Save(*db_);
}

void Monitoring::InitAvDriver(const std::vector<std::u16string>& processes) {
  // A client made earlier goes first, with its channel and device.
  avd_.reset();
  avd_ = std::make_unique<AvdWrapper>();
  avd_->Init([this](const char16_t* path) { return pieces_->events().AVDetect(path); }, processes);
  avd_->Enable(features().av_integration);
}

// ---- security data ----

bool Monitoring::LoadSecurityData(int32_t type, const uint8_t* data, uint32_t size) {
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  if (type != -1) {
    const Hooks& hooks = installed_hooks();
    return hooks.security_item ? hooks.security_item(*this, type, -1, data, size, nullptr, *db_)
                               : false;
  }
  const std::u16string path = GetModuleFilePath(kSecurityDataFile, false);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  CloseHandle(file);
  if (!ok || bytes.empty()) return false;
  return driver_.set_data(DRIVER_DATA_SECURITY, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool Monitoring::LoadAVParameters(bool load, const uint8_t* data, uint32_t size, int32_t revision,
                                  const void* header, DBHandlerGeneric& db) {
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  if (!load) return false;
  const Hooks& hooks = installed_hooks();
  return hooks.security_item ? hooks.security_item(*this, 1000, revision, data, size, header, db)
                             : false;
}

bool Monitoring::ProcessSecurityDataItem(int32_t type, int32_t revision, const uint8_t* data,
                                         uint32_t size, const void* header, DBHandlerGeneric& db) {
  const Hooks& hooks = installed_hooks();
  if (!hooks.security_item) {
    // Without the loader nothing that must reach the driver is applied;
    // other types are ignored, which counts as success.
    const bool loadable = type == 2009 || (type >= 1000 && type <= 1999) || type == 3000 ||
                          type == 3001 || (type >= 4000 && type <= 4999) ||
                          (type >= 9000 && type <= 9100);
    return !loadable;
  }
  std::lock_guard<std::recursive_mutex> g(data_mu_);
  return hooks.security_item(*this, type, revision, data, size, header, db);
}

// ---- the configuration change ----

void Monitoring::OnConfigurationChanged() {
  if (!db_) return;
  std::lock_guard<std::recursive_mutex> data(data_mu_);
  std::lock_guard<std::recursive_mutex> g(options_mu_);
  std::vector<std::string> t;
  bool dismount = false;
  // 1. trust flag B
  bool b_now = f_.trust_b;
  if (ReadFeatures({20215}, &t)) {
    b_now = t[0] == "1";
    if (b_now != f_.trust_b && SetOption(21, b_now)) {
      f_.trust_b = b_now;
      MarkDirty();
    }
  }
  // 2. trust flag A
  if (ReadFeatures({20200}, &t)) {
    const bool a = t[0] == "1";
    if (a != f_.trust_a && SetOption(2, a) && SetOption(21, a)) {
      trust_text_ = a ? u"1" : u"";
      if (!a && !b_now) dismount = true;
      f_.trust_a = a;
      if (a && f_.trust_b && SetOption(21, false)) f_.trust_b = false;
      MarkDirty();
    }
  }
  // 3. file protection
  if (ReadFeatures({20202}, &t)) {
    const bool on = t[0] == "1";
    if (on != f_.file_protection) {
      LoadRegexpGroupFiles(1, !on, true, *db_);
      f_.file_protection = on;
      MarkDirty();
    }
  }
  // 4. Virus Guard
  if (ReadFeatures({20201}, &t)) {
    const bool on = t[0] == "1";
    if (on != f_.virus_guard) {
      bool sent = false;
      SendVirusGuardOptions(on, f_.level, &sent);
      if (!sent || (on && !HasAVBase(*db_))) {
        AVEngineFailed(*db_);
      } else {
        f_.virus_guard = on;
        MarkDirty();
      }
    }
  }
  // 5. data collection
  if (ReadFeatures({20206}, &t)) {
    const bool on = t[0] == "1";
    if (on != f_.collection && SetOption(1, on)) {
      f_.collection = on;
      MarkDirty();
    }
  }
  // 6. self-protection
  const bool self = IsFeatureEnabled(db_, 20213);
  if (self != f_.self_protection && SetOption(20, self)) {
    f_.self_protection = self;
    MarkDirty();
  }
  // 7. network protection
  const bool network = IsFeatureEnabled(db_, 20216);
  if (network != f_.network) {
    f_.network = network;
    ApplyNetworkProtection();
    MarkDirty();
  }
  // 8. expiry limits and the scan sensitivity
  if (ReadFeatures({20209, 20210, 20211, 20203}, &t)) {
    {
      std::lock_guard<std::mutex> q(EventQueueLock());
      for (int i = 0; i < 3; ++i) EventExpiry().limits[i] = std::atoi(t[i].c_str());
    }
    const uint32_t level = t[3].empty() ? 2 : static_cast<uint32_t>(std::atoi(t[3].c_str()));
    if (level != f_.level) {
      applog_write(3, "Monitoring::OnConfigurationChanged",
                   "Changing real-time due to heuristic change");
      f_.level = level;
      ApplyNetworkProtection();
      ApplyHeuristics(static_cast<int32_t>(level), 0, 0);
      LoadAVParameters(false, nullptr, 0, 0, nullptr, *db_);
      SendVirusGuardOptions(f_.virus_guard, level, nullptr);
      ApplyFeature20220(true);
    }
  }
  // 9.
  ApplyAvIntegration();
  ApplyFeature20220(false);
  // 10.
  if (dismount) queue_.PostCommand(QCMD_DISMOUNT_REAL_PARTITION, nullptr);
}

bool Monitoring::SaveFeatureState(DBHandlerGeneric* db) {
  std::lock_guard<std::recursive_mutex> g(options_mu_);
  DBHandlerGeneric* h = db ? db : db_;
  if (!dirty_.load()) return true;
  if (!h) return false;
  auto b = [](bool on) { return on ? "1" : "0"; };
  const std::vector<FeatureValue> mirrors = {
      {20200, b(f_.trust_a)},    {20202, b(f_.file_protection)}, {20201, b(f_.virus_guard)},
      {20206, b(f_.collection)}, {20213, b(f_.self_protection)}, {20215, b(f_.trust_b)},
  };
  const std::vector<FeatureValue> level = {{20203, std::to_string(f_.level).c_str()}};
  if (!h->SetFeatures(mirrors) || !h->SetFeatures(level)) return false;
  dirty_.exchange(false);
  return true;
}

// ---- the anti-virus base and the engine failure ----

bool Monitoring::HasAVBase(DBHandlerGeneric& db) {
  const Hooks& hooks = installed_hooks();
  if (hooks.has_av_base) return hooks.has_av_base(*this, db);
  if (!policy_loaded_) return false;
  if (db.GetParameterInt32(Param(kParamAVBaseRevision), 0) != 0) return true;
  const uint32_t level = GetProtectionLevel();
  if (level < 1 || level > 3) return false;
  const auto lists = db.GetParameter(Param(kParamListsRevision));
  if (!lists || lists->size() < 12) return false;
  uint32_t revision = 0;
  std::memcpy(&revision, lists->data() + 4 * (level - 1), 4);
  return revision != 0;
}

void Monitoring::AVEngineFailed(DBHandlerGeneric& db) {
  constexpr const char* kWho = "Monitoring::AVEngineFailed";
  if (driver_present_ && !driver_.check_version(VYKMON_INTERFACE_VERSION)) {
    applog_write(4, kWho, "Revision check failed for revision");
    return;
  }
  if (!IsFeatureEnabled(&db, 20201)) return;
  SendLocalMessage(66, db);
  if (!db.SetFeature(20201, "0")) {
    applog_write(3, kWho, "Error setting feature");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> g(options_mu_);
    f_.virus_guard = false;
  }
  // Posted before the pending mark is stored, so that whoever sees the mark
  // finds the announcements queued.
  queue_.PostCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  queue_.PostCommand(QCMD_NOTIFY_CONFIGURATION_CHANGED, nullptr);
  db.SetParameterInt32(Param(kParamAVEngineFailPending), 1);
}

void Monitoring::ReEnableAVIfNeeded(DBHandlerGeneric& db) {
  if (IsFeatureEnabled(&db, 20201)) return;
  if (db.GetParameterInt32(Param(kParamAVEngineFailPending), 0) == 0 || !HasAVBase(db)) return;
  if (!db.SetFeature(20201, "1")) {
    applog_write(3, "Monitoring::ReEnableAVIfNeeded", "Error setting feature");
    return;
  }
  db.SetParameterInt32(Param(kParamAVEngineFailPending), 0);
  SendLocalMessage(77, db);
  queue_.PostCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  queue_.PostCommand(QCMD_NOTIFY_CONFIGURATION_CHANGED, nullptr);
}

// ---- the heavy-operations marker ----

void Monitoring::ProcessHeavyOperationsMarker() {
  constexpr const char* kWho = "Monitoring::ProcessHeavyOperationsMarker";
  applog_write(1, kWho, "Checking for HeavyOperationsMarker");
  if (!db_) return;
  const auto v = db_->GetParameter(Param(kParamHeavyOperationsPostponed));
  if (!v || v->size() < 4) return;
  int32_t marker = 0;
  std::memcpy(&marker, v->data(), 4);
  if (marker != 1) return;
  const int64_t now = GetUnixTimeMs();
  applog_write(1, kWho, "HeavyOperationsMarker approved - %lld", static_cast<long long>(now));
  db_->setHeavyOperationsTime(now);
}

bool Monitoring::ClearHeavyOperationsMarker() {
  applog_write(1, "Monitoring::ClearHeavyOperationsMarker", "Clear HeavyOperationsMarker");
  return db_ && db_->SetParameterInt32(Param(kParamHeavyOperationsPostponed), 0);
}
