#include "service/protection/quarantine/native_open.h"

#include <atomic>
#include <cstdint>

#include "platform/win/modules.h"

namespace {

using ZwCreateFileFn = NTSTATUS (*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*,
                                    LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);

constexpr uintptr_t kMissing = ~uintptr_t(0);

// 0 until looked up, the routine, or kMissing when ntdll.dll lacks it. Two
// threads that bind at once store the same value.
std::atomic<uintptr_t> g_create{0};
std::atomic<uintptr_t> g_read{0};

uintptr_t Bind(std::atomic<uintptr_t>& word, const char* name) {
  uintptr_t v = word.load();
  if (v != 0) return v;
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  if (!ntdll) return 0;  // tried again next time
  FARPROC f = GetProcAddress(ntdll, name);
  v = f ? reinterpret_cast<uintptr_t>(f) : kMissing;
  word.store(v);
  return v;
}

bool Usable(uintptr_t v) { return v != 0 && v != kMissing; }

}  // namespace

NTSTATUS OpenFileNative(HANDLE* handle, const char16_t* native_path, ACCESS_MASK access,
                        ULONG options) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  if (!native_path) return STATUS_INVALID_PARAMETER;
  size_t chars = 0;
  while (native_path[chars] && chars <= 0xFFFF) ++chars;
  const size_t bytes = chars * 2;
  if (bytes < 2 || bytes > 0xFFFF) return STATUS_INVALID_BUFFER_SIZE;
  const uintptr_t f = Bind(g_create, "ZwCreateFile");
  if (!Usable(f)) return STATUS_PROCEDURE_NOT_FOUND;
  UNICODE_STRING name{USHORT(bytes), USHORT(bytes), const_cast<PWSTR>(native_path)};
  OBJECT_ATTRIBUTES oa{24, nullptr, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS s = reinterpret_cast<ZwCreateFileFn>(f)(
      &h, access, &oa, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_OPEN, options, nullptr, 0);
  if (NT_SUCCESS(s)) *handle = h;
  return s;
}

ZwReadFileFn NativeReadFile() {
  const uintptr_t f = Bind(g_read, "ZwReadFile");
  return Usable(f) ? reinterpret_cast<ZwReadFileFn>(f) : nullptr;
}

void ResetNativeFileBindings() {
  g_create.store(0);
  g_read.store(0);
}
