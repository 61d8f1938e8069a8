#include "platform/win/sync/section.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/sync/sync_internal.h"

namespace vyk::win {
namespace {

class Section final : public HandleObject {
 public:
  Section(int fd, uint64_t size, bool writable, std::string named_path = {})
      : fd_(fd), size_(size), writable_(writable), named_path_(std::move(named_path)) {}
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  bool writable() const { return writable_; }
  bool lend(LendInfo* out) override {
    out->kind = kLendSection;
    out->fd = fd_;
    out->offset = 0;
    return true;
  }

 protected:
  ~Section() override {
    if (named_path_.empty())
      ::close(fd_);
    else
      named_section_close(named_path_, fd_);
  }

 private:
  const int fd_;
  const uint64_t size_;
  const bool writable_;
  const std::string named_path_;  // the file of a named section
};

struct View {
  size_t length;
  ObjectRef section;
};

std::mutex g_views_mu;
std::map<const void*, View>& views() {  // guarded by g_views_mu
  static auto* v = new std::map<const void*, View>();
  return *v;
}

}  // namespace
}  // namespace vyk::win

using namespace vyk::win;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD size_high,
                          DWORD size_low, PCWSTR name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(size_high) << 32 | size_low;
  const DWORD page = protect & 0xFF;
  if (size == 0 || (page != PAGE_READONLY && page != PAGE_READWRITE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name && name[0]) {
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    std::string path;
    const int fd = named_section_open(std::u16string_view(name, vyk::u16len(name)), size, &existed,
                                      &error, &path);
    if (fd < 0) {
      SetLastError(error);
      return nullptr;
    }
    struct stat st {};
    const uint64_t have = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    HANDLE h = publish(new Section(fd, existed ? have : size, page == PAGE_READWRITE, path));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  }
  const int fd = ::memfd_create("vyk-section", MFD_CLOEXEC);
  if (fd < 0) {
    SetLastError(vyk::win32_from_errno(errno));
    return nullptr;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int e = errno;
    ::close(fd);
    SetLastError(vyk::win32_from_errno(e));
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return publish(new Section(fd, size, page == PAGE_READWRITE));
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
  ObjectRef holder;
  Section* s = resolve_as<Section>(mapping, holder);
  if (!s) return nullptr;
  const uint64_t offset = static_cast<uint64_t>(offset_high) << 32 | offset_low;
  if (offset % 65536) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  const bool write = access & (FILE_MAP_WRITE | 0x000F0000);
  if (offset >= s->size() || (bytes && bytes > s->size() - offset) || (write && !s->writable())) {
    SetLastError(write && !s->writable() ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t length = bytes ? bytes : static_cast<size_t>(s->size() - offset);
  void* p = ::mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, s->fd(),
                   static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_views_mu);
  views().emplace(p, View{length, std::move(holder)});
  SetLastError(ERROR_SUCCESS);
  return p;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  View v;
  {
    std::lock_guard<std::mutex> lock(g_views_mu);
    auto it = views().find(base);
    if (it == views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    v = std::move(it->second);
    views().erase(it);
  }
  ::munmap(const_cast<void*>(base), v.length);
  return TRUE;
}
