#include "service/frame/messages/scan_requests.h"

#include <cstring>
#include <new>

#include "platform/win/sync/sync.h"
#include "service/frame/core/command_data.h"
#include "service/frame/messages/frame_helpers.h"

FullScanRequest::~FullScanRequest() {
  if (event) CloseHandle(event);
}

CommandData* CreateFullScanRequest(uint32_t thread_id, HANDLE* event_out) {
  if (!event_out) return nullptr;
  *event_out = nullptr;
  auto* rq = new (std::nothrow) FullScanRequest;
  if (!rq) return nullptr;
  rq->thread_id = thread_id;
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!e || !DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &rq->event, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
    if (e) CloseHandle(e);
    delete rq;
    return nullptr;
  }
  CommandData* record =
      CreatePointerCommandData(rq, [](void* o) { delete static_cast<FullScanRequest*>(o); });
  if (!record) {
    CloseHandle(e);
    delete rq;
    return nullptr;
  }
  *event_out = e;
  return record;
}

FullScanRequest* GetFullScanRequest(CommandData* record) {
  return static_cast<FullScanRequest*>(CommandPointer(record));
}

QuickScanRequest::~QuickScanRequest() {
  if (token) CloseHandle(token);
  ReleaseResultCell(cell);
  if (event) CloseHandle(event);
}

CommandData* CreateQuickScanRequest(HANDLE token, int64_t start_ms, ResultCell* cell,
                                    HANDLE event) {
  auto* rq = new (std::nothrow) QuickScanRequest;
  if (!rq) {
    if (token) CloseHandle(token);
    return nullptr;
  }
  rq->token = token;
  rq->start_ms = start_ms;
  if (event && !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &rq->event, 0,
                                FALSE, DUPLICATE_SAME_ACCESS)) {
    delete rq;
    return nullptr;
  }
  AddRefResultCell(cell);
  rq->cell = cell;
  CommandData* record =
      CreatePointerCommandData(rq, [](void* o) { delete static_cast<QuickScanRequest*>(o); });
  if (!record) delete rq;
  return record;
}

SnapshotScanRequest::~SnapshotScanRequest() {
  if (token) CloseHandle(token);
}

CommandData* CreateSnapshotScanRequest(HANDLE token, std::u16string provider,
                                       std::u16string snapshot, int64_t start_ms) {
  auto* rq = new (std::nothrow) SnapshotScanRequest;
  if (!rq) {
    if (token) CloseHandle(token);
    return nullptr;
  }
  rq->token = token;
  rq->provider = std::move(provider);
  rq->snapshot = std::move(snapshot);
  rq->start_ms = start_ms;
  CommandData* record =
      CreatePointerCommandData(rq, [](void* o) { delete static_cast<SnapshotScanRequest*>(o); });
  if (!record) delete rq;
  return record;
}

CommandData* CreateCancelScanRequest(int32_t slot) {
  CommandData* record = CreateCommandData(sizeof slot);
  if (record) std::memcpy(record->payload(), &slot, sizeof slot);
  return record;
}

int32_t CancelScanSlot(const CommandData* record) {
  if (!record || record->payload_size < sizeof(int32_t)) return -1;
  int32_t slot = 0;
  std::memcpy(&slot, record->payload(), sizeof slot);
  return slot;
}

CommandData* CreateMarkerRequest(MarkerCall call) {
  auto* c = new (std::nothrow) MarkerCall(std::move(call));
  if (!c) return nullptr;
  CommandData* record =
      CreatePointerCommandData(c, [](void* o) { delete static_cast<MarkerCall*>(o); });
  if (!record) delete c;
  return record;
}

void RunMarkerCall(void* call) {
  auto* c = static_cast<MarkerCall*>(call);
  if (!c) return;
  if (*c) (*c)();
  delete c;
}
