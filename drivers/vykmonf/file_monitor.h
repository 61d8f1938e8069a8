// The file monitor (vykmonf): a minifilter that keeps caches of the volumes
// it is attached to, the open file objects and every file by name, reports
// file events to the core monitoring driver (which may refuse them) and
// answers the events' attributes, digests included.
//
// One provider object per driver (FileMonitor), from MON_Allocate: it is the
// MonitorProvider registered with the core driver, the owner of the caches,
// and the host of the antivirus engine (EngineState).
#pragma once
#include "drivers/common/avl_tree.h"
#include "drivers/common/engine.h"
#include "drivers/common/monitor.h"
#include "drivers/common/push_lock.h"
#include "drivers/vykmonf/digests.h"
#include "platform/kernel/flt/fltkernel.h"

namespace vyk::vykmonf {

using namespace vyk::drivers;

constexpr ULONG kTagObject = POOL_TAG("ZlFH");
constexpr ULONG kTagPaged = POOL_TAG("ZlPG");
constexpr ULONG kTagName = POOL_TAG("PxFN");
constexpr ULONG kTagVolume = POOL_TAG("VolP");
constexpr ULONG kTagBounce = POOL_TAG("FltT");
constexpr ULONG kTagAligned = POOL_TAG("ZAlB");

enum FileEventClass : ULONG {
  FILE_EVENT_DELETE = 0x1,
  FILE_EVENT_WRITE = 0x2,
  FILE_EVENT_RENAME = 0x4,
  FILE_EVENT_CREATED = 0x8,
  FILE_EVENT_OPENED = 0x10,
  FILE_EVENT_OPENED_IF = 0x20,
  FILE_EVENT_OVERWRITTEN = 0x40,
  FILE_EVENT_OVERWRITTEN_IF = 0x80,
  FILE_EVENT_SUPERSEDED = 0x100,
  FILE_EVENT_CLEANUP_READ = 0x200,
  FILE_EVENT_CREATE = 0x400,
  FILE_EVENT_OPEN = 0x800,
  FILE_EVENT_OPEN_IF = 0x1000,
  FILE_EVENT_OVERWRITE = 0x2000,
  FILE_EVENT_OVERWRITE_IF = 0x4000,
  FILE_EVENT_SUPERSEDE = 0x8000,
  FILE_EVENT_MOVE_FILE = 0x10000,
  FILE_EVENT_DEVICE_CONTROL = 0x20000,
  FILE_EVENT_CLEANUP_MODIFIED = 0x40000,
  FILE_EVENT_RAW_VOLUME_OPEN = 0x80000,
  FILE_EVENT_SECTION_MAP = 0x100000,
  FILE_EVENT_VOLUME_LOCK = 0x200000,
};
constexpr ULONG kRegisteredClasses = 0x1C01FF;
// The classes whose records have a file record (digest, verdict and size
// attributes): post-create, both cleanups and section maps.
constexpr ULONG kLaterClasses =
    0x1F8 | FILE_EVENT_CLEANUP_READ | FILE_EVENT_CLEANUP_MODIFIED | FILE_EVENT_SECTION_MAP;
// Classes whose name attribute is the record's transient name.
constexpr ULONG kTransientNameClasses = 0xFC00 | FILE_EVENT_MOVE_FILE | FILE_EVENT_DEVICE_CONTROL |
                                        FILE_EVENT_RAW_VOLUME_OPEN | FILE_EVENT_VOLUME_LOCK;

enum FileRecordFlags : ULONG {
  FILE_RECORD_SCAN_STATUS = 0x1,
  FILE_RECORD_MD5 = 0x2,
  FILE_RECORD_VERDICT_A = 0x4,
  FILE_RECORD_VERDICT_B = 0x8,
  FILE_RECORD_SECTION_MD5 = 0x10,
  FILE_RECORD_PIECES = 0x20,
};

struct VolumeRecord {
  ULONG sector_size;
  ULONG device_type;
  ULONG file_system;  // FLT_FSTYPE_RAW: raw volume
  ULONG characteristics;
};

struct FileRecord;
struct FileKey {
  ULONG hash;
  const UNICODE_STRING* name;  // the record's own
};
struct FileTraits {
  static int Compare(const FileKey& a, const FileKey& b);
  static void Init(FileRecord& r);
  static void Cleanup(FileRecord& r);
};

// Everything learnt about one file, by its upcased opened name. The open
// credit is written only under the file cache lock; digests computed while
// an event is reported, the modified byte and the type code with plain
// stores.
struct FileRecord {
  ULONG credit;
  UNICODE_STRING name;  // own nonpaged buffer ("PxFN"), NUL-terminated
  ULONG flags;          // FileRecordFlags
  UCHAR content_md5[16];
  VerdictRecord verdict[2];  // A, B: by bit 0 of the scan option word
  UCHAR section_md5[3][16];  // executable, writable, read-only
  PieceDigests pieces;
  LONG type_code;  // -1 until known
  UCHAR modified;
};
using FileCache = AvlTree<FileRecord, FileKey, FileTraits>;
using FileNode = FileCache::Node;

struct StreamRecord;
struct StreamTraits {
  static int Compare(const ULONG_PTR& a, const ULONG_PTR& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
  }
  static void Init(StreamRecord& r);
  static void Cleanup(StreamRecord& r);
};

// One open from the start of its create to its cleanup, keyed by the file
// object; also the event record of most events.
struct StreamRecord {
  ULONG desired_access;
  ULONG options;   // the disposition in the high byte
  FileNode* file;  // referenced; null until post-create
  ULONG64 size;    // end of file at post-create
  ULONG sector_size;
  UNICODE_STRING name;  // transient: a create's name, a rename's destination ("PxFN")
  ULONG device_type;
  ULONG characteristics;
  UCHAR deleted;
  UCHAR pending;  // until the post-create handler has run
};
using StreamCache = AvlTree<StreamRecord, ULONG_PTR, StreamTraits>;
using StreamNode = StreamCache::Node;
using VolumeCache = AvlTree<VolumeRecord>;
using VolumeNode = VolumeCache::Node;

// What follows the event frame on the reporter's stack.
struct FileEventBody {
  StreamRecord* record;
  PFLT_INSTANCE instance;
  PFILE_OBJECT file;
  UCHAR zero;
  ULONG selector;  // piece selector of a digest record request, 0 when reported
};
struct FileEvent {
  MonitorEventFrame frame;
  FileEventBody body;
};
static_assert(offsetof(FileEvent, body) == sizeof(MonitorEventFrame));

// The engine host's state (the scan engine driver registers through
// MONF_RegisterEngine): unavailable until an engine registers.
struct EngineState {
  EngineInterface* engine = nullptr;  // guarded by lock
  KEVENT drained;                     // synchronization event: users reached 0
  volatile LONG users = 1;  // a base reference while registered, plus one per call in progress
  volatile UCHAR unavailable = 1;
  CriticalPushLock lock;
};

class FileMonitor final : public MonitorProvider,
                          public FileDigestRecordInterface,
                          public FileDigestInterface,
                          public FileScanInterface,
                          public ObjectDestroyInterface {
 public:
  FileMonitor();
  ~FileMonitor() = default;
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  // Filter registration, filtering, the pruning thread and the provider's
  // registration; on a failure the caller destroys the object.
  NTSTATUS Start(PDRIVER_OBJECT driver);

  // MonitorProvider
  NTSTATUS SetEventMask(LONG enabled, ULONG64 mask_word) override;
  void GetAttribute(MonitorEventFrame* frame, ULONG id, AttributeValue* result) override;
  NTSTATUS Reserved() override { return STATUS_NOT_SUPPORTED; }
  PVOID GetParameterAddress(MonitorEventFrame* frame, LONG kind) override;
  NTSTATUS Request(LONG code, ULONG_PTR a, ULONG_PTR b) override;
  NTSTATUS ThreadNotify(HANDLE thread_id, LONG kind, BOOLEAN created) override;
  PVOID Destroy(LONG flags) override;

  // FileDigestRecordInterface
  NTSTATUS GetEventDigestRecord(MonitorEventFrame* frame, PVOID out, ULONG size,
                                ULONG selector) override;
  NTSTATUS GetDigestRecordByName(PCUNICODE_STRING name, PVOID out, ULONG size) override {
    return DigestByName(name, out, size, 4);
  }
  // FileDigestInterface
  NTSTATUS GetContentDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) override {
    return DigestByName(name, out, size, 0);
  }
  NTSTATUS GetExecutableDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) override {
    return DigestByName(name, out, size, 1);
  }
  NTSTATUS GetWritableDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) override {
    return DigestByName(name, out, size, 2);
  }
  NTSTATUS GetReadOnlyDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) override {
    return DigestByName(name, out, size, 3);
  }
  // FileScanInterface: no engine yet.
  NTSTATUS GetVerdictByName(PCUNICODE_STRING name, LONG* kind, LONG* accuracy,
                            PUNICODE_STRING detection_name,
                            PUNICODE_STRING detected_object) override;
  NTSTATUS GetTypeCodeByName(PCUNICODE_STRING name, LONG* type_code) override;
  // ObjectDestroyInterface
  PVOID DestroyObject(LONG flags) override { return Destroy(flags); }

  // Digest by name of type 0-4 (content, executable, writable, read-only,
  // the 320-byte record).
  NTSTATUS DigestByName(PCUNICODE_STRING name, PVOID out, ULONG size, ULONG type);

  // The callbacks (handlers.cpp).
  FLT_PREOP_CALLBACK_STATUS PreOperation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  void PostOperation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  void InstanceSetup(PCFLT_RELATED_OBJECTS objects, DEVICE_TYPE type, FLT_FILESYSTEM_TYPE fs);
  void InstanceTeardown(PCFLT_RELATED_OBJECTS objects);

  // The pruning thread's loop (caches.cpp).
  void Prune();

  // Counts for tests.
  ULONG FileCount();
  ULONG StreamCount();
  ULONG VolumeCount();

 private:
  friend struct Handlers;
  // The report step: STATUS_ACCESS_DENIED when refused, else success.
  NTSTATUS Report(ULONG event_class, StreamRecord* record, PFLT_INSTANCE instance,
                  PFILE_OBJECT file);
  bool Reporting(ULONG event_class) const {
    return listener_ != 0 && (static_cast<ULONG>(mask_word_) & event_class) != 0;
  }
  VolumeNode* FindVolume(PFLT_VOLUME volume);
  StreamNode* FindStream(PFILE_OBJECT file);
  void RemoveStream(PFILE_OBJECT file);
  // The file record of name (its buffer moves to the record), found or
  // inserted, with its credit raised; null when no record could be taken.
  FileNode* AttachFile(UNICODE_STRING* name);
  void ReleaseOperation();

  // Handlers (handlers.cpp); each returns the status its pre callback maps.
  NTSTATUS PreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  void PostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  NTSTATUS DataUpdate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  NTSTATUS Delete(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  NTSTATUS PreRename(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  void PostRename(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  NTSTATUS PreCleanup(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  void PostCleanup(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  NTSTATUS NameOnly(ULONG event_class, PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
  NTSTATUS SectionMap(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);

  // Digest attributes of an event (digests.cpp).
  void DigestAttribute(FileEvent* event, ULONG id, AttributeValue* result);

 public:
  // In this order after the interfaces.
  StreamCache streams_;
  CriticalPushLock streams_lock_;
  FileCache files_;
  CriticalPushLock files_lock_;
  VolumeCache volumes_;
  CriticalPushLock volumes_lock_;
  volatile LONG operations_ = 1;  // a base reference plus one per callback in progress
  KEVENT drained_;                // synchronization event
  volatile LONG listener_ = 0;
  volatile ULONG64 mask_word_ = MakeEventWord(EVENT_SOURCE_FILE, kRegisteredClasses);
  PETHREAD pruner_ = nullptr;
  KEVENT stop_;  // notification event
  EngineState engine_;

  PFLT_FILTER filter_ = nullptr;
  volatile LONG prune_passes_ = 0;  // walks of an over-full cache, for tests
  bool registered_ = false;         // with the core driver
};

// Name copy: length + 2 bytes ("PxFN"), NUL-terminated, upcased; empty when
// the pool has none.
void CopyName(UNICODE_STRING* to, const UNICODE_STRING& from);
void ReleaseName(UNICODE_STRING* name);
// SuperFastHash over the name's UTF-16 bytes, seeded with their count.
ULONG HashName(const UNICODE_STRING& name);

// The operation table and callbacks (module.cpp).
extern const FLT_REGISTRATION kRegistration;
// A new provider object from MON_Allocate; null when the pool has none.
FileMonitor* CreateFileMonitor();
// The driver's one object, while it runs.
FileMonitor* RunningMonitor();
void SetRunningMonitor(FileMonitor* m);
void UnloadNow(PDRIVER_OBJECT driver);

// Tracing (module.cpp).
enum TraceFlag : ULONG {
  TRACE_START = 0x1,
  TRACE_ALLOCATION = 0x2,
  TRACE_IRQL = 0x4,
  TRACE_SYSTEM_CALL = 0x8
};
constexpr UCHAR TRACE_ERROR = 2, TRACE_WARNING = 3;
void Trace(USHORT point, ULONG flag, UCHAR level, ULONG value);

}  // namespace vyk::vykmonf
