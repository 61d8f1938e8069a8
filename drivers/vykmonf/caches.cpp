// The three caches: volumes, open streams, and files by name with what is
// known of their content; the pruning thread that trims the file cache.
#include <cstring>

#include "drivers/vykmonf/file_monitor.h"

namespace vyk::vykmonf {

void CopyName(UNICODE_STRING* to, const UNICODE_STRING& from) {
  *to = {};
  auto* buffer = static_cast<char16_t*>(
      MON_Allocate(from.Length + 2, MON_POOL_NONPAGED, kTagName, MON_BLOCK_BUFFER));
  if (!buffer) {
    Trace(15, TRACE_ALLOCATION, TRACE_ERROR, 0);
    return;
  }
  std::memcpy(buffer, from.Buffer, from.Length);
  buffer[from.Length / 2] = 0;
  to->Buffer = buffer;
  to->Length = to->MaximumLength = from.Length;
  for (USHORT i = 0; i < from.Length / 2; ++i) buffer[i] = RtlUpcaseUnicodeChar(buffer[i]);
}

void ReleaseName(UNICODE_STRING* name) {
  if (name->Buffer) MON_Release(name->Buffer, 0, 1);
  *name = {};
}

ULONG HashName(const UNICODE_STRING& name) {
  const ULONG bytes = name.Length;
  if (bytes == 0 || !name.Buffer) return 0;
  const auto* p = reinterpret_cast<const UCHAR*>(name.Buffer);
  auto get16 = [](const UCHAR* q) { return static_cast<ULONG>(q[0] | q[1] << 8); };
  ULONG hash = bytes;
  for (ULONG n = bytes / 4; n; --n, p += 4) {
    hash += get16(p);
    const ULONG tmp = (get16(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    hash += hash >> 11;
  }
  if (bytes & 2) {
    hash += get16(p);
    hash ^= hash << 11;
    hash += hash >> 17;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

int FileTraits::Compare(const FileKey& a, const FileKey& b) {
  if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
  const USHORT la = a.name->Length / 2, lb = b.name->Length / 2;
  for (USHORT i = 0; i < la && i < lb; ++i)
    if (a.name->Buffer[i] != b.name->Buffer[i])
      return a.name->Buffer[i] < b.name->Buffer[i] ? -1 : 1;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

namespace {
void ResetVerdict(VerdictRecord& v) {
  std::memset(&v, 0, sizeof v);
  v.kind = 1;
}
}  // namespace

void FileTraits::Init(FileRecord& r) {
  std::memset(&r, 0, sizeof r);
  ResetVerdict(r.verdict[0]);
  ResetVerdict(r.verdict[1]);
  r.type_code = -1;
}

void FileTraits::Cleanup(FileRecord& r) { ReleaseName(&r.name); }

void StreamTraits::Init(StreamRecord& r) {
  std::memset(&r, 0, sizeof r);
  r.sector_size = 4096;
  r.device_type = FILE_DEVICE_DISK_FILE_SYSTEM;
  r.pending = 1;
}

void StreamTraits::Cleanup(StreamRecord& r) {
  if (r.file) FileCache::ReleaseNode(r.file);
  r.file = nullptr;
  ReleaseName(&r.name);
}

VolumeNode* FileMonitor::FindVolume(PFLT_VOLUME volume) {
  LockHold hold(volumes_lock_, true);
  return volumes_.Find(reinterpret_cast<ULONG_PTR>(volume));
}

StreamNode* FileMonitor::FindStream(PFILE_OBJECT file) {
  LockHold hold(streams_lock_, true);
  return streams_.Find(reinterpret_cast<ULONG_PTR>(file));
}

void FileMonitor::RemoveStream(PFILE_OBJECT file) {
  LockHold hold(streams_lock_, true);
  if (StreamNode* n = streams_.Find(reinterpret_cast<ULONG_PTR>(file))) {
    streams_.Remove(n);
    StreamCache::ReleaseNode(n);
  }
}

FileNode* FileMonitor::AttachFile(UNICODE_STRING* name) {
  FileNode* fresh = files_.AllocateNode();
  if (!fresh) {
    ReleaseName(name);
    return nullptr;
  }
  fresh->payload.name = *name;
  *name = {};
  const FileKey key{HashName(fresh->payload.name), &fresh->payload.name};
  LockHold hold(files_lock_, true);
  FileNode* found = files_.Find(key);
  if (found) {
    FileCache::ReleaseNode(fresh);
  } else {
    InterlockedIncrement(&fresh->links.refs);  // the cache's and the stream's
    files_.Insert(fresh, key);
    found = fresh;
  }
  ++found->payload.credit;
  return found;
}

void FileMonitor::Prune() {
  struct Queued {
    Queued* next;
    FileNode* node;
    ULONG64 pad;
  };
  static_assert(sizeof(Queued) == 24);
  LARGE_INTEGER wait;
  wait.QuadPart = -5LL * 10 * 1000 * 1000;
  while (KeWaitForSingleObject(&stop_, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT) {
    LockHold hold(files_lock_, true);
    if (files_.Count() <= 9999) continue;
    Queued* queue = nullptr;
    files_.Walk([&](FileNode* n) {
      FileRecord& r = n->payload;
      if (r.credit > 0) --r.credit;
      if (r.credit != 0 || n->links.refs != 1) return;
      auto* q = static_cast<Queued*>(
          MON_Allocate(sizeof(Queued), MON_POOL_PAGED, kTagPaged, MON_BLOCK_BUFFER));
      if (!q) return;
      *q = {queue, n, 0};
      queue = q;
    });
    while (queue) {
      Queued* q = queue;
      queue = q->next;
      files_.Remove(q->node);
      MON_Release(q, 0, 1);
    }
    InterlockedIncrement(&prune_passes_);
  }
}

ULONG FileMonitor::FileCount() {
  LockHold hold(files_lock_, true);
  return files_.Count();
}
ULONG FileMonitor::StreamCount() {
  LockHold hold(streams_lock_, true);
  return streams_.Count();
}
ULONG FileMonitor::VolumeCount() {
  LockHold hold(volumes_lock_, true);
  return volumes_.Count();
}

}  // namespace vyk::vykmonf
