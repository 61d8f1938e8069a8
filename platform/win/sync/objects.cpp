// Events, mutexes and semaphores: the process-local kinds, and the entry
// points that pick the local or the named form.
#include "platform/win/sync/sync_internal.h"

namespace vyk::win {
namespace {

class LocalEvent final : public LocalWaitable {
 public:
  LocalEvent(bool manual, bool initial) : manual_(manual), signaled_(initial) {}

  bool try_acquire(bool*) override {
    if (!signaled_) return false;
    if (!manual_) signaled_ = false;
    return true;
  }
  void undo_acquire(bool) override {
    if (!manual_) {
      signaled_ = true;
      signal_changed();
    }
  }
  bool maybe_ready() override { return signaled_; }

  DWORD set_event(bool on) override {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    signaled_ = on;
    if (on) signal_changed();
    return ERROR_SUCCESS;
  }

 private:
  const bool manual_;
  bool signaled_;  // dispatcher lock
};

class LocalSemaphore final : public LocalWaitable {
 public:
  LocalSemaphore(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}

  bool try_acquire(bool*) override {
    if (count_ == 0) return false;
    --count_;
    return true;
  }
  void undo_acquire(bool) override {
    ++count_;
    signal_changed();
  }
  bool maybe_ready() override { return count_ > 0; }

  DWORD release_semaphore(LONG n, LONG* prev) override {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    if (n > max_ - count_) return ERROR_TOO_MANY_POSTS;
    if (prev) *prev = count_;
    count_ += n;
    signal_changed();
    return ERROR_SUCCESS;
  }

 private:
  LONG count_;  // dispatcher lock
  const LONG max_;
};

bool has_name(PCWSTR name) { return name != nullptr && name[0] != 0; }

}  // namespace

// ---- LocalMutex ----

bool LocalMutex::try_acquire(bool* abandoned) {
  Thread* self = current_thread();
  if (owner_ == self) {
    ++recursion_;
    return true;
  }
  if (owner_ != nullptr) return false;
  owner_ = self;
  recursion_ = 1;
  self->owned_.push_back(this);
  *abandoned = abandoned_;
  abandoned_ = false;
  return true;
}

void LocalMutex::undo_acquire(bool abandoned) {
  if (--recursion_ != 0) return;
  auto& owned = owner_->owned_;
  std::erase(owned, this);
  owner_ = nullptr;
  abandoned_ = abandoned;
  signal_changed();
}

bool LocalMutex::maybe_ready() { return owner_ == nullptr || owner_ == current_thread(); }

DWORD LocalMutex::release_mutex() {
  Thread* self = current_thread();
  std::lock_guard<std::mutex> lk(dispatcher_lock());
  if (owner_ != self) return ERROR_NOT_OWNER;
  if (--recursion_ == 0) {
    std::erase(self->owned_, this);
    owner_ = nullptr;
    signal_changed();
  }
  return ERROR_SUCCESS;
}

void LocalMutex::abandon_locked() {
  owner_ = nullptr;
  recursion_ = 0;
  abandoned_ = true;
  signal_changed();
}

void LocalMutex::on_last_handle_closed() {
  // An owner thread must not keep a pointer to a mutex that may go away.
  std::lock_guard<std::mutex> lk(dispatcher_lock());
  if (owner_) std::erase(owner_->owned_, this);
  owner_ = nullptr;
}

}  // namespace vyk::win

using namespace vyk::win;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, PCWSTR name) {
  if (has_name(name)) {
    NamedInit init;
    init.manual_reset = manual_reset != FALSE;
    init.initial_state = initial_state != FALSE;
    return named_create_or_open(NamedKind::event, name, true, EVENT_ALL_ACCESS, init);
  }
  SetLastError(ERROR_SUCCESS);
  if (HandleObject* e = new_unnamed_event(manual_reset != FALSE, initial_state != FALSE))
    return publish(e);
  return publish(new LocalEvent(manual_reset != FALSE, initial_state != FALSE));
}

HANDLE OpenEventW(DWORD access, BOOL, PCWSTR name) {
  return named_create_or_open(NamedKind::event, name, false, access, NamedInit{});
}

namespace {

// Runs one of the kind-specific operations on a handle.
template <class Op>
BOOL on_waitable(HANDLE h, Op op) {
  ObjectRef ref = resolve(h);
  if (!ref) return FALSE;
  Waitable* w = ref.get()->as_waitable();
  const DWORD err = w ? op(w) : ERROR_INVALID_HANDLE;
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

BOOL set_event(HANDLE h, bool on) {
  return on_waitable(h, [on](Waitable* w) { return w->set_event(on); });
}

}  // namespace

BOOL SetEvent(HANDLE h) { return set_event(h, true); }
BOOL ResetEvent(HANDLE h) { return set_event(h, false); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, PCWSTR name) {
  if (has_name(name)) {
    NamedInit init;
    init.initial_state = initial_owner != FALSE;
    return named_create_or_open(NamedKind::mutex, name, true, MUTEX_ALL_ACCESS, init);
  }
  auto* m = new LocalMutex();
  HANDLE h = publish(m);
  if (initial_owner) {
    current_thread();  // adopt before taking the lock
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    bool abandoned = false;
    m->try_acquire(&abandoned);
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenMutexW(DWORD access, BOOL, PCWSTR name) {
  return named_create_or_open(NamedKind::mutex, name, false, access, NamedInit{});
}

BOOL ReleaseMutex(HANDLE h) {
  return on_waitable(h, [](Waitable* w) { return w->release_mutex(); });
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, PCWSTR name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (has_name(name)) {
    NamedInit init;
    init.initial_count = initial;
    init.maximum_count = maximum;
    return named_create_or_open(NamedKind::semaphore, name, true, SEMAPHORE_ALL_ACCESS, init);
  }
  SetLastError(ERROR_SUCCESS);
  return publish(new LocalSemaphore(initial, maximum));
}

HANDLE OpenSemaphoreW(DWORD access, BOOL, PCWSTR name) {
  return named_create_or_open(NamedKind::semaphore, name, false, access, NamedInit{});
}

BOOL ReleaseSemaphore(HANDLE h, LONG release, LPLONG previous) {
  if (release <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return on_waitable(h, [&](Waitable* w) { return w->release_semaphore(release, previous); });
}
