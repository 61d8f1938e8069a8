// Shared pieces of the frame tests: a log capture and a fresh machine folder.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/applog.h"

namespace frame_test {

// Captures log lines ("Function: message") while alive; restores the cache
// sink and the level after.
class LogCapture {
 public:
  explicit LogCapture(int level = 7) : old_level_(applog_get_level()) {
    applog_set_level(level);
    applog_set_sink(&LogCapture::Sink, this);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    applog_use_cache();
    applog_set_level(old_level_);
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) { return count(text) > 0; }
  // The lines that hold part.
  int count(const std::string& part) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  static void Sink(const applog_record* rec, const char* name, const char* msg, void* ctx) {
    if (!rec) return;
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::string(name, rec->name_len) + ": " +
                           std::string(msg, rec->msg_len));
  }

  int old_level_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A temporary machine folder set as VYK_ROOT for the test's lifetime.
class TempMachine {
 public:
  TempMachine() {
    char tmpl[] = "/tmp/vyk-frame-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VYK_ROOT", root_.c_str(), 1);
  }
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;
  ~TempMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("VYK_ROOT");
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace frame_test
