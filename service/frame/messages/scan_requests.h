// The records the host interface posts to the scan handlers and the
// monitoring handler's marker. Each carries one object owned by the record
// (CreatePointerCommandData): a record dropped unhandled releases it, a
// handler that keeps it takes it with TakeCommandPointer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win/sync/handle.h"

struct CommandData;

// QCMD_START_FULL_SCAN: the scanning thread and the poster's completion
// event (the record's own handle on it, closed with the object).
struct FullScanRequest {
  uint32_t thread_id = 0;
  HANDLE event = nullptr;
  ~FullScanRequest();
};
// An auto-reset event is created; the poster gets its own handle in
// *event_out. Null (nothing leaked) on failure.
CommandData* CreateFullScanRequest(uint32_t thread_id, HANDLE* event_out);
// The request without taking it; null for another record.
FullScanRequest* GetFullScanRequest(CommandData* record);

// QCMD_START_QUICK_SCAN: a quick scan for the token from `start_ms`; the
// answer (1 started) goes into the cell, whose reference the object holds,
// and the event (the object's own handle) is signalled. The object closes
// what is left of them.
struct QuickScanRequest {
  HANDLE token = nullptr;
  int64_t start_ms = 0;
  struct ResultCell* cell = nullptr;
  HANDLE event = nullptr;
  ~QuickScanRequest();
};
// Takes the token; adds a reference to the cell and duplicates the event
// (both may be null).
CommandData* CreateQuickScanRequest(HANDLE token, int64_t start_ms, struct ResultCell* cell,
                                    HANDLE event);

// QCMD_START_QUICK_SCAN_ON_SNAPSHOT. The token is closed with the object
// unless a taker cleared it.
struct SnapshotScanRequest {
  HANDLE token = nullptr;
  std::u16string provider;
  std::u16string snapshot;
  int64_t start_ms = 0;
  ~SnapshotScanRequest();
};
// Takes the token in every case.
CommandData* CreateSnapshotScanRequest(HANDLE token, std::u16string provider,
                                       std::u16string snapshot, int64_t start_ms);

// QCMD_CANCEL_QUICK_SCAN: the slot (0 quick, 1 update, 2 snapshot).
CommandData* CreateCancelScanRequest(int32_t slot);
// The slot, or -1 for a record too small.
int32_t CancelScanSlot(const CommandData* record);

// QCMD_POST_MARKER: a call to run once every driver event queued before
// the marker has been handled.
using MarkerCall = std::function<void()>;
CommandData* CreateMarkerRequest(MarkerCall call);
// Runs the call and destroys it (a MarkerCall* as a plain pointer, so that
// it can travel through the driver with the procedure).
void RunMarkerCall(void* call);
