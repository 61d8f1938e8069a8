// Run-time library: memory helpers, counted UTF-16 strings, number
// conversion, the bounded printf formatters and calendar time fields.
//
// Formatters (RtlStringCb*PrintfA/W, DbgPrint) take the Windows directives:
// flags "-+ 0#", width and precision (also '*'), sizes h l ll I32 I64 I z w,
// conversions d i u x X o c C s S Z p %. In the narrow form %s is a char
// string and %S / %ws / %ls a char16_t string; in the wide form %s is a
// char16_t string and %S / %hs a char string; %c follows the same rule.
// %Z takes an ANSI_STRING*, %wZ a UNICODE_STRING*. l is 32 bits, as LONG is.
#pragma once
#include <cstdarg>
#include <cstring>

#include "platform/kernel/ex.h"

#define RtlZeroMemory(dst, len) std::memset((dst), 0, (len))
#define RtlFillMemory(dst, len, fill) std::memset((dst), (fill), (len))
#define RtlCopyMemory(dst, src, len) std::memcpy((dst), (src), (len))
#define RtlMoveMemory(dst, src, len) std::memmove((dst), (src), (len))
#define RtlEqualMemory(a, b, len) (std::memcmp((a), (b), (len)) == 0)
// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

// ---- Counted strings ----
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
// Copies as much as fits; NUL-terminates when there is room.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// STATUS_BUFFER_TOO_SMALL (destination unchanged) when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
// With allocate, the destination buffer comes from paged pool and is freed
// with RtlFreeUnicodeString.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                BOOLEAN allocate_destination);
NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                  BOOLEAN allocate_destination);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
WCHAR RtlDowncaseUnicodeChar(WCHAR c);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s,
                               BOOLEAN case_insensitive);
// Allocates a copy (paged pool); FALSE when out of memory.
BOOLEAN RtlCreateUnicodeString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlDuplicateUnicodeString(ULONG flags, PCUNICODE_STRING source,
                                   PUNICODE_STRING destination);
void RtlFreeUnicodeString(PUNICODE_STRING s);
// Bytes 0-127 map one to one; other bytes are taken as Latin-1.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate_destination);
// Characters past 0xFF become '?'.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate_destination);
void RtlFreeAnsiString(PANSI_STRING s);
// Base 0 means 10; 2, 8, 10 and 16 are accepted (STATUS_INVALID_PARAMETER
// otherwise). STATUS_BUFFER_OVERFLOW when the digits do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSTATUS RtlInt64ToUnicodeString(ULONGLONG value, ULONG base, PUNICODE_STRING string);
// Leading blanks and a sign are accepted; base 0 reads "0x", "0o", "0b"
// prefixes and otherwise decimal.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);

constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE = 1;
constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING = 2;
constexpr size_t NTSTRSAFE_MAX_CCH = 2147483647;

// ---- Bounded formatting and copying (sizes in bytes: Cb, in characters: Cch) ----
// The result is always NUL-terminated; STATUS_BUFFER_OVERFLOW when it was
// cut, STATUS_INVALID_PARAMETER for an empty destination.
NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR dest, size_t cb_dest, PCWSTR format, va_list args);
NTSTATUS RtlStringCchPrintfW(PWSTR dest, size_t cch_dest, PCWSTR format, ...);
NTSTATUS RtlStringCbPrintfA(PSTR dest, size_t cb_dest, PCSTR format, ...);
NTSTATUS RtlStringCbVPrintfA(PSTR dest, size_t cb_dest, PCSTR format, va_list args);
NTSTATUS RtlStringCchPrintfA(PSTR dest, size_t cch_dest, PCSTR format, ...);
NTSTATUS RtlStringCbCopyW(PWSTR dest, size_t cb_dest, PCWSTR source);
NTSTATUS RtlStringCbCatW(PWSTR dest, size_t cb_dest, PCWSTR source);
NTSTATUS RtlStringCbLengthW(PCWSTR s, size_t cb_max, size_t* cb_length);
NTSTATUS RtlStringCchLengthW(PCWSTR s, size_t cch_max, size_t* cch_length);
// Formats into a counted string: Length set, NUL added when there is room.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING dest, PCWSTR format, ...);

// ---- Calendar time ----
struct TIME_FIELDS {
  CSHORT Year;   // 1601...
  CSHORT Month;  // 1..12
  CSHORT Day;    // 1..31
  CSHORT Hour;
  CSHORT Minute;
  CSHORT Second;
  CSHORT Milliseconds;
  CSHORT Weekday;  // 0 = Sunday
};
using PTIME_FIELDS = TIME_FIELDS*;
static_assert(sizeof(TIME_FIELDS) == 16);

void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS fields);
// FALSE for fields out of range.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS fields, PLARGE_INTEGER time);
