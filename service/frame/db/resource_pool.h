// The process-wide pool of database connections. A fixed number of
// connections is opened at the first allocation and kept for the life of the
// process; handlers borrow one while they are open. All operations take the
// pool lock; allocate waits outside it, on an auto-reset wake-up event that
// rebalancing signals whenever a connection is there to be handed out.
//
// Failures are std::runtime_error with the text "resource pool error <n>":
// 7/8 a connection could not be created, 10 release of a connection not in
// use, 11 discard of one not in use, 12 an idle connection also in use,
// 13 nothing idle and nothing in use (size 0).
#pragma once
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/win/sync/handle.h"

class SQLiteDB;

namespace resource_pool {

// Logs "os warning in <where>" (level 5); used where a failure must not throw.
void report_os_warning(const char* where);

// An unnamed Windows mutex; waits are alertable, so APCs queued to the
// waiting thread run while it waits.
class win32_mutex {
 public:
  win32_mutex();
  ~win32_mutex();
  win32_mutex(const win32_mutex&) = delete;
  win32_mutex& operator=(const win32_mutex&) = delete;
  void lock();
  void unlock();

 private:
  HANDLE h_;
};

// An unnamed auto-reset event, initially not signalled: a notify with no
// waiter is kept for the next wait.
class win32_event {
 public:
  win32_event();
  ~win32_event();
  win32_event(const win32_event&) = delete;
  win32_event& operator=(const win32_event&) = delete;
  void wait();
  void notify();

 private:
  HANDLE h_;
};

template <class Lock>
class scoped_lock {
 public:
  explicit scoped_lock(Lock& l) : l_(l) { l_.lock(); }
  ~scoped_lock() { l_.unlock(); }
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

 private:
  Lock& l_;
};

// Operation codes: 0 handed out, 1 returned, 2 created, 4 surplus destroyed,
// 5 discarded, 6 destroyed at teardown; 9 a leak (logged); 7, 8, 10..13
// throw.
struct default_trace {
  static void trace(int code);
};

// Keeps in use + idle equal to the fixed size.
struct fixed_pool_strategy {
  unsigned fixed_size = 150;
  size_t target_idle(size_t in_use, size_t idle) const {
    if (in_use + idle == fixed_size) return idle;
    if (fixed_size < in_use) return 0;
    return fixed_size - in_use;
  }
};

// Opens service connections on the pool's database path.
template <class T>
struct sqlitedb_factory {
  std::u16string path;
  T* create();  // null on failure (logged)
  void destroy(T* c);
};

// Members are defined in resource_pool.cpp for the one instantiation the
// service uses (SQLitePool below).
template <class Factory, class Strategy, class Trace, class Lock, class Event>
class manager {
 public:
  using resource = std::remove_pointer_t<decltype(std::declval<Factory&>().create())>;

  manager() = default;
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;
  // Destroys the idle connections and reports each one still in use as a leak.
  ~manager();

  // Set before the first allocation.
  void set_path(const std::u16string& path) {
    scoped_lock<Lock> g(lock_);
    factory_.path = path;
  }
  std::u16string path() {
    scoped_lock<Lock> g(lock_);
    return factory_.path;
  }

  // Waits, without limit, until a connection is free.
  resource* allocate();
  // A connection or null; *in_use gets the number handed out.
  resource* try_allocate(size_t* in_use);
  void release(resource* c);
  // Drops a connection in use (it is destroyed) and opens a replacement.
  void discard(resource* c);

  unsigned size() {
    scoped_lock<Lock> g(lock_);
    return strategy_.fixed_size;
  }
  void resize(unsigned n);

  size_t in_use_count() {
    scoped_lock<Lock> g(lock_);
    return in_use_.size();
  }
  size_t idle_count() {
    scoped_lock<Lock> g(lock_);
    return idle_.size();
  }
  bool is_in_use(resource* c) {
    scoped_lock<Lock> g(lock_);
    return in_use_.count(c) != 0;
  }

 private:
  void rebalance(int op);  // lock_ held

  Factory factory_;
  Strategy strategy_;
  Lock lock_;
  Event wake_;
  std::set<resource*> in_use_;   // guarded by lock_
  std::vector<resource*> idle_;  // guarded by lock_; a stack, last returned first
};

}  // namespace resource_pool

using SQLitePool =
    resource_pool::manager<resource_pool::sqlitedb_factory<SQLiteDB>,
                           resource_pool::fixed_pool_strategy, resource_pool::default_trace,
                           resource_pool::win32_mutex, resource_pool::win32_event>;

// The process's pool, registered by the start-up (null before). The pool
// must outlive every handler that uses it.
SQLitePool* GetConnectionPool();
void SetConnectionPool(SQLitePool* pool);
