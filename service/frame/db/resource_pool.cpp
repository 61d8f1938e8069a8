#include "service/frame/db/resource_pool.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/applog.h"
#include "platform/win/sync/sync.h"
#include "service/frame/db/connection.h"
#include "service/frame/db/sqlite_db.h"

namespace resource_pool {

namespace {
constexpr const char* kManagerName =
    "resource_pool::manager<class resource_pool::sqlitedb_factory<class SQLiteDB>,class "
    "resource_pool::fixed_pool_strategy,class resource_pool::default_trace,class "
    "resource_pool::win32_mutex,class resource_pool::win32_event>";

[[noreturn]] void ThrowSystem(const char* where) {
  throw std::system_error(int(GetLastError()), std::system_category(), where);
}
}  // namespace

void report_os_warning(const char* where) {
  applog_write(5, "resource_pool::report_os_warning", "os warning in %s", where);
}

// ---- lock and event ----

win32_mutex::win32_mutex() : h_(CreateMutexW(nullptr, FALSE, nullptr)) {
  if (!h_) ThrowSystem("resource_pool::win32_mutex::win32_mutex");
}

win32_mutex::~win32_mutex() {
  if (!CloseHandle(h_)) report_os_warning("resource_pool::win32_mutex::~win32_mutex");
}

void win32_mutex::lock() {
  for (;;) {
    DWORD r = WaitForSingleObjectEx(h_, INFINITE, TRUE);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_IO_COMPLETION) continue;
    if (r == WAIT_ABANDONED) {
      // The previous holder ended without releasing; start over cleanly.
      ReleaseMutex(h_);
      continue;
    }
    throw std::runtime_error("resource_pool::win32_mutex::lock");
  }
}

void win32_mutex::unlock() {
  if (!ReleaseMutex(h_)) report_os_warning("resource_pool::win32_mutex::unlock");
}

win32_event::win32_event() : h_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (!h_) ThrowSystem("resource_pool::win32_event::win32_event");
}

win32_event::~win32_event() {
  if (!CloseHandle(h_)) report_os_warning("resource_pool::win32_event::~win32_event");
}

void win32_event::wait() {
  for (;;) {
    DWORD r = WaitForSingleObjectEx(h_, INFINITE, TRUE);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_IO_COMPLETION) continue;
    ThrowSystem("resource_pool::win32_event::wait");
  }
}

void win32_event::notify() {
  if (!SetEvent(h_)) report_os_warning("resource_pool::win32_event::notify");
}

// ---- trace ----

void default_trace::trace(int code) {
  switch (code) {
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
      throw std::runtime_error("resource pool error " + std::to_string(code));
    case 9:
      applog_write(2, "resource_pool::default_trace::trace", "resource leak %i", code);
      return;
    default:
      applog_write(7, "resource_pool::default_trace::trace", "resource pool operation %i", code);
  }
}

// ---- factory ----

template <>
SQLiteDB* sqlitedb_factory<SQLiteDB>::create() {
  try {
    return OpenServiceConnection(path).release();
  } catch (const std::exception& e) {
    applog_write(2, "resource_pool::sqlitedb_factory<class SQLiteDB>::create", "%s", e.what());
    return nullptr;
  }
}

template <>
void sqlitedb_factory<SQLiteDB>::destroy(SQLiteDB* c) {
  try {
    delete c;
  } catch (const std::exception& e) {
    applog_write(2, "resource_pool::sqlitedb_factory<class SQLiteDB>::destroy", "%s", e.what());
  }
}

// ---- manager ----

template <class F, class S, class T, class L, class E>
manager<F, S, T, L, E>::~manager() {
  scoped_lock<L> g(lock_);
  while (!idle_.empty()) {
    resource* c = idle_.back();
    idle_.pop_back();
    T::trace(6);
    factory_.destroy(c);
  }
  for (size_t i = 0; i < in_use_.size(); ++i) T::trace(9);
}

template <class F, class S, class T, class L, class E>
void manager<F, S, T, L, E>::rebalance(int op) {
  size_t target = strategy_.target_idle(in_use_.size(), idle_.size());
  if ((op == 0 && target > 1) || (op != 0 && target > 0)) wake_.notify();
  while (idle_.size() > target) {
    T::trace(4);
    resource* c = idle_.back();
    idle_.pop_back();
    factory_.destroy(c);
  }
  if (idle_.size() < target) {
    try {
      while (idle_.size() < target) {
        resource* c = factory_.create();
        if (!c) T::trace(7);
        idle_.push_back(c);
        T::trace(2);
      }
    } catch (...) {
      T::trace(8);
    }
  }
}

template <class F, class S, class T, class L, class E>
typename manager<F, S, T, L, E>::resource* manager<F, S, T, L, E>::try_allocate(size_t* in_use) {
  scoped_lock<L> g(lock_);
  rebalance(0);
  if (!idle_.empty()) {
    resource* c = idle_.back();
    idle_.pop_back();
    if (in_use_.count(c)) T::trace(12);
    T::trace(0);
    in_use_.insert(c);
    return c;
  }
  if (in_use) *in_use = in_use_.size();
  return nullptr;
}

template <class F, class S, class T, class L, class E>
typename manager<F, S, T, L, E>::resource* manager<F, S, T, L, E>::allocate() {
  for (;;) {
    size_t in_use = 0;
    if (resource* c = try_allocate(&in_use)) return c;
    if (in_use == 0) T::trace(13);
    applog_write(7, kManagerName, "Pool: start waiting connection.");
    wake_.wait();
  }
}

template <class F, class S, class T, class L, class E>
void manager<F, S, T, L, E>::release(resource* c) {
  if (!c) return;
  scoped_lock<L> g(lock_);
  if (!in_use_.erase(c)) T::trace(10);
  idle_.push_back(c);
  T::trace(1);
  rebalance(1);
}

template <class F, class S, class T, class L, class E>
void manager<F, S, T, L, E>::discard(resource* c) {
  if (!c) return;
  scoped_lock<L> g(lock_);
  if (!in_use_.erase(c)) T::trace(11);
  T::trace(5);
  // Destroyed before the replacement is opened, so the pool never holds
  // more than its size; the replacement failing leaves it destroyed too.
  factory_.destroy(c);
  rebalance(2);
}

template <class F, class S, class T, class L, class E>
void manager<F, S, T, L, E>::resize(unsigned n) {
  scoped_lock<L> g(lock_);
  strategy_.fixed_size = n;
  rebalance(3);
}

template class manager<sqlitedb_factory<SQLiteDB>, fixed_pool_strategy, default_trace, win32_mutex,
                       win32_event>;

}  // namespace resource_pool

namespace {
std::atomic<SQLitePool*> g_pool{nullptr};
}

SQLitePool* GetConnectionPool() { return g_pool.load(std::memory_order_acquire); }
void SetConnectionPool(SQLitePool* pool) { g_pool.store(pool, std::memory_order_release); }

bool ReplacePooledConnection(SQLiteDB** slot) {
  SQLitePool* pool = GetConnectionPool();
  if (!pool || !slot || !*slot || !pool->is_in_use(*slot)) return false;
  SQLiteDB* failed = *slot;
  *slot = nullptr;
  // Discard first: with every connection in use, waiting for a fresh one
  // while still holding the failed one would never end.
  pool->discard(failed);
  *slot = pool->allocate();
  return true;
}
