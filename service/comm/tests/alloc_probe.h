// Records the largest single heap request made while a probe is active, so
// tests can show that a decoder sizes nothing from an unchecked length.
#pragma once
#include <cstddef>

class AllocProbe {
 public:
  AllocProbe();
  ~AllocProbe();
  AllocProbe(const AllocProbe&) = delete;
  AllocProbe& operator=(const AllocProbe&) = delete;

  // The largest malloc or calloc request since construction.
  size_t largest() const;
};
