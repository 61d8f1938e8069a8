// The runtime object: set-up, teardown with the leak report, drivers and
// their registrations, clock, modes and bindings.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "platform/base/filetime.h"
#include "platform/base/machine.h"
#include "platform/kernel/internal.h"

using namespace vyk::kernel::detail;

namespace {
std::atomic<vyk::kernel::Runtime*> g_current{nullptr};
ULONG g_safe_boot_mode = 0;

NTSTATUS invalid_request(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void driver_destruct(ObjectHeader* h) { body_as<DriverBody>(h)->~DriverBody(); }
}  // namespace

PULONG InitSafeBootMode = &g_safe_boot_mode;

namespace vyk::kernel {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  Runtime* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this))
    detail::fatal("a second kernel Runtime while one exists");
  Impl& rt = *impl_;
  rt.options = std::move(options);
  rt.root =
      rt.options.root.empty() ? vyk::machine_root() : std::filesystem::absolute(rt.options.root);
  rt.started = std::chrono::steady_clock::now();
  rt.registry = rt.options.registry;
  g_safe_boot_mode = 0;
  if (!NT_SUCCESS(ns_init(rt))) detail::fatal("the object namespace could not be set up");
  rt.completion =
      std::make_unique<CompletionPool>(rt.options.completion_threads, rt.options.completion_order,
                                       rt.options.completion_seed, DISPATCH_LEVEL);
  rt.workers = std::make_unique<CompletionPool>(rt.options.worker_threads,
                                                CompletionPool::Order::Fifo, 0, PASSIVE_LEVEL);
}

Runtime::~Runtime() {
  Impl& rt = *impl_;
  // Work in flight may still touch objects: let it finish first.
  rt.completion.reset();
  rt.workers.reset();
  std::vector<std::pair<std::thread, ObjectHeader*>> threads;
  {
    std::lock_guard<std::mutex> lock(rt.thread_mu);
    threads.swap(rt.threads);
  }
  for (auto& t : threads) t.first.join();

  std::vector<PoolBlockInfo> leaks = pool_blocks();
  if (!leaks.empty()) {
    std::string report = leak_report();
    if (rt.options.on_leaks) {
      rt.options.on_leaks(report, leaks);
    } else {
      std::fprintf(stderr, "%s", report.c_str());
      trace_write(report);
    }
  }

  rt.tearing_down = true;
  objects_release_all(rt);
  pool_release_all(rt);
  for (std::FILE* f : {rt.trace, rt.errlog_bin, rt.errlog_txt, rt.boot, rt.wpp})
    if (f) std::fclose(f);
  g_current = nullptr;
  modules_release_all(rt);
}

Runtime& Runtime::current() {
  Runtime* rt = g_current.load();
  if (!rt) detail::fatal("a kernel routine was called without a kernel Runtime");
  return *rt;
}

Runtime* Runtime::current_or_null() { return g_current.load(); }

const std::filesystem::path& Runtime::root() const { return impl_->root; }
std::filesystem::path Runtime::log_dir() const { return impl_->root / "log"; }

// ---- Drivers ----

NTSTATUS Runtime::load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                              PDRIVER_OBJECT* out) {
  detail::require_irql(PASSIVE_LEVEL, "load_driver");
  if (out) *out = nullptr;
  ObjectHeader* h = new_object(ObjType::Driver, sizeof(DriverBody), POOL_TAG("Driv"), kSystem);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  auto* b = new (body_of(h)) DriverBody;
  h->destruct = driver_destruct;
  b->name = u"\\Driver\\" + std::u16string(name);
  b->service_key =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(name);
  PDRIVER_OBJECT d = &b->driver;
  d->Type = 4;
  d->Size = sizeof(DRIVER_OBJECT);
  d->DriverExtension = &b->ext;
  b->ext.DriverObject = d;
  d->DriverName = {static_cast<USHORT>(b->name.size() * 2),
                   static_cast<USHORT>(b->name.size() * 2 + 2), b->name.data()};
  b->ext.ServiceKeyName = {static_cast<USHORT>(name.size() * 2),
                           static_cast<USHORT>(name.size() * 2),
                           b->service_key.data() + b->service_key.size() - name.size()};
  d->DriverInit = entry;
  for (auto& f : d->MajorFunction) f = invalid_request;
  NTSTATUS st = ns_insert(b->name, h, true);
  if (!NT_SUCCESS(st)) {
    deref(h);
    return st;
  }
  UNICODE_STRING registry_path{static_cast<USHORT>(b->service_key.size() * 2),
                               static_cast<USHORT>(b->service_key.size() * 2 + 2),
                               b->service_key.data()};
  st = entry(d, &registry_path);
  if (!NT_SUCCESS(st)) {
    ns_remove(h);
    deref(h);
    return st;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->reg_mu);
    impl_->drivers.push_back(d);
  }
  if (out) *out = d;
  deref(h);  // the namespace keeps the driver object
  return st;
}

