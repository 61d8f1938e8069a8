// The handle model of the Windows-shaped code: a HANDLE points to a
// reference-counted object derived from vyk::win::HandleObject. Every kind of
// handle (events, mutexes, semaphores, timers, threads, and later devices and
// files) is closed by the one CloseHandle.
//
// A component adds its own handle kind by deriving from HandleObject (or from
// vyk::win::Waitable in sync.h when the handle can be waited on), creating it
// with `new`, and returning `vyk::win::publish(obj)` to its caller. CloseHandle
// then calls the object's on_last_handle_closed() and drops the handle's
// reference; the object is deleted when its last reference goes.
//
// Handles are validated: a closed or made-up handle gives ERROR_INVALID_HANDLE
// instead of touching freed memory.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

namespace vyk::win {

class HandleObject;
class Waitable;

}  // namespace vyk::win

using HANDLE = vyk::win::HandleObject*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;

// Pseudo handles, as on Windows: -1 is both INVALID_HANDLE_VALUE and the
// current process; -2 is the current thread.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Access rights that the sync kit checks or accepts.
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;
constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x00000002;

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// Thread-local Win32 error of the calling thread.
DWORD GetLastError();
void SetLastError(DWORD err);

// Closes one handle of any kind. FALSE with ERROR_INVALID_HANDLE for null,
// INVALID_HANDLE_VALUE and handles that are not open. Closing the
// current-thread or current-process pseudo handle does nothing and succeeds.
BOOL CloseHandle(HANDLE h);

// The flags are kept per object: a duplicate shares them.
BOOL GetHandleInformation(HANDLE h, DWORD* flags);
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);

// The current-process pseudo handle (-1).
HANDLE GetCurrentProcess();

// Only within this process (both process handles must be GetCurrentProcess()).
// The duplicate is a new handle to the same object; a pseudo handle of the
// current thread becomes a real handle of it. `access` is ignored unless the
// object checks access (named objects do): then without DUPLICATE_SAME_ACCESS
// the new handle gets `access`.
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD access, BOOL inherit, DWORD options);

namespace vyk::win {

// What a handle lends a driver with a device request (device.h): its kind,
// a descriptor the object keeps open, and where in it the object lies.
constexpr uint32_t kLendEvent = 1;
constexpr uint32_t kLendSection = 2;
constexpr uint32_t kLendFile = 3;
struct LendInfo {
  uint32_t kind = 0;
  int fd = -1;
  uint64_t offset = 0;
};

// Base of every object a HANDLE can point to. Thread safety: the counts are
// atomic; everything else belongs to the derived class.
class HandleObject {
 public:
  HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  // References: one per open handle plus any the implementation holds (a
  // wait in progress, an armed timer, a running thread). The object is
  // deleted when the last one is dropped.
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  // Handle bookkeeping (CloseHandle / DuplicateHandle / publish).
  void add_handle() { handles_.fetch_add(1, std::memory_order_relaxed); }
  int handle_count() const { return handles_.load(std::memory_order_relaxed); }

  // Access the handle was opened with; kinds that check access compare it.
  DWORD granted_access() const { return access_; }
  void set_granted_access(DWORD a) { access_ = a; }

  // HANDLE_FLAG_INHERIT and the other handle flags (Get/SetHandleInformation).
  DWORD handle_flags() const { return flags_.load(std::memory_order_relaxed); }
  void set_handle_flags(DWORD mask, DWORD flags) {
    DWORD old = flags_.load(std::memory_order_relaxed);
    while (!flags_.compare_exchange_weak(old, (old & ~mask) | (flags & mask),
                                         std::memory_order_relaxed)) {
    }
  }

  // A new handle for DuplicateHandle. The default shares this object (one
  // more handle on it); kinds with per-handle state (named objects) return
  // a separate object. Null with the last error set on failure.
  virtual HandleObject* duplicate(DWORD access, bool same_access);

  // Non-null for kinds that can be waited on (see waitable.h).
  virtual Waitable* as_waitable() { return nullptr; }

  // Kinds a driver can be lent fill *out and answer true.
  virtual bool lend(LendInfo* out) {
    (void)out;
    return false;
  }

 protected:
  virtual ~HandleObject() = default;

  // Called once, when the last handle is closed, before the handle's reference
  // is dropped (cancel pending work, drop cross-process holds). Other
  // references may still be alive.
  virtual void on_last_handle_closed() {}

 private:
  friend BOOL(::CloseHandle)(HANDLE);
  friend HANDLE publish(HandleObject*);
  friend HANDLE share_handle(HandleObject*);
  std::atomic<int> refs_{1};
  std::atomic<int> handles_{0};
  DWORD access_ = GENERIC_ALL;
  std::atomic<DWORD> flags_{0};
};

// Makes a new object reachable as a handle: registers it and counts one
// handle that owns the object's initial reference. Returns the HANDLE.
HANDLE publish(HandleObject* obj);

// One more handle to an object the caller holds a reference on (also one
// that has no handle yet, such as an adopted thread). Returns the HANDLE.
HANDLE share_handle(HandleObject* obj);

// Holds one reference to an object looked up from a handle.
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(HandleObject* o) : obj_(o) {}  // adopts one reference
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
  ObjectRef& operator=(ObjectRef&& o) noexcept;
  ~ObjectRef() {
    if (obj_) obj_->release();
  }

  HandleObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  template <class T>
  T* as() const {
    return dynamic_cast<T*>(obj_);
  }

 private:
  HandleObject* obj_ = nullptr;
};

// Looks a handle up and takes a reference, so the object stays alive while
// the caller uses it even if another thread closes the handle. The
// current-thread pseudo handle resolves to the calling thread's object.
// Empty (and ERROR_INVALID_HANDLE set) when the handle is not open.
ObjectRef resolve(HANDLE h);

// Like resolve, but also requires the kind T; ERROR_INVALID_HANDLE otherwise.
template <class T>
T* resolve_as(HANDLE h, ObjectRef& holder) {
  holder = resolve(h);
  T* t = holder.as<T>();
  if (holder && !t) ::SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

// The current-thread pseudo handle value (-2), for comparisons.
inline HANDLE current_thread_pseudo() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

}  // namespace vyk::win
