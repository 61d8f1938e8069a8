// Scoped holders of handles, keys and memory. Each owns one resource and
// releases it in its destructor through a closer that logs a failed release
// (level 4, the error as its only argument). None is copyable.
#pragma once
#include <cstddef>
#include <cstdlib>

#include "platform/base/wintypes.h"
#include "platform/win/identity/identity.h"
#include "platform/win/registry/registry.h"
#include "platform/win/svc/svc.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/sync.h"

namespace win::details {

// Each answers 0 on success, else the Win32 error, and logs the failure
// under its own name ("win::details::log_CloseHandle", ...).
DWORD log_CloseHandle(HANDLE h);
DWORD log_RegCloseKey(HKEY key);
DWORD log_CloseServiceHandle(SC_HANDLE h);
DWORD log_LocalFree(HLOCAL p);
// Deletes a file (Windows or host path). A missing file is logged at level 7
// ("not found %s") and still answered as ERROR_FILE_NOT_FOUND.
DWORD log_DeleteFile(const char* path);
DWORD log_DeleteFile(const char16_t* path);

}  // namespace win::details

// A kernel HANDLE. NULL is the empty value; INVALID_HANDLE_VALUE is not, so
// callers store NULL for "no handle".
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = nullptr) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (h_) win::details::log_CloseHandle(h_);
  }

  // Closes the held handle unless it is empty or the same as h, then holds h.
  void Reset(HANDLE h = nullptr) {
    if (h_ && h_ != h) win::details::log_CloseHandle(h_);
    h_ = h;
  }
  ScopedHandle& operator=(HANDLE h) {
    Reset(h);
    return *this;
  }
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

class ScopedRegKey {
 public:
  explicit ScopedRegKey(HKEY key = nullptr) : key_(key) {}
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;
  ~ScopedRegKey() { Close(); }

  // Closes the held key and yields the empty slot, for the out-parameter of
  // RegOpenKeyExW / RegCreateKeyExW.
  HKEY* ReleaseAndGetAddressOf() {
    Close();
    return &key_;
  }
  HKEY Get() const { return key_; }

 private:
  void Close() {
    if (key_) win::details::log_RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY key_;
};

class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
  ~ScopedServiceHandle() {
    if (h_) win::details::log_CloseServiceHandle(h_);
  }
  void Reset(SC_HANDLE h = nullptr) {
    if (h_ && h_ != h) win::details::log_CloseServiceHandle(h_);
    h_ = h;
  }
  SC_HANDLE Get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// A LocalAlloc block.
class ScopedLocalMemory {
 public:
  explicit ScopedLocalMemory(HLOCAL p = nullptr) : p_(p) {}
  ScopedLocalMemory(const ScopedLocalMemory&) = delete;
  ScopedLocalMemory& operator=(const ScopedLocalMemory&) = delete;
  ~ScopedLocalMemory() {
    if (p_) win::details::log_LocalFree(p_);
  }
  HLOCAL Get() const { return p_; }

 private:
  HLOCAL p_;
};

// Holds an initialised critical section entered for its lifetime.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
  ~CriticalSectionLock() { LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION& cs_;
};

// A zero-filled malloc'ed UTF-16 buffer of n characters (none for n = 0).
// Data() is null when the allocation failed.
class WideBuffer {
 public:
  explicit WideBuffer(size_t n)
      : buf_(n ? static_cast<char16_t*>(std::calloc(n, sizeof(char16_t))) : nullptr),
        len_(buf_ ? n : 0) {}
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;
  virtual ~WideBuffer() { std::free(buf_); }

  char16_t* Data() const { return buf_; }
  size_t Length() const { return len_; }

 private:
  char16_t* buf_;
  size_t len_;
};
