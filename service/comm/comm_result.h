// Result codes of the communication library. Every operation returns one;
// 0 is success. The code with its low 8 bits cleared is the class; the low
// bits carry detail only for the transport class.
#pragma once
#include <cstdint>

using CommResult = uint32_t;

constexpr CommResult COMM_OK = 0;
constexpr CommResult COMM_E_MEMORY = 0x100;  // an allocation failed
constexpr CommResult COMM_E_SYSTEM = 0x200;  // a system call failed, or an internal inconsistency
constexpr CommResult COMM_E_TRANSPORT =
    0x300;  // + n: a WinHTTP error (n = error - 12000) or a mapped HTTP status
constexpr CommResult COMM_E_SIGN_ON = 0x400;  // reserved for callers
constexpr CommResult COMM_E_FORMAT =
    0x500;  // a malformed reply, list, saved state or XDR body; a bad URL
constexpr CommResult COMM_E_AUTH = 0x600;       // HTTP 401 or 407, or an unusable sign-on reply
constexpr CommResult COMM_E_VERIFY = 0x700;     // a signature check failed
constexpr CommResult COMM_E_NOT_FOUND = 0x800;  // HTTP 404
constexpr CommResult COMM_E_CHUNK_NOT_NEEDED = 0x900;  // HTTP 403
constexpr CommResult COMM_E_ABORTED = 0xA00;           // a caller's callback asked to stop
constexpr CommResult COMM_E_CHUNK_SKIPPED = 0xB00;     // a chunk reader skipped one chunk
constexpr CommResult COMM_E_NOT_MODIFIED = 0xC00;      // HTTP 304
constexpr CommResult COMM_E_REDIRECT = 0xD00;          // HTTP 302
constexpr CommResult COMM_E_PARTIAL = 0xE00;           // the body ended before its announced length
constexpr CommResult COMM_E_GONE = 0xF00;              // HTTP 410
constexpr CommResult COMM_E_UPDATE_KEY = 0x1000;       // a revision list verified with neither key

constexpr CommResult CommResultClass(CommResult code) { return code & ~CommResult{0xFF}; }
constexpr CommResult CommTransportError(uint32_t n) { return COMM_E_TRANSPORT + (n & 0xFF); }

// The text of a code's class; for the transport class the transport's text
// of the low byte, in a per-thread buffer valid until the next call on the
// same thread. Never null.
const char* CommResultText(CommResult code);
