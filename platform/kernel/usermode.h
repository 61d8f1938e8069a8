// Requests that come from user mode: the process and thread that sent the
// request being dispatched, the handles it lent with it, and its memory.
//
// The kernel host dispatches each user request inside a RequestorScope. Within
// it, as in the requestor's context on Windows:
// - PsGetCurrentProcessId and PsGetCurrentThreadId answer the requestor's ids;
// - ObReferenceObjectByHandle(..., UserMode, ...) resolves the handles the
//   requestor lent with the request (events, sections and files); the object it
//   gives stays valid until its last ObDereferenceObject, also after the
//   request and after the requestor ended;
// - VykCopyFromRequestor / VykCopyToRequestor reach addresses that a record
//   of the request names.
// A driver that wants any of this later must do it in the dispatch routine.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/kernel/io.h"

namespace vyk::kernel {

enum class LentKind : uint32_t { event = 1, section = 2, file = 3 };

struct LentHandle {
  uint64_t value = 0;  // the handle value in the requestor
  LentKind kind = LentKind::event;
  uint64_t offset = 0;  // event: the slot's offset in the descriptor's memory
  int fd = -1;          // owned by whoever owns the Requestor
};

struct Requestor {
  pid_t pid = 0;
  pid_t tid = 0;
  std::vector<LentHandle> lent;
};

// Thread-local, nestable; r must outlive the scope.
class RequestorScope {
 public:
  explicit RequestorScope(const Requestor* r);
  ~RequestorScope();
  RequestorScope(const RequestorScope&) = delete;
  RequestorScope& operator=(const RequestorScope&) = delete;

 private:
  const Requestor* previous_;
};

// Null outside a user request.
const Requestor* current_requestor();

// Copies between another process's memory at address and buffer
// (process_vm_readv/writev); false unless all of it was copied.
bool copy_process_memory(bool write, pid_t pid, uint64_t address, void* buffer, size_t length);

}  // namespace vyk::kernel

// Copies between the requestor's memory at address and the driver's buffer.
// STATUS_ACCESS_VIOLATION when the range is not mapped there (or there is no
// requestor); nothing partial is reported as success.
NTSTATUS VykCopyFromRequestor(PVOID buffer, ULONG64 address, SIZE_T length);
NTSTATUS VykCopyToRequestor(ULONG64 address, const void* buffer, SIZE_T length);

// Files lent by user mode (descriptors of host files the requestor opened).
// ObQueryNameString of such an object answers the file's host path.
extern POBJECT_TYPE* VykHostFileObjectType;

// Sections lent by user mode (page-file backed: memory both sides share).
extern POBJECT_TYPE* MmSectionObjectType;
// Maps the whole section; *size = its size. One mapping per call.
NTSTATUS MmMapViewInSystemSpace(PVOID section, PVOID* base, PSIZE_T size);
// STATUS_INVALID_PARAMETER for an address that no call above returned.
NTSTATUS MmUnmapViewInSystemSpace(PVOID base);
