// Control codes of the test driver module the machine tests load into
// vyk-kernel ("\\.\VYKTOY", "\\.\VYKTOYSECURE").
#pragma once
#include <cstdint>

namespace vyk::toy {

constexpr uint32_t ctl(uint32_t function, uint32_t method = 0) {
  return (0x22u << 16) | (function << 2) | method;
}
// Output = input (as much as fits; STATUS_BUFFER_OVERFLOW when cut).
constexpr uint32_t kEcho = ctl(0x900);
// Pends until kRelease (then 4 bytes 0x1234) or until cancelled.
constexpr uint32_t kPend = ctl(0x901);
constexpr uint32_t kRelease = ctl(0x902);
// 4 bytes: requests cancelled so far.
constexpr uint32_t kCancelled = ctl(0x903);
// 4 bytes: writes the whole-disk filter swallowed.
constexpr uint32_t kDropped = ctl(0x904);
// Needs write access (FILE_WRITE_ACCESS in the code).
constexpr uint32_t kNeedsWrite = (0x22u << 16) | (2u << 14) | (0x905u << 2);

}  // namespace vyk::toy
