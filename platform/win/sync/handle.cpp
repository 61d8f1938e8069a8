#include "platform/win/sync/handle.h"

#include <mutex>
#include <unordered_set>

#include "platform/win/sync/sync_internal.h"

namespace {

thread_local DWORD t_last_error = 0;

// Open objects. A handle is valid exactly while its object is in this set,
// so a stale or made-up handle is refused instead of dereferenced.
std::unordered_set<vyk::win::HandleObject*>& live_objects() {
  static auto* set = new std::unordered_set<vyk::win::HandleObject*>();
  return *set;
}

HANDLE current_process_pseudo() { return INVALID_HANDLE_VALUE; }

}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD err) { t_last_error = err; }

HANDLE GetCurrentProcess() { return current_process_pseudo(); }

namespace vyk::win {

std::mutex& handle_registry_lock() {
  static auto* m = new std::mutex();
  return *m;
}

void HandleObject::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

HandleObject* HandleObject::duplicate(DWORD, bool) { return this; }

ObjectRef& ObjectRef::operator=(ObjectRef&& o) noexcept {
  if (this != &o) {
    if (obj_) obj_->release();
    obj_ = o.obj_;
    o.obj_ = nullptr;
  }
  return *this;
}

HANDLE publish(HandleObject* obj) {
  install_fork_handlers();
  std::lock_guard<std::mutex> lk(handle_registry_lock());
  obj->handles_.store(1, std::memory_order_relaxed);
  live_objects().insert(obj);
  return obj;
}

HANDLE share_handle(HandleObject* obj) {
  std::lock_guard<std::mutex> lk(handle_registry_lock());
  obj->add_ref();
  if (obj->handles_.fetch_add(1, std::memory_order_relaxed) == 0) live_objects().insert(obj);
  return obj;
}

ObjectRef resolve(HANDLE h) {
  if (h == current_thread_pseudo()) {
    HandleObject* t = current_thread();
    t->add_ref();
    return ObjectRef(t);
  }
  {
    std::lock_guard<std::mutex> lk(handle_registry_lock());
    auto& live = live_objects();
    if (h != nullptr && live.count(h) != 0) {
      h->add_ref();
      return ObjectRef(h);
    }
  }
  ::SetLastError(ERROR_INVALID_HANDLE);
  return ObjectRef();
}

bool resolve_many(const HANDLE* handles, DWORD n, HandleObject** out) {
  std::lock_guard<std::mutex> lk(handle_registry_lock());
  auto& live = live_objects();
  for (DWORD i = 0; i < n; ++i) {
    HANDLE h = handles[i];
    if (h == current_thread_pseudo()) {
      // current_thread() takes the dispatcher lock only on a thread's first
      // use, and callers adopt their thread before calling here.
      h = current_thread();
    } else if (h == nullptr || live.count(h) == 0) {
      return false;
    }
    out[i] = h;
  }
  for (DWORD i = 0; i < n; ++i) out[i]->add_ref();
  return true;
}

}  // namespace vyk::win

using vyk::win::HandleObject;

BOOL CloseHandle(HANDLE h) {
  if (h == vyk::win::current_thread_pseudo() || h == current_process_pseudo()) return TRUE;
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(vyk::win::handle_registry_lock());
    auto& live = live_objects();
    auto it = h ? live.find(h) : live.end();
    if (it == live.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (h->handles_.fetch_sub(1, std::memory_order_relaxed) == 1) {
      live.erase(it);
      last = true;
    }
  }
  if (last) h->on_last_handle_closed();
  h->release();
  return TRUE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD access, BOOL, DWORD options) {
  if (source_process != current_process_pseudo() || target_process != current_process_pseudo() ||
      target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vyk::win::ObjectRef ref = vyk::win::resolve(source);
  if (!ref) return FALSE;
  HandleObject* obj = ref.get();
  HandleObject* dup = obj->duplicate(access, (options & DUPLICATE_SAME_ACCESS) != 0);
  if (dup == nullptr) return FALSE;
  if (dup == obj) {
    *target = vyk::win::share_handle(obj);
  } else {
    *target = vyk::win::publish(dup);
  }
  // A duplicated pseudo handle has nothing to close.
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(source);
  return TRUE;
}

BOOL GetHandleInformation(HANDLE h, DWORD* flags) {
  vyk::win::ObjectRef holder = vyk::win::resolve(h);
  if (!holder) return FALSE;
  if (!flags) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *flags = holder.get()->handle_flags();
  return TRUE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  vyk::win::ObjectRef holder = vyk::win::resolve(h);
  if (!holder) return FALSE;
  holder.get()->set_handle_flags(mask & (HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE),
                                 flags);
  return TRUE;
}
