#include "drivers/vyksystem/shutdown.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "drivers/vyksystem/backing_store.h"
#include "drivers/vyksystem/control.h"
#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/support.h"
#include "platform/base/le.h"

namespace vyksystem {

namespace {

constexpr ULONG kCopyStepSectors = 2048;    // 1 MB per request
constexpr ULONG kCopyInFlight = 4;          // requests sent before the first is waited for
constexpr ULONG kCycleChunkSectors = 2048;  // 1 MB moved to memory per cycle break
constexpr ULONG kWipeBytes = 1024 * 1024;
constexpr ULONG kShutdownTag = POOL_TAG("VySd");

// One redirected run still to be copied. h -> r is its original mapping; a
// run whose data was moved to memory (cycle break) has mem set.
struct Piece {
  ULONG h;
  ULONG r;
  ULONG n;
  UCHAR* mem;
};

class Commit {
 public:
  Commit(VolumeState* v, UCHAR* step_buffer) : v_(v), dev_(v->TargetDevice), step_(step_buffer) {}

  NTSTATUS Run() {
    Snapshot();
    for (const Piece& p : pieces_) total_ += p.n;
    // Shown while it runs: a large commit takes a while, and whoever waits
    // for the machine to stop learns from it that the stop goes on.
    MC_BootScreenMessage("MC_SaveChange: saving %llu MiB of changes.\n", total_ / 2048);
    for (size_t i = 0; i < pieces_.size(); ++i) {
      AddLive(i);
      AddNative(i);
      work_.push_back(i);
    }
    // native_ holds every piece with sectors left.
    while (!native_.empty()) {
      while (!work_.empty()) {
        const size_t i = work_.front();
        work_.pop_front();
        if (pieces_[i].n == 0) continue;
        NTSTATUS st = Step(i);
        if (!NT_SUCCESS(st)) return st;
      }
      if (native_.empty()) break;
      NTSTATUS st = BreakCycle();
      if (!NT_SUCCESS(st)) return st;
    }
    return STATUS_SUCCESS;
  }

  // Unmaps what reached its native place, so a failed commit leaves a
  // consistent map.
  void UnmapCopied() {
    KIRQL irql;
    KeAcquireSpinLock(&v_->ListLock, &irql);
    for (const Piece& c : copied_) RE_RemoveMapping(c.h, c.r, c.n, v_);
    KeReleaseSpinLock(&v_->ListLock, irql);
  }

 private:
  void Snapshot() {
    KIRQL irql;
    KeAcquireSpinLock(&v_->ListLock, &irql);
    for (PLIST_ENTRY e = v_->MapList.Flink; e != &v_->MapList; e = e->Flink) {
      MapPage* page = CONTAINING_RECORD(e, MapPage, Link);
      for (ULONG i = 0; i < page->Count; ++i) {
        const MapTriple& t = page->Triples[i];
        if (t.Count) pieces_.push_back(Piece{t.Native, t.Redirected, t.Count, nullptr});
      }
    }
    KeReleaseSpinLock(&v_->ListLock, irql);
    // Runs that continue each other on both sides are copied as one.
    std::sort(pieces_.begin(), pieces_.end(),
              [](const Piece& a, const Piece& b) { return a.h < b.h; });
    size_t out = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (out) {
        Piece& last = pieces_[out - 1];
        const Piece& p = pieces_[i];
        if (ULONG64{last.h} + last.n == p.h && ULONG64{last.r} + last.n == p.r &&
            ULONG64{last.n} + p.n <= 0xFFFFFFFFu) {
          last.n += p.n;
          continue;
        }
      }
      pieces_[out++] = pieces_[i];
    }
    pieces_.resize(out);
  }

  void AddLive(size_t i) {
    const Piece& p = pieces_[i];
    if (p.n && !p.mem) live_[p.r] = p.r + p.n - 1, live_owner_[p.r] = i;
  }
  void RemoveLive(size_t i) {
    const Piece& p = pieces_[i];
    if (p.mem) return;
    live_.erase(p.r);
    live_owner_.erase(p.r);
  }
  void AddNative(size_t i) {
    if (pieces_[i].n) native_[pieces_[i].h] = i;
  }
  void RemoveNative(size_t i) { native_.erase(pieces_[i].h); }

