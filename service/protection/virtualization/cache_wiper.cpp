#include "service/protection/virtualization/cache_wiper.h"

#include <cstring>
#include <memory>

#include "common/applog.h"
#include "common/win_paths.h"
#include "platform/base/le.h"
#include "platform/win/crypt.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/sync/sync.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_value.h"

namespace {

constexpr uint32_t kParamWipingWorkingOffset = 0xFFFF0024;
constexpr const char* kWho = "virt_cache_wiper::WipingCacheThread";

// Releases the provider when the wipe ends, whichever way.
struct Provider {
  HCRYPTPROV h = 0;
  Provider() {
    if (!CryptAcquireContextW(&h, nullptr, nullptr, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&h, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      h = 0;
  }
  ~Provider() {
    if (h) CryptReleaseContext(h, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
};

}  // namespace

virt_cache_wiper::virt_cache_wiper() : stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

virt_cache_wiper::~virt_cache_wiper() {
  Stop();
  if (stop_event_) CloseHandle(stop_event_);
}

void virt_cache_wiper::Setup(DBHandlerGeneric* db, std::string file, bool wipe_enabled) {
  db_ = db;
  file_ = std::move(file);
  wipe_enabled_ = wipe_enabled;
}

void virt_cache_wiper::LoadOffset() {
  if (!db_) return;
  auto v = db_->GetParameter(GetParameterName(kParamWipingWorkingOffset));
  if (v && v->size() == 8) offset_.store(vyk::le64(v->data()));
}

void virt_cache_wiper::StoreOffset() {
  if (!db_) return;
  uint8_t b[8];
  vyk::le64(b, offset_.load());
  db_->SetParameter(GetParameterName(kParamWipingWorkingOffset), b, sizeof b);
}

bool virt_cache_wiper::Start() {
  if (thread_.joinable() || !stop_event_ || WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0)
    return false;
  thread_ = std::thread([this] { WipingCacheThread(); });
  return true;
}

void virt_cache_wiper::Stop() {
  if (stop_event_) SetEvent(stop_event_);
  // A block is 32 KiB: the thread sees the stop within one write, so it is
  // joined rather than given up on.
  if (thread_.joinable()) thread_.join();
}

void virt_cache_wiper::Join() {
  if (thread_.joinable()) thread_.join();
}

bool virt_cache_wiper::StopRequested() const {
  return stop_event_ && WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0;
}

void virt_cache_wiper::ResetAndDelete() {
  offset_.store(0);
  if (!file_.empty()) DeleteFileW(win::from_pathname_cp(file_.c_str()).c_str());
}

bool virt_cache_wiper::Wipe(HANDLE file, uint64_t size) {
  Provider provider;
  uint64_t off = offset_.load();
  if (off == 0 || off >= size) off = 0;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<int64_t>(off);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return true;
  offset_.store(off);
  applog_write(7, kWho, "Wiping from %llu of %llu bytes", static_cast<unsigned long long>(off),
               static_cast<unsigned long long>(size));
  while (off < size) {
    // Fresh memory for each block, as the random bytes are.
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[kBlockSize]());
    if (!block) return true;
    if (provider.h) CryptGenRandom(provider.h, kBlockSize, block.get());
    // The last block stops at the end: the wipe never grows the file.
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(kBlockSize, size - off));
    DWORD put = 0;
    if (!WriteFile(file, block.get(), want, &put, nullptr) || put == 0) return true;
    off += put;
    offset_.store(off);
    if (off < size && WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0) {
      applog_write(7, kWho, "Stopped at %llu", static_cast<unsigned long long>(off));
      return false;
    }
  }
  return true;
}

void virt_cache_wiper::WipingCacheThread() {
  applog_write(1, kWho, "STARTED THREAD - %i", static_cast<int>(GetCurrentThreadId()));
  if (file_.empty()) return;
  const std::u16string wide = win::from_pathname_cp(file_.c_str());
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (wipe_enabled_) {
    HANDLE f = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      applog_write(3, kWho, "Cannot open file - %i", static_cast<int>(GetLastError()));
    } else {
      LARGE_INTEGER size{};
      bool ended = true;
      if (!GetFileSizeEx(f, &size) || size.QuadPart <= 0)
        applog_write(3, kWho, "Cannot GetFileSizeEx - %i", static_cast<int>(GetLastError()));
      else
        ended = Wipe(f, static_cast<uint64_t>(size.QuadPart));
      CloseHandle(f);
      // Stopped: the file stays, and the offset for the next run.
      if (!ended) return;
    }
  }
  offset_.store(0);
  if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    applog_write(3, kWho, "DeleteFile(`%s`) failed %d", file_.c_str(),
                 static_cast<int>(GetLastError()));
}
