#include "service/frame/lifecycle/config_mgr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

#include "common/applog.h"
#include "common/scoped.h"
#include "common/win_files.h"
#include "common/win_paths.h"
#include "common/win_system.h"
#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "service/comm/comm_codec.h"
#include "service/comm/comm_records.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_table.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/lifecycle/frame_features.h"
#include "service/frame/lifecycle/os_version.h"
#include "service/frame/lifecycle/profile_file.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/local_message_data.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/store/machine_identity.h"
#include "service/frame/store/product_paths.h"
#include "service/frame/store/system_helpers.h"

namespace {

constexpr const char* kInit = "ConfigMgrHandler::Init";
constexpr const char* kHandle = "ConfigMgrHandler::HandleCommand";
constexpr const char* kVyk = "VykConfigMgrHandler::HandleCommand";

constexpr uint32_t kServerHostFeature = 1;
constexpr uint32_t kLogLevelFeature = 20007;
constexpr uint32_t kParamGuiAdminPwd = 0xFFFF0004;
constexpr uint32_t kParamReboot = 0xFFFF0008;
constexpr uint32_t kParamClientConfig = 0xFFFF0005;
constexpr int32_t kRebootResultCode = 501;
constexpr uint32_t kLocalMessageDuration = 2678400000u;
constexpr int32_t kLocalMessagePriority = 20001;

std::atomic<bool> g_first_report{true};

const char* Param(uint32_t id) { return GetParameterName(id); }

// Copies a text into a field: cut at a whole UTF-8 character, or left empty
// when it does not fit and must not be cut.
void PutText(char* field, size_t field_size, const std::string& text, bool cut) {
  std::memset(field, 0, field_size);
  size_t n = text.size();
  if (n >= field_size) {
    if (!cut) return;
    n = field_size - 1;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
}

uint32_t Architecture() {
  utsname u{};
  if (::uname(&u) != 0) return 0;
  std::string m = u.machine;
  if (m == "x86_64") return 9;
  if (m == "aarch64" || m == "arm64") return 12;
  if (m.rfind("arm", 0) == 0) return 5;
  return 0;  // x86
}

std::string LocalAddress() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, "0", &hints, &list);
  if (rc != 0) {
    applog_write(3, "ConfigMgrHandler::HandleCommand", "getaddrinfo() call failed: %d, %d", rc,
                 errno);
    return {};
  }
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  std::string out;
  char buf[INET6_ADDRSTRLEN] = {};
  if (pick && pick->ai_family == AF_INET) {
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr, buf,
                    sizeof buf))
      out = buf;
  } else if (pick && pick->ai_family == AF_INET6) {
    if (::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr, buf,
                    sizeof buf))
      out = buf;
  }
  if (out.empty() && pick)
    applog_write(3, "ConfigMgrHandler::HandleCommand", "WSAAddressToStringA() call failed: %d",
                 errno);
  ::freeaddrinfo(list);
  return out;
}

// Answers a shared result cell: the result, then the record's reference.
void AnswerCell(ResultCell* cell, int32_t result) {
  if (!cell) return;
  cell->result.exchange(result);
  ReleaseResultCell(cell);
}

}  // namespace

// ---- records ----

CommandData* CreateRebootRequest(const char* reason, int64_t duration, bool reason_given,
                                 ResultCell* cell, HANDLE event, const uint8_t* reference,
                                 uint32_t reference_length) {
  if (reference_length > kMaxCommandPayload - kRebootRequestHead) return nullptr;
  CommandData* record =
      CreateCommandData(static_cast<uint32_t>(kRebootRequestHead + reference_length));
  if (!record) return nullptr;
  auto* r = reinterpret_cast<RebootRequest*>(record->payload());
  r->notification_duration = duration;
  if (reason) std::strncpy(r->reason, reason, sizeof r->reason - 1);
  r->reason_given = reason_given ? 1 : 0;
  if (cell) AddRefResultCell(cell);
  r->cell = cell;
  r->event = event;
  r->reference_length = reference_length;
  if (reference_length)
    std::memcpy(record->payload() + kRebootRequestHead, reference, reference_length);
  return record;
}

