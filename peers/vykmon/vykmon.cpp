// Stand-in of the core monitoring driver, loaded by vyk-kernel as a boot
// driver. It answers the requests of "\\.\vykmon" (administrators only),
// keeps what the service loads into it, writes events into the service's
// channel and judges the operations its providers report (judge.h). The
// policies, groups and tables it is given are kept, not interpreted.
// It exports, by ordinal, what the monitoring drivers import (monitor.h).
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drivers/common/driver_interface.h"
#include "drivers/common/engine.h"
#include "drivers/common/monitor.h"
#include "peers/common/channel_writer.h"
#include "peers/common/control_server.h"
#include "peers/common/peer_device.h"
#include "peers/common/request_log.h"
#include "peers/common/xdr_writer.h"
#include "peers/vykmon/judge.h"
#include "peers/vykmon/native_path.h"
#include "peers/vykmon/policy.h"
#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/kernel/flt/fltkernel.h"
#include "platform/kernel/ntddk.h"

namespace vyk::peers::vykmon {
namespace {

using namespace vyk::drivers;

constexpr uint32_t kMaxData = 64u << 20;
constexpr uint32_t kRuleMalware = 10201;
constexpr uint32_t kOptionRealTime = 6;
constexpr uint32_t kOptionRefuse = 22;
constexpr uint32_t kOptionVirusGuard = 10;
constexpr uint32_t kScanMarkKind = 1;               // thread settings kind of the full-scan mark
constexpr uint32_t kDefinitionsMagic = 0x444B5956;  // "VYKD"

struct Process {
  ProcessIdentity id{};
  std::u16string path;
  uint32_t flags = 0;
  uint8_t digests[4][16] = {};
};

struct Verdict {
  std::u16string object;  // folded
  std::string name;
  int32_t type = 2;
  int32_t accuracy = 3;
};

struct Provider {
  vyk::drivers::MonitorProvider* provider;
  uint64_t word;  // as registered: source in the high 32 bits, class mask in the low
  LONG enabled;
  uint64_t mask_word;  // as last set
};

// A test rule: events of these classes whose name matches are refused.
struct RefuseRule {
  uint32_t classes;
  std::u16string pattern;  // upper-cased; '*' any run, '?' one unit
};

// A test rule: at the next report of these classes whose name matches,
// these attributes are asked of the provider (dump asked).
struct AskRule {
  uint32_t classes;
  std::u16string pattern;  // upper-cased
  std::vector<uint32_t> ids;
};

// A test rule: network events of these classes on this port are refused
// (the remote port of sends and connects, the local port of the others).
struct RefuseNetRule {
  uint32_t classes;
  uint16_t port;
};
// Network classes whose port is the remote one.
constexpr uint32_t kRemotePortClasses = 0x10 | 0x20 | 0x80 | 0x200 | 0x800;

struct Judged {
  uint32_t event_class, source;
  int64_t tid, pid;
  std::u16string name;
  bool refused;
  std::string local, remote;  // network events: "127.0.0.1:5555", "[::1]:80"
  // The file provider's engine found something (kind, accuracy, name).
  bool detected = false;
  uint32_t kind = 0;
  int32_t accuracy = 0;
  std::string detection;
};
// Room for a test's thousand opens and the reports of the files it made first,
// which may be judged after its opens began.
constexpr size_t kJudgedKept = 4096;

struct State {
  PDEVICE_OBJECT device = nullptr;
  std::mutex mu;
  std::vector<Provider> providers;       // guarded by mu
  std::vector<RefuseRule> rules;         // guarded by mu
  std::vector<RefuseNetRule> net_rules;  // guarded by mu
  std::deque<Judged> judged_list;        // the last kJudgedKept; guarded by mu
  std::vector<uint32_t> teardowns;       // guarded by mu
  std::map<uint32_t, int64_t> blocks;    // outstanding MON_Allocate blocks by tag; guarded by mu
  bool refuse_version = false;           // guarded by mu
  std::vector<uint8_t> data[kDriverDataKinds];  // guarded by mu
  bool data_set[kDriverDataKinds] = {};         // guarded by mu
  std::map<uint32_t, bool> options;             // guarded by mu
  std::map<int64_t, int> service_threads;       // thread id -> count; guarded by mu
  std::map<std::pair<int64_t, uint32_t>, uint32_t> thread_settings;  // guarded by mu
  std::vector<Process> processes;                                    // guarded by mu
  std::vector<Verdict> verdicts;                                     // guarded by mu
  uint64_t judged = 0, detections = 0, refused = 0;                  // guarded by mu
  std::vector<AskRule> asks;                                         // guarded by mu
  bool suppress = true;           // repeat opens go unreported; guarded by mu
  bool fail_register = false;     // the next registration fails; guarded by mu
  uint32_t fail_tag = 0;          // MON_Allocate fails the fail_after-th block of
  int fail_after = 0;             //   this tag (0: none); guarded by mu
  std::deque<std::string> asked;  // the last kJudgedKept answers; guarded by mu
  // A test hold: the next report of these classes whose name matches waits
  // in MON_ReportEvent until released. Its own lock, so the held report
  // keeps nothing else waiting.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, held = false, released = false;
    uint32_t classes = 0;
    std::u16string pattern;  // upper-cased
  } hold;
  RequestLog log;
  ChannelWriter channel;
  ControlServer control;
  Policy policy;  // its own lock, taken after mu
};
State* g = nullptr;

NTSTATUS load_definitions(const std::u16string& path, uint32_t flags);
// A file of a definition set that the antivirus parameters bring.
struct SetFile {
  std::u16string name;
  const uint8_t* data;
  uint32_t size;
};
int definitions_descriptor(const std::vector<uint8_t>& data, std::u16string* path, uint32_t* flags,
                           std::vector<SetFile>* files);
NTSTATUS write_set_files(const std::u16string& path, const std::vector<SetFile>& files);

bool option_on(uint32_t id) {
  auto it = g->options.find(id);
  return it != g->options.end() && it->second;
}

// A thread's setting of a kind, else the default (thread 0).
bool thread_setting(int64_t tid, uint32_t kind, uint32_t* value) {
  for (int64_t t : {tid, int64_t{0}}) {
    auto it = g->thread_settings.find({t, kind});
    if (it != g->thread_settings.end()) {
      *value = it->second;
      return true;
    }
  }
  return false;
}

std::vector<int32_t> digest_words(const std::u16string& s) {
  // Stands for the file's digest: nonzero, stable for one path.
  uint32_t h = 0x811C9DC5u;
  std::vector<int32_t> out;
  for (int round = 0; round < 4; ++round) {
    for (char16_t c : s) h = (h * 16777619u) ^ static_cast<uint32_t>(c + round);
    out.push_back(static_cast<int32_t>(h | 1));
  }
  return out;
}

// The policy and the path groups the stand-in works from; false refuses
// a policy it cannot read (the one in force stays).
bool load_policy_data(uint32_t kind, const std::vector<uint8_t>& data) {
  if (kind == DRIVER_DATA_POLICY) return g->policy.Load(data.data(), data.size());
  if (kind == DRIVER_DATA_GROUP && !data.empty()) g->policy.LoadGroup(data.data(), data.size());
  return true;
}

NTSTATUS set_data(const uint8_t* in, ULONG in_length, std::string* extra) {
  if (in_length != sizeof(DriverDataBlock)) return STATUS_INVALID_PARAMETER;
  DriverDataBlock b;
  std::memcpy(&b, in, sizeof b);
  if (b.kind >= kDriverDataKinds || b.size > kMaxData) return STATUS_INVALID_PARAMETER;
  if ((b.size == 0) != (b.address == 0)) return STATUS_INVALID_PARAMETER;
  std::vector<uint8_t> data(b.size);
  if (b.size && !NT_SUCCESS(VykCopyFromRequestor(data.data(), b.address, b.size)))
    return STATUS_ACCESS_VIOLATION;
  *extra = "data=" + hex(data.data(), data.size());
  if (!load_policy_data(b.kind, data)) return STATUS_INVALID_PARAMETER;
  std::u16string set_folder;
  uint32_t set_flags = 0;
  std::vector<SetFile> files;
  const int definitions = b.kind == DRIVER_DATA_AV_PARAMETERS
                              ? definitions_descriptor(data, &set_folder, &set_flags, &files)
                              : 0;
  if (definitions < 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS st =
      definitions > 0 && !files.empty() ? write_set_files(set_folder, files) : STATUS_SUCCESS;
  if (NT_SUCCESS(st) && definitions > 0) st = load_definitions(set_folder, set_flags);
  std::lock_guard<std::mutex> lock(g->mu);
  g->data_set[b.kind] = b.size != 0;
  g->data[b.kind] = std::move(data);
  return st;
}

NTSTATUS native_path(const uint8_t* in, ULONG in_length, uint8_t* out, ULONG out_length,
                     ULONG_PTR* info) {
  if (in_length != sizeof(NativePathRequest)) return STATUS_INVALID_PARAMETER;
  NativePathRequest r;
  std::memcpy(&r, in, sizeof r);
  PVOID file = nullptr;
  NTSTATUS st = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r.file)),
                                          0, *VykHostFileObjectType, UserMode, &file, nullptr);
  if (!NT_SUCCESS(st)) return st;
  std::vector<uint8_t> buf(sizeof(OBJECT_NAME_INFORMATION) + 8192);
  ULONG got = 0;
  auto* name = reinterpret_cast<POBJECT_NAME_INFORMATION>(buf.data());
  st = ObQueryNameString(file, name, static_cast<ULONG>(buf.size()), &got);
  ObDereferenceObject(file);
  if (!NT_SUCCESS(st)) return st;
  const std::u16string host(name->Name.Buffer, name->Name.Length / 2);
  const std::u16string nt = nt_path_of_host_file(host);
  if (nt.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  const size_t bytes = (nt.size() + 1) * 2;
  if (bytes > out_length) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, nt.c_str(), bytes);
  *info = bytes;
  return STATUS_SUCCESS;
}