  // Queues the pieces whose native run meets [a, b]: an area there died.
  void Wake(ULONG a, ULONG b) {
    auto it = native_.upper_bound(a);
    if (it != native_.begin()) --it;
    for (; it != native_.end() && it->first <= b; ++it) {
      const Piece& p = pieces_[it->second];
      if (ULONG64{p.h} + p.n - 1 >= a) work_.push_back(it->second);
    }
  }

  // Sends one request per step at once, then waits for all of them; the
  // first failure.
  NTSTATUS TransferSteps(UCHAR major, ULONG first_sector, ULONG steps, ULONG last_count) {
    struct Sent {
      KEVENT event;
      IO_STATUS_BLOCK iosb;
      ULONG length;
      bool pending;
    } sent[kCopyInFlight];
    NTSTATUS result = STATUS_SUCCESS;
    ULONG built = 0;
    for (; built < steps; ++built) {
      Sent& x = sent[built];
      KeInitializeEvent(&x.event, NotificationEvent, FALSE);
      x.iosb = IO_STATUS_BLOCK{};
      x.length = (built + 1 == steps ? last_count : kCopyStepSectors) * 512;
      LARGE_INTEGER offset;
      offset.QuadPart =
          (static_cast<LONGLONG>(first_sector) + LONGLONG{built} * kCopyStepSectors) * 512;
      PIRP irp =
          IoBuildSynchronousFsdRequest(major, dev_, step_ + size_t{built} * kCopyStepSectors * 512,
                                       x.length, &offset, &x.event, &x.iosb);
      if (!irp) {
        result = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      NTSTATUS st = IoCallDriver(dev_, irp);
      x.pending = st == STATUS_PENDING;
      if (!x.pending) x.iosb.Status = st;
    }
    for (ULONG i = 0; i < built; ++i) {
      Sent& x = sent[i];
      if (x.pending) KeWaitForSingleObject(&x.event, Executive, KernelMode, FALSE, nullptr);
      NTSTATUS st = x.iosb.Status;
      if (NT_SUCCESS(st) && x.iosb.Information != x.length) st = STATUS_IO_DEVICE_ERROR;
      if (NT_SUCCESS(result) && !NT_SUCCESS(st)) result = st;
    }
    return result;
  }

  // Up to kCopyInFlight steps read into memory, then written; a run's
  // native place never meets redirected data still needed, so the steps of
  // one run do not depend on each other.
  NTSTATUS CopyDisk(ULONG native, ULONG redirected, ULONG n) {
    constexpr ULONG kBatch = kCopyStepSectors * kCopyInFlight;
    for (ULONG done = 0; done < n;) {
      const ULONG k = n - done < kBatch ? n - done : kBatch;
      const ULONG steps = (k + kCopyStepSectors - 1) / kCopyStepSectors;
      const ULONG last = k - (steps - 1) * kCopyStepSectors;
      NTSTATUS st = TransferSteps(IRP_MJ_READ, redirected + done, steps, last);
      if (!NT_SUCCESS(st)) {
        MC_BootScreenMessage("MC_SaveChange :%d(0x%8x).\n", 827, st);
        return st;
      }
      st = TransferSteps(IRP_MJ_WRITE, native + done, steps, last);
      if (!NT_SUCCESS(st)) {
        MC_BootScreenMessage("MC_SaveChange :%d(0x%8x).\n", 840, st);
        return st;
      }
      done += k;
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS Step(size_t i) {
    Piece& p = pieces_[i];
    if (!p.mem && p.h == p.r) {  // already in place
      RemoveLive(i);
      RemoveNative(i);
      copied_.push_back(p);
      Saved(p.n);
      p.n = 0;
      return STATUS_SUCCESS;
    }
    ULONG h = p.h, r = p.r, n = p.n;
    if (!MC_CheckCommitConflict(live_, &h, &r, &n, true, true)) return STATUS_SUCCESS;
    NTSTATUS st;
    if (p.mem) {
      st = SectorTransfer(dev_, IRP_MJ_WRITE, p.mem + ULONG64{h - p.h} * 512, h, n);
      if (!NT_SUCCESS(st)) MC_BootScreenMessage("MC_SaveChange :%d(0x%8x).\n", 840, st);
    } else {
      st = CopyDisk(h, r, n);
    }
    if (!NT_SUCCESS(st)) return st;
    copied_.push_back(Piece{h, r, n, nullptr});
    Saved(n);
    // Shrink only once the data is in place.
    RemoveLive(i);
    RemoveNative(i);
    if (h == p.h) {
      if (p.mem) p.mem += ULONG64{n} * 512;
      p.h += n;
      p.r += n;
    }
    p.n -= n;
    if (p.n) {
      AddLive(i);
      AddNative(i);
      work_.push_back(i);
    }
    if (!p.mem) Wake(r, r + n - 1);
    return STATUS_SUCCESS;
  }

  // Every piece left blocks another: move the redirected sectors under the
  // first blocked piece's head into memory, which frees that area.
  NTSTATUS BreakCycle() {
    if (native_.empty()) return STATUS_UNSUCCESSFUL;
    const Piece blocked = pieces_[native_.begin()->second];
    auto it = live_.upper_bound(blocked.h);
    if (it == live_.begin()) return STATUS_UNSUCCESSFUL;
    --it;
    if (it->second < blocked.h) return STATUS_UNSUCCESSFUL;
    const size_t j = live_owner_[it->first];
    const Piece owner = pieces_[j];
    const ULONG o = blocked.h - owner.r;
    const ULONG k = owner.n - o < kCycleChunkSectors ? owner.n - o : kCycleChunkSectors;
    std::unique_ptr<UCHAR[]> data(new (std::nothrow) UCHAR[ULONG64{k} * 512]);
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = SectorTransfer(dev_, IRP_MJ_READ, data.get(), owner.r + o, k);
    if (!NT_SUCCESS(st)) {
      MC_BootScreenMessage("MC_SaveChange :%d(0x%8x).\n", 827, st);
      return st;
    }
    RemoveLive(j);
    RemoveNative(j);
    pieces_[j].n = o;  // the head stays on disk (may be empty)
    AddLive(j);
    AddNative(j);
    if (o) work_.push_back(j);
    pieces_.push_back(Piece{owner.h + o, owner.r + o, k, data.get()});
    memory_.push_back(std::move(data));
    AddNative(pieces_.size() - 1);
    work_.push_back(pieces_.size() - 1);
    if (owner.n - o - k) {
      pieces_.push_back(Piece{owner.h + o + k, owner.r + o + k, owner.n - o - k, nullptr});
      AddLive(pieces_.size() - 1);
      AddNative(pieces_.size() - 1);
      work_.push_back(pieces_.size() - 1);
    }
    Wake(owner.r + o, owner.r + o + k - 1);
    return STATUS_SUCCESS;
  }

 private:
  // A line each 128 MiB copied.
  void Saved(ULONG sectors) {
    constexpr ULONG64 kEvery = 128 * 2048;
    const ULONG64 before = saved_;
    saved_ += sectors;
    if (saved_ / kEvery != before / kEvery)
      MC_BootScreenMessage("MC_SaveChange: %llu of %llu MiB saved.\n", saved_ / 2048,
                           total_ / 2048);
  }

  VolumeState* v_;
  PDEVICE_OBJECT dev_;
  UCHAR* step_;
  ULONG64 total_ = 0;  // sectors of the map at the start
  ULONG64 saved_ = 0;  // sectors in their native place so far
  std::vector<Piece> pieces_;
  std::vector<Piece> copied_;
  std::vector<std::unique_ptr<UCHAR[]>> memory_;
  RedirectAreas live_;                  // redirected areas still needed
  std::map<ULONG, size_t> live_owner_;  // area start -> piece
  std::map<ULONG, size_t> native_;      // native start -> piece with sectors left
  std::deque<size_t> work_;
};

}  // namespace

NTSTATUS MC_WriteSavedSector(VolumeState* v) {
  if (!v->SavedSector) return STATUS_INVALID_DEVICE_STATE;
  return SectorTransfer(v->LowerDevice, IRP_MJ_WRITE, v->SavedSector, 0, 1);
}

bool MC_CheckCommitConflict(const RedirectAreas& areas, ULONG* native, ULONG* redirected,
                            ULONG* count, bool may_shorten_tail, bool may_skip_head) {
  if (*count == 0) return false;
  const ULONG h = *native;
  const ULONG e = h + *count - 1;
  // The area holding h, else the first one starting inside the run.
  auto it = areas.upper_bound(h);
  const bool head_hit = it != areas.begin() && std::prev(it)->second >= h;
  if (!head_hit && (it == areas.end() || it->first > e)) return true;
  if (!head_hit && may_shorten_tail) {
    *count = it->first - h;
    return true;
  }
  if (!may_skip_head) return false;
  // The tail after the last area that meets the run.
  auto last = areas.upper_bound(e);
  --last;  // exists: some area meets the run
  if (last->second >= e) return false;
  const ULONG start = last->second + 1;
  *redirected += start - h;
  *native = start;
  *count = e - start + 1;
  return true;
}

NTSTATUS MC_SaveChange(VolumeState* v) {
  auto* step = static_cast<UCHAR*>(ExAllocatePoolWithTag(
      NonPagedPool, SIZE_T{kCopyStepSectors} * 512 * kCopyInFlight, kShutdownTag));
  if (!step) {
    MC_BootScreenMessage("MC_SaveChange :%d(0x%8x).\n", 775, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Requests already sent may still be writing redirected sectors.
  while (RE_InFlight() > 0) {
    LARGE_INTEGER delay;
    delay.QuadPart = -10'000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  NTSTATUS st;
  try {
    Commit commit(v, step);
    st = commit.Run();
    // Done means on the disk: a power cut after this keeps what was copied.
    if (NT_SUCCESS(st)) {
      st = MC_FlushDevice(v->TargetDevice);
      if (!NT_SUCCESS(st)) MC_BootScreenMessage("MC_SaveChange :%d(0x%8x).\n", 840, st);
    }
    if (NT_SUCCESS(st)) MC_BootScreenMessage("MC_SaveChange: the changes are saved.\n");
    if (NT_SUCCESS(st)) {
      KIRQL irql;
      KeAcquireSpinLock(&v->ListLock, &irql);
      for (PLIST_ENTRY e = v->MapList.Flink; e != &v->MapList; e = e->Flink) {
        MapPage* page = CONTAINING_RECORD(e, MapPage, Link);
        for (ULONG i = 0; i < page->Count; ++i) page->Triples[i].Count = 0;
      }
      KeReleaseSpinLock(&v->ListLock, irql);
    } else {
      commit.UnmapCopied();
    }
  } catch (const std::bad_alloc&) {
    MC_BootScreenMessage("MC_SaveChange :%d(0x%8x).\n", 775, STATUS_INSUFFICIENT_RESOURCES);
    st = STATUS_INSUFFICIENT_RESOURCES;
  }
  ExFreePoolWithTag(step, kShutdownTag);
  return st;
}

void MC_WriteCacheHeader(VolumeState* v) {
  if (!g_Driver.CacheHeaderSector) return;
  auto* header =
      static_cast<CacheFileHeader*>(ExAllocatePoolWithTag(NonPagedPool, 512, kShutdownTag));
  if (!header) {
    MC_BootScreenMessage("MC_Shutdown :%d(0x%8x).\n", 2381, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  std::memset(header, 0, sizeof *header);
  KIRQL irql;
  KeAcquireSpinLock(&v->ListLock, &irql);
  header->UsedSectors = v->TotalRedirectSectors - v->FreeSectors;
  KeReleaseSpinLock(&v->ListLock, irql);
  header->Signature = 0xAA55;
  NTSTATUS st =
      SectorTransfer(v->TargetDevice, IRP_MJ_WRITE, header, g_Driver.CacheHeaderSector, 1);
  if (!NT_SUCCESS(st)) MC_BootScreenMessage("MC_Shutdown :%d(0x%8x).\n", 2399, st);
  ExFreePoolWithTag(header, kShutdownTag);
}

namespace {

void ShutdownSystemVolume(VolumeState* v) {
  switch (LoadShared(v->ShutdownAction)) {
    case kActionDiscard:
      MC_WriteSavedSector(v);
      break;
    case kActionCommit: {
      SetShared(v, v->Phase, kPhaseCommitting);
      NTSTATUS st = MC_SaveChange(v);
      // A failed commit keeps redirecting: the map still tells where the
      // data not yet copied lives.
      SetShared(v, v->Phase, NT_SUCCESS(st) ? kPhaseCommitted : kPhaseReady);
      MC_ReleaseHeldRequests(v);
      break;
    }
    case kActionKeepCache:
      if (const auto keep = MC_BackingStore(v).keep) keep(v);
      break;
    default:
      break;
  }
  SetShared(v, v->Stop, UCHAR{1});
  // Wake the cache holder so it closes the file and ends.
  if (v->WorkerThread) KeReleaseSemaphore(&v->WorkerSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

}  // namespace

NTSTATUS MC_Shutdown(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g_Driver.SecondControlDevice) return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
  if (MC_IsQueuedDevice(device)) return MC_CompleteRequest(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
  if (device != g_Driver.ControlDevice) {
    VolumeState* v = StateOf(device);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(v->LowerDevice, irp);
  }
  if (!g_Driver.ShutdownHandled) {
    g_Driver.ShutdownHandled = TRUE;
    if (g_Driver.WholeDiskFilter) {
      VolumeState* disk = StateOf(g_Driver.WholeDiskFilter);
      if (ProtectionOf(disk) != kNotProtected &&
          LoadShared(disk->ShutdownAction) == kActionDiscard) {
        NTSTATUS st = MC_WriteSavedSector(disk);
        if (!NT_SUCCESS(st))
          MC_LogError(g_Driver.WholeDiskFilter, __LINE__, kLogSector0WriteBackFailed, st);
      }
    }
    if (g_Driver.SystemVolumeFilter) {
      VolumeState* v = StateOf(g_Driver.SystemVolumeFilter);
      if (ProtectionOf(v) != kNotProtected) ShutdownSystemVolume(v);
    }
  }
  {
    LifecycleLock lock;
    MC_StopDeviceWorkers();
  }
  return MC_CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS MC_CleanCache() {
  const std::u16string path = DriverNtPath(g_Driver.Params.CachePath, kPathMaxChars);
  if (path.size() <= 4) return STATUS_UNSUCCESSFUL;
  auto* zeros = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kWipeBytes, kShutdownTag));
  if (!zeros) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(zeros, 0, kWipeBytes);
  UNICODE_STRING name;
  name.Buffer = const_cast<char16_t*>(path.c_str());
  name.Length = static_cast<USHORT>(path.size() * 2);
  name.MaximumLength = static_cast<USHORT>(name.Length + 2);
  FsAccess& fs = MC_Fs();
  HANDLE h = nullptr;
  NTSTATUS st =
      fs.Open(&name, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING, &h);
  ULONG64 size = 0;
  UCHAR first[512];
  ULONG_PTR got = 0;
  if (NT_SUCCESS(st)) st = fs.QuerySize(h, &size);
  if (NT_SUCCESS(st) && size == 0) st = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st)) st = fs.Read(h, 0, first, sizeof first, &got);
  if (NT_SUCCESS(st) && (got != sizeof first || vyk::le16(first + 510) != 0xAA55))
    st = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st)) {
    // The header sector and the u sectors after it: all the session used.
    const ULONG64 used = (ULONG64{vyk::le32(first)} + 1) * 512;
    const ULONG64 end = used < size ? used : size;
    // The header goes last, after a flush: a wipe cut short by a power loss
    // leaves it in place, and the next start wipes again.
    for (ULONG64 at = 512; at < end && NT_SUCCESS(st); at += kWipeBytes) {
      const ULONG n = end - at < kWipeBytes ? static_cast<ULONG>(end - at) : kWipeBytes;
      if (!NT_SUCCESS(fs.Write(h, at, zeros, n))) st = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(st) && !NT_SUCCESS(fs.Flush(h))) st = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(st) && !NT_SUCCESS(fs.Write(h, 0, zeros, 512))) st = STATUS_UNSUCCESSFUL;
  } else {
    DbgPrint("MC_CleanCache :%d(0x%8x).\n", __LINE__, st);
    st = STATUS_UNSUCCESSFUL;
  }
  if (h) fs.Close(h);
  ExFreePoolWithTag(zeros, kShutdownTag);
  return st;
}

}  // namespace vyksystem