CommandData* CreateCancelRebootRequest(ResultCell* cell, HANDLE event) {
  CommandData* record = CreateCommandData(sizeof(CancelRebootRequest));
  if (!record) return nullptr;
  auto* r = reinterpret_cast<CancelRebootRequest*>(record->payload());
  if (cell) AddRefResultCell(cell);
  r->cell = cell;
  r->event = event;
  return record;
}

uint32_t MemoryClass(uint64_t mb) {
  if (mb == 0) return 0;
  uint64_t sum = 0;
  uint32_t k = 0;
  while (sum < mb && k < 31) {
    ++k;
    sum += k <= 8 ? 256 : uint64_t(256) << (((k - 1) / 4) - 1);
  }
  return k;
}

void CollectClientInformation(ClientInformation* info) {
  std::memset(info, 0, sizeof *info);
  auto guarded = [](const char* what, auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      applog_write(2, kHandle, "%s %s", e.what(), what);
    } catch (...) {
      applog_write(2, kHandle, "Unknown exception %s", what);
    }
  };
  guarded("getting version info", [&] {
    PutText(info->product_name, sizeof info->product_name, kProductName, true);
    PutText(info->product_version, sizeof info->product_version, kProductVersion, true);
    OsVersion v = GetOsVersion();
    info->os_major = static_cast<int32_t>(v.major);
    info->os_minor = static_cast<int32_t>(v.minor);
    info->os_build = static_cast<int32_t>(v.build);
    PutText(info->service_pack, sizeof info->service_pack, vyk::u8(v.service_pack), true);
    info->flags = v.product_type;
  });
  guarded("getting sys info", [&] {
    uint32_t word = InsertBits(0, 0xFFFF, Architecture());
    uint32_t clock = win::get_cpu_max_clock_speed() / 100;
    word = InsertBits(word, 0x3F0000, clock > 63 ? 63 : clock);
    word = InsertBits(word, 0x7C00000, MemoryClass(win::get_installed_memory_kb() / 1024));
    std::u16string windows = win::get_special_path(win::os::GetWindowsDirectoryW);
    std::string root = vyk::u8(windows.substr(0, 3));
    if (!win::is_ntfs_volume(root.c_str(), false)) word = InsertBits(word, 0x8000000, 1);
    info->hardware = word;
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->processors = n > 0 ? static_cast<uint32_t>(n) : 1;
  });
  guarded("getting computer name", [&] {
    std::u16string name = win::get_computer_name(win::ComputerNamePhysicalDnsHostname);
    if (name.empty()) name = win::get_computer_name(win::ComputerNamePhysicalNetBIOS);
    PutText(info->computer_name, 131, vyk::u8(name), false);
  });
  guarded("getting addr info",
          [&] { PutText(info->address, sizeof info->address, LocalAddress(), false); });
  guarded("getting locale info", [&] {
    PutText(info->language, sizeof info->language, vyk::u8(GetSystemLanguageName()), true);
  });
  char serial[1024] = {};
  bool virtual_disk = false;
  GetSystemDiskSerial(serial, sizeof serial, &virtual_disk);
  if (virtual_disk) info->flags |= 0x800;
  info->flags |= static_cast<uint32_t>(GetInstallerVendor()) << 24;
}

// ---- ConfigMgrHandler ----

ConfigMgrHandler::ConfigMgrHandler(ServiceQueue& queue, DBHandlerGeneric* db, CallbackSlots& slots,
                                   std::string host)
    : queue_(queue), db_(db), slots_(slots), cached_host_(std::move(host)) {}

void ConfigMgrHandler::ResetFirstReportForTest() { g_first_report = true; }

