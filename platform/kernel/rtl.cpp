// Counted strings, number conversion, the printf formatters and calendar
// time.
#include <cstdio>
#include <cstring>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/kernel/internal.h"

using namespace vyk::kernel;

namespace {

constexpr ULONG kStringTag = POOL_TAG("Strg");
constexpr USHORT kMaxBytes = 0xFFFC;

size_t units(PCUNICODE_STRING s) { return s ? s->Length / 2 : 0; }

}  // namespace

namespace vyk::kernel::detail {

std::u16string to_u16(const UNICODE_STRING* s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / 2);
}

std::u16string upcase(std::u16string_view s) { return vyk::u16_upcase(s); }

// ---- Formatter ----
//
// One parser for both widths. Output is collected as UTF-16 (wide) or UTF-8
// (narrow); narrow arguments of a wide format are read as UTF-8 and wide
// arguments of a narrow format are written as UTF-8.

namespace {

template <typename Out>
struct Sink;

template <>
struct Sink<std::string> {
  std::string out;
  void ascii(std::string_view s) { out += s; }
  void narrow(std::string_view s) { out += s; }
  void wide(std::u16string_view s) { out += vyk::utf16_to_utf8(s); }
  void unit(char16_t c) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else
      wide(std::u16string_view(&c, 1));
  }
};

