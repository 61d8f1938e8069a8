// The host side of the kernel runtime: one Runtime owns the pool, the object
// namespace, handles, drivers, system and worker threads, the completion
// pool, the log sinks, the clock and the registry binding. Tests create one
// per test; the kernel host creates one per boot. Exactly one may exist at a
// time: the Windows-named routines find it through Runtime::current().
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/completion_pool.h"
#include "platform/kernel/io.h"

namespace vyk::kernel {

// ---- Kernel assertions ----
// Raised for what would stop a Windows machine or a checked build: a wait
// with a time-out at DISPATCH_LEVEL, paged pool at DISPATCH_LEVEL, a spin
// lock taken twice by one thread, a completed IRP with a cancel routine, a
// pool block freed twice or with the wrong tag, ...
// The handler is process-wide. The default writes the message to stderr and
// aborts. A handler may throw (tests install throw_on_assert); if it returns,
// the runtime carries on where that is possible and aborts where not.
using AssertHandler = std::function<void(const std::string& message)>;
void set_assert_handler(AssertHandler handler);  // empty: the default
struct KernelAssertion : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A handler that throws KernelAssertion.
void throw_on_assert(const std::string& message);

// ---- Registry binding ----
// What the Zw*Key routines need from a registry. Paths are full NT paths
// ("\Registry\Machine\..."), compared case-insensitively. Codes are NTSTATUS.
class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;
  struct Value {
    ULONG type = 0;
    std::u16string name;  // as stored
    std::vector<uint8_t> data;
  };
  virtual NTSTATUS open_key(std::u16string_view path, bool create, bool* created, int64_t* key) = 0;
  virtual NTSTATUS query_value(int64_t key, std::u16string_view name, Value* out) = 0;
  virtual NTSTATUS set_value(int64_t key, std::u16string_view name, ULONG type, const void* data,
                             size_t size) = 0;
  virtual NTSTATUS delete_value(int64_t key, std::u16string_view name) = 0;
  virtual NTSTATUS flush() = 0;
};
// The registry store of the machine in root (root/registry.db); null when
// the store cannot be opened.
std::shared_ptr<RegistryBackend> machine_registry(const std::filesystem::path& root);
// A registry that lives in memory only (tests).
std::shared_ptr<RegistryBackend> memory_registry();

// ---- Pool report ----
struct PoolBlockInfo {
  ULONG tag = 0;
  size_t size = 0;
  POOL_TYPE type = NonPagedPool;
  uint64_t sequence = 0;  // allocation number, 1-based
};
// "Irp ", "VyKs": the tag's four bytes in memory order, '.' for unprintable.
std::string tag_text(ULONG tag);

struct BootScreenState {
  bool owned = false;
  bool reset = false;
  bool string_enabled = false;
  ULONG text_color = 0;
  ULONG fill_color = 0;
  ULONG fill_rect[4] = {0, 0, 0, 0};
  ULONG scroll_region[4] = {0, 0, 0, 0};
};

// Whether VYK_POOLED_COMPLETIONS asks for pooled disk completions.
bool default_pooled_disk_completions();

class Runtime {
 public:
  struct Options {
    // Machine folder; empty: vyk::machine_root(). Logs go to root/log.
    std::filesystem::path root;
    // Target of "\SystemRoot".
    std::u16string system_root = u"\\Device\\HarddiskVolume1\\Windows";
    unsigned completion_threads = 2;
    CompletionPool::Order completion_order = CompletionPool::Order::Random;
    // Disk transfers complete through the completion pool (out of order, on
    // its threads) rather than at once on the thread that sent them: a test
    // mode for code that must cope with out-of-order completion. The
    // environment's VYK_POOLED_COMPLETIONS=1 turns it on by default.
    bool pooled_disk_completions = default_pooled_disk_completions();
    uint64_t completion_seed = 1;
    unsigned worker_threads = 2;
    // Null: the machine's registry store, or memory when it cannot be opened.
    std::shared_ptr<RegistryBackend> registry;
    // Called at teardown with the report when blocks are still allocated.
    // Empty: the report goes to stderr and to log/trace.txt.
    std::function<void(const std::string& report, const std::vector<PoolBlockInfo>& leaks)>
        on_leaks;
    // The host's own log (the kernel log), for what the loader reports.
    // Empty: log/trace.txt.
    std::function<void(const std::string& line)> log;
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the completion pool and the worker threads, joins every system
  // thread (they must end by themselves), reports the pool blocks still
  // allocated and releases everything that is left.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The live runtime; kernel assertion when there is none.
  static Runtime& current();
  static Runtime* current_or_null();

  const std::filesystem::path& root() const;
  std::filesystem::path log_dir() const;