NTSTATUS query_process(uint8_t* buf, ULONG in_length, ULONG out_length, ULONG_PTR* info) {
  if (in_length != kQueryProcessSize || out_length != kQueryProcessSize)
    return STATUS_INVALID_PARAMETER;
  uint32_t w[4];
  std::memcpy(w, buf, sizeof w);
  const int64_t pid = static_cast<int64_t>(static_cast<uint64_t>(w[1]) << 32 | w[0]);
  const uint64_t start = static_cast<uint64_t>(w[3]) << 32 | w[2];
  std::lock_guard<std::mutex> lock(g->mu);
  for (const Process& p : g->processes) {
    if (p.id.pid != pid || p.id.start != start) continue;
    std::memcpy(buf + kQueryProcessFlags, &p.flags, 4);
    const size_t units =
        std::min(p.path.size(), (kQueryProcessPathEnd - kQueryProcessPath) / 2 - 1);
    std::memset(buf + kQueryProcessPath, 0, kQueryProcessPathEnd - kQueryProcessPath);
    std::memcpy(buf + kQueryProcessPath, p.path.data(), units * 2);
    for (int i = 0; i < 4; ++i) std::memcpy(buf + kQueryProcessDigests[i], p.digests[i], 16);
    *info = kQueryProcessSize;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS process_paths(const uint8_t* in, ULONG in_length, uint8_t* out, ULONG out_length,
                       ULONG_PTR* info) {
  if (in_length != sizeof(ProcessPathsRequest) || out_length < 8) return STATUS_INVALID_PARAMETER;
  ProcessPathsRequest r;
  std::memcpy(&r, in, sizeof r);
  std::u16string list;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    for (const Process& p : g->processes) {
      list += p.path;
      list += u'\0';
    }
  }
  list += u'\0';
  const uint64_t bytes = list.size() * 2;
  uint32_t answer[2] = {r.size, 0};
  if (bytes <= r.size) {
    if (!NT_SUCCESS(VykCopyToRequestor(r.address, list.data(), bytes)))
      return STATUS_ACCESS_VIOLATION;
    answer[0] = static_cast<uint32_t>(bytes);
  }
  std::memcpy(out, answer, 8);
  *info = 8;
  return STATUS_SUCCESS;
}

NTSTATUS process_list(const uint8_t* in, ULONG in_length, uint8_t* out, ULONG out_length,
                      ULONG_PTR* info) {
  if (in_length != sizeof(ProcessListRequest) || out_length < 4) return STATUS_INVALID_PARAMETER;
  ProcessListRequest r;
  std::memcpy(&r, in, sizeof r);
  std::vector<ProcessIdentity> ids;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    for (const Process& p : g->processes) ids.push_back(p.id);
  }
  const size_t n = std::min<size_t>(ids.size(), r.capacity);
  if (n && !NT_SUCCESS(VykCopyToRequestor(r.address, ids.data(), n * sizeof(ProcessIdentity))))
    return STATUS_ACCESS_VIOLATION;
  const uint32_t total = static_cast<uint32_t>(ids.size());
  std::memcpy(out, &total, 4);
  *info = 4;
  return STATUS_SUCCESS;
}

NTSTATUS thread_settings(uint32_t code, const uint8_t* in, ULONG in_length, std::string* extra) {
  if (in_length != sizeof(ThreadSettingsRecord)) return STATUS_INVALID_PARAMETER;
  ThreadSettingsRecord r;
  std::memcpy(&r, in, sizeof r);
  std::lock_guard<std::mutex> lock(g->mu);
  if (code == IOCTL_VYKMON_CLEAR_THREAD_SETTINGS) {
    g->thread_settings.erase({r.thread_id, r.kind});
    return STATUS_SUCCESS;
  }
  if (r.value_size != 4) return STATUS_INVALID_PARAMETER;
  uint32_t value = 0;
  if (!NT_SUCCESS(VykCopyFromRequestor(&value, static_cast<uint64_t>(r.value_address), 4)))
    return STATUS_ACCESS_VIOLATION;
  *extra = "data=" + hex(&value, 4);
  g->thread_settings[{r.thread_id, r.kind}] = value;
  return STATUS_SUCCESS;
}

// Requests after which an earlier answer may no longer hold.
bool changes_answers(uint32_t code) {
  return code == IOCTL_VYKMON_SET_OPTION || code == IOCTL_VYKMON_SET_THREAD_SETTINGS ||
         code == IOCTL_VYKMON_CLEAR_THREAD_SETTINGS ||
         code == IOCTL_VYKMON_REGISTER_SERVICE_THREAD || code == IOCTL_VYKMON_SET_DATA;
}

// The file providers, for what the stand-in asks of them by itself.
std::vector<vyk::drivers::MonitorProvider*> file_providers() {
  std::lock_guard<std::mutex> lock(g->mu);
  std::vector<vyk::drivers::MonitorProvider*> out;
  for (const Provider& p : g->providers)
    if (p.word >> 32 == vyk::drivers::EVENT_SOURCE_FILE) out.push_back(p.provider);
  return out;
}

// A full-scan thread's mark (thread settings kind 1) set or cleared: the
// file provider hears that the thread starts or stops scanning.
void notify_scan_mark(uint32_t code, const ThreadSettingsRecord& r) {
  if (r.kind != kScanMarkKind) return;
  const BOOLEAN created = code == IOCTL_VYKMON_SET_THREAD_SETTINGS;
  for (auto* p : file_providers())
    p->ThreadNotify(reinterpret_cast<HANDLE>(static_cast<intptr_t>(r.thread_id)), 0, created);
}

// A file name of the set: one plain name, no folder in it.
bool plain_name(const std::u16string& n) {
  if (n.empty() || n == u"." || n == u".." || n.size() > 255) return false;
  for (char16_t c : n)
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
        c == u'<' || c == u'>' || c == u'|')
      return false;
  return true;
}

