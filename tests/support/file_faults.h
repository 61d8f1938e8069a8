// A file environment that fails chosen host calls of the file API
// (platform/win/files.h) while it is installed.
#pragma once
#include <atomic>

#include "platform/win/files.h"

namespace vyk::test {

class FailingFileEnv : public vyk::win::FileEnvWrapper {
 public:
  enum Call { kWrite, kSync, kAllocate, kRename };
  // Every `call` fails with `error` from now until destruction.
  FailingFileEnv(Call call, DWORD error)
      : FileEnvWrapper(vyk::win::default_file_env()), call_(call), error_(error) {
    before_ = vyk::win::set_file_env(this);
  }
  ~FailingFileEnv() override { vyk::win::set_file_env(before_); }
  FailingFileEnv(const FailingFileEnv&) = delete;
  FailingFileEnv& operator=(const FailingFileEnv&) = delete;

  int failures() const { return failures_; }

  DWORD write(int fd, const void* b, size_t n, size_t* done) override {
    if (call_ != kWrite) return next_.write(fd, b, n, done);
    *done = 0;
    return fail();
  }
  DWORD sync(int fd) override { return call_ == kSync ? fail() : next_.sync(fd); }
  DWORD allocate(int fd, uint64_t s) override { return call_ == kAllocate ? fail() : next_.allocate(fd, s); }
  DWORD truncate(int fd, uint64_t s) override { return call_ == kAllocate ? fail() : next_.truncate(fd, s); }
  DWORD rename(const std::string& f, const std::string& t, bool r) override {
    return call_ == kRename ? fail() : next_.rename(f, t, r);
  }

 private:
  DWORD fail() {
    ++failures_;
    return error_;
  }
  Call call_;
  DWORD error_;
  std::atomic<int> failures_{0};
  vyk::win::FileEnv* before_ = nullptr;
};

}  // namespace vyk::test
