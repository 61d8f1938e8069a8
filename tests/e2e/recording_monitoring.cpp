// The test variant of the core service (vykmon_recording): vykmon itself
// with a recording security data hook in its monitoring engine, so that the
// update install path is seen record by record on a booted machine. Never
// installed by the machine scripts; the update tests install it in place of
// vykmon.
//
// Each item the engine is handed becomes a line "id revision size sha256"
// of "records.txt" in the configuration folder. Record 100 raises
// "AVBaseRevision" to the container's revision; record 101 (12 bytes)
// becomes "ListsRevision". Ids 9000 to 9099 go on to the script library, as
// the engine's loaders do.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/comm/digests.h"
#include "service/comm/updater.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/store/product_paths.h"
#include "service/monitoring/monitoring.h"

namespace {

constexpr int32_t kAVBaseRecord = 100;
constexpr int32_t kListsRecord = 101;

std::u16string ConfigFile(const char16_t* name) {
  std::u16string folder = GetProductPaths().config_folder;
  if (folder.empty()) return folder;
  if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  return folder + name;
}

bool Append(const char* text, DWORD size) {
  const std::u16string path = ConfigFile(u"records.txt");
  if (path.empty()) return false;
  HANDLE h = vyk::win::create_file(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER end{};
  DWORD done = 0;
  const bool ok = SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END) &&
                  vyk::win::file_write(h, text, size, &done) && done == size && FlushFileBuffers(h);
  CloseHandle(h);
  return ok;
}

bool Record(Monitoring&, int32_t id, int32_t revision, const uint8_t* data, uint32_t size,
            const void*, DBHandlerGeneric& db) {
  if (size > 0 && !data) return false;
  uint8_t digest[32];
  sha256_buffer(data, size, digest);
  char line[160];
  int n = std::snprintf(line, sizeof line, "%d %d %u ", id, revision, size);
  for (uint8_t b : digest) n += std::snprintf(line + n, sizeof line - n, "%02x", b);
  line[n++] = '\n';
  if (!Append(line, static_cast<DWORD>(n))) return false;
  // While "records.hold" exists the hand-over stops after this record, so
  // that a test can kill the service in the middle of an install.
  const std::u16string hold = ConfigFile(u"records.hold");
  while (GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(50);
  if (id == kAVBaseRecord) db.SetParameterInt32("AVBaseRevision", revision);
  if (id == kListsRecord && size == 12) db.SetParameter("ListsRevision", data, 12);
  if (id >= 9000 && id <= 9099) remote_scheduler_bundle::process_if_needed(id, data, size);
  return true;
}

// Before main: the engine reads its hooks from Init on.
struct Install {
  Install() {
    Monitoring::Hooks hooks;
    hooks.security_item = Record;
    Monitoring::SetHooks(std::move(hooks));
  }
} g_install;

}  // namespace