template <>
struct Sink<std::u16string> {
  std::u16string out;
  void ascii(std::string_view s) {
    for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  void narrow(std::string_view s) { out += vyk::u16(s); }
  void wide(std::u16string_view s) { out += s; }
  void unit(char16_t c) { out += c; }
};

template <typename Out, typename C>
Out format_impl(const C* f, va_list args, bool wide_output) {
  Sink<Out> sink;
  if (!f) return {};
  va_list ap;
  va_copy(ap, args);
  while (*f) {
    if (*f != '%') {
      if constexpr (sizeof(C) == 1) {
        const C* start = f;
        while (*f && *f != '%') ++f;
        sink.narrow(std::string_view(start, static_cast<size_t>(f - start)));
      } else {
        sink.unit(*f++);
      }
      continue;
    }
    ++f;
    std::string flags;
    bool left = false;
    for (;; ++f) {
      if (*f == '-')
        left = true;
      else if (*f == '+' || *f == ' ' || *f == '0' || *f == '#') {
      } else
        break;
      flags += static_cast<char>(*f);
    }
    int width = -1;
    if (*f == '*') {
      width = va_arg(ap, int);
      if (width < 0) {
        left = true;
        flags += '-';
        width = -width;
      }
      ++f;
    } else if (*f >= '0' && *f <= '9') {
      width = 0;
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    int precision = -1;
    if (*f == '.') {
      ++f;
      precision = 0;
      if (*f == '*') {
        precision = va_arg(ap, int);
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
      }
    }
    enum { kDefault, kShort, kWide64, kLongWide } size = kDefault;
    bool size_h = false, size_w = false;
    for (;;) {
      if (*f == 'h') {
        size_h = true;
        size = kShort;
        ++f;
        if (*f == 'h') ++f;
      } else if (*f == 'l') {
        ++f;
        if (*f == 'l') {
          size = kWide64;
          ++f;
        } else {
          size_w = true;  // l is 32 bits, and marks wide strings
        }
      } else if (*f == 'w') {
        size_w = true;
        ++f;
      } else if (*f == 'I') {
        if (f[1] == '6' && f[2] == '4') {
          size = kWide64;
          f += 3;
        } else if (f[1] == '3' && f[2] == '2') {
          size = kDefault;
          f += 3;
        } else {
          size = kWide64;
          ++f;
        }
      } else if (*f == 'z' || *f == 'j' || *f == 't' || *f == 'L') {
        size = kWide64;
        ++f;
      } else {
        break;
      }
    }
    (void)kLongWide;
    const C conv = *f;
    if (!conv) break;
    ++f;

    auto pad = [&](size_t len, bool before) {
      if (width > 0 && static_cast<size_t>(width) > len && before != left)
        for (size_t i = len; i < static_cast<size_t>(width); ++i) sink.unit(u' ');
    };
    auto put_wide = [&](std::u16string_view s) {
      if (precision >= 0 && s.size() > static_cast<size_t>(precision))
        s = s.substr(0, static_cast<size_t>(precision));
      pad(s.size(), true);
      sink.wide(s);
      pad(s.size(), false);
    };
    auto put_narrow = [&](std::string_view s) {
      if (precision >= 0 && s.size() > static_cast<size_t>(precision))
        s = s.substr(0, static_cast<size_t>(precision));
      pad(s.size(), true);
      sink.narrow(s);
      pad(s.size(), false);
    };
    // Which width a string or character argument has.
    auto arg_is_wide = [&](bool upper) {
      if (size_h) return false;
      if (size_w) return true;
      return upper ? !wide_output : wide_output;
    };

    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        char spec[32];
        const bool is_signed = conv == 'd' || conv == 'i';
        std::string s = "%" + flags + (width >= 0 ? std::to_string(width) : "") +
                        (precision >= 0 ? "." + std::to_string(precision) : "") + "ll" +
                        static_cast<char>(conv);
        std::snprintf(spec, sizeof spec, "%s", s.c_str());
        char buf[96];
        if (is_signed) {
          long long v;
          if (size == kWide64)
            v = va_arg(ap, long long);
          else if (size == kShort)
            v = static_cast<short>(va_arg(ap, int));
          else
            v = va_arg(ap, int);
          std::snprintf(buf, sizeof buf, spec, v);
        } else {
          unsigned long long v;
          if (size == kWide64)
            v = va_arg(ap, unsigned long long);
          else if (size == kShort)
            v = static_cast<unsigned short>(va_arg(ap, unsigned));
          else
            v = va_arg(ap, unsigned);
          std::snprintf(buf, sizeof buf, spec, v);
        }
        sink.ascii(buf);
        break;
      }
      case 'p': {
        char buf[32];
        std::snprintf(
            buf, sizeof buf, "%016llX",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
        put_narrow(buf);
        break;
      }
      case 'c':
      case 'C': {
        int v = va_arg(ap, int);
        if (arg_is_wide(conv == 'C')) {
          char16_t c = static_cast<char16_t>(v);
          put_wide(std::u16string_view(&c, 1));
        } else {
          char c = static_cast<char>(v);
          put_narrow(std::string_view(&c, 1));
        }
        break;
      }
      case 's':
      case 'S': {
        if (arg_is_wide(conv == 'S')) {
          const char16_t* s = va_arg(ap, const char16_t*);
          if (s)
            put_wide(std::u16string_view(s, vyk::u16len(s)));
          else
            put_narrow("(null)");
        } else {
          const char* s = va_arg(ap, const char*);
          put_narrow(s ? std::string_view(s) : std::string_view("(null)"));
        }
        break;
      }
      case 'Z': {
        if (size_w) {
          const UNICODE_STRING* s = va_arg(ap, const UNICODE_STRING*);
          if (s && s->Buffer)
            put_wide(std::u16string_view(s->Buffer, s->Length / 2));
          else
            put_narrow("(null)");
        } else {
          const ANSI_STRING* s = va_arg(ap, const ANSI_STRING*);
          if (s && s->Buffer)
            put_narrow(std::string_view(s->Buffer, s->Length));
          else
            put_narrow("(null)");
        }
        break;
      }
      case '%':
        sink.unit(u'%');
        break;
      case 'n':
        (void)va_arg(ap, void*);  // never written to: a classic format-string hole
        break;
      default:
        sink.unit(u'%');
        sink.unit(static_cast<char16_t>(conv));
        break;
    }
  }
  va_end(ap);
  return std::move(sink.out);
}

}  // namespace

std::string vformat_narrow(const char* format, va_list args) {
  return format_impl<std::string, char>(format, args, false);
}

std::u16string vformat_wide(const char16_t* format, va_list args) {
  return format_impl<std::u16string, char16_t>(format, args, true);
}

}  // namespace vyk::kernel::detail

// ---- Memory ----

SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  SIZE_T i = 0;
  while (i < length && pa[i] == pb[i]) ++i;
  return i;
}

