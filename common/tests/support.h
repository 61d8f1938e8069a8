// Test fixtures: a fresh machine folder and a sink that keeps log lines.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/applog.h"

namespace vyk_test {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vyk-common-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// VYK_ROOT points at a fresh machine for the fixture's lifetime.
class Machine {
 public:
  Machine() { setenv("VYK_ROOT", dir_.str().c_str(), 1); }
  ~Machine() { unsetenv("VYK_ROOT"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

struct Line {
  int level;
  std::string name, msg;
  uint32_t name_len, msg_len;
};

// Keeps every line written while installed (cached ones from earlier are
// dropped). Restores the threshold and the cache sink when destroyed.
class LogCapture {
 public:
  explicit LogCapture(int level = 7) : saved_level_(applog_get_level()) {
    applog_set_level(7);
    EXPECT_EQ(applog_set_sink(&LogCapture::sink, this), 0);
    clear();
    applog_set_level(level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    applog_use_cache();
    applog_set_level(saved_level_);
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  // Whether a line of that writer contains the text.
  bool has(const std::string& name, const std::string& text) {
    for (const auto& l : lines())
      if (l.name == name && l.msg.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void sink(const applog_record* r, const char* name, const char* msg, void* ctx) {
    if (!r) return;
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.push_back(Line{static_cast<int>(r->level), std::string(name, r->name_len),
                                std::string(msg, r->msg_len), r->name_len, r->msg_len});
  }
  int saved_level_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace vyk_test
