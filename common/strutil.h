// Text helpers. Ranges are [first, last) of code units; results are new
// strings. Throws where noted: std::invalid_argument or std::logic_error
// carrying the helper's name, win::os_error for a failed conversion.
#pragma once
#include <string>

namespace strutil {

// Lone surrogates become U+FFFD. A null or reversed range throws
// invalid_argument; null or empty text gives an empty result.
std::string to_utf8(const char16_t* first, const char16_t* last);
std::string to_utf8(const char16_t* text);
std::string to_utf8(const std::u16string& text);

// Invalid UTF-8 throws win::os_error (ERROR_NO_UNICODE_TRANSLATION).
std::u16string from_utf8(const char* first, const char* last);
std::u16string from_utf8(const char* text);
std::u16string from_utf8(const std::string& text);

// Through the multibyte code page of the process locale (in the C locale the
// bytes 0-255, as on Windows); a text that cannot be converted gives an empty
// result.
std::u16string from_mbcs(const std::string& text);
std::string to_mbcs(const std::u16string& text);

// Each unit case-mapped on its own (simple mappings inside the BMP;
// surrogates unchanged). A null or reversed range throws logic_error; a
// null text gives an empty result.
std::u16string utf16_lower(const char16_t* first, const char16_t* last);
std::u16string utf16_lower(const char16_t* text);
std::u16string utf16_lower(const std::u16string& text);
std::u16string utf16_upper(const char16_t* first, const char16_t* last);
std::u16string utf16_upper(const char16_t* text);
std::u16string utf16_upper(const std::u16string& text);
// In place; an empty range does nothing, a null or reversed one throws
// logic_error.
void utf16_lower_inplace(char16_t* first, char16_t* last);
void utf16_upper_inplace(char16_t* first, char16_t* last);

// Only 'a'..'z' change.
std::string ascii_upper(const char* first, const char* last);
std::string ascii_upper(const char* text);

}  // namespace strutil