// ---- Counted strings ----

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return;
  }
  size_t bytes = vyk::u16len(source) * 2;
  if (bytes > kMaxBytes) bytes = kMaxBytes;
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + 2);
  destination->Buffer = const_cast<PWSTR>(source);
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING destination, PCWSTR source) {
  if (source && vyk::u16len(source) * 2 > kMaxBytes) return STATUS_NAME_TOO_LONG;
  RtlInitUnicodeString(destination, source);
  return STATUS_SUCCESS;
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return;
  }
  size_t n = std::strlen(source);
  if (n > 0xFFFE) n = 0xFFFE;
  destination->Length = static_cast<USHORT>(n);
  destination->MaximumLength = static_cast<USHORT>(n + 1);
  destination->Buffer = const_cast<PCHAR>(source);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!source || !source->Buffer) {
    destination->Length = 0;
    return;
  }
  USHORT n =
      source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
  n &= static_cast<USHORT>(~1u);
  std::memmove(destination->Buffer, source->Buffer, n);
  destination->Length = n;
  if (n + 2 <= destination->MaximumLength) destination->Buffer[n / 2] = 0;
}

namespace {
NTSTATUS append(PUNICODE_STRING destination, const char16_t* data, size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, data, bytes);
  destination->Length = static_cast<USHORT>(destination->Length + bytes);
  if (destination->Length + 2 <= destination->MaximumLength)
    destination->Buffer[destination->Length / 2] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS map_case(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocate, bool up) {
  if (allocate) {
    destination->Buffer = static_cast<PWSTR>(detail::pool_alloc(
        PagedPool, source->Length ? source->Length : 2, kStringTag, detail::kCounted));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = source->Length;
  } else if (destination->MaximumLength < source->Length) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < units(source); ++i)
    destination->Buffer[i] =
        up ? RtlUpcaseUnicodeChar(source->Buffer[i]) : RtlDowncaseUnicodeChar(source->Buffer[i]);
  destination->Length = source->Length;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  return append(destination, source->Buffer, source->Length);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  if (!source) return STATUS_SUCCESS;
  return append(destination, source, vyk::u16len(source) * 2);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return vyk::u16_upcase(c); }

WCHAR RtlDowncaseUnicodeChar(WCHAR c) {
  // Simple lower case of the letters whose upper case maps back to them.
  char16_t f = vyk::u16_foldcase(c);
  return vyk::u16_upcase(f) == vyk::u16_upcase(c) ? f : c;
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                BOOLEAN allocate) {
  return map_case(destination, source, allocate, true);
}

NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                  BOOLEAN allocate) {
  return map_case(destination, source, allocate, false);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  size_t na = units(a), nb = units(b), n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    WCHAR ca = a->Buffer[i], cb = b->Buffer[i];
    if (case_insensitive) {
      ca = RtlUpcaseUnicodeChar(ca);
      cb = RtlUpcaseUnicodeChar(cb);
    }
    if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
  }
  return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  return units(a) == units(b) && RtlCompareUnicodeString(a, b, case_insensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s,
                               BOOLEAN case_insensitive) {
  if (units(prefix) > units(s)) return FALSE;
  UNICODE_STRING head{prefix->Length, prefix->Length, s->Buffer};
  return RtlCompareUnicodeString(prefix, &head, case_insensitive) == 0;
}

BOOLEAN RtlCreateUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t bytes = vyk::u16len(source) * 2;
  if (bytes > kMaxBytes) return FALSE;
  auto* buf =
      static_cast<PWSTR>(detail::pool_alloc(PagedPool, bytes + 2, kStringTag, detail::kCounted));
  if (!buf) return FALSE;
  std::memcpy(buf, source, bytes + 2);
  destination->Buffer = buf;
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + 2);
  return TRUE;
}