bool ConfigMgrHandler::AcceptsCommand(int32_t id) {
  switch (id) {
    case QCMD_COLLECT_CLIENT_CONFIG:
    case QCMD_REPORT_CLIENT_CONFIG:
    case QCMD_PROCESS_CONFIGURATION_FILE:
    case QCMD_REBOOT_SYSTEM:
    case QCMD_CANCEL_REBOOT:
    case QCMD_REPORT_REBOOT_RESULT:
    case QCMD_SET_REBOOT_MODE:
    case QCMD_SET_REMOTE_REBOOT_REPLY:
      return true;
    default:
      return false;
  }
}

bool ConfigMgrHandler::Init() {
  // Sockets need no start-up here; the first report is asked for at once.
  queue_.PostCommand(QCMD_COLLECT_CLIENT_CONFIG, nullptr);
  if (!db_) return false;
  auto installed = db_->GetParameter(Param(kParamInstallation));
  applog_write(2, kInit, "After init check: %i", db_->initState());
  if (installed && installed->size() == 8) {
    installation_time_ = static_cast<int64_t>(vyk::le64(installed->data()));
  } else {
    if (db_->recreated()) {
      const char* text = GetLocalMessageText(db_->downgradeRefused() ? 67 : 4);
      if (text)
        queue_.PostCommand(QCMD_ADD_LOCAL_MESSAGE,
                           CreateLocalMessageData(text, kLocalMessageDuration, 0,
                                                  kLocalMessagePriority, 0x80000004));
    }
    installation_time_ = FrameNowMs();
    uint8_t b[8];
    vyk::le64(b, static_cast<uint64_t>(installation_time_.load()));
    db_->SetParameter(Param(kParamInstallation), b, 8);
    db_->SetParameter(Param(kParamGuiQuickScanPostponed), "0", 2);
    try {
      if (db_->initState() != 3) {
        std::vector<FeatureValue> defaults;
        for (const FeatureTableEntry* e = GetFeatureTable(); e->id != kFeatureTableEnd; ++e)
          defaults.emplace_back(e->id, e->default_value);
        db_->SetFeatures(defaults);
        if (!cached_host_.empty()) db_->SetFeature(kServerHostFeature, cached_host_.c_str());
      }
      uint8_t v[4];
      vyk::le32(v, static_cast<uint32_t>(db_->GetSchemaVersion()));
      db_->SetParameter(Param(kParamDatabaseVersion), v, 4);
    } catch (const std::exception& e) {
      applog_write(2, kInit, "%s", e.what());
    }
  }
  std::string host;
  if (ReadFeatureText(db_, kServerHostFeature, &host)) cached_host_ = host;
  HandleCommand(QCMD_PROCESS_CONFIGURATION_FILE, nullptr);

  CallbackSlot slot;
  slot.query = [this](uint32_t id, int64_t* value) {
    if (id != kParamInstallation || !value) return false;
    *value = installation_time_.load();
    return true;
  };
  slot.text = [this](uint32_t id, char* buffer, size_t size) {
    if (id != kParamInstallation || !buffer || size == 0) return false;
    std::snprintf(buffer, size, "%lld", static_cast<long long>(installation_time_.load()));
    return true;
  };
  slots_.Set(1, std::move(slot));
  queue_.PostCommand(QCMD_REGISTER_SECURITY_CENTER, nullptr);
  char name[16];
  db_->SetFeature(kLogLevelFeature, applog_level_name(applog_get_level(), name, sizeof name));
  return true;
}

void ConfigMgrHandler::HandleCommand(int32_t id, CommandData* record) {
  switch (id) {
    case QCMD_COLLECT_CLIENT_CONFIG:
      CollectClientConfig();
      break;
    case QCMD_REPORT_CLIENT_CONFIG:
      ReportClientConfig(record);
      break;
    case QCMD_PROCESS_CONFIGURATION_FILE:
      ProcessConfigurationFile();
      break;
    case QCMD_CONFIGURATION_CHANGED:
      OnConfigurationChanged();
      break;
    default:
      break;
  }
}

