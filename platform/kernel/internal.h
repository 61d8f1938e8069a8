// Private parts of the kernel runtime shared by its sources.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/kernel/runtime.h"

namespace vyk::kernel::detail {

// ---- Assertions and IRQL ----
// Reports a kernel assertion; returns when the handler returns.
void report(const std::string& message);
// Reports and aborts if the handler returns.
[[noreturn]] void fatal(const std::string& message);
KIRQL& current_irql();
// Kernel assertion unless the caller runs at or below max.
void require_irql(KIRQL max, const char* routine);
std::string irql_name(KIRQL irql);

// ---- Pool ----
enum PoolFlags : unsigned {
  kCounted = 1,  // subject to failure injection
  kSystem = 2,   // the runtime's own: not in the leak report
};
void* pool_alloc(POOL_TYPE type, size_t size, ULONG tag, unsigned flags);
// tag 0 accepts any tag.
void pool_free(void* block, ULONG tag, const char* routine);
ULONG pool_tag_of(const void* block);
void pool_release_all(Runtime::Impl& rt);

// ---- Objects ----
enum class ObjType : uint8_t {
  Directory,
  SymbolicLink,
  Device,
  Driver,
  File,
  Thread,
  Key,
  Event,
  Section,
  HostFile
};

struct alignas(16) ObjectHeader {
  uint64_t magic;
  std::atomic<long> refs;
  std::atomic<long> handles;
  ObjType type;
  bool pooled;
  bool in_namespace;                // guarded by the namespace lock
  ObjectHeader* parent = nullptr;   // directory; guarded by the namespace lock
  std::u16string name;              // leaf name as created; guarded by the namespace lock
  void (*destruct)(ObjectHeader*);  // destroys the body's members
  void (*last_handle)(ObjectHeader*);
  // Runs when the last reference goes, before the body is destroyed; false
  // when it destroys the object later itself (destroy_object).
  bool (*last_reference)(ObjectHeader*);
};
constexpr uint64_t kObjectMagic = 0x4A424F4B52455956ull;

inline void* body_of(ObjectHeader* h) { return h + 1; }
template <typename T>
T* body_as(ObjectHeader* h) {
  return static_cast<T*>(body_of(h));
}
// Kernel assertion (fatal) when p is not an object body.
ObjectHeader* header_of(const void* body);
ObjectHeader* header_or_null(const void* body);
ObjectHeader* new_object(ObjType type, size_t body_size, ULONG tag, unsigned pool_flags);
void ref(ObjectHeader* h);
void deref(ObjectHeader* h);
void destroy_object(ObjectHeader* h);

struct DirBody {
  std::map<std::u16string, ObjectHeader*>
      entries;  // upper-cased name; guarded by the namespace lock
};
struct LinkBody {
  std::u16string target;
};
struct DeviceBody {
  DEVICE_OBJECT device;
  DEVOBJ_EXTENSION ext;
  VPB vpb;
  bool deleted;  // guarded by the I/O lock
};
constexpr ULONG DOE_DELETE_PENDING = 0x4;
struct DriverBody {
  DRIVER_OBJECT driver;
  DRIVER_EXTENSION ext;
  std::u16string name;
  std::u16string service_key;
};
struct FileBody {
  FILE_OBJECT file;
  bool opened;  // IRP_MJ_CREATE succeeded: cleanup and close are due
};
struct KeyBody {
  int64_t key;
  std::u16string path;
};
// An event lent by user mode: a KEVENT whose header carries kUserEventType
// and whose state lives in the lender's shared slot (usermode.cpp).
constexpr UCHAR kUserEventType = 0x40;
struct UserEventBody {
  KEVENT event;
  void* slot;  // vyk::SharedEventSlot
  void* page;
  size_t page_length;
};
struct SectionBody {
  int fd;
  uint64_t size;
};
struct HostFileBody {
  int fd;
};
// A lent host file's host path; empty for other objects.
std::u16string host_file_name(ObjectHeader* h);
// The shared slot behind a KEVENT of kUserEventType, else null.
void* user_event_slot(const KEVENT* event);

// Namespace. Paths are full ("\Device\X"); lookups fold case.
// Inserts obj under path (the namespace takes a reference).
NTSTATUS ns_insert(std::u16string_view path, ObjectHeader* obj, bool system);
void ns_remove(ObjectHeader* obj);
// Resolves path, following links (a final link only unless open_link). A
// device ends the walk: the rest goes to *remaining. *out is referenced.
NTSTATUS ns_resolve(std::u16string_view path, bool open_link, ObjectHeader** out,
                    std::u16string* remaining);
std::u16string full_name(ObjectHeader* h);
ObjectHeader* new_link(std::u16string_view target, unsigned pool_flags);
NTSTATUS ns_init(Runtime::Impl& rt);
void objects_release_all(Runtime::Impl& rt);

// Handles.
HANDLE handle_open(ObjectHeader* h);
// Referenced object behind the handle, or null.
ObjectHeader* handle_get(HANDLE handle);
NTSTATUS handle_close(HANDLE handle);
// A new referenced object for a handle the current requestor lent; null
// when it lent none of that value or its memory cannot be mapped.
ObjectHeader* lent_object(HANDLE handle);

struct KTHREAD_IMPL;

// I/O helpers shared by the Zw routines.
NTSTATUS call_and_wait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb);
// A request for a waiting caller; counted: subject to failure injection
// (cleanup and close requests are not, as they must not fail).
PIRP allocate_threaded_irp(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb,
                           bool counted);