NTSTATUS RtlDuplicateUnicodeString(ULONG flags, PCUNICODE_STRING source,
                                   PUNICODE_STRING destination) {
  if (!source || !destination || flags > 3) return STATUS_INVALID_PARAMETER;
  const bool terminate = flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE;
  if (source->Length == 0 && !(flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING)) {
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return STATUS_SUCCESS;
  }
  size_t bytes = source->Length + (terminate ? 2 : 0);
  if (bytes > 0xFFFF) return STATUS_NAME_TOO_LONG;
  auto* buf = static_cast<PWSTR>(
      detail::pool_alloc(PagedPool, bytes ? bytes : 2, kStringTag, detail::kCounted));
  if (!buf) return STATUS_NO_MEMORY;
  std::memcpy(buf, source->Buffer, source->Length);
  if (terminate) buf[source->Length / 2] = 0;
  destination->Buffer = buf;
  destination->Length = source->Length;
  destination->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING s) {
  if (s->Buffer) ExFreePool(s->Buffer);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate) {
  size_t bytes = static_cast<size_t>(source->Length) * 2;
  if (bytes > kMaxBytes) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    destination->Buffer =
        static_cast<PWSTR>(detail::pool_alloc(PagedPool, bytes + 2, kStringTag, detail::kCounted));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<USHORT>(bytes + 2);
  } else if (destination->MaximumLength < bytes) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < source->Length; ++i)
    destination->Buffer[i] = static_cast<char16_t>(static_cast<unsigned char>(source->Buffer[i]));
  destination->Length = static_cast<USHORT>(bytes);
  if (bytes + 2 <= destination->MaximumLength) destination->Buffer[bytes / 2] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate) {
  size_t n = units(source);
  if (allocate) {
    destination->Buffer =
        static_cast<PCHAR>(detail::pool_alloc(PagedPool, n + 1, kStringTag, detail::kCounted));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<USHORT>(n + 1);
  } else if (destination->MaximumLength < n) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; ++i) {
    char16_t c = source->Buffer[i];
    destination->Buffer[i] = c <= 0xFF ? static_cast<char>(c) : '?';
  }
  destination->Length = static_cast<USHORT>(n);
  if (n < destination->MaximumLength) destination->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

