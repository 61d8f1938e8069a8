// Waitable timers. One service thread per process fires due timers: it
// signals them and queues their completion routines as APCs to the threads
// that armed them.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>

#include "platform/win/sync/sync_internal.h"

namespace vyk::win {

class Timer final : public LocalWaitable {
 public:
  explicit Timer(bool manual) : manual_(manual) {}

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

  void fire_locked(Clock::time_point now, uint64_t now_ft);

  // All below: dispatcher lock.
  const bool manual_;
  bool signaled_ = false;
  bool armed_ = false;
  Clock::time_point due_{};
  LONG period_ms_ = 0;
  PTIMERAPCROUTINE routine_ = nullptr;
  LPVOID arg_ = nullptr;
  Thread* apc_thread_ = nullptr;  // holds a reference while set
  bool apc_queued_ = false;       // an APC of this timer waits in apc_thread_'s queue
  uint64_t fired_ft_ = 0;

 protected:
  void on_last_handle_closed() override;
};

namespace {

uint64_t realtime_ticks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr int64_t kEpoch1601 = 116444736000000000;
  return static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 +
                               kEpoch1601);
}

class TimerService {
 public:
  TimerService() : cv_(new std::condition_variable()) {}
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  ~TimerService() {
    bool join = false;
    {
      std::lock_guard<std::mutex> lk(dispatcher_lock());
      join = running_;
      stop_ = true;
      cv_->notify_all();
    }
    if (join) pthread_join(thread_, nullptr);
  }

  // Dispatcher lock held. The timer holds a reference for the list.
  void add_locked(Timer* t) {
    t->add_ref();
    armed_.push_back(t);
    if (!running_) {
      stop_ = false;
      running_ = pthread_create(&thread_, nullptr, &TimerService::main, this) == 0;
    }
    cv_->notify_one();
  }

  // Dispatcher lock held. Returns the list's reference to drop after unlocking.
  Timer* remove_locked(Timer* t) {
    auto it = std::find(armed_.begin(), armed_.end(), t);
    if (it == armed_.end()) return nullptr;
    armed_.erase(it);
    return t;
  }

  void after_fork_child() {
    // The service thread does not exist in the child; a condition variable
    // that it waited on cannot be trusted either.
    running_ = false;
    cv_ = new std::condition_variable();
  }

 private:
  static void* main(void* self) {
    static_cast<TimerService*>(self)->run();
    return nullptr;
  }

  void run() {
    std::unique_lock<std::mutex> lk(dispatcher_lock());
    std::vector<Timer*> done;
    while (!stop_) {
      const auto now = Clock::now();
      const uint64_t now_ft = realtime_ticks();
      auto next = Clock::time_point::max();
      for (size_t i = 0; i < armed_.size();) {
        Timer* t = armed_[i];
        if (t->due_ <= now) t->fire_locked(now, now_ft);
        if (!t->armed_) {
          armed_.erase(armed_.begin() + static_cast<long>(i));
          done.push_back(t);
          continue;
        }
        next = std::min(next, t->due_);
        ++i;
      }
      if (!done.empty()) {
        lk.unlock();
        for (Timer* t : done) t->release();
        done.clear();
        lk.lock();
        continue;
      }
      if (next == Clock::time_point::max())
        cv_->wait(lk);
      else
        cv_->wait_until(lk, next);
    }
  }

  std::condition_variable* cv_;  // replaced, never freed, after fork
  std::vector<Timer*> armed_;    // dispatcher lock
  bool running_ = false;         // dispatcher lock
  bool stop_ = false;            // dispatcher lock
  pthread_t thread_{};
};

TimerService& service() {
  static TimerService s;
  return s;
}

// Dispatcher lock held. Stops the timer and takes back its queued APC; the
// references to drop after unlocking go to `drop`.
void cancel_locked(Timer* t, std::vector<HandleObject*>& drop) {
  if (t->armed_) {
    t->armed_ = false;
    if (Timer* r = service().remove_locked(t)) drop.push_back(r);
  }
  if (t->apc_thread_) {
    if (t->apc_queued_) {
      auto& q = t->apc_thread_->apcs_;
      for (auto it = q.begin(); it != q.end();) {
        if (it->timer == t) {
          drop.push_back(t);
          it = q.erase(it);
        } else {
          ++it;
        }
      }
      t->apc_queued_ = false;
    }
    drop.push_back(t->apc_thread_);
    t->apc_thread_ = nullptr;
  }
}

void drop_all(std::vector<HandleObject*>& drop) {
  for (HandleObject* o : drop) o->release();
  drop.clear();
}

}  // namespace

void Timer::fire_locked(Clock::time_point now, uint64_t now_ft) {
  signaled_ = true;
  fired_ft_ = now_ft;
  signal_changed();
  // A tick that comes while the previous APC still waits merges into it.
  if (routine_ && apc_thread_ && !apc_queued_ && !apc_thread_->exited_) {
    add_ref();
    queue_apc_locked(apc_thread_, Apc{nullptr, 0, this});
    apc_queued_ = true;
  }
  if (period_ms_ > 0) {
    const auto period = std::chrono::milliseconds(period_ms_);
    due_ += period;
    if (due_ <= now) due_ = now + period;  // missed ticks are not made up
  } else {
    armed_ = false;
  }
}

void Timer::on_last_handle_closed() {
  std::vector<HandleObject*> drop;
  {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    cancel_locked(this, drop);
  }
  drop_all(drop);
}

bool take_timer_apc(Timer* t, PTIMERAPCROUTINE* routine, LPVOID* arg, uint64_t* fired) {
  if (!t->apc_queued_) return false;
  t->apc_queued_ = false;
  *routine = t->routine_;
  *arg = t->arg_;
  *fired = t->fired_ft_;
  return true;
}

void release_timer_ref(Timer* t) { t->release(); }

void timer_service_after_fork_child() { service().after_fork_child(); }

}  // namespace vyk::win

using namespace vyk::win;

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, PCWSTR name) {
  if (name != nullptr && name[0] != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  install_fork_handlers();
  SetLastError(ERROR_SUCCESS);
  return publish(new Timer(manual_reset != FALSE));
}

BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE routine,
                      LPVOID arg, BOOL) {
  if (due == nullptr || period < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ObjectRef ref;
  Timer* t = resolve_as<Timer>(h, ref);
  if (t == nullptr) return FALSE;
  const auto now = Clock::now();
  Clock::time_point when;
  if (due->QuadPart < 0) {
    when = now + std::chrono::nanoseconds(-due->QuadPart * 100);
  } else {
    const int64_t delta = due->QuadPart - static_cast<int64_t>(realtime_ticks());
    when = now + std::chrono::nanoseconds(std::max<int64_t>(delta, 0) * 100);
  }
  Thread* self = routine ? current_thread() : nullptr;
  std::vector<HandleObject*> drop;
  {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    cancel_locked(t, drop);
    t->signaled_ = false;
    t->due_ = when;
    t->period_ms_ = period;
    t->routine_ = routine;
    t->arg_ = arg;
    if (self) {
      self->add_ref();
      t->apc_thread_ = self;
    }
    t->armed_ = true;
    service().add_locked(t);
  }
  drop_all(drop);
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE h) {
  ObjectRef ref;
  Timer* t = resolve_as<Timer>(h, ref);
  if (t == nullptr) return FALSE;
  std::vector<HandleObject*> drop;
  {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    cancel_locked(t, drop);
  }
  drop_all(drop);
  return TRUE;
}
