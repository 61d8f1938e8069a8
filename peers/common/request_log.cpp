#include "peers/common/request_log.h"

#include <cstdio>

#include "peers/common/control_server.h"

namespace vyk::peers {

void RequestLog::add(uint32_t code, const void* in, size_t in_length, const std::string& extra) {
  char head[16];
  std::snprintf(head, sizeof head, "%08x", code);
  std::string line = std::string(head) + " in=" + hex(in, in_length);
  if (!extra.empty()) line += " " + extra;
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > 10000) lines_.pop_front();
}

std::string RequestLog::dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}

void RequestLog::fail_next(uint32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_.insert(code);
}

bool RequestLog::take_failure(uint32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = fail_.find(code);
  if (it == fail_.end()) return false;
  fail_.erase(it);
  return true;
}

}  // namespace vyk::peers
