// Basic types of the kernel runtime: the names driver code uses for sizes,
// lists, counted strings, status blocks, object attributes and IRQLs.
// Records that cross a file or another component keep their Windows x64
// layout (checked below); records that live only in this process keep their
// fields.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"

using CCHAR = char;
using CSHORT = int16_t;
using PCHAR = char*;
using PUCHAR = uint8_t*;
using PUSHORT = uint16_t*;
using PULONG = uint32_t*;
using PLONG = int32_t*;
using PBOOLEAN = uint8_t*;
using PSIZE_T = size_t*;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using PULONG_PTR = uintptr_t*;
using ULONG32 = uint32_t;
using PLARGE_INTEGER = LARGE_INTEGER*;
using ULARGE_INTEGER_QUAD = uint64_t;
using ACCESS_MASK = uint32_t;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PCSTR = const char*;
using PSTR = char*;
using PWCH = char16_t*;
using PCWCH = const char16_t*;
using KIRQL = uint8_t;
using PKIRQL = KIRQL*;
using KPRIORITY = int32_t;
using KAFFINITY = uintptr_t;
using PNTSTATUS = NTSTATUS*;
using KSPIN_LOCK = uintptr_t;
using PKSPIN_LOCK = KSPIN_LOCK*;

union ULARGE_INTEGER {
  struct {
    uint32_t LowPart;
    uint32_t HighPart;
  } u;
  uint64_t QuadPart;
};
static_assert(sizeof(ULARGE_INTEGER) == 8);

#define NTAPI
#ifndef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#endif

// ---- IRQL and processor modes ----
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 15;

enum KPROCESSOR_MODE_VALUES : CCHAR { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = CCHAR;

// ---- Doubly and singly linked lists ----
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)nullptr)->field))
#define ARGUMENT_PRESENT(p) ((p) != nullptr)

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}

inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}

inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

inline void AppendTailList(PLIST_ENTRY head, PLIST_ENTRY list_to_append) {
  PLIST_ENTRY end = head->Blink;
  head->Blink->Flink = list_to_append;
  head->Blink = list_to_append->Blink;
  list_to_append->Blink->Flink = head;
  list_to_append->Blink = end;
}

inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
  PSINGLE_LIST_ENTRY first = head->Next;
  if (first) head->Next = first->Next;
  return first;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
  entry->Next = head->Next;
  head->Next = entry;
}

// ---- Counted strings (lengths in bytes) ----
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;
using STRING = ANSI_STRING;

// A counted string over a literal: RTL_CONSTANT_STRING(u"\\Device\\X").
template <size_t N>
constexpr UNICODE_STRING RTL_CONSTANT_STRING(const char16_t (&s)[N]) {
  return UNICODE_STRING{static_cast<USHORT>((N - 1) * 2), static_cast<USHORT>(N * 2),
                        const_cast<PWSTR>(s)};
}

// ---- I/O status and object attributes ----
struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
static_assert(sizeof(IO_STATUS_BLOCK) == 16);

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_OPENLINK = 0x00000100;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security_descriptor) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = root;
  p->Attributes = attributes;
  p->ObjectName = name;
  p->SecurityDescriptor = security_descriptor;
  p->SecurityQualityOfService = nullptr;
}

// ---- Access rights ----
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000u;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;

// Four-character pool tags in memory order: POOL_TAG("VyKs") reads "VyKs" in
// a dump, as a multi-character literal 'sKyV' would on Windows.
constexpr ULONG POOL_TAG(const char (&s)[5]) {
  return static_cast<ULONG>(static_cast<uint8_t>(s[0])) |
         (static_cast<ULONG>(static_cast<uint8_t>(s[1])) << 8) |
         (static_cast<ULONG>(static_cast<uint8_t>(s[2])) << 16) |
         (static_cast<ULONG>(static_cast<uint8_t>(s[3])) << 24);
}
