// The event channel between a driver and the service: a page-file section
// shared with the driver (icomm_section.h), four events and a reader thread
// that hands each message the driver queued to the data callback.
//
// The record lives in the service's memory; the driver receives its address
// with a connect request and takes the section and the events from it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "drivers/common/icomm_record.h"
#include "platform/win/sync/handle.h"

using ICommAllocate = void* (*)(void* user, uint32_t size);
using ICommFree = void (*)(void* user, void* block);
// true: the callback keeps the buffer (it frees it itself later).
using ICommData = bool (*)(void* user, void* data, uint32_t length);

inline HANDLE icomm_handle(uint64_t slot) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot));
}

// *size and *count in: the wanted payload size and slot count; out: the real
// slot size and count (0 and 0 on failure). Null on failure, with nothing
// left behind.
ICommChannel* ICommCreate(uint32_t version, uint32_t* size, uint32_t* count, ICommAllocate allocate,
                          ICommFree free, ICommData data, void* user);
// Ends the reader (messages still queued are not delivered), closes the
// events, unmaps and closes the section and hands the zeroed record to the
// free callback.
void ICommDestroy(ICommChannel* channel);
// Sets the closing bit in the section and the stop event: the reader ends.
void ICommSignalStop(ICommChannel* channel);

// Counters of the process's channels, for tests and diagnostics.
struct ICommStats {
  uint64_t delivered;
  uint64_t dropped_malformed;
  uint64_t dropped_no_memory;
};
ICommStats ICommGetStats();
