#include "service/monitoring/security_data.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "common/applog.h"
#include "drivers/common/driver_interface.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/comm/updater.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/messages/file_helpers.h"
#include "service/monitoring/monitoring.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/policy_metadata.h"
#include "service/monitoring/signature_table.h"

namespace security_data {
namespace {

using vyk::drivers::DRIVER_DATA_AV_PARAMETERS;
using vyk::drivers::DRIVER_DATA_GROUP;
using vyk::drivers::DRIVER_DATA_POLICY;
using vyk::drivers::DRIVER_DATA_SECURITY;
using vyk::drivers::DRIVER_DATA_SETTINGS;

constexpr char kAVBaseRevision[] = "AVBaseRevision";
constexpr char kListsRevision[] = "ListsRevision";
constexpr char kSuccessfulUpdate[] = "SuccessfulUpdate";
constexpr int32_t kAddressList = 24;

// Signalled while driver data loads, so that scans pause meanwhile.
class PauseScope {
 public:
  explicit PauseScope(HANDLE event) : event_(event) {
    if (event_) SetEvent(event_);
  }
  ~PauseScope() {
    if (event_) ResetEvent(event_);
  }
  PauseScope(const PauseScope&) = delete;
  PauseScope& operator=(const PauseScope&) = delete;

 private:
  HANDLE event_;
};

bool SetData(Monitoring& engine, uint32_t kind, const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return false;
  return engine.driver().set_data(kind, data, static_cast<uint32_t>(size));
}

// The switches the driver expects after a policy change, in its order.
void ResendOptions(Monitoring& engine) {
  std::lock_guard<std::recursive_mutex> g(engine.options_lock());
  const Monitoring::Features f = engine.features();
  engine.SetOption(20, f.self_protection);
  engine.ApplyNetworkProtection();
  if (!(f.trust_b && !f.trust_a)) engine.SetOption(21, false);
  if (!f.trust_a) engine.SetOption(2, false);
  engine.SetOption(22, false);
  engine.SendVirusGuardOptions(f.virus_guard, f.level, nullptr);
  engine.ApplyFeature20220(true);
  if (!f.collection) engine.SetOption(1, false);
  int64_t v20100 = 0, v20102 = 0, v1000001 = 0;
  const bool answered = engine.slots().QueryFeatureAny(20100, &v20100) &&
                        engine.slots().QueryFeatureAny(20102, &v20102) &&
                        engine.slots().QueryFeatureAny(1000001, &v1000001);
  const bool on = answered && (v20100 != 0 || v20102 != 0);
  engine.SetOption(7, on);
  engine.SetOption(26, on);
}

// ListsRevision: three revisions, for items 4000, 4001 and 4002.
void StoreListRevision(DBHandlerGeneric& db, int32_t index, int32_t revision, bool ok) {
  uint32_t lists[3] = {0, 0, 0};
  if (ok) {
    if (auto stored = db.GetParameter(kListsRevision); stored && stored->size() == sizeof lists)
      std::memcpy(lists, stored->data(), sizeof lists);
    lists[index] = static_cast<uint32_t>(revision);
  }
  db.SetParameter(kListsRevision, lists, sizeof lists);
}

void FreeNames(void* object) { delete static_cast<std::vector<std::u16string>*>(object); }

}  // namespace

bool LoadPolicyGroup(Monitoring& engine, const uint8_t* data, size_t size, DBHandlerGeneric& db) {
  (void)db;
  constexpr char kWho[] = "Monitoring::LoadPolicyGroup";
  std::lock_guard<std::recursive_mutex> g(engine.data_lock());
  sb_monitoring_layer& layer = MonitoringLayer();
  const int32_t loaded = layer.get_revision();
  int32_t revision = 0;
  std::vector<int32_t> delayed;
  const bool metadata = GetRevisionMetadata(data, size, &revision, &delayed);
  if (metadata && loaded != -1 &&
      std::find(delayed.begin(), delayed.end(), loaded) != delayed.end())
    return true;
  {
    PauseScope pause(engine.background_pause_event());
    engine.LoadSignatureGroup(kAddressList);
    // Loaded over the old one: a policy the driver refuses leaves the old
    // one in force.
    if (!SetData(engine, DRIVER_DATA_POLICY, data, size)) {
      applog_write(2, kWho, "Cannot load policy group");
      return false;
    }
  }
  ResendOptions(engine);
  layer.set_revision(metadata ? revision : 0);
  return true;
}

bool LoadSecurityData(Monitoring& engine, int32_t type, const uint8_t* data, size_t size) {
  constexpr char kWho[] = "Monitoring::LoadSecurityData";
  std::lock_guard<std::recursive_mutex> g(engine.data_lock());
  if (type == kSignatureTable) {
    if (size < kTableOffset) {
      applog_write(2, kWho, "signature table item of %zu bytes refused", size);
      return false;
    }
    std::u16string layout;
    for (size_t i = kTableSpecOffset; i + 1 < kTableOffset; i += 2) {
      const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
      if (!c) break;
      layout.push_back(c);
    }
    std::vector<uint8_t> table(data + kTableOffset, data + size);
    const size_t key = sb_monitoring_layer::BuildKey(layout, FileSignature{}).size();
    if (key == 0 ||
        !IsValidSignatureTable(table.data(), table.size(), static_cast<uint32_t>(key))) {
      applog_write(2, kWho, "signature table for `%s` refused", vyk::u8(layout).c_str());
      return false;
    }
    MonitoringLayer().set_signature_table(std::move(table), std::move(layout));
  }
  PauseScope pause(engine.background_pause_event());
  const bool settings = type >= 4020 && type <= 4024;
  return SetData(engine, settings ? DRIVER_DATA_SETTINGS : DRIVER_DATA_SECURITY, data, size);
}

bool LoadAVParameters(Monitoring& engine, bool load, const uint8_t* data, size_t size,
                      int32_t revision, Header header, DBHandlerGeneric& db) {
  std::lock_guard<std::recursive_mutex> g(engine.data_lock());
  if (!load) return false;
  if (!SetData(engine, DRIVER_DATA_AV_PARAMETERS, data, size)) {
    applog_write(3, "Monitoring::LoadAVParameters", "Cannot load av base");
    engine.AVEngineFailed(db);
    return false;
  }
  SaveUpdateStatus(revision, -1, -1, header ? static_cast<int64_t>(header[1]) * 1000 : -1, db);
  return true;
}

std::vector<std::u16string> SplitProcessList(const uint8_t* data, size_t size) {
  std::vector<std::u16string> names;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    names.push_back(vyk::u16(text.substr(begin, end - begin)));
    begin = end + 1;
  }
  return names;
}

