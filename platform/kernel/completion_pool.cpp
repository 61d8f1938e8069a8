#include "platform/kernel/completion_pool.h"

#include "platform/kernel/internal.h"

namespace vyk::kernel {

CompletionPool::CompletionPool(unsigned threads, Order order, uint64_t seed, KIRQL irql)
    : order_(order), rng_(seed), irql_(irql) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

CompletionPool::~CompletionPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    paused_ = false;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CompletionPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

void CompletionPool::complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  post([irp, status, information] {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  });
}

void CompletionPool::pause() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = true;
}

void CompletionPool::resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  work_cv_.notify_all();
}

void CompletionPool::drain() {
  resume();
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void CompletionPool::set_order(Order order) {
  std::lock_guard<std::mutex> lock(mu_);
  order_ = order;
}

std::vector<std::string> CompletionPool::assertions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return assertions_;
}

bool CompletionPool::take(std::function<void()>* task) {
  if (tasks_.empty()) return false;
  size_t i = 0;
  if (order_ == Order::Lifo)
    i = tasks_.size() - 1;
  else if (order_ == Order::Random)
    i = std::uniform_int_distribution<size_t>(0, tasks_.size() - 1)(rng_);
  *task = std::move(tasks_[i]);
  tasks_.erase(tasks_.begin() + static_cast<ptrdiff_t>(i));
  return true;
}

void CompletionPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || (!paused_ && !tasks_.empty()); });
    std::function<void()> task;
    if (!take(&task)) {
      if (stopping_) return;
      continue;
    }
    running_++;
    lock.unlock();
    detail::current_irql() = irql_;
    try {
      task();
      if (detail::current_irql() != irql_)
        detail::report("a completion task returned at " +
                       detail::irql_name(detail::current_irql()));
    } catch (const KernelAssertion& e) {
      std::lock_guard<std::mutex> relock(mu_);
      assertions_.push_back(e.what());
    }
    detail::current_irql() = PASSIVE_LEVEL;
    task = nullptr;
    lock.lock();
    running_--;
    if (tasks_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace vyk::kernel
