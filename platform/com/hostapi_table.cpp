#include "platform/com/hostapi_table.h"

#include <cstring>

namespace hostapi {
namespace {

// clang-format off
constexpr MethodEntry kMethods[] = {
    // ---- IHostAPI ----
    {"ChangeProductState", 1, "[in] VARIANT Features, [in] VARIANT Values", true},
    {"GetProductState", 2, "[in,out] VARIANT* Features, [out, retval] VARIANT* Values", true},
    {"GetMessageList", 3, "[in] VARIANT Places, [out] VARIANT* MsgIds, [in] I8 Timestamp", true},
    {"GetMessageDetails", 4, "[in] I8 MsgId, [out] BSTR* MsgContent, [in,out] I4* MsgPriority, [in,out] I8* MsgDuration, [out] BSTR* MsgStatus, [in,out] I8* Activated, [in,out] I8* Inactivated, [in,out] I4* Category, [in,out] I8* Arrival, [in,out] I4* Count, [in,out] I4* UserStatus", true},
    {"GetMessagesDetails", 5, "[in,out] VARIANT* MsgIds, [out] VARIANT* MsgContents, [out] VARIANT* MsgPriorities, [out] VARIANT* MsgDurations, [out] VARIANT* MsgStatuses, [out] VARIANT* ActivatedTimes, [out] VARIANT* InactivatedTimes, [out] VARIANT* Categories, [out] VARIANT* Arrivals, [out] VARIANT* Counts, [out] VARIANT* UserStatuses", true},
    {"SetMessageStatus", 6, "[in] I8 MsgId, [in] _UserMsgStatus Status", true},
    {"SetMessagesStatus", 7, "[in] VARIANT MsgIds, [in] _UserMsgStatus Status", true},
    {"ChangeMessageProperties", 8, "[in] I8 MsgId, [in] VARIANT Properties, [in] VARIANT Values", true},
    {"ChangeMessageProperty", 9, "[in] I8 MsgId, [in] VARIANT Property, [in] VARIANT Value", true},
    {"GetMessageProperties", 10, "[in] I8 MsgId, [in,out] VARIANT* Properties, [out] VARIANT* Values", true},
    {"GetMessageProperty", 11, "[in] I8 MsgId, [in] VARIANT Propertiy, [out, retval] VARIANT* Value", true},
    {"LogEvent", 12, "[in] I4 Priority, [in] BSTR Component, [in] BSTR Details", true},
    {"GetClientID", 13, "[out] BSTR* ClientID", true},
    {"SetClientSeed", 14, "[in] BSTR ClientSeed", true},
    {"SendAndReceive", 15, "", true},
    {"GetClientConfig", 16, "[in,out] UI4* Major, [in,out] UI4* Minor, [in,out] UI4* BuildNumber, [out] BSTR* CSDVersion, [out] BSTR* OsLanguage, [out] BSTR* ProductName, [out] BSTR* ProductVersion, [out] BSTR* HostName, [in,out] I4* ProcessorArchitecture, [in,out] UI4* NumProcessors, [in,out] I4* ProdType, [out] BSTR* HostIp", true},
    {"DropServerState", 17, "", true},
    {"MsgExpireMessages", 18, "", true},
    {"MsgAddLocalMessage", 19, "[in] BSTR Content, [in] I8 Duration, [in] I4 Priority, [in] I4 Place", true},
    {"NotifyExecutionResult", 20, "[in] I8 MsgId, [in] I4 Succeeded, [in] BSTR text, [in] BSTR Details", true},
    // ---- IHostAPIVYK ----
    {"PrepareForFullRestore", 21, "", false},
    {"SetProtectionStatus", 22, "[in] _ProtectionStatus Status, [in] BOOL RebootIfNeeded, [in] BSTR Reason, [in] I4 RebootTimeout", true},
    {"GetMetricValue", 23, "[in] _MetricType Type, [out, retval] VARIANT* Value", true},
    {"RebootSystem", 24, "[in] BSTR Reason, [in] I8 NotificationDuration", true},
    {"CancelReboot", 25, "", true},
    {"CreateVirtualPartition", 26, "[in] BSTR FileName, [in] I8 Size", true},
    {"MountVirtualPartition", 27, "", true},
    {"DismountVirtualPartition", 28, "[in] BOOL Forced", true},
    {"MountRealPartition", 29, "[in,out] UI1* DriveLetter, [in] VARIANT MountAsRaw", true},
    {"DismountRealPartition", 30, "", true},
    {"SetFileList", 31, "[in] I4 ListId, [in] VARIANT FileNames, [in] VARIANT Enabled", true},
    {"GetFileList", 32, "[in] I4 ListId, [out] VARIANT* Enabled, [out, retval] VARIANT* FileNames", true},
    {"DownloadUpdates", 33, "", true},
    {"StartQuickScan", 34, "[out, retval] VARIANT* StartTime", true},
    {"CancelQuickScan", 35, "", true},
    {"StartFullScan", 36, "UI4 tid, UI4 Level, [out, retval] VARIANT* StartTime", true},
    {"StopFullScan", 37, "UI4 tid", true},
    {"SetupUserPolicyParameters", 38, "[in] _UserParamsId Id, [in] VARIANT Values", true},
    {"FormatDrive", 39, "[in] BSTR RootPath, [in] BSTR FileSystem, [in] BSTR Label, [in] UI4 ClusterSize, [in] BOOL Quick", true},
    {"StartQuickScanOnSnaphot", 40, "[in] BSTR ProviderID, [in] BSTR SnapshotID, [out, retval] VARIANT* StartTime", true},
    {"CancelQuickScanOnSnapshot", 41, "", true},
    {"StartQuickScanOnUpdate", 42, "", true},
    {"CancelQuickScanOnUpdate", 43, "", true},
    {"QueryFilePresence", 44, "[in] BSTR ProviderID, [in] BSTR SnapshotID, [in] BSTR FilePath, [out] BOOL* result", true},
    {"QuerySnapshots", 45, "[in] I4 Type, [out] VARIANT* ProviderIDs, [out] VARIANT* SnapshotIDs, [out] VARIANT* Dates, [out] VARIANT* Names", true},
    {"QuerySnapshotsAsync", 46, "[in] I4 Type", true},
    {"GetQuarantine", 47, "[out] VARIANT* Guids, [out] VARIANT* Dates, [out] VARIANT* Names, [out] VARIANT* Purposes, [out] VARIANT* Sizes", true},
    {"CleanQuarantine", 48, "[in] VARIANT Guids", true},
    {"RestoreQuarantine", 49, "[in] VARIANT Guids, [in] BOOL bExclude, [in] BSTR RestorePath, [out] VARIANT* Results", true},
    {"RestoreQuarantineAsync", 50, "[in] VARIANT Guids, [in] BOOL bExclude, [in] BSTR RestorePath", true},
    {"MoveToQuarantine", 51, "[in] VARIANT MsgIds, [in] BOOL Restore", true},
    {"MoveToQuarantineAsync", 52, "[in] VARIANT MsgIds, [in] BOOL Restore", true},
    {"AddToExcludedList", 53, "[in] VARIANT MsgIds", true},
    {"AddToExcludedListWithComment", 54, "[in] VARIANT MsgIds, [in] VARIANT Reason, [in] VARIANT Comment", true},
    {"GetSecurityAnalysisStatus", 55, "[in] VARIANT MsgIds, [out] UI4* PendingCount", true},
    {"GetUploadQueue", 56, "[in] BOOL IncludeUploaded, [in] BOOL FilesOnly, [out] VARIANT* Ids, [out] VARIANT* Purposes, [out] VARIANT* Names, [out] VARIANT* Metadata, [out] VARIANT* Approved, [out] VARIANT* Required, [out] VARIANT* Sent", true},
    {"SetUploadStatus", 57, "[in] VARIANT Ids, [in] BOOL Approved", true},
    {"PostMarker", 58, "[in] I4 ctx", true},
    {"SetRebootMode", 59, "[in] BOOL RealReboot", true},
    {"SetRemoteRebootReply", 60, "[in] BOOL Succeeded", true},
    {"AddIncomingCommand", 61, "[in] I4 Cmd, [in] I4 Priority, [in] I8 Expiration, [in] VARIANT Body", true},
    {"ExecuteRestoreProviderElevated", 62, "[in] BSTR Id, [in] BSTR Name, [in] BSTR param, [in] I4 Timeout, [out] BSTR* output", true},
    {"UploadFile", 63, "[in] I8 Purpose, [in] BSTR FileName, [in] BOOL Approved, [in] I4 Priority, [in] I8 Expiration, [in] I8 RequestId, [in] BSTR Metadata, [in] I8 Modification", true},
    {"GetUploadContent", 64, "[in] I8 UploadItemId, [in] BSTR FileName", true},
    {"GetSuspiciousFiles", 65, "[out] VARIANT* Ids, [out] VARIANT* FileNames, [out] VARIANT* sigs0, [out] VARIANT* sigs1, [out] VARIANT* sigs2, [out] VARIANT* sigs3, [out] VARIANT* sigs4, [out] VARIANT* sigs5, [out] VARIANT* sigs6", true},
    {"ReloadSetting", 66, "[in] I4 Id, [in] BSTR FileName", true},
    {"GetFMQueueStatus", 67, "[out, retval] VARIANT* Items", false},
    {"StartFMSaveOperation", 68, "", false},
    {"CancelFMSaveOperation", 69, "", false},
    {"IsFMSaveOperationInProgress", 70, "[out, retval] VARIANT* ret", false},
    {"FileListItemExists", 71, "[in] VARIANT Id, [in] VARIANT Item, [out, retval] VARIANT* ret", false},
    {"AdditionalPartitionSessionLock", 72, "[in] VARIANT DrivePath, [in] VARIANT Enable", false},
    {"AdditionalPartitionProtectOnReboot", 73, "[in] VARIANT DrivePath, [in] VARIANT Enable", false},
    {"AdditionalPartitionEnum", 74, "[out] VARIANT* Drives, [out] VARIANT* Statuses", false},
};

constexpr MethodEntry kEvents[] = {
    {"ConfigurationChanged", DISPID_CONFIGURATION_CHANGED, "", false},
    {"NewMessagesAvailable", DISPID_NEW_MESSAGES_AVAILABLE, "", false},
    {"ServiceShutsDown", DISPID_SERVICE_SHUTS_DOWN, "", false},
    {"ProgressCallback", DISPID_PROGRESS_CALLBACK,
     "[in] I4 Progress, [in] I4 NumberOfTasks, [in] I4 CurrentTask, [in] BSTR CurrentTaskName, "
     "[in] I4 CurrentTaskCompletion, [in] BSTR AnalyzedItem", false},
    {"MessagesUnavailable", DISPID_MESSAGES_UNAVAILABLE, "", false},
};
// clang-format on

// ReloadSetting: a policy or new security data changes what the drivers let
// through.
constexpr const char* kAdministratorMethods[] = {"SetClientSeed", "DropServerState", "RebootSystem",
                                                 "CancelReboot", "ReloadSetting"};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::span<const MethodEntry> Methods() { return kMethods; }
std::span<const MethodEntry> Events() { return kEvents; }

bool ForAdministratorsOnly(std::string_view name) {
  for (const char* m : kAdministratorMethods)
    if (EqualNoCase(m, name)) return true;
  return false;
}

bool AdministratorFeature(uint32_t id) {
  // 20001 to 20003: password protection and what it lets users do without
  // the password; 0xFFFF0004: the password's digest; 20213: self-protection.
  return (id >= 20001 && id <= 20003) || id == 0xFFFF0004u || id == 20213;
}

const MethodEntry* FindMethod(std::string_view name) {
  for (const MethodEntry& m : kMethods)
    if (EqualNoCase(m.name, name)) return &m;
  return nullptr;
}

const MethodEntry* FindMethod(vyk::com::DISPID id) {
  if (id < 1 || id > static_cast<vyk::com::DISPID>(std::size(kMethods))) return nullptr;
  return &kMethods[id - 1];
}

std::vector<vyk::com::Param> MethodParams(const MethodEntry& entry) {
  return ParseParams(entry.decl);
}

std::vector<vyk::com::Param> ParseParams(std::string_view decl) {
  using vyk::com::Param;
  using vyk::com::ParamDir;
  std::vector<Param> out;
  size_t pos = 0;
  while (pos < decl.size()) {
    // Commas inside an attribute list ("[in,out]") do not end a parameter.
    size_t end = pos;
    for (int depth = 0; end < decl.size() && (depth > 0 || decl[end] != ','); ++end) {
      if (decl[end] == '[') ++depth;
      if (decl[end] == ']') --depth;
    }
    std::string_view item = decl.substr(pos, end - pos);
    pos = end + 1;
    ParamDir dir = ParamDir::In;
    if (item.find("[in,out]") != std::string_view::npos)
      dir = ParamDir::InOut;
    else if (item.find("[out") != std::string_view::npos)
      dir = ParamDir::Out;
    VARTYPE vt = VT_I4;
    auto has = [&](const char* t) {
      size_t p = item.find(t);
      if (p == std::string_view::npos) return false;
      size_t e = p + std::strlen(t);
      return (p == 0 || item[p - 1] == ' ') &&
             (e == item.size() || item[e] == ' ' || item[e] == '*');
    };
    if (has("BSTR"))
      vt = VT_BSTR;
    else if (has("VARIANT"))
      vt = VT_VARIANT;
    else if (has("I8"))
      vt = VT_I8;
    else if (has("UI4"))
      vt = VT_UI4;
    else if (has("UI1"))
      vt = VT_UI1;
    out.push_back({vt, dir});
  }
  return out;
}

}  // namespace hostapi