void ConfigMgrHandler::CollectClientConfig() {
  CommandData* record = CreateCommandData(sizeof(ClientInformation));
  if (!record) {
    applog_write(2, kHandle, "Insufficient resources for ClientInformation allocation");
    return;
  }
  CollectClientInformation(reinterpret_cast<ClientInformation*>(record->payload()));
  HandleCommand(QCMD_REPORT_CLIENT_CONFIG, record);
  FreeCommandData(record);
}

void ConfigMgrHandler::ReportClientConfig(CommandData* record) {
  if (!record || record->payload_size < sizeof(ClientInformation) || !db_) return;
  const uint8_t* bytes = record->payload();
  bool changed = true;
  bool store = false;
  auto stored = db_->GetParameter(Param(kParamClientConfig));
  if (g_first_report.exchange(false) || !stored) {
    if (stored && stored->size() == record->payload_size &&
        std::memcmp(stored->data(), bytes, record->payload_size) == 0)
      changed = false;
    else
      store = true;
  }
  int32_t state = db_->initState();
  applog_write(1, kHandle, "Before sending config to server: %i - %i", state, changed ? 1 : 0);
  if (!changed && state == 0) return;

  applog_write(1, kHandle, "Sending CMD_REPORT_PRODUCT_CONFIG");
  ClientInformation info;
  std::memcpy(&info, bytes, sizeof info);
  auto text = [](char* field, size_t size) {
    field[size - 1] = '\0';
    return field;
  };
  uint32_t flags = info.flags;
  if (state == 1) flags += 0x100;
  if (state == 2) flags += 0x200;
  if (state == 3) flags += 0x400;
  client_config body{info.os_major,
                     info.os_minor,
                     info.os_build,
                     text(info.service_pack, sizeof info.service_pack),
                     text(info.language, sizeof info.language),
                     text(info.product_name, sizeof info.product_name),
                     text(info.product_version, sizeof info.product_version),
                     text(info.computer_name, sizeof info.computer_name),
                     static_cast<int32_t>(info.hardware),
                     static_cast<int32_t>(info.processors),
                     static_cast<int32_t>(flags),
                     text(info.address, sizeof info.address)};
  if (!EncodeAndAddMessage(*db_, kOutgoingTable, CMD_REPORT_PRODUCT_CONFIG,
                           CommCodec(xdr_client_config), nullptr, kOutgoingPriority,
                           FrameNowMs() + kClientConfigExpiryMs, &body, 0, 0)) {
    // Not stored either, so the same information is tried again next time.
    applog_write(2, kHandle, "Cannot queue CMD_REPORT_PRODUCT_CONFIG");
    return;
  }
  if (store) db_->SetParameter(Param(kParamClientConfig), bytes, record->payload_size);
  db_->setInitState(0);
  queue_.PostCommand(QCMD_SEND_OUTGOING_MESSAGES, nullptr);
  queue_.PostCommand(QCMD_SEND_AND_RECEIVE, nullptr);
}

