// Result codes of the communication library. Every operation returns one;
// 0 is success. The code with its low 8 bits cleared is the class; the low
// bits carry detail only for the transport class.
#pragma once
#include <cstdint>

using CommResult = uint32_t;

constexpr CommResult COMM_OK = 0;
constexpr CommResult COMM_E_MEMORY = 0x100;  // an allocation failed
constexpr CommResult COMM_E_SYSTEM = 0x200;  // a system call failed, or an internal inconsistency
constexpr CommResult COMM_E_FORMAT = 0x500;  // a malformed reply, list, saved state or XDR body

constexpr CommResult CommResultClass(CommResult code) { return code & ~CommResult{0xFF}; }