// Our descriptor of a definition set in the antivirus parameters: a magic,
// a flags word, then the set folder's NT or DOS path (UTF-16, up to a NUL
// or the end); after the NUL, optionally, the set's files, which are
// written into the folder before it is loaded. Any other content is kept
// only. 1: a descriptor; 0: other content; -1: a descriptor whose files
// are malformed (refused).
int definitions_descriptor(const std::vector<uint8_t>& data, std::u16string* path, uint32_t* flags,
                           std::vector<SetFile>* files) {
  uint32_t magic = 0;
  if (data.size() < 10) return 0;
  std::memcpy(&magic, data.data(), 4);
  if (magic != kDefinitionsMagic) return 0;
  std::memcpy(flags, data.data() + 4, 4);
  path->assign(reinterpret_cast<const char16_t*>(data.data() + 8), (data.size() - 8) / 2);
  const size_t nul = path->find(u'\0');
  if (nul != std::u16string::npos) path->resize(nul);
  if (path->empty()) return 0;
  if (nul == std::u16string::npos) return data.size() % 2 ? 0 : 1;
  // {uint32 count; count x {uint32 name bytes; uint32 size; UTF-16 name; bytes}}
  size_t at = 8 + (nul + 1) * 2;
  if (at == data.size()) return 1;
  auto word = [&](uint32_t* v) {
    if (data.size() - at < 4) return false;
    std::memcpy(v, data.data() + at, 4);
    at += 4;
    return true;
  };
  uint32_t count = 0;
  if (!word(&count) || count > 1024) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t name_bytes = 0, size = 0;
    if (!word(&name_bytes) || !word(&size) || name_bytes % 2 || name_bytes > data.size() - at ||
        size > data.size() - at - name_bytes)
      return -1;
    SetFile f;
    f.name.assign(reinterpret_cast<const char16_t*>(data.data() + at), name_bytes / 2);
    f.data = data.data() + at + name_bytes;
    f.size = size;
    at += name_bytes + size;
    if (!plain_name(f.name)) return -1;
    files->push_back(std::move(f));
  }
  return at == data.size() ? 1 : -1;
}

NTSTATUS open_nt(const std::u16string& nt, ACCESS_MASK access, ULONG disposition, ULONG options,
                 HANDLE* h) {
  UNICODE_STRING name{static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>(nt.size() * 2),
                      const_cast<char16_t*>(nt.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK iosb{};
  return ZwCreateFile(h, access | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                      FILE_SHARE_READ, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                      0);
}

// Writes the set's files into its folder, making the folder and the
// missing folders above it. A new set comes in a folder of its own, so
// that the one loaded stays whole until the new one replaces it.
NTSTATUS write_set_files(const std::u16string& path, const std::vector<SetFile>& files) {
  std::u16string nt = path;
  if (nt.size() >= 3 && nt[1] == u':' && nt[2] == u'\\') nt = u"\\??\\" + nt;
  if (nt.find(u"\\..\\") != std::u16string::npos || nt.size() < 3 ||
      nt.substr(nt.size() - 3) == u"\\..")
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  // The folders below the volume: from the first separator after its name.
  const size_t volume_end = nt.rfind(u"\\??\\", 0) == 0 ? nt.find(u'\\', 4) : nt.find(u'\\', 8);
  if (volume_end == std::u16string::npos) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  for (size_t at = nt.find(u'\\', volume_end + 1);; at = nt.find(u'\\', at + 1)) {
    HANDLE h = nullptr;
    const NTSTATUS st =
        open_nt(nt.substr(0, at), FILE_LIST_DIRECTORY, FILE_OPEN_IF, FILE_DIRECTORY_FILE, &h);
    if (!NT_SUCCESS(st)) return st;
    ZwClose(h);
    if (at == std::u16string::npos) break;
  }
  for (const SetFile& f : files) {
    HANDLE h = nullptr;
    NTSTATUS st =
        open_nt(nt + u"\\" + f.name, GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, &h);
    if (!NT_SUCCESS(st)) return st;
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    if (f.size)
      st = ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<uint8_t*>(f.data), f.size,
                       &offset, nullptr);
    if (NT_SUCCESS(st) && iosb.Information != f.size && f.size) st = STATUS_DISK_FULL;
    ZwClose(h);
    if (!NT_SUCCESS(st)) return st;
  }
  return STATUS_SUCCESS;
}

// Asks the file provider to load a definition set (its engine driver is
// loaded on the first request).
NTSTATUS load_definitions(const std::u16string& path, uint32_t flags) {
  const std::u16string location = path;  // NUL-terminated, alive during the call
  NTSTATUS st = STATUS_NOT_FOUND;
  for (auto* p : file_providers())
    st = p->Request(vyk::drivers::ENGINE_EVENT_LOAD_DEFINITIONS,
                    reinterpret_cast<ULONG_PTR>(location.c_str()), flags);
  return st;
}

NTSTATUS control(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const uint32_t code = s->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in_length = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out_length = s->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  const std::vector<uint8_t> in(buf, buf + in_length);
  std::string extra;
  ULONG_PTR info = 0;
  NTSTATUS st = STATUS_SUCCESS;
  if (g->log.take_failure(code)) {
    st = STATUS_UNSUCCESSFUL;
  } else {
    switch (code) {
      case IOCTL_VYKMON_CHECK_INTERFACE_VERSION: {
        uint32_t v = 0;
        if (in_length == 4) std::memcpy(&v, in.data(), 4);
        std::lock_guard<std::mutex> lock(g->mu);
        st = in_length == 4 && v == VYKMON_INTERFACE_VERSION && !g->refuse_version
                 ? STATUS_SUCCESS
                 : STATUS_NOT_SUPPORTED;
        break;
      }
      case IOCTL_VYKMON_SET_DATA:
        st = set_data(in.data(), in_length, &extra);
        break;
      case IOCTL_VYKMON_GET_NATIVE_PATH:
        st = native_path(in.data(), in_length, buf, out_length, &info);
        break;
      case IOCTL_VYKMON_REGISTER_SERVICE_THREAD: {
        if (in_length != 1) {
          st = STATUS_INVALID_PARAMETER;
          break;
        }
        const auto tid = static_cast<int64_t>(reinterpret_cast<intptr_t>(PsGetCurrentThreadId()));
        std::lock_guard<std::mutex> lock(g->mu);
        int& n = g->service_threads[tid];
        n = in[0] ? n + 1 : std::max(0, n - 1);
        if (n == 0) g->service_threads.erase(tid);
        extra = "thread=" + std::to_string(tid);
        break;
      }
      case IOCTL_VYKMON_SET_OPTION: {
        OptionRecord r{};
        if (in_length >= 4) std::memcpy(&r.size, in.data(), 4);
        if (in_length != sizeof r || r.size != sizeof r) {
          st = STATUS_INVALID_PARAMETER;
          break;
        }
        std::memcpy(&r, in.data(), sizeof r);
        std::lock_guard<std::mutex> lock(g->mu);
        g->options[r.option] = r.on != 0;
        break;
      }
      case IOCTL_VYKMON_QUERY_PROCESS:
        st = query_process(buf, in_length, out_length, &info);
        break;
      case IOCTL_VYKMON_GET_PROCESS_PATHS:
        st = process_paths(in.data(), in_length, buf, out_length, &info);
        break;
      case IOCTL_VYKMON_GET_PROCESS_LIST:
        st = process_list(in.data(), in_length, buf, out_length, &info);
        break;
      case IOCTL_VYKMON_CONNECT_CHANNEL:
        st = connect_channel(g->channel, in.data(), in_length);
        break;
      case IOCTL_VYKMON_DISCONNECT_CHANNEL:
        g->channel.disconnect();
        break;
      case IOCTL_VYKMON_POST_REQUEST:
        // Answered at once: the answer is the request itself, queued behind
        // every event queued before it.
        if (in_length == 0)
          st = STATUS_INVALID_PARAMETER;
        else if (g->channel.write(in.data(), in_length) != ChannelWriter::Result::written)
          st = STATUS_UNSUCCESSFUL;
        break;
      case IOCTL_VYKMON_SET_THREAD_SETTINGS:
      case IOCTL_VYKMON_CLEAR_THREAD_SETTINGS:
        st = thread_settings(code, in.data(), in_length, &extra);
        if (NT_SUCCESS(st)) {
          ThreadSettingsRecord r;
          std::memcpy(&r, in.data(), sizeof r);
          notify_scan_mark(code, r);
        }
        break;
      default:
        st = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
  }
  g->log.add(code, in.data(), in.size(),
             extra + (extra.empty() ? "" : " ") + "status=" + std::to_string(st));
  if (NT_SUCCESS(st) && changes_answers(code)) VykFlushRepeatableOpens();
  return complete(irp, st, info);
}

// ---- what the monitoring drivers import ----

std::string tag_name(uint32_t tag) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(tag >> (8 * i));
    out += c >= 0x20 && c < 0x7F ? c : '.';
  }
  return out;
}

// "127.0.0.1:80", "[::1]:80"; family 0 (not known yet): "-".
std::string net_address_text(const vyk::drivers::NetAddress& n, uint16_t port) {
  char buf[64];
  if (n.family == vyk::drivers::NET_FAMILY_IPV4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", n.address[0], n.address[1], n.address[2],
                  n.address[3], port);
    return buf;
  }
  if (n.family != vyk::drivers::NET_FAMILY_IPV6) return "-";
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, n.address, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