void ConfigMgrHandler::ProcessConfigurationFile() {
  constexpr const char* kWho = "ConfigMgrHandler::HandleCommand";
  std::u16string rsp = GetProductPaths().response_file;
  std::vector<std::u16string> lines = GetPrivateProfileSectionLines(u"params", rsp.c_str());
  std::vector<FeatureValue> values;
  if (lines.empty()) {
    applog_write(6, kWho, "ProcessConfigurationFile: section %s not found", "params");
  }
  for (const std::u16string& line : lines) {
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos || eq == 0 || eq + 1 == line.size()) continue;
    std::u16string key = line.substr(0, eq), value = line.substr(eq + 1);
    bool neg = key[0] == u'-';
    uint32_t id = 0;
    for (size_t i = neg ? 1 : 0; i < key.size() && key[i] >= u'0' && key[i] <= u'9'; ++i)
      id = id * 10 + static_cast<uint32_t>(key[i] - u'0');
    if (neg) id = 0u - id;
    if (GetFeatureFlags(id) & kFeatureFromConfigFile) {
      if (IsValidFeatureValue(value, id))
        values.emplace_back(id, vyk::u8(value).c_str());
      else
        applog_write(4, kWho,
                     "ProcessConfigurationFile: feature value `%s` is not valid for type %d",
                     vyk::u8(value).c_str(), static_cast<int>(id));
    }
    if (id == kParamGuiAdminPwd && !value.empty()) {
      std::string utf8 = vyk::u8(value);
      uint8_t digest[20];
      Sha1Digest(utf8.data(), utf8.size(), digest);
      db_->SetParameter(Param(kParamGuiAdminPwd), digest, sizeof digest);
    }
  }
  if (!values.empty()) {
    db_->SetFeatures(values);
    std::string host;
    if (ReadFeatureText(db_, kServerHostFeature, &host) && host != cached_host_) {
      cached_host_ = host;
      db_->DeleteParameter(Param(kParamClientConfig));
    }
    queue_.PostCommand(QCMD_CONFIGURATION_CHANGED, nullptr);
    queue_.PostCommand(QCMD_REPORT_PRODUCT_STATE, nullptr);
    queue_.PostCommand(QCMD_NOTIFY_CONFIGURATION_CHANGED, nullptr);
  }
  std::string host_path = win::host_path(rsp).value_or(vyk::u8(rsp));
  if (!rsp.empty() && ::access(host_path.c_str(), F_OK) == 0)
    win::details::log_DeleteFile(rsp.c_str());
}

void ConfigMgrHandler::OnConfigurationChanged() {
  std::string host;
  if (ReadFeatureText(db_, kServerHostFeature, &host) && host != cached_host_) {
    cached_host_ = host;
    HandleCommand(QCMD_COLLECT_CLIENT_CONFIG, nullptr);
    db_->DeleteParameter(Param(kParamClientConfig));
  }
  std::string level_text;
  if (ReadFeatureText(db_, kLogLevelFeature, &level_text)) {
    int level = applog_parse_level(level_text.c_str(), -1);
    if (level >= 0 && level != applog_get_level()) applog_set_level(level);
  }
}

// ---- VykConfigMgrHandler ----

bool VykConfigMgrHandler::Init() {
  bool ok = ConfigMgrHandler::Init();
  if (db_ && !db_->GetParameter(Param(kParamInstallation)))
    db_->SetParameter(Param(kParamGuiQuickScanPostponed), "0", 2);
  return ok;
}

void VykConfigMgrHandler::HandleCommand(int32_t id, CommandData* record) {
  int32_t zero = 0;
  if (!stopping_.compare_exchange_strong(zero, 0)) return;
  if (id == QCMD_PROCESS_CONFIGURATION_FILE) {
    // Not forced, with the trust test, not hidden.
    if (CommandData* mount = CreateRealPartitionRequest(nullptr, false, nullptr, 0, 1, 0))
      queue_.PostCommand(QCMD_MOUNT_REAL_PARTITION, mount);
  }
  ConfigMgrHandler::HandleCommand(id, record);
  switch (id) {
    case QCMD_REBOOT_SYSTEM:
      RebootSystem(record);
      break;
    case QCMD_CANCEL_REBOOT:
      CancelReboot(record);
      break;
    case QCMD_REPORT_REBOOT_RESULT:
      ReportRebootResult();
      break;
    case QCMD_SET_REBOOT_MODE:
      if (record) reboot_mode_real_ = CommandByte(record) != 0;
      break;
    case QCMD_SET_REMOTE_REBOOT_REPLY:
      if (record) simulated_succeeds_ = CommandByte(record) != 0;
      break;
    default:
      break;
  }
}