void RtlFreeAnsiString(PANSI_STRING s) {
  if (s->Buffer) ExFreePool(s->Buffer);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

namespace {
NTSTATUS to_digits(ULONGLONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  char16_t digits[65];
  size_t n = 0;
  do {
    digits[n++] = u"0123456789ABCDEF"[value % base];
    value /= base;
  } while (value);
  if (n * 2 > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < n; ++i) string->Buffer[i] = digits[n - 1 - i];
  string->Length = static_cast<USHORT>(n * 2);
  if (n * 2 + 2 <= string->MaximumLength) string->Buffer[n] = 0;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  return to_digits(value, base, string);
}

NTSTATUS RtlInt64ToUnicodeString(ULONGLONG value, ULONG base, PUNICODE_STRING string) {
  return to_digits(value, base, string);
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16)
    return STATUS_INVALID_PARAMETER;
  size_t i = 0, n = units(string);
  const char16_t* s = string->Buffer;
  while (i < n && s[i] <= u' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  if (base == 0) {
    base = 10;
    if (i + 1 < n && s[i] == u'0') {
      char16_t p = s[i + 1];
      if (p == u'x')
        base = 16;
      else if (p == u'o')
        base = 8;
      else if (p == u'b')
        base = 2;
      if (base != 10) i += 2;
    }
  }
  ULONG v = 0;
  for (; i < n; ++i) {
    char16_t c = s[i];
    ULONG d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      break;
    if (d >= base) break;
    v = v * base + d;
  }
  *value = negative ? static_cast<ULONG>(0u - v) : v;
  return STATUS_SUCCESS;
}

// ---- Bounded formatting ----

namespace {
template <typename C>
NTSTATUS store(C* dest, size_t cch, const std::basic_string<C>& text) {
  if (!dest || cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  size_t n = text.size() < cch - 1 ? text.size() : cch - 1;
  std::memcpy(dest, text.data(), n * sizeof(C));
  dest[n] = 0;
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
}  // namespace

NTSTATUS RtlStringCbVPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, va_list args) {
  return store(dest, cb_dest / 2, detail::vformat_wide(format, args));
}

NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  NTSTATUS s = RtlStringCbVPrintfW(dest, cb_dest, format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCchPrintfW(PWSTR dest, size_t cch_dest, PCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  NTSTATUS s = store(dest, cch_dest, detail::vformat_wide(format, ap));
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCbVPrintfA(PSTR dest, size_t cb_dest, PCSTR format, va_list args) {
  return store(dest, cb_dest, detail::vformat_narrow(format, args));
}

NTSTATUS RtlStringCbPrintfA(PSTR dest, size_t cb_dest, PCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  NTSTATUS s = RtlStringCbVPrintfA(dest, cb_dest, format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCchPrintfA(PSTR dest, size_t cch_dest, PCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  NTSTATUS s = store(dest, cch_dest, detail::vformat_narrow(format, ap));
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCbCopyW(PWSTR dest, size_t cb_dest, PCWSTR source) {
  return store(dest, cb_dest / 2, std::u16string(source ? source : u""));
}

NTSTATUS RtlStringCbCatW(PWSTR dest, size_t cb_dest, PCWSTR source) {
  size_t cch = cb_dest / 2;
  if (!dest || cch == 0) return STATUS_INVALID_PARAMETER;
  size_t len = 0;
  while (len < cch && dest[len]) ++len;
  if (len == cch) return STATUS_INVALID_PARAMETER;
  return store(dest + len, cch - len, std::u16string(source ? source : u""));
}

NTSTATUS RtlStringCchLengthW(PCWSTR s, size_t cch_max, size_t* cch_length) {
  if (!s || cch_max == 0 || cch_max > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  size_t n = 0;
  while (n < cch_max && s[n]) ++n;
  if (n == cch_max) return STATUS_INVALID_PARAMETER;
  if (cch_length) *cch_length = n;
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(PCWSTR s, size_t cb_max, size_t* cb_length) {
  size_t n = 0;
  NTSTATUS st = RtlStringCchLengthW(s, cb_max / 2, &n);
  if (NT_SUCCESS(st) && cb_length) *cb_length = n * 2;
  return st;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING dest, PCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = detail::vformat_wide(format, ap);
  va_end(ap);
  size_t cch = dest->MaximumLength / 2;
  size_t n = text.size() < cch ? text.size() : cch;
  std::memcpy(dest->Buffer, text.data(), n * 2);
  dest->Length = static_cast<USHORT>(n * 2);
  if (n < cch) dest->Buffer[n] = 0;
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// ---- Calendar time ----

namespace {
constexpr int64_t kTicksPerDay = 864000000000LL;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

const int64_t kDays1601 = days_from_civil(1601, 1, 1);

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS fields) {
  int64_t t = time->QuadPart < 0 ? 0 : time->QuadPart;
  int64_t days = t / kTicksPerDay;
  int64_t rest = t % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  civil_from_days(days + kDays1601, &y, &m, &d);
  fields->Year = static_cast<CSHORT>(y);
  fields->Month = static_cast<CSHORT>(m);
  fields->Day = static_cast<CSHORT>(d);
  fields->Hour = static_cast<CSHORT>(rest / 36000000000LL);
  fields->Minute = static_cast<CSHORT>(rest / 600000000LL % 60);
  fields->Second = static_cast<CSHORT>(rest / 10000000LL % 60);
  fields->Milliseconds = static_cast<CSHORT>(rest / 10000 % 1000);
  fields->Weekday = static_cast<CSHORT>((days + 1) % 7);  // 1601-01-01 was a Monday
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS f, PLARGE_INTEGER time) {
  static const int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f->Year < 1601 || f->Month < 1 || f->Month > 12 || f->Day < 1 || f->Hour < 0 ||
      f->Hour > 23 || f->Minute < 0 || f->Minute > 59 || f->Second < 0 || f->Second > 59 ||
      f->Milliseconds < 0 || f->Milliseconds > 999)
    return FALSE;
  int dim = kDaysIn[f->Month - 1] + (f->Month == 2 && leap(f->Year) ? 1 : 0);
  if (f->Day > dim) return FALSE;
  int64_t days =
      days_from_civil(f->Year, static_cast<unsigned>(f->Month), static_cast<unsigned>(f->Day)) -
      kDays1601;
  time->QuadPart = days * kTicksPerDay + f->Hour * 36000000000LL + f->Minute * 600000000LL +
                   f->Second * 10000000LL + f->Milliseconds * 10000LL;
  return TRUE;
}