std::string hex32(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// '*' any run (also of '\'), '?' one unit; both sides upper-cased.
bool matches(std::u16string_view pattern, std::u16string_view name) {
  size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// Whether the answer to this report of an allowed open depended only on the
// file's content, the options and the definitions (g->mu held): no policy,
// no service or scan threads, nothing detected, no ask waiting. Then the
// file's next opens may pass unreported until it is modified.
bool repeatable_answer(const Operation& op, const Judgement& j, bool refused) {
  if (!g->suppress || refused || j.detected || op.event_class != 0x10) return false;
  if (g->policy.loaded() || !g->service_threads.empty() || !g->asks.empty()) return false;
  for (const auto& [key, value] : g->thread_settings)
    if (key.second == 1 && value != 0) return false;
  return true;
}

// Answers may differ from now on: every open is reported again.
struct FlushRepeatable {
  bool on;
  ~FlushRepeatable() {
    if (on) VykFlushRepeatableOpens();
  }
};

// An ask of "record:N": the piece record with selector N (file providers).
constexpr uint32_t kAskRecord = 0x10000;

// One answer of GetAttribute as dump asked shows it.
std::string answer_text(uint32_t id, const vyk::drivers::AttributeValue& v) {
  using namespace vyk::drivers;
  std::string out = "id " + std::to_string(id) + " type " + std::to_string(v.type) + " value ";
  switch (v.type) {
    case ATTRIBUTE_WSTRING: {
      const auto* name = reinterpret_cast<const UNICODE_STRING*>(v.value);
      out += name && name->Buffer ? vyk::u8(std::u16string(name->Buffer, name->Length / 2)) : "-";
      break;
    }
    case ATTRIBUTE_DIGEST:
      out += v.value ? hex(reinterpret_cast<const void*>(v.value),
                           id == ATTRIBUTE_DIGEST_RECORD ? 320 : 16)
                     : "-";
      break;
    case ATTRIBUTE_NONE:
      out += "-";
      break;
    default:
      out += std::to_string(v.value);
      break;
  }
  return out;
}

// The attributes an ask rule wants of this report, asked while it lasts.
void ask_attributes(vyk::drivers::MonitorProvider* provider, vyk::drivers::MonitorEventFrame* frame,
                    const Operation& op) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    const std::u16string up = vyk::u16_upcase(op.object);
    for (auto it = g->asks.begin(); it != g->asks.end(); ++it)
      if ((it->classes & op.event_class) && matches(it->pattern, up)) {
        ids = std::move(it->ids);
        g->asks.erase(it);
        break;
      }
  }
  if (ids.empty()) return;
  std::string line = "class " + hex32(op.event_class) + " name " + vyk::u8(op.object);
  for (uint32_t id : ids) {
    if (id & kAskRecord) {
      // The file provider's piece record of this event with a selector.
      std::vector<uint8_t> record(320);
      const NTSTATUS st =
          vyk::drivers::FileMonitorInterface<vyk::drivers::FileDigestRecordInterface>(provider, 1)
              ->GetEventDigestRecord(frame, record.data(), 320, id & 0xFFFF);
      line += "\n  record " + std::to_string(id & 0xFFFF) + " status " +
              hex32(static_cast<uint32_t>(st)) + " value " +
              (NT_SUCCESS(st) ? hex(record.data(), record.size()) : "-");
      continue;
    }
    vyk::drivers::AttributeValue v{};
    provider->GetAttribute(frame, id, &v);
    line += "\n  " + answer_text(id, v);
  }
  std::lock_guard<std::mutex> lock(g->mu);
  g->asked.push_back(line + "\n");
  if (g->asked.size() > kJudgedKept) g->asked.pop_front();
}

// A digest by name through the file provider's digest interfaces (types
// 0-3 16 bytes, 4 the 320-byte record): the bytes in hex, or the status.
std::string digest_by_name(const std::u16string& name, uint32_t type, bool* ok) {
  using namespace vyk::drivers;
  MonitorProvider* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    for (const Provider& p : g->providers)
      if (p.word >> 32 == EVENT_SOURCE_FILE) file = p.provider;
  }
  if (!file || type > 4) {
    *ok = false;
    return file ? "digest: TYPE 0-4" : "no file provider";
  }
  UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   const_cast<char16_t*>(name.data())};
  std::vector<uint8_t> out(type == 4 ? 320 : 16);
  const ULONG size = static_cast<ULONG>(out.size());
  NTSTATUS st;
  if (type == 4) {
    st = FileMonitorInterface<FileDigestRecordInterface>(file, 1)->GetDigestRecordByName(
        &u, out.data(), size);
  } else {
    auto* d = FileMonitorInterface<FileDigestInterface>(file, 2);
    st = type == 0   ? d->GetContentDigestByName(&u, out.data(), size)
         : type == 1 ? d->GetExecutableDigestByName(&u, out.data(), size)
         : type == 2 ? d->GetWritableDigestByName(&u, out.data(), size)
                     : d->GetReadOnlyDigestByName(&u, out.data(), size);
  }
  if (!NT_SUCCESS(st)) return "status " + hex32(static_cast<uint32_t>(st));
  return hex(out.data(), out.size());
}

struct BlockHeader {
  uint32_t tag;
  uint32_t magic;
  uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr uint32_t kBlockMagic = 0x4B4C424D;  // "MBLK"

NTSTATUS MonRegisterProvider(vyk::drivers::MonitorProvider* provider, ULONG64 word,
                             BOOLEAN register_it) {
  if (!g || !provider) return STATUS_INVALID_PARAMETER;
  const FlushRepeatable flush{true};  // a provider's mask comes or goes
  {
    std::lock_guard<std::mutex> lock(g->mu);
    auto it = std::find_if(g->providers.begin(), g->providers.end(),
                           [&](const Provider& p) { return p.provider == provider; });
    if (!register_it) {
      if (it == g->providers.end()) return STATUS_NOT_FOUND;
      g->providers.erase(it);
      return STATUS_SUCCESS;
    }
    if (it != g->providers.end()) return STATUS_OBJECT_NAME_COLLISION;
    if (std::exchange(g->fail_register, false)) return STATUS_UNSUCCESSFUL;
    g->providers.push_back({provider, word, 1, word});
  }
  // Enabled at once with what it registered.
  provider->SetEventMask(1, word);
  return STATUS_SUCCESS;
}

// Waits here while a test holds this report.
void hold_report(const Operation& op) {
  State::Hold& h = g->hold;
  std::unique_lock<std::mutex> lock(h.mu);
  if (!h.armed || !(h.classes & op.event_class) || !matches(h.pattern, vyk::u16_upcase(op.object)))
    return;
  h.armed = false;
  h.held = true;
  h.cv.notify_all();
  h.cv.wait(lock, [&] { return h.released; });
  h.held = false;
}

// ---- the file provider's antivirus engine ----

struct EngineVerdict;
Judgement judge_reported(const Operation& op, const std::function<EngineVerdict()>& ask);

// What the file provider's engine answered for a report.
struct EngineVerdict {
  bool answered = false;  // the provider has an engine (attribute 41 answered)
  bool detected = false;
  uint32_t kind = 1;
  int32_t accuracy = 0;
  std::string name;
  std::u16string object;
  std::vector<int32_t> md5;  // the content MD5 as four words, empty when not answered
};

// The classes whose opens the engine judges while no policy is loaded, and
// those a detection refuses.
constexpr uint32_t kVerdictClasses = 0x8 | 0x10 | 0x40000 | 0x100000;
constexpr uint32_t kRefusableClasses = 0x8 | 0x10 | 0x100000;

bool scan_marked(int64_t tid) {
  uint32_t mark = 0;
  return thread_setting(tid, kScanMarkKind, &mark) && mark != 0;
}

// Whether a report gets the engine's verdict before any rule: not a service
// thread's, of a judged class, from a thread that scans, or, without a
// policy (its rules decide otherwise), while the virus guard (option 10) or
// a scan's real-time switch (option 6) is on.
bool wants_engine_verdict(const Operation& op) {
  if (op.source != vyk::drivers::EVENT_SOURCE_FILE || !(op.event_class & kVerdictClasses))
    return false;
  const bool policy = g->policy.loaded();
  std::lock_guard<std::mutex> lock(g->mu);
  if (g->service_threads.count(op.thread_id)) return false;
  if (scan_marked(op.thread_id)) return true;
  return !policy && (option_on(kOptionVirusGuard) || option_on(kOptionRealTime));
}

std::u16string counted_text(const vyk::drivers::AttributeValue& v) {
  if (v.type != vyk::drivers::ATTRIBUTE_WSTRING || !v.value) return {};
  const auto* s = reinterpret_cast<const UNICODE_STRING*>(v.value);
  return s->Buffer ? std::u16string(s->Buffer, s->Length / 2) : std::u16string();
}

EngineVerdict engine_verdict(vyk::drivers::MonitorProvider* provider,
                             vyk::drivers::MonitorEventFrame* frame) {
  using namespace vyk::drivers;
  EngineVerdict e;
  AttributeValue v{};
  provider->GetAttribute(frame, ATTRIBUTE_VERDICT_KIND, &v);
  if (v.type != ATTRIBUTE_UINT32) return e;
  e.answered = true;
  e.kind = static_cast<uint32_t>(v.value);
  if (e.kind == 1) return e;
  e.detected = true;
  v = {};
  provider->GetAttribute(frame, ATTRIBUTE_VERDICT_ACCURACY, &v);
  e.accuracy = static_cast<int32_t>(v.value);
  v = {};
  provider->GetAttribute(frame, ATTRIBUTE_DETECTION_NAME, &v);
  e.name = vyk::u8(counted_text(v));
  v = {};
  provider->GetAttribute(frame, ATTRIBUTE_DETECTED_OBJECT, &v);
  e.object = counted_text(v);
  v = {};
  provider->GetAttribute(frame, ATTRIBUTE_CONTENT_MD5, &v);
  if (v.type == ATTRIBUTE_DIGEST && v.value) {
    e.md5.resize(4);
    std::memcpy(e.md5.data(), reinterpret_cast<const void*>(v.value), 16);
  }
  return e;
}

// A detection record (rule 10201) of the engine's verdict on the channel.
void write_engine_detection(const Operation& op, const EngineVerdict& e,
                            const std::vector<int32_t>& rules = {
                                static_cast<int32_t>(kRuleMalware)}) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  XdrWriter w;
  w.put_int(2);
  w.param_hyper(2, now.QuadPart);
  w.param_hyper(3, op.pid);
  w.param_hyper(4, op.thread_id);
  w.param_units(35, op.object);
  if (!e.md5.empty()) w.param_ints(36, e.md5);
  w.param_int(41, static_cast<int32_t>(e.kind));
  w.param_int(42, e.accuracy);
  w.param_text(43, e.name);
  w.param_units(44, e.object);
  w.param_ints(-1, rules);
  g->channel.write(w.bytes().data(), static_cast<uint32_t>(w.bytes().size()));
}