  // ---- Drivers ----
  // Creates "\Driver\<name>" with the service key
  // "\Registry\Machine\System\CurrentControlSet\Services\<name>" and runs the
  // entry point at PASSIVE_LEVEL. A failing entry point deletes the object.
  NTSTATUS load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                       PDRIVER_OBJECT* driver = nullptr);
  // Calls the unload routine (STATUS_INVALID_DEVICE_REQUEST without one) and
  // deletes the driver object.
  NTSTATUS unload_driver(PDRIVER_OBJECT driver);
  // Calls each queued reinitialisation routine once, boot-driver ones first;
  // routines they register meanwhile wait for the next call. Returns the
  // number of routines called.
  size_t run_reinitialization();
  size_t pending_reinitializations() const;
  // Loads the driver module at path (a shared object exporting
  // "DriverEntry"), binds its imports (ldr.h) and runs its entry point as
  // load_driver does. A module whose entry fails is taken away again.
  NTSTATUS load_driver_module(std::u16string_view name, const std::string& path,
                              PDRIVER_OBJECT* driver = nullptr);
  // The kernel host's power-off: after the shutdown path and the removal of
  // the devices, the unload routine of every driver module that has one, the
  // last loaded first. A system thread that ends only at its driver's unload
  // (Windows would cut the power under it) so ends before the runtime joins
  // it. The modules stay mapped until the runtime goes.
  void unload_driver_modules();
  // The host file of a service's driver module, for ZwLoadDriver; empty when
  // there is none. The default: the key's "VykModule", an ImagePath that is
  // an existing host file, else <name>.so in a folder of VYK_DRIVER_PATH.
  using ModuleResolver = std::function<std::string(std::u16string_view name)>;
  void set_module_resolver(ModuleResolver resolver);
  // A symbol of a loaded driver's module (tests reach their toy drivers
  // through it); null when either is missing.
  void* module_symbol(std::u16string_view name, const char* symbol) const;
  // IRP_MJ_SHUTDOWN to the registered devices, waited for one by one.
  void send_shutdown_notifications();
  void send_last_chance_shutdown_notifications();

  // ---- Pool ----
  // The n-th allocation from now (1 = the next) fails; with a tag, only
  // allocations of that tag are counted. n = 0 switches it off.
  void fail_nth_allocation(uint64_t n, ULONG tag = 0);
  // Allocations so far (for walking every failure point of an operation).
  uint64_t allocation_count() const;
  uint64_t injected_failures() const;
  std::vector<PoolBlockInfo> pool_blocks() const;
  // One line per block still allocated ("pool leak: tag 'Leak' 100 bytes
  // NonPagedPool #12"), empty when none.
  std::string leak_report() const;
  size_t pool_bytes_in_use() const;

  // ---- Stacks ----
  // IoGetStackLimits reports no more than this many bytes below a thread's
  // stack top (0: the thread's whole stack), so that tests can make a
  // driver find its stack short.
  void set_stack_limit(size_t bytes);

  // ---- Clock and safe mode ----
  // System time in 100 ns units since 1601-01-01 UTC; empty: the host clock.
  void set_clock(std::function<int64_t()> clock);
  int64_t system_time() const;
  // Minutes to add to UTC for local time; nullopt: the host's time zone.
  void set_time_zone_bias(std::optional<int64_t> minutes_east);
  void set_safe_boot_mode(ULONG mode);

  // ---- Boot screen and logs ----
  void set_boot_video_installed(bool installed);
  BootScreenState boot_screen() const;

  // ---- Registry ----
  RegistryBackend& registry();

  // ---- Threads ----
  // Lower-device completions: storage code posts completions here so that
  // they arrive on other threads, at DISPATCH_LEVEL, in random order.
  CompletionPool& completion_pool();
  bool pooled_disk_completions() const;
  // Waits until the worker threads have run every queued work item.
  void drain_work_items();
  // Kernel assertions raised on runtime-owned threads (system threads,
  // workers, completion threads) when the handler threw.
  std::vector<std::string> thread_assertions() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Hooks for the host's I/O paths ----
// Called instead of the built-in final step when the IRP has run through all
// its stack locations (the device client completes user requests this way).
// The hook owns the IRP from then on and frees it with IoFreeIrp.
using IrpFinalCompletion = void (*)(PIRP irp, void* context);
void set_irp_final_completion(PIRP irp, IrpFinalCompletion hook, void* context);
// Called after IoCreateSymbolicLink made a link (created) and after
// IoDeleteSymbolicLink removed one, with the link's name as given and its
// target, on the caller's thread: it must not wait for the target device.
using SymbolicLinkHook =
    std::function<void(const std::u16string& link, const std::u16string& target, bool created)>;
void set_symbolic_link_hook(SymbolicLinkHook hook);
// Called by VykPauseVolumeFileSystems with the base of the volume's stack.
using VolumePauseHook = std::function<void(PDEVICE_OBJECT volume, bool pause)>;
void set_volume_pause_hook(VolumePauseHook hook);
// Called for every write request as IoCompleteRequest passes each device it
// was sent to, on the completing thread (at its IRQL): it must neither wait
// nor send requests. nullptr: none.
using WriteObserver = void (*)(void* context, PDEVICE_OBJECT device, uint64_t offset,
                               uint32_t length);
void set_write_observer(WriteObserver observer, void* context);

// The records of an error-log file (VYK_ROOT/log/errorlog.bin): each is one
// IO_ERROR_LOG_PACKET, 48 bytes unless it carries dump data or strings
// (then up to the end of the last string, or of the dump data, rounded up to
// 8 bytes).
std::vector<std::vector<uint8_t>> read_error_log(const std::filesystem::path& file);
size_t error_log_record_length(const IO_ERROR_LOG_PACKET* packet, size_t available);

// A file object of device for a file layer of the host's own (the filter
// manager's): opened, FileName = name, FsContext = fs_context, one reference.
// Its last handle sends IRP_MJ_CLEANUP to the device, its last reference
// IRP_MJ_CLOSE. Null when the pool has no room.
PFILE_OBJECT create_file_object(PDEVICE_OBJECT device, std::u16string_view name, ACCESS_MASK access,
                                ULONG share, PVOID fs_context);
// A kernel handle to an object (a reference of its own).
HANDLE open_object_handle(PVOID object);

// Full namespace names of the objects in a directory ("\??" lists links and
// devices), sorted; empty when the directory does not exist.
std::vector<std::u16string> list_directory(std::u16string_view directory);

}  // namespace vyk::kernel