NTSTATUS Runtime::unload_driver(PDRIVER_OBJECT driver) {
  if (!driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
  driver->DriverUnload(driver);
  {
    std::lock_guard<std::mutex> lock(impl_->reg_mu);
    auto& ds = impl_->drivers;
    ds.erase(std::remove(ds.begin(), ds.end(), driver), ds.end());
    auto drop = [driver](std::vector<Impl::Reinit>& v) {
      v.erase(std::remove_if(v.begin(), v.end(),
                             [driver](const Impl::Reinit& r) { return r.driver == driver; }),
              v.end());
    };
    drop(impl_->reinit);
    drop(impl_->boot_reinit);
  }
  // Devices the driver left behind keep the object until they go.
  ns_remove(header_of(driver));
  return STATUS_SUCCESS;
}

size_t Runtime::run_reinitialization() {
  std::vector<Impl::Reinit> round;
  {
    std::lock_guard<std::mutex> lock(impl_->reg_mu);
    round.swap(impl_->boot_reinit);
    round.insert(round.end(), impl_->reinit.begin(), impl_->reinit.end());
    impl_->reinit.clear();
  }
  for (const auto& r : round) {
    ULONG count = ++r.driver->DriverExtension->Count;
    r.routine(r.driver, r.context, count);
  }
  return round.size();
}

size_t Runtime::pending_reinitializations() const {
  std::lock_guard<std::mutex> lock(impl_->reg_mu);
  return impl_->boot_reinit.size() + impl_->reinit.size();
}

namespace {
void notify(std::vector<PDEVICE_OBJECT> devices) {
  for (PDEVICE_OBJECT d : devices) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(d);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, top, nullptr, 0, nullptr, &event, &iosb);
    if (irp) call_and_wait(top, irp, &event, &iosb);
    ObDereferenceObject(top);
  }
}
}  // namespace

void Runtime::send_shutdown_notifications() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    std::lock_guard<std::mutex> lock(impl_->reg_mu);
    devices = impl_->shutdown;
  }
  notify(devices);
}

void Runtime::send_last_chance_shutdown_notifications() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    std::lock_guard<std::mutex> lock(impl_->reg_mu);
    devices = impl_->last_chance;
  }
  notify(devices);
}

// ---- Clock and modes ----

void Runtime::set_clock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(impl_->clock_mu);
  impl_->clock = std::move(clock);
}

int64_t Runtime::system_time() const {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(impl_->clock_mu);
    clock = impl_->clock;
  }
  return clock ? clock() : vyk::now_ticks();
}

void Runtime::set_time_zone_bias(std::optional<int64_t> minutes_east) {
  std::lock_guard<std::mutex> lock(impl_->clock_mu);
  impl_->tz_bias_minutes = minutes_east;
}

void Runtime::set_stack_limit(size_t bytes) { impl_->stack_limit = bytes; }

void Runtime::set_safe_boot_mode(ULONG mode) {
  impl_->safe_boot_mode = mode;
  g_safe_boot_mode = mode;
}

void Runtime::set_boot_video_installed(bool installed) {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  impl_->boot_video = installed;
}

BootScreenState Runtime::boot_screen() const {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  return impl_->boot_state;
}

RegistryBackend& Runtime::registry() {
  std::lock_guard<std::mutex> lock(impl_->reg_mu);
  if (!impl_->registry) {
    impl_->registry = machine_registry(impl_->root);
    if (!impl_->registry) impl_->registry = memory_registry();
  }
  return *impl_->registry;
}

CompletionPool& Runtime::completion_pool() { return *impl_->completion; }
bool Runtime::pooled_disk_completions() const { return impl_->options.pooled_disk_completions; }

bool default_pooled_disk_completions() {
  const char* v = std::getenv("VYK_POOLED_COMPLETIONS");
  return v && *v && std::string_view(v) != "0";
}

void Runtime::drain_work_items() { impl_->workers->drain(); }

std::vector<std::string> Runtime::thread_assertions() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(impl_->thread_mu);
    out = impl_->thread_assertions;
  }
  for (auto* pool : {impl_->completion.get(), impl_->workers.get()})
    if (pool)
      for (auto& a : pool->assertions()) out.push_back(a);
  return out;
}

}  // namespace vyk::kernel