// The engine's judgement of a report: a detection is recorded whatever its
// class, and refused for an open, a create or an executable mapping while
// option 22 is on, or while the virus guard is on and the thread does not
// scan (a full scan finds, it does not refuse).
Judgement judge_by_engine(const Operation& op, const EngineVerdict& e) {
  Judgement j;
  j.judged = true;
  if (!e.detected) {
    std::lock_guard<std::mutex> lock(g->mu);
    ++g->judged;
    return j;
  }
  j.detected = true;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    ++g->judged;
    ++g->detections;
    j.deny =
        (op.event_class & kRefusableClasses) &&
        (option_on(kOptionRefuse) || (option_on(kOptionVirusGuard) && !scan_marked(op.thread_id)));
    if (j.deny) ++g->refused;
  }
  write_engine_detection(op, e);
  return j;
}

// Test control: the file provider's verdict and type code by name (an
// upcased NT name, as the file monitor keys it).
std::string verdict_by_name(const std::u16string& name, bool* ok) {
  using namespace vyk::drivers;
  const auto providers = file_providers();
  if (providers.empty()) {
    *ok = false;
    return "no file provider";
  }
  UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   const_cast<char16_t*>(name.data())};
  char16_t name_buffer[40], object_buffer[60];
  UNICODE_STRING detection{0, sizeof name_buffer, name_buffer},
      object{0, sizeof object_buffer, object_buffer};
  LONG kind = 0, accuracy = 0;
  const NTSTATUS st = FileMonitorInterface<FileScanInterface>(providers[0], 3)
                          ->GetVerdictByName(&u, &kind, &accuracy, &detection, &object);
  if (!NT_SUCCESS(st)) return "status " + hex32(static_cast<uint32_t>(st));
  std::string out = "kind " + std::to_string(kind);
  if (kind != 1)
    out += " accuracy " + std::to_string(accuracy) + " name " +
           vyk::u8(std::u16string(detection.Buffer, detection.Length / 2)) + " object " +
           vyk::u8(std::u16string(object.Buffer, object.Length / 2));
  return out;
}

std::string type_code_by_name(const std::u16string& name, bool* ok) {
  using namespace vyk::drivers;
  const auto providers = file_providers();
  if (providers.empty()) {
    *ok = false;
    return "no file provider";
  }
  UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   const_cast<char16_t*>(name.data())};
  LONG code = -1;
  const NTSTATUS st =
      FileMonitorInterface<FileScanInterface>(providers[0], 3)->GetTypeCodeByName(&u, &code);
  if (!NT_SUCCESS(st)) return "status " + hex32(static_cast<uint32_t>(st));
  return std::to_string(code);
}

LONG MonReportEvent(vyk::drivers::MonitorProvider* provider, vyk::drivers::MonitorEventFrame* frame,
                    ULONG_PTR, ULONG_PTR) {
  using namespace vyk::drivers;
  if (!g || !provider || !frame) return 0;
  Operation op;
  op.event_class = frame->event_class;
  op.source = frame->source;
  op.kind = kind_of(frame->source, frame->event_class);
  AttributeValue v{};
  provider->GetAttribute(frame, ATTRIBUTE_PROCESS_ID, &v);
  op.pid = v.type == ATTRIBUTE_ID
               ? static_cast<int64_t>(v.value)
               : static_cast<int64_t>(reinterpret_cast<intptr_t>(PsGetCurrentProcessId()));
  v = {};
  provider->GetAttribute(frame, ATTRIBUTE_THREAD_ID, &v);
  op.thread_id = v.type == ATTRIBUTE_ID
                     ? static_cast<int64_t>(v.value)
                     : static_cast<int64_t>(reinterpret_cast<intptr_t>(PsGetCurrentThreadId()));
  v = {};
  provider->GetAttribute(frame, ATTRIBUTE_NAME, &v);
  if (v.type == ATTRIBUTE_WSTRING && v.value) {
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(v.value);
    if (name->Buffer) op.object.assign(name->Buffer, name->Length / 2);
  }
  // A network event's endpoints: the address of 58 and 59, the ports of 62
  // and 63, the family of 64 (each a NetAddress).
  std::string local, remote;
  uint16_t local_port = 0, remote_port = 0;
  if (op.source == EVENT_SOURCE_NETWORK) {
    auto endpoint = [&](ULONG address_id, ULONG port_id, uint16_t* port) {
      AttributeValue a{}, p{}, f{};
      provider->GetAttribute(frame, address_id, &a);
      provider->GetAttribute(frame, port_id, &p);
      provider->GetAttribute(frame, ATTRIBUTE_LOCAL_ENDPOINT, &f);
      if (a.type != ATTRIBUTE_ADDRESS || !a.value || p.type != ATTRIBUTE_ADDRESS || !p.value)
        return std::string("-");
      const auto* n = reinterpret_cast<const NetAddress*>(a.value);
      *port = reinterpret_cast<const NetAddress*>(p.value)->port;
      return net_address_text(*n, *port);
    };
    local = endpoint(ATTRIBUTE_LOCAL_ADDRESS, ATTRIBUTE_LOCAL_PORT, &local_port);
    remote = endpoint(ATTRIBUTE_REMOTE_ADDRESS, ATTRIBUTE_REMOTE_PORT, &remote_port);
  }
  ask_attributes(provider, frame, op);
  hold_report(op);
  // The provider's engine judges what it is asked to; without an engine
  // the verdict list does.
  EngineVerdict engine;
  if (wants_engine_verdict(op)) engine = engine_verdict(provider, frame);
  const Judgement j = engine.answered ? judge_by_engine(op, engine) : judge_reported(op, [&] {
    return op.source == vyk::drivers::EVENT_SOURCE_FILE && (op.event_class & kVerdictClasses)
               ? engine_verdict(provider, frame)
               : EngineVerdict{};
  });
  bool refused = j.deny;
  std::lock_guard<std::mutex> lock(g->mu);
  const std::u16string up = vyk::u16_upcase(op.object);
  for (const RefuseRule& r : g->rules)
    if ((r.classes & op.event_class) && matches(r.pattern, up)) refused = true;
  if (op.source == EVENT_SOURCE_NETWORK)
    for (const RefuseNetRule& r : g->net_rules)
      if ((r.classes & op.event_class) &&
          r.port == ((op.event_class & kRemotePortClasses) ? remote_port : local_port))
        refused = true;
  g->judged_list.push_back({op.event_class, op.source, op.thread_id, op.pid, op.object, refused,
                            local, remote, engine.detected, engine.kind, engine.accuracy,
                            engine.name});
  if (g->judged_list.size() > kJudgedKept) g->judged_list.pop_front();
  if (repeatable_answer(op, j, refused)) VykDeclareRepeatableOpen();
  return refused ? 1 : 0;
}