// Logs.
void trace_write(const std::string& text);
// The host's log (Options::log), else the trace.
void kernel_log(const std::string& line);
// Closes the modules of the drivers (at teardown).
void modules_release_all(Runtime::Impl& rt);
void errorlog_write(const IO_ERROR_LOG_PACKET* packet, size_t size, const std::u16string& source);
void bootscreen_write(const std::string& text);

// Formatting.
std::string vformat_narrow(const char* format, va_list args);
std::u16string vformat_wide(const char16_t* format, va_list args);

std::u16string to_u16(const UNICODE_STRING* s);
std::u16string upcase(std::u16string_view s);

int& critical_region();

}  // namespace vyk::kernel::detail

namespace vyk::kernel {
int64_t detail_system_time();
void detail_signal_thread(DISPATCHER_HEADER* h);
void detail_init_thread_header(DISPATCHER_HEADER* h);
}  // namespace vyk::kernel

// The thread object behind PKTHREAD.
struct KTHREAD {
  DISPATCHER_HEADER Header;
  KPRIORITY Priority;
  bool System;
  int CriticalRegion;
  HANDLE Id;
  HANDLE Process;  // host threads: their process (thread group)
};

struct KPROCESS {
  DISPATCHER_HEADER Header;
};

struct OBJECT_TYPE {
  vyk::kernel::detail::ObjType kind;
  const char* name;
};

struct IO_WORKITEM {
  PDEVICE_OBJECT Device;
  bool Queued;
};

namespace vyk::kernel {

struct Runtime::Impl {
  Options options;
  std::filesystem::path root;

  // Pool.
  struct Block;
  mutable std::mutex pool_mu;
  Block* blocks_head = nullptr;  // guarded by pool_mu, newest first
  uint64_t pool_seq = 0;         // guarded by pool_mu
  uint64_t counted_allocs = 0;   // guarded by pool_mu
  size_t pool_bytes = 0;         // guarded by pool_mu
  uint64_t fail_countdown = 0;   // guarded by pool_mu
  ULONG fail_tag = 0;            // guarded by pool_mu
  uint64_t injected = 0;         // guarded by pool_mu

  // Namespace, objects and handles.
  std::mutex ns_mu;
  detail::ObjectHeader* ns_root = nullptr;  // guarded by ns_mu
  std::mutex obj_mu;
  std::set<detail::ObjectHeader*> objects;  // every pooled object; guarded by obj_mu
  std::mutex handle_mu;
  std::map<uintptr_t, detail::ObjectHeader*> handles;  // guarded by handle_mu
  uintptr_t next_handle = 4;                           // guarded by handle_mu

  // Devices: attach chains, driver device lists, deletion.
  std::recursive_mutex io_mu;

  // Drivers and their registrations.
  struct Reinit {
    PDRIVER_OBJECT driver;
    PDRIVER_REINITIALIZE routine;
    PVOID context;
  };
  std::mutex reg_mu;
  std::vector<PDRIVER_OBJECT> drivers;      // guarded by reg_mu
  std::vector<Reinit> boot_reinit;          // guarded by reg_mu
  std::vector<Reinit> reinit;               // guarded by reg_mu
  std::vector<PDEVICE_OBJECT> shutdown;     // guarded by reg_mu, newest first
  std::vector<PDEVICE_OBJECT> last_chance;  // guarded by reg_mu, newest first

  // Time and modes.
  std::mutex clock_mu;
  std::function<int64_t()> clock;          // guarded by clock_mu
  std::optional<int64_t> tz_bias_minutes;  // guarded by clock_mu
  std::chrono::steady_clock::time_point started;
  ULONG safe_boot_mode = 0;

  // Logs.
  std::mutex log_mu;
  std::FILE* trace = nullptr;       // guarded by log_mu
  std::FILE* errlog_bin = nullptr;  // guarded by log_mu
  std::FILE* errlog_txt = nullptr;  // guarded by log_mu
  std::FILE* boot = nullptr;        // guarded by log_mu
  std::FILE* wpp = nullptr;         // guarded by log_mu
  // Registered trace providers; a logger id is the index + 1.
  struct TraceProvider {
    GUID guid;
    bool registered;
  };
  std::vector<TraceProvider> trace_providers;  // guarded by log_mu
  ULONG errlog_sequence = 0;                   // guarded by log_mu
  BootScreenState boot_state;                  // guarded by log_mu
  bool boot_video = true;                      // guarded by log_mu

  std::shared_ptr<RegistryBackend> registry;

  // Threads.
  std::unique_ptr<CompletionPool> completion;
  std::unique_ptr<CompletionPool> workers;
  std::mutex thread_mu;
  std::vector<std::pair<std::thread, detail::ObjectHeader*>> threads;  // guarded by thread_mu
  std::vector<std::string> thread_assertions;                          // guarded by thread_mu
  // Thread objects by id: the system threads while they run, and those made
  // for host threads (PsLookupThreadByThreadId), each holding a reference.
  std::map<uintptr_t, detail::ObjectHeader*> system_threads;  // guarded by thread_mu
  std::map<uintptr_t, detail::ObjectHeader*> host_threads;    // guarded by thread_mu

  // Driver modules, in load order (loader.cpp).
  struct Module {
    std::u16string name;  // the driver's name, upper-cased
    std::string path;
    void* handle = nullptr;
    PDRIVER_OBJECT driver = nullptr;
  };
  mutable std::mutex module_mu;
  std::vector<Module> modules;                                      // guarded by module_mu
  std::function<std::string(std::u16string_view)> module_resolver;  // guarded by module_mu
  std::atomic<size_t> stack_limit{0};

  KSPIN_LOCK cancel_lock = 0;
  std::atomic<bool> tearing_down{false};
};

}  // namespace vyk::kernel
