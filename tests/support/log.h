// A capture of the service log (common/applog.h) for tests.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/applog.h"

namespace vyk::test {

struct LogLine {
  int level;
  std::string name, msg;
  uint32_t name_len, msg_len;  // as the log reported them (before any cut)
  std::string text() const { return name + ": " + msg; }
};

// Keeps every line written while installed, at the given threshold (lines
// cached from earlier are dropped). Restores the threshold and the cache
// sink when destroyed. Only one is installed at a time.
class LogCapture {
 public:
  explicit LogCapture(int level = 7) : saved_level_(applog_get_level()) {
    applog_set_level(7);
    applog_set_sink(&LogCapture::sink, this);
    clear();
    applog_set_level(level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    applog_use_cache();
    applog_set_level(saved_level_);
  }

  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Each line as "name: message".
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text());
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  // Whether a line of that writer holds the text in its message.
  bool has(const std::string& name, const std::string& text) {
    for (const auto& l : lines())
      if (l.name == name && l.msg.find(text) != std::string::npos) return true;
    return false;
  }
  // The lines that hold part, in the writer's name or the message.
  int count(const std::string& part) {
    int n = 0;
    for (const auto& l : lines()) n += l.text().find(part) != std::string::npos;
    return n;
  }
  bool contains(const std::string& part) { return count(part) > 0; }

 private:
  static void sink(const applog_record* r, const char* name, const char* msg, void* ctx) {
    if (!r) return;  // replaced: nothing to release
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.push_back(LogLine{static_cast<int>(r->level), std::string(name, r->name_len),
                                   std::string(msg, r->msg_len), r->name_len, r->msg_len});
  }

  int saved_level_;
  std::mutex mu_;
  std::vector<LogLine> lines_;  // guarded by mu_
};

}  // namespace vyk::test