PVOID MonAllocate(ULONG64 size, LONG pool, ULONG tag, LONG) {
  if (!g || size > (uint64_t{1} << 40) ||
      (pool != vyk::drivers::MON_POOL_NONPAGED && pool != vyk::drivers::MON_POOL_PAGED))
    return nullptr;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    if (g->fail_after > 0 && tag == g->fail_tag && --g->fail_after == 0) return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(
      ExAllocatePoolWithTag(pool == vyk::drivers::MON_POOL_PAGED ? PagedPool : NonPagedPool,
                            size + sizeof(BlockHeader), tag));
  if (!h) return nullptr;
  *h = {tag, kBlockMagic, size};
  std::lock_guard<std::mutex> lock(g->mu);
  ++g->blocks[tag];
  return h + 1;
}

void MonRelease(PVOID block, ULONG64 size, LONG flag) {
  if (!block || !g) return;
  auto* h = static_cast<BlockHeader*>(block) - 1;
  if (h->magic != kBlockMagic)
    KeBugCheckEx(0xC2, 7, reinterpret_cast<ULONG_PTR>(block), 0, 0);  // BAD_POOL_CALLER
  // An object block comes back with the size it was taken with.
  if (flag == 0 && size != h->size)
    KeBugCheckEx(0xC2, 9, reinterpret_cast<ULONG_PTR>(block), size, h->size);
  const uint32_t tag = h->tag;
  h->magic = 0;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    --g->blocks[tag];
  }
  ExFreePoolWithTag(h, tag);
}

void MonTeardown(ULONG step) {
  if (!g) return;
  std::lock_guard<std::mutex> lock(g->mu);
  g->teardowns.push_back(step);
}

NTSTATUS MonGetThreadSettings(HANDLE thread_id, ULONG kind, PVOID out, ULONG size) {
  if (!g || !out) return STATUS_INVALID_PARAMETER;
  if (size < 4) return STATUS_BUFFER_TOO_SMALL;
  uint32_t value = 0;
  std::lock_guard<std::mutex> lock(g->mu);
  if (!thread_setting(static_cast<int64_t>(reinterpret_cast<intptr_t>(thread_id)), kind, &value))
    return STATUS_NOT_FOUND;
  std::memcpy(out, &value, 4);
  return STATUS_SUCCESS;
}

std::string judged_text() {
  std::lock_guard<std::mutex> lock(g->mu);
  std::string out;
  for (const Judged& j : g->judged_list)
    out += "class " + hex32(j.event_class) + " source " + std::to_string(j.source) + " thread " +
           std::to_string(j.tid) + " process " + std::to_string(j.pid) + " name " +
           vyk::u8(j.name) + " answer " + (j.refused ? "refused" : "allowed") +
           (j.source == vyk::drivers::EVENT_SOURCE_NETWORK
                ? " local " + j.local + " remote " + j.remote
                : "") +
           (j.detected ? " detection kind " + std::to_string(j.kind) + " accuracy " +
                             std::to_string(j.accuracy) + " detected " + j.detection
                       : "") +
           "\n";
  return out;
}

std::string providers_text() {
  std::lock_guard<std::mutex> lock(g->mu);
  std::string out;
  for (const Provider& p : g->providers)
    out += "provider " + hex32(reinterpret_cast<uintptr_t>(p.provider)) + " source " +
           std::to_string(p.word >> 32) + " registered " + hex32(p.word & 0xFFFFFFFF) +
           " enabled " + std::to_string(p.enabled) + " mask " + hex32(p.mask_word & 0xFFFFFFFF) +
           "\n";
  return out;
}

// ---- test control ----

std::string state_text() {
  std::lock_guard<std::mutex> lock(g->mu);
  std::string out = "version " + std::to_string(VYKMON_INTERFACE_VERSION) +
                    (g->refuse_version ? " refused\n" : "\n");
  out += "channel " + std::string(g->channel.connected() ? "connected" : "none") + " written " +
         std::to_string(g->channel.written()) + " lost " + std::to_string(g->channel.lost()) + "\n";
  out += "options";
  for (auto& [id, on] : g->options) out += " " + std::to_string(id) + "=" + (on ? "1" : "0");
  out += "\n";
  for (uint32_t k = 0; k < kDriverDataKinds; ++k)
    out += "data " + std::to_string(k) + " " +
           (g->data_set[k] ? std::to_string(g->data[k].size()) : "-") + "\n";
  for (auto& [tid, n] : g->service_threads)
    out += "service-thread " + std::to_string(tid) + " " + std::to_string(n) + "\n";
  for (auto& [key, v] : g->thread_settings)
    out += "thread-setting " + std::to_string(key.first) + " " + std::to_string(key.second) + " " +
           std::to_string(v) + "\n";
  out += "judged " + std::to_string(g->judged) + " detections " + std::to_string(g->detections) +
         " refused " + std::to_string(g->refused) + "\n";
  out += "providers " + std::to_string(g->providers.size()) + "\n";
  for (auto& [tag, n] : g->blocks)
    if (n) out += "blocks " + tag_name(tag) + " " + std::to_string(n) + "\n";
  out += "teardown";
  for (uint32_t t : g->teardowns) out += " " + std::to_string(t);
  out += "\n";
  return out;
}

