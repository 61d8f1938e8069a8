// The antivirus engine kit as the scan engine driver calls it: one
// interface, two implementations (libclamav, and a test engine for what
// libclamav cannot be made to do). The driver passes locations, options and
// the file monitor's helpers through; what a definition set is, what the
// option fields mean and what a scan finds are the kit's.
#pragma once
#include <cstdint>

#include "drivers/common/engine.h"
#include "platform/kernel/ntddk.h"

namespace vyk::vykeng {

// Where a definition set is: LoadDefinitions' two arguments.
struct DefinitionLocation {
  const void* pointer;  // a NUL-terminated UTF-16 folder path
  ULONG flags;
};
constexpr size_t kDescriptionSize = 50;
constexpr size_t kStampSize = 12;  // version (8 bytes) and date (4) lead the description

// A memory-held object the kit can read as it reads a file.
struct MemoryBlock {
  const void* base;
  ULONG size;
};

// The table of operations on memory-held objects, handed to the kit at
// initialisation: size 80, every entry present.
struct MemoryObjectTable {
  ULONG size;
  ULONG pad;
  PVOID (*Identity)(PVOID object, ULONG_PTR fail);
  ULONG (*Unsupported1)(PVOID object);
  BOOLEAN (*True2)(PVOID object);
  ULONG (*Zero3)(PVOID object);
  ULONG(*Read)
  (const MemoryBlock* block, ULONG offset, PVOID destination, ULONG length);  // 0 or 207
  ULONG (*Unsupported5)(PVOID object);
  ULONG (*Size)(const MemoryBlock* block, ULONG* size);
  ULONG (*Unsupported7)(PVOID object);
  ULONG (*Zero8)(PVOID object);
};
static_assert(sizeof(MemoryObjectTable) == 80);

// The runtime the driver gives the kit: tracked memory (every block a scan
// takes is given back at its end), string comparisons, file calls that
// find nothing, and one word of its own.
struct EngineRuntime {
  void* (*Allocate)(size_t size);
  void (*Release)(void* pointer);
  void* (*Resize)(void* pointer, size_t size);
  int (*CompareNoCase)(const char* a, const char* b);
  int (*CompareNoCaseN)(const char* a, const char* b, size_t n);
  int (*FileStatus)(const char* name, void* out);                    // always -1
  intptr_t (*FileOpen)(const char* name, int mode);                  // always 0
  intptr_t (*FileRead)(intptr_t file, void* buffer, size_t length);  // always 0
  intptr_t (*FileSeek)(intptr_t file, int64_t offset, int whence);   // always 0
  ULONG* word;
};

class EngineKit {
 public:
  virtual ~EngineKit() = default;
  // Initialise, and take the memory-object table; results are not used.
  virtual void Initialise(const EngineRuntime& runtime, const MemoryObjectTable& objects) = 0;
  virtual void CleanUp() = 0;
  // 0 when the set is usable; description is zeroed by the caller.
  virtual int Describe(const DefinitionLocation& where, uint8_t description[kDescriptionSize]) = 0;
  // A set handle, or null (status says why).
  virtual void* Load(const DefinitionLocation& where, int one, int* status) = 0;
  // 0 when the loaded set can be used.
  virtual int Check(void* set) = 0;
  virtual void Unload(void* set) = 0;
  virtual void Release(void* set) = 0;
  // 207 when the object could not be processed; the kit reads the file and
  // reports through the helpers. Reentrant: many scans run at once.
  virtual int Scan(drivers::ScanRequest* request, const char16_t* base_name,
                   const drivers::EngineHelpers* helpers, void* set,
                   const drivers::ScanOptions* options) = 0;
};

// The kit of the driver: libclamav unless a test chose another before Init.
EngineKit* ClamavKit();
void SetEngineKit(EngineKit* kit);

}  // namespace vyk::vykeng
