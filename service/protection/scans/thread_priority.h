// Runs a stretch of the calling thread at another priority: the saved
// priority comes back when the scope ends.
#pragma once
#include "platform/win/sync/sync.h"

class ThreadPriorityScope {
 public:
  explicit ThreadPriorityScope(int priority) : saved_(GetThreadPriority(GetCurrentThread())) {
    SetThreadPriority(GetCurrentThread(), priority);
  }
  ~ThreadPriorityScope() {
    if (saved_ != THREAD_PRIORITY_ERROR_RETURN) SetThreadPriority(GetCurrentThread(), saved_);
  }
  ThreadPriorityScope(const ThreadPriorityScope&) = delete;
  ThreadPriorityScope& operator=(const ThreadPriorityScope&) = delete;

 private:
  const int saved_;
};