std::string control_command(const std::vector<std::string>& a, bool* ok) {
  auto fail = [ok](const std::string& why) {
    *ok = false;
    return why;
  };
  const std::string& cmd = a[0];
  const FlushRepeatable flush{cmd == "refuse" || cmd == "refuse-net" || cmd == "ask" ||
                              cmd == "mask" || cmd == "verdicts" || cmd == "suppress" ||
                              cmd == "definitions" || cmd == "option"};
  if (cmd == "fail-register" && a.size() == 1) {
    std::lock_guard<std::mutex> lock(g->mu);
    g->fail_register = true;
    return "ok";
  }
  if (cmd == "fail-allocation" && (a.size() == 2 || a.size() == 3) && a[1].size() == 4) {
    const int n = a.size() == 3 ? std::atoi(a[2].c_str()) : 1;
    if (n < 0) return fail("fail-allocation: TAG [N]");
    std::lock_guard<std::mutex> lock(g->mu);
    g->fail_tag = 0;
    std::memcpy(&g->fail_tag, a[1].data(), 4);  // a tag's four characters in memory order
    g->fail_after = n;
    return "ok";
  }
  if (cmd == "hold" && a.size() == 3) {
    char* end = nullptr;
    const unsigned long classes = std::strtoul(a[1].c_str(), &end, 0);
    if (!end || *end || !classes) return fail("hold: CLASS PATTERN");
    std::lock_guard<std::mutex> lock(g->hold.mu);
    if (g->hold.armed || g->hold.held) return fail("a hold is set");
    g->hold.armed = true;
    g->hold.released = false;
    g->hold.classes = static_cast<uint32_t>(classes);
    g->hold.pattern = vyk::u16_upcase(vyk::u16(a[2]));
    return "ok";
  }
  if (cmd == "wait-held" && a.size() == 1) {
    std::unique_lock<std::mutex> lock(g->hold.mu);
    // A hang limit only.
    if (!g->hold.cv.wait_for(lock, std::chrono::seconds(60), [] { return g->hold.held; }))
      return fail("no report held");
    return "ok";
  }
  if (cmd == "release" && a.size() == 1) {
    std::lock_guard<std::mutex> lock(g->hold.mu);
    g->hold.armed = false;
    g->hold.released = true;
    g->hold.cv.notify_all();
    return "ok";
  }
  if (cmd == "suppress" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
    std::lock_guard<std::mutex> lock(g->mu);
    g->suppress = a[1] == "on";
    return "ok";
  }
  if (cmd == "dump" && a.size() == 2) {
    if (a[1] == "state") return state_text();
    if (a[1] == "requests") return g->log.dump();
    if (a[1] == "judged") return judged_text();
    if (a[1] == "providers") return providers_text();
    if (a[1] == "groups") return g->policy.GroupsText();
    if (a[1] == "section") {
      std::vector<uint8_t> s = g->channel.snapshot();
      if (s.empty()) return fail("no channel");
      return std::string(s.begin(), s.end());
    }
    if (a[1] == "data") {
      std::lock_guard<std::mutex> lock(g->mu);
      std::string out;
      for (uint32_t k = 0; k < kDriverDataKinds; ++k)
        out += std::to_string(k) + " " + hex(g->data[k].data(), g->data[k].size()) + "\n";
      return out;
    }
  }
  if (cmd == "emit" && a.size() >= 2) {
    size_t sent = 0;
    for (size_t i = 1; i < a.size(); ++i) {
      std::vector<uint8_t> bytes;
      if (!unhex(a[i], &bytes)) return fail("bad hex");
      const ChannelWriter::Result r =
          g->channel.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
      if (r != ChannelWriter::Result::written)
        return fail("not written after " + std::to_string(sent));
      ++sent;
    }
    return std::to_string(sent);
  }
  if (cmd == "emit-bad" && a.size() == 2) {
    return g->channel.write_malformed(a[1]) == ChannelWriter::Result::written ? "1"
                                                                              : fail("not written");
  }
  if (cmd == "report" && (a.size() == 6 || a.size() == 7)) {
    // report [KIND] TID PID START IMAGE OBJECT
    Operation op;
    const size_t at = a.size() - 5;
    if (at == 2 && (op.kind = kind_named(a[1])) == OperationKind::none)
      return fail("report: unknown kind " + a[1]);
    op.thread_id = std::stoll(a[at]);
    op.pid = std::stoll(a[at + 1]);
    op.process_start = std::stoull(a[at + 2]);
    op.image = vyk::u16(a[at + 3]);
    op.object = vyk::u16(a[at + 4]);
    const Judgement j = judge(op);
    return std::string(j.judged ? "judged" : "not-judged") + (j.detected ? " detected" : "") +
           (j.deny ? " denied" : " allowed");
  }
  if (cmd == "verdicts") {
    if ((a.size() - 1) % 4) return fail("verdicts: object name type accuracy ...");
    std::vector<Verdict> v;
    for (size_t i = 1; i + 3 < a.size(); i += 4)
      v.push_back(
          {vyk::u16_upcase(vyk::u16(a[i])), a[i + 1], std::stoi(a[i + 2]), std::stoi(a[i + 3])});
    std::lock_guard<std::mutex> lock(g->mu);
    g->verdicts = std::move(v);
    return std::to_string(g->verdicts.size());
  }
  if (cmd == "processes") {
    if ((a.size() - 1) % 4) return fail("processes: pid start path flags ...");
    std::vector<Process> list;
    for (size_t i = 1; i + 3 < a.size(); i += 4) {
      Process p;
      p.id.pid = std::stoll(a[i]);
      p.id.start = std::stoull(a[i + 1]);
      p.path = vyk::u16(a[i + 2]);
      p.flags = static_cast<uint32_t>(std::stoul(a[i + 3]));
      for (int d = 0; d < 4; ++d)
        for (int b = 0; b < 16; ++b)
          p.digests[d][b] = static_cast<uint8_t>(p.id.pid * 7 + d * 16 + b);
      list.push_back(std::move(p));
    }
    std::lock_guard<std::mutex> lock(g->mu);
    g->processes = std::move(list);
    return std::to_string(g->processes.size());
  }
  if (cmd == "refuse" && a.size() == 2 && a[1] == "none") {
    std::lock_guard<std::mutex> lock(g->mu);
    g->rules.clear();
    g->net_rules.clear();
    return "ok";
  }
  if (cmd == "refuse-net" && a.size() == 3) {
    char* end = nullptr;
    const unsigned long classes = std::strtoul(a[1].c_str(), &end, 0);
    char* pend = nullptr;
    const unsigned long port = std::strtoul(a[2].c_str(), &pend, 10);
    if (!end || *end || !classes || !pend || *pend || port > 65535)
      return fail("refuse-net: CLASS PORT (CLASS a mask, 0x10)");
    std::lock_guard<std::mutex> lock(g->mu);
    g->net_rules.push_back({static_cast<uint32_t>(classes), static_cast<uint16_t>(port)});
    return std::to_string(g->net_rules.size());
  }
  if (cmd == "refuse" && a.size() == 3) {
    char* end = nullptr;
    const unsigned long classes = std::strtoul(a[1].c_str(), &end, 0);
    if (!end || *end || !classes) return fail("refuse: CLASS PATTERN (CLASS a mask, 0x10)");
    std::lock_guard<std::mutex> lock(g->mu);
    g->rules.push_back({static_cast<uint32_t>(classes), vyk::u16_upcase(vyk::u16(a[2]))});
    return std::to_string(g->rules.size());
  }
  if (cmd == "ask" && a.size() >= 4) {
    char* end = nullptr;
    const unsigned long classes = std::strtoul(a[1].c_str(), &end, 0);
    if (!end || *end || !classes) return fail("ask: CLASS PATTERN ID...");
    AskRule r{static_cast<uint32_t>(classes), vyk::u16_upcase(vyk::u16(a[2])), {}};
    for (size_t i = 3; i < a.size(); ++i)
      r.ids.push_back(a[i].rfind("record:", 0) == 0
                          ? kAskRecord | (std::stoul(a[i].substr(7)) & 0xFFFF)
                          : static_cast<uint32_t>(std::stoul(a[i])));
    std::lock_guard<std::mutex> lock(g->mu);
    g->asks.push_back(std::move(r));
    return std::to_string(g->asks.size());
  }
  if (cmd == "dump" && a.size() == 2 && a[1] == "asked") {
    std::lock_guard<std::mutex> lock(g->mu);
    std::string out;
    for (const std::string& line : g->asked) out += line;
    return out;
  }
  if (cmd == "digest" && a.size() == 3)
    return digest_by_name(vyk::u16(a[1]), static_cast<uint32_t>(std::stoul(a[2])), ok);
  if (cmd == "mask" && a.size() == 4 && (a[1] == "file" || a[1] == "net")) {
    const uint64_t source =
        a[1] == "file" ? vyk::drivers::EVENT_SOURCE_FILE : vyk::drivers::EVENT_SOURCE_NETWORK;
    const LONG enabled = std::stoi(a[2]);
    const uint64_t mask = std::stoull(a[3], nullptr, 0) & 0xFFFFFFFF;
    std::vector<vyk::drivers::MonitorProvider*> targets;
    {
      std::lock_guard<std::mutex> lock(g->mu);
      for (Provider& p : g->providers)
        if (p.word >> 32 == source) {
          p.enabled = enabled;
          p.mask_word = source << 32 | mask;
          targets.push_back(p.provider);
        }
    }
    for (auto* p : targets) p->SetEventMask(enabled, source << 32 | mask);
    return std::to_string(targets.size());
  }
  if (cmd == "definitions" && (a.size() == 2 || a.size() == 3)) {
    const uint32_t flags = a.size() == 3 ? static_cast<uint32_t>(std::stoul(a[2], nullptr, 0)) : 0;
    const NTSTATUS st = load_definitions(vyk::u16(a[1]), flags);
    if (!NT_SUCCESS(st)) return fail("status " + hex32(static_cast<uint32_t>(st)));
    return "ok";
  }
  if (cmd == "verdict" && a.size() == 2) return verdict_by_name(vyk::u16(a[1]), ok);
  if (cmd == "typecode" && a.size() == 2) return type_code_by_name(vyk::u16(a[1]), ok);
  if (cmd == "option" && a.size() == 3 && (a[2] == "0" || a[2] == "1")) {
    std::lock_guard<std::mutex> lock(g->mu);
    g->options[static_cast<uint32_t>(std::stoul(a[1]))] = a[2] == "1";
    return "ok";
  }
  if (cmd == "fail-next" && a.size() == 2) {
    g->log.fail_next(static_cast<uint32_t>(std::stoul(a[1], nullptr, 16)));
    return "ok";
  }
  if (cmd == "refuse-version" && a.size() == 2) {
    std::lock_guard<std::mutex> lock(g->mu);
    g->refuse_version = a[1] != "0";
    return "ok";
  }
  return fail("unknown command " + cmd);
}

}  // namespace