void VykConfigMgrHandler::PostResult(uint32_t status, const char* text, const uint8_t* reference,
                                     uint32_t length) {
  if (CommandData* r = CreateResultData(kRebootResultCode, status, text, length, reference))
    queue_.PostCommand(QCMD_NOTIFY_COMMAND_RESULT, r);
}

void VykConfigMgrHandler::RebootSystem(CommandData* record) {
  RebootRequest* req = record && record->payload_size >= kRebootRequestHead
                           ? reinterpret_cast<RebootRequest*>(record->payload())
                           : nullptr;
  if (!reboot_mode_real_) {
    const char* text = simulated_succeeds_ ? "Succeeded" : "Failed";
    applog_write(7, kVyk, "Entering fake system reboot, reboot result will be %s", text);
    PostResult(simulated_succeeds_ ? 0 : 0xFFFFFFFFu, text, nullptr, 0);
    // The waiting caller is not answered, but the record's share of the
    // cell must not leak.
    if (req && req->cell) {
      ReleaseResultCell(req->cell);
      req->cell = nullptr;
    }
    return;
  }
  applog_write(7, kVyk, "Entering real system reboot");
  if (!req) return;
  req->reason[sizeof req->reason - 1] = '\0';
  uint32_t length = std::min<uint32_t>(
      req->reference_length, record->payload_size - static_cast<uint32_t>(kRebootRequestHead));
  const uint8_t* reference = record->payload() + kRebootRequestHead;
  bool r =
      SystemReboot(req->reason, static_cast<DWORD>(req->notification_duration & 0xFFFFFFFF), true);
  if (r && !req->reason_given)
    Messaging::Instance().sendLocalMessage(req->reason, kLocalMessageDuration,
                                           kLocalMessagePriority, static_cast<int32_t>(0x80000003),
                                           db_);
  if (req->event) {
    AnswerCell(req->cell, r ? 1 : 0);
    req->cell = nullptr;
    SetEvent(req->event);
    return;
  }
  if (req->cell) {
    ReleaseResultCell(req->cell);
    req->cell = nullptr;
  }
  if (r) {
    if (length)
      db_->SetParameter(Param(kParamReboot), reference, length);
    else
      db_->DeleteParameter(Param(kParamReboot));
  } else {
    PostResult(0xFFFFFFFFu, "Failed", reference, length);
  }
}

void VykConfigMgrHandler::CancelReboot(CommandData* record) {
  if (!record || record->payload_size < sizeof(CancelRebootRequest)) return;
  auto* req = reinterpret_cast<CancelRebootRequest*>(record->payload());
  bool r = CancelSystemReboot();
  if (r) {
    if (auto stored = db_->GetParameter(Param(kParamReboot))) {
      PostResult(0xFFFFFFFFu, "Cancelled by user", stored->data(),
                 static_cast<uint32_t>(stored->size()));
      db_->DeleteParameter(Param(kParamReboot));
    }
  }
  AnswerCell(req->cell, r ? 1 : 0);
  req->cell = nullptr;
  if (req->event) SetEvent(req->event);
}

void VykConfigMgrHandler::ReportRebootResult() {
  auto stored = db_->GetParameter(Param(kParamReboot));
  if (!stored) return;
  CommandData* r = CreateResultData(kRebootResultCode, 0, "Succeeded",
                                    static_cast<uint32_t>(stored->size()), stored->data());
  if (!r) return;
  db_->DeleteParameter(Param(kParamReboot));
  queue_.PostCommand(QCMD_NOTIFY_COMMAND_RESULT, r);
}

CommandHandler* CreateConfigMgrHandler(ServiceQueue& queue, const OptionMap& options,
                                       DBHandlerGeneric* db, CallbackSlots& slots) {
  return new VykConfigMgrHandler(queue, db, slots, vyk::u8(GetOption(options, u"-host")));
}
