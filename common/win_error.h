// Exceptions of the service helpers.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

// Base of the service's own errors.
class service_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace win {

// A failed system call inside a helper. what(): "<place>: <system text>
// (<code>)" followed by ": <extra>" when an extra text is given; the system
// text is "unknown error" for a code without one.
class os_error : public service_error {
 public:
  os_error(const char* place, uint32_t code, const std::string& extra = {});
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

}  // namespace win
