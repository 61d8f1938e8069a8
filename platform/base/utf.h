// UTF-8 <-> UTF-16 conversion. Windows-shaped code keeps UTF-16 in
// std::u16string; databases, XML and host paths hold UTF-8.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyk {

// Strict decoding: overlong forms, surrogate code points, values past
// U+10FFFF and truncated sequences are refused. On failure returns nullopt
// and, when err is given, sets it to ERROR_NO_UNICODE_TRANSLATION (1113).
std::optional<std::u16string> utf8_to_utf16(std::string_view in, uint32_t* err = nullptr);

// Lenient decoding for texts that must not fail (log lines, diagnostics):
// each invalid byte becomes U+FFFD.
std::u16string u16(std::string_view utf8);

// Encoding never fails: a lone surrogate becomes U+FFFD (EF BF BD), as
// WideCharToMultiByte does.
std::string utf16_to_utf8(std::u16string_view in);
inline std::string u8(std::u16string_view in) { return utf16_to_utf8(in); }

// Length of a NUL-terminated UTF-16 string.
size_t u16len(const char16_t* s);

}  // namespace vyk
