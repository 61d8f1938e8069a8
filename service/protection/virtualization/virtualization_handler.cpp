// The virtualization handler's work: commands 5 to 10 and 24 on the
// Virtualization object, its start and stop.
#include <cstring>
#include <exception>

#include "common/applog.h"
#include "common/strutil.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_value.h"
#include "service/frame/lifecycle/config_mgr.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/messaging.h"
#include "service/protection/virtualization/virtualization.h"

namespace {

constexpr const char* kWho = "VirtualizationHandler::HandleCommand";
constexpr int32_t kPlace = static_cast<int32_t>(0x80000004u);

// Rich text of a local message: the reason cannot add markup.
std::string EscapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

// The reason as the request carries it: 1 to 511 bytes count as given.
std::string ReasonOf(const ProtectionStatusRequest& r) {
  return std::string(r.reason, strnlen(r.reason, sizeof r.reason));
}
bool ReasonGiven(const ProtectionStatusRequest& r) {
  const size_t n = strnlen(r.reason, sizeof r.reason);
  return n >= 1 && n <= 511;
}

}  // namespace

class VirtualizationHandlerWork final : public HandlerWork {
 public:
  VirtualizationHandlerWork(VirtEngine& engine, ServiceQueue& queue, const OptionMap& options,
                            DBHandlerGeneric* db, CallbackSlots& slots)
      : virt_(engine, queue), queue_(queue), db_(db), slots_(slots) {
    ReadTrustModes(&trust_, &trust_alt_);
    if (auto it = options.find(u"-log"); it != options.end()) virt_.SetLogPath(it->second);
  }

  bool Init() override { return virt_.Init(slots_, db_); }
  void PrepareForStop() override {
    stopping_ = true;
    virt_.PrepareForStop();
  }
  void Stop() override { virt_.Stop(); }
  void OnConfigurationChanged() override {
    if (!stopping_) virt_.OnConfigurationChanged();
  }

  void HandleCommand(int32_t id, CommandData* record) override {
    if (stopping_) return;
    switch (id) {
      case QCMD_SET_PROTECTION_STATUS:
        return SetProtectionStatus(record);
      case QCMD_CREATE_VIRTUAL_PARTITION:
        return CreateVirtualPartition(record);
      case QCMD_MOUNT_VIRTUAL_PARTITION:
        return MountVirtualPartition(record);
      case QCMD_DISMOUNT_VIRTUAL_PARTITION: {
        auto* r = PayloadOf<RealPartitionRequest>(record);
        const bool ok = virt_.DismountVirtualPartition(r && r->mount);
        if (r) CompleteRealPartitionRequest(record, ok ? 1 : 0);
        return;
      }
      case QCMD_MOUNT_REAL_PARTITION:
        return MountRealPartition(record);
      case QCMD_DISMOUNT_REAL_PARTITION: {
        const bool ok = virt_.DismountRealPartition(false);
        if (PayloadOf<RealPartitionRequest>(record))
          CompleteRealPartitionRequest(record, ok ? 1 : 0);
        return;
      }
      case QCMD_COMMIT_CRITICAL_FILES:
        // The updates flag: the first byte after the record head.
        return virt_.CommitCriticalFiles(record && record->payload()[0] != 0);
      default:
        return;
    }
  }

 private:
  template <class T>
  static T* PayloadOf(CommandData* record) {
    return record && record->payload_size >= sizeof(T) ? reinterpret_cast<T*>(record->payload())
                                                       : nullptr;
  }

  bool ReadTrustModes(bool* a, bool* b) {
    if (!db_) return false;
    FeatureValue f[2] = {FeatureValue(20200, ""), FeatureValue(20215, "")};
    if (!db_->GetFeatures(f, 2)) return false;
    *a = std::strcmp(f[0].value, "1") == 0;
    *b = std::strcmp(f[1].value, "1") == 0;
    return true;
  }

  void StoreMessage(const std::string& text, int64_t duration, int32_t priority) {
    Messaging::Instance().sendLocalMessage(text.c_str(), duration, priority, kPlace, db_);
  }