bool ProcessSecurityDataItem(Monitoring& engine, int32_t type, int32_t revision,
                             const uint8_t* data, size_t size, Header header,
                             DBHandlerGeneric& db) {
  constexpr char kWho[] = "Monitoring::ProcessSecurityDataItem";
  if (header && header[0] == 0 && header[1] == 0) header = nullptr;  // ReloadSetting's pair: none
  std::lock_guard<std::recursive_mutex> g(engine.data_lock());
  if (type == kPolicy) {
    const bool ok = LoadPolicyGroup(engine, data, size, db);
    if (ok) engine.set_policy_loaded(true);
    return ok;
  }
  if (type >= 1000 && type <= 1999) {
    if (!header) return true;
    const bool ok = LoadAVParameters(engine, true, data, size, revision, header, db);
    if (!ok)
      db.SetParameterInt32(kAVBaseRevision, 0);
    else if (revision != -1)
      db.SetParameterInt32(kAVBaseRevision, revision);
    return ok;
  }
  if (type == 3000 || type == 3001) return SetData(engine, DRIVER_DATA_GROUP, data, size);
  if (type >= 4000 && type <= 4999) {
    applog_write(1, kWho, "Loading signatures - %i of revision %i...", type,
                 header ? header[0] : revision);
    const bool ok = LoadSecurityData(engine, type, data, size);
    applog_write(1, kWho, "Loaded signatures, result - %i", ok ? 1 : 0);
    if (type <= 4002) StoreListRevision(db, type - 4000, revision, ok);
    return ok;
  }
  if (type >= 9000 && type <= 9099) {
    remote_scheduler_bundle::process_if_needed(type, data, size);
    return true;
  }
  if (type == kAvProcessList) {
    auto* names = new std::vector<std::u16string>(SplitProcessList(data, size));
    if (CommandData* record = CreatePointerCommandData(names, FreeNames))
      engine.queue().PostCommand(QCMD_INIT_AV_DRIVER, record);
    else
      delete names;
    return true;
  }
  return true;
}

namespace {

struct StagedItem {
  int32_t revision;
  const uint8_t* data;
  size_t size;
};

bool Collect(int32_t id, const uint8_t* data, size_t size, void* context, int32_t revision) {
  // A later record of a type replaces an earlier one.
  (*static_cast<std::map<int32_t, StagedItem>*>(context))[id] = StagedItem{revision, data, size};
  return true;
}

}  // namespace

bool LoadSingleSourceData(Monitoring& engine, DBHandlerGeneric& db, const std::u16string& folder) {
  constexpr char kWho[] = "Monitoring::LoadSingleSourceData";
  UpdateFiles files(folder);
  const bool mapped = files.MapFile(UpdateFiles::kCurrentUpdate);
  const bool verified = mapped && files.VerifySignature(UpdateFiles::kCurrentUpdate);
  bool all = true;
  if (verified) {
    std::map<int32_t, StagedItem> items;
    int32_t header[2] = {0, 0};
    files.ForEachRecord(UpdateFiles::kCurrentUpdate, header, &Collect, &items);
    SaveUpdateStatus(header[0], -1, -1, -1, db);
    if (!db.GetParameter(kSuccessfulUpdate)) SaveUpdateStatus(-1, GetUnixTimeMs(), -1, -1, db);
    for (const auto& [type, item] : items) {
      if (type == kPolicy) continue;
      if (!ProcessSecurityDataItem(engine, type, item.revision, item.data, item.size, header, db)) {
        all = false;
        break;
      }
    }
    if (auto policy = items.find(kPolicy); all && policy != items.end())
      all = ProcessSecurityDataItem(engine, kPolicy, policy->second.revision, policy->second.data,
                                    policy->second.size, header, db);
    engine.queue().PostCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
  } else if (mapped) {
    applog_write(3, kWho, "Update data is invalid");
  }
  files.UnmapFile(UpdateFiles::kCurrentUpdate);
  if (!verified) SaveUpdateStatus(0, 0, 0, -1, db);
  if (verified && engine.policy_loaded()) return all;
  engine.AVEngineFailed(db);
  return false;
}

}  // namespace security_data
