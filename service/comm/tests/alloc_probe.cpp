#include "service/comm/tests/alloc_probe.h"

#include <atomic>
#include <cstdint>

// Interposes malloc and calloc for the whole test process (libtirpc's
// allocations included) and forwards to glibc's own allocator, so free and
// realloc stay consistent.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {

std::atomic<bool> g_active{false};
std::atomic<size_t> g_largest{0};

void note(size_t size) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

}  // namespace

extern "C" void* malloc(size_t size) noexcept {
  note(size);
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept {
  note(size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size);
  return __libc_calloc(count, size);
}

AllocProbe::AllocProbe() {
  g_largest.store(0);
  g_active.store(true);
}

AllocProbe::~AllocProbe() { g_active.store(false); }

size_t AllocProbe::largest() const { return g_largest.load(); }