  void SetProtectionStatus(CommandData* record) {
    applog_write(7, kWho, "SetProtectionStatus: stage 8");
    if (!record || record->payload_size < kProtectionStatusRequestHead) return;
    applog_write(7, kWho, "SetProtectionStatus: stage 9");
    ProtectionStatusRequest req;
    std::memcpy(&req, record->payload(), kProtectionStatusRequestHead);
    req.reason[sizeof req.reason - 1] = 0;
    const uint32_t ref_len = std::min<uint32_t>(
        req.reference_length, record->payload_size - kProtectionStatusRequestHead);
    const uint8_t* ref = record->payload() + kProtectionStatusRequestHead;
    bool ok = false;
    bool reboot_needed = false;
    try {
      bool skip = false;
      if (ref_len > 0 && virt_.CheckProtectionStatus(req.status, &reboot_needed)) {
        if (!(reboot_needed && req.reboot_allowed)) {
          const int text = req.status == SESSION_LOCK ? 72 : req.status == PROTECTION_ON ? 71 : 73;
          StoreMessage(GetLocalMessageText(text), 86400000, 0);
        }
        skip = true;
      }
      if (!skip) {
        ok = virt_.SetProtectionStatus(req.status, &reboot_needed);
        if (ok && ReasonGiven(req)) StoreMessage(EscapeMarkup(ReasonOf(req)), 2678400000LL, 20001);
      }
      if (skip || ok) {
        applog_write(7, kWho, "SetProtectionStatus: stage 17");
        if (reboot_needed && req.reboot_allowed) {
          if (CommandData* reboot =
                  CreateRebootRequest(req.reason, req.reboot_timeout, ok && ReasonGiven(req),
                                      nullptr, nullptr, nullptr, 0))
            queue_.PostCommand(QCMD_REBOOT_SYSTEM, reboot);
        }
      }
    } catch (const std::exception& e) {
      applog_write(2, kWho, "Error while setting protection status");
    }
    applog_write(7, kWho, "SetProtectionStatus: stage 18");
    if (ref_len > 0) {
      if (CommandData* result = CreateResultData(502, ok ? 0 : static_cast<uint32_t>(-1),
                                                 ok ? "Succeeded" : "Failed", ref_len, ref))
        queue_.PostCommand(QCMD_NOTIFY_COMMAND_RESULT, result);
      return;
    }
    applog_write(7, kWho, "SetProtectionStatus: stage 19");
    if (CommandData* p = CreateProgressData(
            2, 1, 1, u"Starting Virtual Mode", 100,
            ok ? u"Virtual Mode started successfully" : u"Failed to start Virtual Mode!"))
      queue_.PostCommand(QCMD_PROGRESS, p);
  }

  void CreateVirtualPartition(CommandData* record) {
    auto* r = PayloadOf<CreateVirtualPartitionRequest>(record);
    bool ok = false;
    if (r) {
      r->image_path[sizeof r->image_path - 1] = 0;
      ok = virt_.CreateVirtualPartition(r->image_path, r->size, r->token);
      if (r->token) CloseHandle(r->token);
      r->token = nullptr;
    }
    if (CommandData* p = CreateProgressData(
            2, 1, 1, u"Creating Virtual Disk", 100,
            ok ? u"Virtual Disk created successfully" : u"Failed to create Virtual Disk!"))
      queue_.PostCommand(QCMD_PROGRESS, p);
  }

  void MountVirtualPartition(CommandData* record) {
    auto* r = PayloadOf<VirtualMountRequest>(record);
    const bool ok = virt_.MountVirtualPartition(r ? r->token : nullptr);
    if (!r) return;
    if (r->token) CloseHandle(r->token);
    r->token = nullptr;
    if (r->cell) {
      r->cell->result.exchange(ok ? 1 : 0);
      ReleaseResultCell(r->cell);
      r->cell = nullptr;
    }
    if (r->event) {
      SetEvent(r->event);
      CloseHandle(r->event);
      r->event = nullptr;
    }
  }

  void MountRealPartition(CommandData* record) {
    auto* r = PayloadOf<RealPartitionRequest>(record);
    const bool forced = r && r->mount;
    const bool trust_test = r && r->second;
    const bool hidden = r && r->value;
    bool mount = true;
    if (trust_test) {
      bool a = false, b = false;
      if (ReadTrustModes(&a, &b)) {
        mount = (a && !trust_) || (b && !trust_alt_);
        trust_ = a;
        trust_alt_ = b;
      }
    }
    char16_t letter = 0;
    const bool ok = mount && virt_.MountRealPartition(&letter, forced, hidden);
    if (r) CompleteRealPartitionRequest(record, ok ? letter : 0);
  }

  Virtualization virt_;
  ServiceQueue& queue_;
  DBHandlerGeneric* db_;
  CallbackSlots& slots_;
  bool stopping_ = false;
  bool trust_ = false, trust_alt_ = false;
};

namespace {

VirtEngine* g_engine = nullptr;

void InstallWith(VirtEngine* engine) {
  g_engine = engine;
  if (!engine) {
    SetHandlerWorkFactory("VirtualizationHandler", nullptr);
    return;
  }
  SetHandlerWorkFactory("VirtualizationHandler", [](ServiceQueue& queue, const OptionMap& options,
                                                    DBHandlerGeneric* db, CallbackSlots& slots) {
    return std::make_unique<VirtualizationHandlerWork>(*g_engine, queue, options, db, slots);
  });
}

}  // namespace

void InstallVirtualizationHandler() {
  static VirtEngine engine;
  InstallWith(&engine);
}

void InstallVirtualizationHandler(VirtEngine* engine) { InstallWith(engine); }
