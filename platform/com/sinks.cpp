#include "platform/com/sinks.h"

namespace vyk::com {

HRESULT SinkTable::advise(SinkPtr sink, uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) {
      slots_[i] = std::move(sink);
      *cookie = static_cast<uint32_t>(i);
      return S_OK;
    }
  }
  slots_.push_back(std::move(sink));
  *cookie = static_cast<uint32_t>(slots_.size() - 1);
  return S_OK;
}

HRESULT SinkTable::unadvise(uint32_t cookie) {
  std::lock_guard lock(mu_);
  if (cookie < slots_.size()) slots_[cookie].reset();
  return S_OK;
}

void SinkTable::clear() {
  std::lock_guard lock(mu_);
  slots_.clear();
}

size_t SinkTable::count() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : slots_) n += s != nullptr;
  return n;
}

}  // namespace vyk::com
