// Threads, their handles and their APC queues.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <unordered_map>

#include "platform/win/sync/sync_internal.h"

namespace vyk::win {
namespace {

pid_t sys_gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Threads of this process by id, for OpenThread. Dispatcher lock.
std::unordered_map<DWORD, Thread*>& thread_table() {
  static auto* m = new std::unordered_map<DWORD, Thread*>();
  return *m;
}

void thread_ended(Thread* t, DWORD code);

// Owns the calling thread's reference to its object; ending the thread ends
// the object (for adopted threads; created threads end it themselves).
struct ThreadSlot {
  Thread* thread = nullptr;
  ~ThreadSlot() {
    if (thread) thread_ended(thread, 0);
  }
};
thread_local ThreadSlot t_slot;

void register_thread(Thread* t) {
  std::lock_guard<std::mutex> lk(dispatcher_lock());
  thread_table()[static_cast<DWORD>(t->tid())] = t;
}

void thread_ended(Thread* t, DWORD code) {
  std::deque<Apc> dropped;
  {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    t->exited_ = true;
    t->exit_code_ = code;
    for (LocalMutex* m : t->owned_) m->abandon_locked();
    t->owned_.clear();
    dropped.swap(t->apcs_);
    auto& table = thread_table();
    auto it = table.find(static_cast<DWORD>(t->tid()));
    if (it != table.end() && it->second == t) table.erase(it);
    notify(t->wait_word());
  }
  for (const Apc& a : dropped) {
    if (a.timer) release_timer_ref(a.timer);
  }
  t_slot.thread = nullptr;
  t->release();
}

struct StartBlock {
  Thread* thread;
  LPTHREAD_START_ROUTINE fn;
  LPVOID arg;
};

void* thread_main(void* p) {
  StartBlock sb = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  Thread* t = sb.thread;
  t->tid_.store(sys_gettid(), std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<int*>(&t->tid_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
  t_slot.thread = t;
  register_thread(t);
  // CREATE_SUSPENDED: wait here until ResumeThread.
  while (t->suspended_.load(std::memory_order_acquire) != 0) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&t->suspended_), FUTEX_WAIT_PRIVATE, 1u, nullptr,
            nullptr, 0);
  }
  const DWORD code = sb.fn(sb.arg);
  thread_ended(t, code);
  return nullptr;
}

int nice_for(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
      return 19;
    case THREAD_PRIORITY_LOWEST:
      return 10;
    case THREAD_PRIORITY_BELOW_NORMAL:
      return 5;
    case THREAD_PRIORITY_NORMAL:
      return 0;
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return -5;
    case THREAD_PRIORITY_HIGHEST:
      return -10;
    case THREAD_PRIORITY_TIME_CRITICAL:
      return -20;
    default:
      return INT_MIN;
  }
}

}  // namespace

Thread* current_thread() {
  if (t_slot.thread == nullptr) {
    install_fork_handlers();
    auto* t = new Thread(sys_gettid());
    t_slot.thread = t;
    register_thread(t);
  }
  return t_slot.thread;
}

void thread_after_fork_child() {
  // Only the forking thread lives on in the child, under a new id.
  Thread* t = t_slot.thread;
  auto& table = thread_table();
  table.clear();
  if (t) {
    t->tid_.store(sys_gettid(), std::memory_order_relaxed);
    table[static_cast<DWORD>(t->tid())] = t;
  }
}

}  // namespace vyk::win

using namespace vyk::win;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE fn, LPVOID arg,
                    DWORD flags, LPDWORD tid) {
  if (fn == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  install_fork_handlers();
  auto* t = new Thread(0);
  if (flags & CREATE_SUSPENDED) t->suspended_.store(1, std::memory_order_relaxed);
  t->add_ref();  // the running thread's reference
  HANDLE h = publish(t);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0)
    pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stack_size, PTHREAD_STACK_MIN));
  auto* sb = new StartBlock{t, fn, arg};
  pthread_t pt;
  const int rc = pthread_create(&pt, &attr, thread_main, sb);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete sb;
    t->release();
    CloseHandle(h);
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : vyk::win32_from_errno(rc));
    return nullptr;
  }
  // The id is known once the thread runs; wait for it so the caller gets it.
  while (t->tid_.load(std::memory_order_acquire) == 0)
    syscall(SYS_futex, reinterpret_cast<int*>(&t->tid_), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr,
            0);
  if (tid) *tid = static_cast<DWORD>(t->tid());
  return h;
}

uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(WINAPI* fn)(void*),
                         void* arg, unsigned flags, unsigned* tid) {
  DWORD id = 0;
  HANDLE h =
      CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size, fn, arg, flags, &id);
  if (h == nullptr) {
    errno = EAGAIN;
    return 0;
  }
  if (tid) *tid = id;
  return reinterpret_cast<uintptr_t>(h);
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(current_thread()->tid()); }

HANDLE GetCurrentThread() { return current_thread_pseudo(); }

HANDLE OpenThread(DWORD access, BOOL, DWORD tid) {
  Thread* t = nullptr;
  {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    auto& table = thread_table();
    auto it = table.find(tid);
    if (it != table.end()) {
      t = it->second;
      t->add_ref();
    }
  }
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  (void)access;
  HANDLE h = share_handle(t);
  t->release();
  return h;
}

DWORD GetThreadId(HANDLE thread) {
  ObjectRef ref;
  Thread* t = resolve_as<Thread>(thread, ref);
  return t ? static_cast<DWORD>(t->tid()) : 0;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD code) {
  ObjectRef ref;
  Thread* t = resolve_as<Thread>(thread, ref);
  if (t == nullptr) return FALSE;
  if (code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(dispatcher_lock());
  *code = t->exit_code_;
  return TRUE;
}

DWORD ResumeThread(HANDLE thread) {
  ObjectRef ref;
  Thread* t = resolve_as<Thread>(thread, ref);
  if (t == nullptr) return static_cast<DWORD>(-1);
  if (t->suspended_.exchange(0, std::memory_order_acq_rel) == 0) return 0;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&t->suspended_), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
  return 1;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  ObjectRef ref;
  Thread* t = resolve_as<Thread>(thread, ref);
  if (t == nullptr) return FALSE;
  const int nice = nice_for(priority);
  if (nice == INT_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Best effort: raising priority needs a privilege this process may lack.
  setpriority(PRIO_PROCESS, static_cast<id_t>(t->tid()), nice);
  std::lock_guard<std::mutex> lk(dispatcher_lock());
  t->priority_ = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  ObjectRef ref;
  Thread* t = resolve_as<Thread>(thread, ref);
  if (t == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard<std::mutex> lk(dispatcher_lock());
  return t->priority_;
}

DWORD QueueUserAPC(PAPCFUNC fn, HANDLE thread, ULONG_PTR data) {
  if (fn == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ObjectRef ref;
  Thread* t = resolve_as<Thread>(thread, ref);
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lk(dispatcher_lock());
  if (t->exited_) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  queue_apc_locked(t, Apc{fn, data, nullptr});
  return 1;
}
