// The test variant of the core service (vykmon_recording): vykmon itself
// with a monitoring object that records the update records it is handed,
// so that the update install path runs on a booted machine. Never installed
// by the machine scripts; the update tests install it in place of vykmon.
//
// Each record becomes a line "id kind size sha256" of "records.txt" in the
// configuration folder. Records of kind 70 raise "AVBaseRevision" to the
// container's revision; records of kind 71 (12 bytes) become
// "ListsRevision". Ids 9000 to 9099 go on to the script library, as the
// engine's do.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "service/comm/digests.h"
#include "service/comm/updater.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/frame/lifecycle/frame_handlers.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/store/product_paths.h"

namespace {

constexpr int32_t kKindAVBase = 70;
constexpr int32_t kKindLists = 71;

class RecordingMonitoring final : public IMonitoringCalls {
 public:
  int32_t IsSignatureTableLoaded() override { return 0; }
  void ReloadExclusions(DBHandlerGeneric&, int32_t) override {}
  void CorrectProtectionList(DBHandlerGeneric&, const std::vector<std::u16string>&,
                             int32_t) override {}
  void SetOption(int32_t, int32_t) override {}

  bool ProcessSecurityDataItem(int32_t id, int32_t kind, const uint8_t* data, int32_t size,
                               const int32_t versions[2], DBHandlerGeneric& db) override {
    if (size < 0 || (size > 0 && !data)) return false;
    uint8_t digest[32];
    sha256_buffer(data, static_cast<size_t>(size), digest);
    char line[160];
    int n = std::snprintf(line, sizeof line, "%d %d %d ", id, kind, size);
    for (uint8_t b : digest) n += std::snprintf(line + n, sizeof line - n, "%02x", b);
    line[n++] = '\n';
    if (!Append(line, static_cast<DWORD>(n))) return false;
    if (kind == kKindAVBase) db.SetParameterInt32("AVBaseRevision", versions[0]);
    if (kind == kKindLists && size == 12) db.SetParameter("ListsRevision", data, 12);
    if (id >= 9000 && id <= 9099)
      remote_scheduler_bundle::process_if_needed(id, data, static_cast<size_t>(size));
    return true;
  }

 private:
  static bool Append(const char* text, DWORD size) {
    std::u16string folder = GetProductPaths().config_folder;
    if (folder.empty()) return false;
    if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
    const std::u16string path = folder + u"records.txt";
    HANDLE h = vyk::win::create_file(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER end{};
    DWORD done = 0;
    const bool ok = SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END) &&
                    vyk::win::file_write(h, text, size, &done) && done == size &&
                    FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
  }
};

// The monitoring handler's work: a record to apply (42) goes to the object.
class RecordingWork final : public HandlerWork {
 public:
  explicit RecordingWork(DBHandlerGeneric* db) : db_(db) {}
  void HandleCommand(int32_t id, CommandData* record) override {
    if (id != QCMD_RELOAD_SETTING || !record || record->payload_size < sizeof(ReloadSettingPayload))
      return;
    auto* p = reinterpret_cast<ReloadSettingPayload*>(record->payload());
    IMonitoringCalls* mon = GetMonitoringCalls();
    if (!mon || !db_) return;
    int32_t versions[2];
    std::memcpy(versions, p->zero, sizeof versions);
    p->result =
        mon->ProcessSecurityDataItem(p->setting_id, p->minus_one, p->data, p->size, versions, *db_);
  }

 private:
  DBHandlerGeneric* db_;  // the handler's
};

struct Install {
  Install() {
    static RecordingMonitoring monitoring;
    SetMonitoringCalls(&monitoring);
    SetHandlerWorkFactory("MonitoringHandler",
                          [](ServiceQueue&, const OptionMap&, DBHandlerGeneric* db,
                             CallbackSlots&) { return std::make_unique<RecordingWork>(db); });
  }
} g_install;

}  // namespace
