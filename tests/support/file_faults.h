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
  DWORD allocate(int fd, uint64_t s) override {
    return call_ == kAllocate ? fail() : next_.allocate(fd, s);
  }
  DWORD truncate(int fd, uint64_t s) override {
    return call_ == kAllocate ? fail() : next_.truncate(fd, s);
  }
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

namespace vyk::test {

// Fails the n-th host call of the file API (counting every call from 1)
// with `error`, and no other; calls() tells how many were made, so that a
// walk over n = 1, 2, ... reaches every failure point of an operation.
class NthCallFailingFileEnv : public vyk::win::FileEnvWrapper {
 public:
  NthCallFailingFileEnv(int n, DWORD error)
      : FileEnvWrapper(vyk::win::default_file_env()), n_(n), error_(error) {
    before_ = vyk::win::set_file_env(this);
  }
  ~NthCallFailingFileEnv() override { vyk::win::set_file_env(before_); }
  NthCallFailingFileEnv(const NthCallFailingFileEnv&) = delete;
  NthCallFailingFileEnv& operator=(const NthCallFailingFileEnv&) = delete;

  int calls() const { return calls_; }
  bool failed() const { return calls_ >= n_; }

  DWORD open(const std::string& h, int f, mode_t m, int* fd) override {
    return hit() ? error_ : next_.open(h, f, m, fd);
  }
  DWORD read(int fd, void* b, size_t n, size_t* d) override {
    if (hit()) return *d = 0, error_;
    return next_.read(fd, b, n, d);
  }
  DWORD pread(int fd, void* b, size_t n, uint64_t o, size_t* d) override {
    if (hit()) return *d = 0, error_;
    return next_.pread(fd, b, n, o, d);
  }
  DWORD write(int fd, const void* b, size_t n, size_t* d) override {
    if (hit()) return *d = 0, error_;
    return next_.write(fd, b, n, d);
  }
  DWORD sync(int fd) override { return hit() ? error_ : next_.sync(fd); }
  DWORD truncate(int fd, uint64_t s) override { return hit() ? error_ : next_.truncate(fd, s); }
  DWORD seek(int fd, int64_t o, int w, uint64_t* p) override {
    return hit() ? error_ : next_.seek(fd, o, w, p);
  }
  DWORD stat(int fd, struct ::stat* st) override { return hit() ? error_ : next_.stat(fd, st); }
  DWORD lstat(const std::string& h, struct ::stat* st) override {
    return hit() ? error_ : next_.lstat(h, st);
  }
  DWORD chmod(const std::string& h, mode_t m) override {
    return hit() ? error_ : next_.chmod(h, m);
  }
  DWORD rename(const std::string& f, const std::string& t, bool r) override {
    return hit() ? error_ : next_.rename(f, t, r);
  }
  DWORD unlink(const std::string& h) override { return hit() ? error_ : next_.unlink(h); }
  DWORD mkdir(const std::string& h, mode_t m) override {
    return hit() ? error_ : next_.mkdir(h, m);
  }
  DWORD list(const std::string& h, std::vector<std::string>* n) override {
    return hit() ? error_ : next_.list(h, n);
  }
  DWORD get_xattr(int fd, const std::string& n, std::vector<uint8_t>* v) override {
    return hit() ? error_ : next_.get_xattr(fd, n, v);
  }
  DWORD get_xattr_at(const std::string& h, const std::string& n, std::vector<uint8_t>* v) override {
    return hit() ? error_ : next_.get_xattr_at(h, n, v);
  }
  DWORD set_xattr(int fd, const std::string& n, const void* v, size_t s) override {
    return hit() ? error_ : next_.set_xattr(fd, n, v, s);
  }
  DWORD set_xattr_at(const std::string& h, const std::string& n, const void* v, size_t s) override {
    return hit() ? error_ : next_.set_xattr_at(h, n, v, s);
  }
  DWORD list_xattr(int fd, std::vector<std::string>* n) override {
    return hit() ? error_ : next_.list_xattr(fd, n);
  }
  DWORD statvfs(int fd, struct ::statvfs* st) override {
    return hit() ? error_ : next_.statvfs(fd, st);
  }

 private:
  bool hit() { return ++calls_ == n_; }
  int n_;
  DWORD error_;
  int calls_ = 0;
  vyk::win::FileEnv* before_ = nullptr;
};

}  // namespace vyk::test