OperationKind kind_of(uint32_t source, uint32_t event_class) {
  if (source == vyk::drivers::EVENT_SOURCE_NETWORK) return OperationKind::network;
  if (source != vyk::drivers::EVENT_SOURCE_FILE) return OperationKind::none;
  switch (event_class) {
    case 0x10:
    case 0x20:
    case 0x200:
    case 0x1000:
    case 0x80000:
      return OperationKind::open;
    case 0x8:
    case 0x400:
      return OperationKind::create;
    case 0x2:
    case 0x40:
    case 0x80:
    case 0x100:
    case 0x2000:
    case 0x4000:
    case 0x8000:
    case 0x10000:
    case 0x20000:
    case 0x40000:
    case 0x200000:
      return OperationKind::write;
    case 0x4:
      return OperationKind::rename;
    case 0x1:
    case 0x800:
      return OperationKind::delete_;
    case 0x100000:
      return OperationKind::execute;
    default:
      return OperationKind::none;
  }
}

const char* kind_name(OperationKind kind) {
  switch (kind) {
    case OperationKind::open:
      return "open";
    case OperationKind::create:
      return "create";
    case OperationKind::write:
      return "write";
    case OperationKind::rename:
      return "rename";
    case OperationKind::delete_:
      return "delete";
    case OperationKind::execute:
      return "execute";
    case OperationKind::network:
      return "network";
    case OperationKind::module_load:
      return "module-load";
    case OperationKind::process_start:
      return "process-start";
    case OperationKind::process_exit:
      return "process-exit";
    default:
      return "none";
  }
}

OperationKind kind_named(const std::string& name) {
  for (int k = 1; k <= static_cast<int>(OperationKind::process_exit); ++k)
    if (name == kind_name(static_cast<OperationKind>(k))) return static_cast<OperationKind>(k);
  return OperationKind::none;
}

// One event record of the operation on the channel: its process, thread,
// image and object with their digests, the detection's verdict when there
// is one, and the rules.
static void write_event(const Operation& op, const std::vector<int32_t>& rules,
                        const Verdict* verdict) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  XdrWriter w;
  w.put_int(verdict ? 2 : 1);  // the event kind: a detection, or a report
  w.param_hyper(2, op.time ? static_cast<int64_t>(op.time) : now.QuadPart);
  w.param_hyper(3, op.pid);
  w.param_hyper(4, op.thread_id);
  w.param_hyper(7, static_cast<int64_t>(op.process_start));
  w.param_units(6, op.image);
  w.param_ints(8, digest_words(op.image));
  w.param_units(35, op.object);
  w.param_ints(36, digest_words(op.object));
  if (verdict) {
    w.param_int(41, verdict->type);
    w.param_int(42, verdict->accuracy);
    w.param_text(43, verdict->name);
    w.param_units(44, op.object);
  }
  w.param_ints(-1, rules);
  g->channel.write(w.bytes().data(), static_cast<uint32_t>(w.bytes().size()));
}

namespace {

// With a policy loaded, the operations of threads that are neither service
// nor scan threads are judged by its rules; false leaves the operation to
// the judgement without one. A verdict rule asks the provider's engine when
// there is one (ask), else the verdict list.
bool judge_by_policy(const Operation& op, Judgement* j, const std::function<EngineVerdict()>& ask) {
  PolicyDecision d;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    if (!g->policy.loaded() || g->service_threads.count(op.thread_id)) return false;
    uint32_t scan_kind = 0;
    if (thread_setting(op.thread_id, 1, &scan_kind) && scan_kind != 0) return false;
    d = g->policy.Walk(op, [](uint32_t id) { return option_on(id); });
  }
  // Outside the lock: the engine's scan takes pool blocks.
  EngineVerdict engine;
  if (d.verdict && ask) engine = ask();
  Verdict verdict;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    if (d.verdict) {
      j->judged = true;
      ++g->judged;
      if (engine.answered) {
        j->detected = engine.detected;
      } else {
        const std::u16string key = vyk::u16_upcase(op.object);
        auto it = std::find_if(g->verdicts.begin(), g->verdicts.end(),
                               [&](const Verdict& v) { return v.object == key; });
        if (it != g->verdicts.end()) {
          verdict = *it;
          j->detected = true;
        }
      }
      if (j->detected) ++g->detections;
    }
    // The engine's detection is refused as without a policy.
    const bool engine_refuses = engine.detected && (op.event_class & kRefusableClasses) &&
                                (option_on(kOptionRefuse) || option_on(kOptionVirusGuard));
    j->deny =
        d.refuse || engine_refuses || (j->detected && !engine.answered && option_on(kOptionRefuse));
    if (j->deny) ++g->refused;
  }
  std::vector<int32_t> rules = d.reported;
  if (j->detected) rules.push_back(d.verdict_rule);
  if (engine.detected)
    write_engine_detection(op, engine, rules);
  else if (!rules.empty())
    write_event(op, rules, j->detected ? &verdict : nullptr);
  return true;
}

// A process start enters the process table with its image and the digest
// its events carry; its exit leaves it. Whoever started it.
void keep_process_table(const Operation& op) {
  if (op.kind != OperationKind::process_start && op.kind != OperationKind::process_exit) return;
  std::lock_guard<std::mutex> lock(g->mu);
  std::erase_if(g->processes, [&](const Process& p) {
    return p.id.pid == op.pid && p.id.start == op.process_start;
  });
  if (op.kind == OperationKind::process_exit) return;
  Process p;
  p.id.pid = op.pid;
  p.id.start = op.process_start;
  p.path = op.image;
  const std::vector<int32_t> words = digest_words(op.image);
  std::memcpy(p.digests[0], words.data(), 16);
  g->processes.push_back(std::move(p));
}

Judgement judge_reported(const Operation& op, const std::function<EngineVerdict()>& ask) {
  Judgement j;
  if (!g) return j;
  keep_process_table(op);
  if (judge_by_policy(op, &j, ask)) return j;
  Verdict verdict;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    if (g->service_threads.count(op.thread_id)) return j;
    uint32_t scan_kind = 0;
    const bool scan_thread = thread_setting(op.thread_id, 1, &scan_kind) && scan_kind != 0;
    if (!scan_thread && !option_on(kOptionRealTime)) return j;
    j.judged = true;
    ++g->judged;
    const std::u16string key = vyk::u16_upcase(op.object);
    auto it = std::find_if(g->verdicts.begin(), g->verdicts.end(),
                           [&](const Verdict& v) { return v.object == key; });
    if (it == g->verdicts.end()) return j;
    verdict = *it;
    j.detected = true;
    j.deny = option_on(kOptionRefuse);
    ++g->detections;
    if (j.deny) ++g->refused;
  }
  write_event(op, {static_cast<int32_t>(kRuleMalware)}, &verdict);
  return j;
}

}  // namespace

Judgement judge(const Operation& op) { return judge_reported(op, {}); }

}  // namespace vyk::peers::vykmon

using namespace vyk::peers::vykmon;

namespace {
const VYK_EXPORT kExports[] = {
    {vyk::drivers::MON_ORDINAL_REGISTER_PROVIDER, reinterpret_cast<PVOID>(&MonRegisterProvider)},
    {vyk::drivers::MON_ORDINAL_REPORT_EVENT, reinterpret_cast<PVOID>(&MonReportEvent)},
    {vyk::drivers::MON_ORDINAL_ALLOCATE, reinterpret_cast<PVOID>(&MonAllocate)},
    {vyk::drivers::MON_ORDINAL_RELEASE, reinterpret_cast<PVOID>(&MonRelease)},
    {vyk::drivers::MON_ORDINAL_TEARDOWN, reinterpret_cast<PVOID>(&MonTeardown)},
    {vyk::drivers::MON_ORDINAL_GET_THREAD_SETTINGS, reinterpret_cast<PVOID>(&MonGetThreadSettings)},
};
}  // namespace

extern "C" const VYK_EXPORT_TABLE VykExportTable = {sizeof kExports / sizeof kExports[0], kExports};

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g = new State;
  vyk::peers::PeerHooks hooks;
  hooks.control = control;
  hooks.channel = &g->channel;
  hooks.server = &g->control;
  return vyk::peers::create_peer_device(driver, "vykmon", hooks, control_command, &g->device);
}
