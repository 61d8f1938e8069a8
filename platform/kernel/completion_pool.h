// A small pool of threads that runs posted tasks, by default in random order
// and at DISPATCH_LEVEL, as lower-device completions arrive from interrupt
// and DPC context on Windows. Storage code completes requests through it so
// that out-of-order completion really happens; tests pause it to collect
// several completions and release them at once.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/ktypes.h"

struct IRP;

namespace vyk::kernel {

class CompletionPool {
 public:
  enum class Order { Fifo, Lifo, Random };

  // irql is the level tasks run at (DISPATCH_LEVEL or PASSIVE_LEVEL). Random
  // order is reproducible for a seed when the pool has one thread.
  CompletionPool(unsigned threads, Order order, uint64_t seed, KIRQL irql);
  // Runs what is still queued (also while paused), then joins the threads.
  ~CompletionPool();
  CompletionPool(const CompletionPool&) = delete;
  CompletionPool& operator=(const CompletionPool&) = delete;

  void post(std::function<void()> task);
  // Sets the IRP's status and information and completes it on a pool thread.
  void complete(IRP* irp, NTSTATUS status, ULONG_PTR information);

  // While paused, posted tasks wait; resume lets them run in the pool's order.
  void pause();
  void resume();
  // Waits until nothing is queued or running (resumes first).
  void drain();
  void set_order(Order order);

  // Messages of kernel assertions thrown by tasks.
  std::vector<std::string> assertions() const;

 private:
  void run();
  bool take(std::function<void()>* task);  // with mu_ held

  mutable std::mutex mu_;
  std::condition_variable work_cv_;          // tasks arrived, resumed or stopping
  std::condition_variable idle_cv_;          // the pool went idle
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  Order order_;                              // guarded by mu_
  std::mt19937_64 rng_;                      // guarded by mu_
  bool paused_ = false;                      // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  unsigned running_ = 0;                     // guarded by mu_
  std::vector<std::string> assertions_;      // guarded by mu_
  KIRQL irql_;
  std::vector<std::thread> threads_;
};

}  // namespace vyk::kernel
