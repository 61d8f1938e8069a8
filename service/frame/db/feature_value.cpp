#include "service/frame/db/feature_value.h"

#include <cstring>
#include <iterator>

#include "platform/base/le.h"

FeatureValue::FeatureValue(uint32_t feature_id, const char* text) : id(feature_id) {
  SetValue(text);
}

void FeatureValue::SetValue(const char* text) {
  if (!text) return;
  size_t n = std::strlen(text);
  if (n >= kValueSize) {
    n = kValueSize - 1;
    // Never leave half a UTF-8 sequence at the end.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(value, text, n);
  std::memset(value + n, 0, kValueSize - n);
}

std::vector<uint8_t> FeatureListToBytes(const std::vector<FeatureValue>& list) {
  std::vector<uint8_t> out(list.size() * kFeatureRecordBytes);
  uint8_t* p = out.data();
  for (const FeatureValue& f : list) {
    vyk::le32(p, f.id);
    std::memcpy(p + 4, f.value, FeatureValue::kValueSize);
    p += kFeatureRecordBytes;
  }
  return out;
}

std::vector<FeatureValue> FeatureListFromBytes(const uint8_t* bytes, size_t size) {
  std::vector<FeatureValue> out;
  if (!bytes) return out;
  out.resize(size / kFeatureRecordBytes);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = bytes + i * kFeatureRecordBytes;
    out[i].id = vyk::le32(p);
    std::memcpy(out[i].value, p + 4, FeatureValue::kValueSize);
    out[i].value[FeatureValue::kValueSize - 1] = '\0';
  }
  return out;
}

namespace {

constexpr const char* kParameterNames[] = {
    "Installation",                // 0xFFFF0001
    "LastSuccessful",              // 02
    "LastFailed",                  // 03
    "GuiAdminPwd",                 // 04
    "client_config",               // 05
    "session",                     // 06
    "client_state",                // 07
    "reboot",                      // 08
    "SuccessfulUpdate",            // 09
    "FailedUpdate",                // 0A
    "AVBaseCheckSum",              // 0B
    "DatabaseVersion",             // 0C
    "CmdsPostponed",               // 0D
    "UpdPostponed",                // 0E
    "GuiQuickScanPostponed",       // 0F
    "AVBaseTimeStamp",             // 10
    "SBDataRequestActive",         // 11
    "LastSuccessfulUpload",        // 12
    "LastFailedUpload",            // 13
    "PolicyCheckSum",              // 14
    nullptr,                       // 15: never used
    "LastFullScanStart",           // 16
    "LastFullScanFinish",          // 17
    "ClientID",                    // 18
    "StartManualUpdate",           // 19
    "UpdatesTimestamp",            // 1A
    "LastConfigChanges",           // 1B
    "LastUploadActualChunks",      // 1C
    "LastUploadPlannedChunks",     // 1D
    "AVBaseRevision",              // 1E
    "ListsRevision",               // 1F
    "AVEngineFailPending",         // 20
    "UndoSnapshotsAvailable",      // 21
    "HeavyOperationsPostponed",    // 22
    "LastAutoCommitTime",          // 23
    "WipingWorkingOffset",         // 24
    "SBMessagesProcessingWindow",  // 25
};
static_assert(std::size(kParameterNames) == kLastParameterId - kFirstParameterId + 1);

}  // namespace

const char* GetParameterName(uint32_t id) {
  if (id < kFirstParameterId || id > kLastParameterId) return nullptr;
  return kParameterNames[id - kFirstParameterId];
}
