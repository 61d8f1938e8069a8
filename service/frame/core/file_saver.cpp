#include "service/frame/core/file_saver.h"

#include <mutex>
#include <shared_mutex>

namespace {
std::shared_mutex g_mu;
FileSaver* g_saver = nullptr;  // guarded by g_mu
}  // namespace

void SetFileSaver(FileSaver* saver) {
  std::unique_lock<std::shared_mutex> g(g_mu);
  g_saver = saver;
}

bool WithFileSaver(const std::function<void(FileSaver&)>& fn) {
  std::shared_lock<std::shared_mutex> g(g_mu);
  if (!g_saver) return false;
  fn(*g_saver);
  return true;
}
