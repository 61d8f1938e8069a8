// The start-up area enumerators: registry values, subkeys and trees, the
// files of a folder, the scheduled tasks.
#include <cstring>

#include "common/applog.h"
#include "platform/com/inproc.h"
#include "platform/win/files.h"
#include "service/monitoring/startup_areas.h"

namespace StartupAreas {

namespace {

constexpr DWORD kValueNameChars = 16383;
constexpr DWORD kKeyNameChars = 255;

// Task Scheduler classes and interfaces.
constexpr GUID kTaskSchedulerClass = {
    0x148BD52A, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
constexpr GUID kTaskSchedulerInterface = {
    0x148BD527, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
constexpr GUID kTaskServiceClass = {
    0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
constexpr GUID kTaskServiceInterface = {
    0x2FABA4C7, 0x4DA9, 0x4013, {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};

}  // namespace

HKEY RootHandle(int32_t root) {
  return reinterpret_cast<HKEY>(static_cast<uintptr_t>(static_cast<uint32_t>(root)));
}

bool RegistryHasTwoViews() { return true; }

// ---- values ----

RegistryValuesEnumerator::RegistryValuesEnumerator(int32_t root, std::u16string key, bool two_views)
    : root_(root),
      key_(std::move(key)),
      passes_(two_views ? 2 : 1),
      name_(kValueNameChars + 1),
      data_(1024) {}

RegistryValuesEnumerator::~RegistryValuesEnumerator() {
  if (handle_) RegCloseKey(handle_);
}

std::u16string RegistryValuesEnumerator::GetName() const { return RootName(root_) + u"\\" + key_; }

bool RegistryValuesEnumerator::Open() {
  if (handle_) RegCloseKey(handle_);
  handle_ = nullptr;
  const REGSAM view = passes_ == 2 && pass_ == 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  opened_ = true;
  index_ = 0;
  if (RegOpenKeyExW(RootHandle(root_), key_.c_str(), 0, KEY_READ | view, &handle_) != ERROR_SUCCESS)
    return false;
  std::shared_ptr<vyk::reg::Store> store;
  vyk::reg::KeyId id = -1;
  std::u16string path;
  const bool known = vyk::reg::handle_target(handle_, &store, &id, &path);
  if (pass_ == 0)
    first_key_ = known ? id : -1;
  else
    replay_ = known && id == first_key_;
  return true;
}

std::unique_ptr<AreaItem> RegistryValuesEnumerator::Next() {
  if (done_) return nullptr;
  if (!opened_ && !Open()) {
    done_ = true;
    return nullptr;
  }
  for (;;) {
    if (replay_) {
      if (index_ >= first_pass_.size()) {
        done_ = true;
        return nullptr;
      }
      const Value& v = first_pass_[index_++];
      return std::make_unique<RegistryValueItem>(RegistryValueArea(root_, key_, v.name, false),
                                                 v.data);
    }
    // One read with the data where it fits; again with the size it names
    // when it does not.
    DWORD name_chars = kValueNameChars + 1, type = 0, size = static_cast<DWORD>(data_.size());
    LSTATUS e = RegEnumValueW(handle_, index_, name_.data(), &name_chars, nullptr, &type,
                              data_.data(), &size);
    if (e == ERROR_MORE_DATA) {
      if (size < data_.size()) return nullptr;  // the name does not fit: no value of the registry
      data_.resize(size + sizeof(char16_t));
      continue;
    }
    if (e == ERROR_NO_MORE_ITEMS) {
      if (++pass_ < passes_) {
        if (!Open()) {
          done_ = true;
          return nullptr;
        }
        continue;
      }
      done_ = true;
      return nullptr;
    }
    if (e != ERROR_SUCCESS) return nullptr;
    ++index_;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) continue;
    const bool view64 = passes_ == 2 && pass_ == 0;
    Value v{std::u16string(name_.data(), name_chars), std::u16string(size / 2, u'\0')};
    std::memcpy(v.data.data(), data_.data(), size / 2 * sizeof(char16_t));
    if (view64) first_pass_.push_back(v);
    return std::make_unique<RegistryValueItem>(RegistryValueArea(root_, key_, v.name, view64),
                                               std::move(v.data));
  }
}

// ---- subkeys and trees ----

RegistrySubkeysEnumerator::RegistrySubkeysEnumerator(int32_t root, std::u16string key,
                                                     bool two_views)
    : root_(root), key_(std::move(key)), two_views_(two_views) {}

RegistrySubkeysEnumerator::~RegistrySubkeysEnumerator() {
  if (handle_) RegCloseKey(handle_);
}

std::u16string RegistrySubkeysEnumerator::GetName() const { return RootName(root_) + u"\\" + key_; }

std::unique_ptr<AreaEnumerator> RegistrySubkeysEnumerator::MakeChild(
    const std::u16string& key) const {
  return std::make_unique<RegistryValuesEnumerator>(root_, key, two_views_);
}

std::unique_ptr<AreaEnumerator> RegistryTreeEnumerator::MakeChild(const std::u16string& key) const {
  return std::make_unique<RegistrySubkeysEnumerator>(root_, key, two_views_);
}

std::unique_ptr<AreaItem> RegistrySubkeysEnumerator::Next() {
  if (done_) return nullptr;
  if (!opened_) {
    opened_ = true;
    if (RegOpenKeyExW(RootHandle(root_), key_.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &handle_) !=
        ERROR_SUCCESS) {
      handle_ = nullptr;
      done_ = true;
      return nullptr;
    }
  }
  while (child_) {
    if (std::unique_ptr<AreaItem> item = child_->Next()) return item;
    child_.reset();  // done, or failed: the walk goes on with the next subkey
  }
  char16_t name[kKeyNameChars + 1];
  DWORD chars = kKeyNameChars + 1;
  const LSTATUS e =
      RegEnumKeyExW(handle_, index_, name, &chars, nullptr, nullptr, nullptr, nullptr);
  if (e == ERROR_NO_MORE_ITEMS) {
    done_ = true;
    return nullptr;
  }
  if (e != ERROR_SUCCESS) return nullptr;
  ++index_;
  const std::u16string sub(name, chars);
  const std::u16string path = key_ + u"\\" + sub;
  child_ = MakeChild(path);
  return std::make_unique<RegistryKeyItem>(RegistryKeyArea(root_, path, false), sub);
}

// ---- folders ----

FolderFilesEnumerator::~FolderFilesEnumerator() {
  if (find_ && find_ != INVALID_HANDLE_VALUE) FindClose(find_);
}

std::unique_ptr<AreaItem> FolderFilesEnumerator::Next() {
  while (!done_) {
    WIN32_FIND_DATAW data{};
    bool got;
    if (!find_) {
      find_ = FindFirstFileW((folder_ + u"\\*").c_str(), &data);
      got = find_ != INVALID_HANDLE_VALUE;
    } else {
      got = FindNextFileW(find_, &data) != FALSE;
    }
    if (!got) {
      done_ = true;
      break;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || data.nFileSizeLow == 0) continue;
    const std::u16string path = folder_ + u"\\" + data.cFileName;
    return std::make_unique<FileItem>(path, path);
  }
  return nullptr;
}

// ---- tasks ----

std::unique_ptr<AreaItem> TaskFolderEnumerator::Next() {
  if (done_) return nullptr;
  done_ = true;
  void* scheduler = nullptr;
  const HRESULT hr = CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER,
                                      kTaskSchedulerInterface, &scheduler);
  if (FAILED(hr))
    applog_write(4, "StartupAreas::TaskFolderEnumerator::Next", "CoCreateInstance failed %x",
                 static_cast<unsigned>(hr));
  return nullptr;
}

std::unique_ptr<AreaItem> TaskServiceEnumerator::Next() {
  if (done_) return nullptr;
  done_ = true;
  void* service = nullptr;
  const HRESULT hr = CoCreateInstance(kTaskServiceClass, nullptr, CLSCTX_INPROC_SERVER,
                                      kTaskServiceInterface, &service);
  if (FAILED(hr))
    applog_write(4, "StartupAreas::TaskServiceEnumerator::Next", "CoCreateInstance failed %x",
                 static_cast<unsigned>(hr));
  // A folder's tasks are counted, never yielded.
  return nullptr;
}

}  // namespace StartupAreas
