// The Filter Manager stand-in: filters, their instances on the volumes of
// the sources, callbacks around each operation, and the file routines a
// minifilter calls through an instance (over the host's files).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/base/casefold.h"
#include "platform/base/filetime.h"
#include "platform/base/utf.h"
#include "platform/kernel/flt/frame.h"
#include "platform/win/paths/paths.h"

struct FLT_FILTER {
  PDRIVER_OBJECT driver = nullptr;
  FLT_REGISTRATION registration{};
  PFLT_PRE_OPERATION_CALLBACK pre[256] = {};
  PFLT_POST_OPERATION_CALLBACK post[256] = {};
  bool registered_op[256] = {};
  bool started = false;        // guarded by the manager's mu
  bool unregistering = false;  // guarded by the manager's mu
  int active = 0;              // operations in progress through it; guarded by mu
};

struct FLT_VOLUME {
  vyk::flt::VolumeSpec spec;
  PDEVICE_OBJECT device = nullptr;       // the frame's device: the file objects' DeviceObject
  std::vector<FLT_INSTANCE*> instances;  // top first; guarded by mu
  bool dismounting = false;              // guarded by mu
  int active = 0;                        // guarded by mu
};

struct FLT_INSTANCE {
  FLT_FILTER* filter;
  FLT_VOLUME* volume;
};

namespace vyk::flt {

namespace {

constexpr ULONG kNameTag = POOL_TAG("FMfn");

std::atomic<FilterManager*> g_manager{nullptr};
thread_local bool t_repeatable = false;    // VykDeclareRepeatableOpen within this thread's run()
thread_local bool t_unrepeatable = false;  // VykDeclareUnrepeatableOpen within it

// What the frame keeps of each of its files (FsContext).
struct FrameFile {
  FSRTL_COMMON_FCB_HEADER header;  // first: FsContext points at it
  int fd = -1;
  std::string host;
  std::u16string device;
  ULONG sector_size = 512;
  bool reads_fail = false;
  std::atomic<bool> cancelled{false};
  bool delete_at_close = false;
  bool shared = false;  // counted in the share table
  dev_t dev = 0;
  ino_t ino = 0;
  bool r = false, w = false, d = false, sr = false, sw = false, sd = false;
  // A replay of an open the host made (FilterManager::set_replay): its
  // status is asked of the host once.
  bool replay = false;
  bool have_stat = false;
  struct stat st {};
};

// fstat of the file's descriptor, once for a replay.
int status_of(FrameFile* f, struct stat* st) {
  if (f->have_stat) {
    *st = f->st;
    return 0;
  }
  if (fstat(f->fd, st) != 0) return -1;
  if (f->replay) {
    f->st = *st;
    f->have_stat = true;
  }
  return 0;
}

FrameFile* frame_file(PFILE_OBJECT file) {
  return file ? static_cast<FrameFile*>(file->FsContext) : nullptr;
}

struct ShareState {
  int opens = 0, readers = 0, writers = 0, deleters = 0, shared_read = 0, shared_write = 0,
      shared_delete = 0;
};

}  // namespace

struct FilterManager::Impl {
  kernel::Runtime* rt = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Objects live as long as the manager: drivers may still hold their
  // pointers when they are gone from the lists.
  std::vector<std::unique_ptr<FLT_FILTER>> filters;              // guarded by mu
  std::vector<std::unique_ptr<FLT_VOLUME>> volumes;              // guarded by mu
  std::vector<std::unique_ptr<FLT_INSTANCE>> instances;          // guarded by mu
  std::map<std::pair<dev_t, ino_t>, ShareState> shares;          // guarded by mu
  std::function<void(const std::u16string&, bool)> attach_hook;  // guarded by mu
  std::function<void()> flush_hook;                              // guarded by mu
  std::atomic<NTSTATUS> fail_start{STATUS_SUCCESS};

  FLT_VOLUME* live_volume(const std::u16string& device) const {  // mu held
    for (auto it = volumes.rbegin(); it != volumes.rend(); ++it)
      if (!(*it)->dismounting && vyk::u16_iequal((*it)->spec.device, device)) return it->get();
    return nullptr;
  }
  void release_share(FrameFile* f) {
    if (!f->shared) return;
    std::lock_guard<std::mutex> lock(mu);
    auto it = shares.find({f->dev, f->ino});
    if (it == shares.end()) return;
    ShareState& s = it->second;
    s.opens--;
    s.readers -= f->r;
    s.writers -= f->w;
    s.deleters -= f->d;
    s.shared_read -= f->sr;
    s.shared_write -= f->sw;
    s.shared_delete -= f->sd;
    if (s.opens <= 0) shares.erase(it);
    f->shared = false;
  }
  // Instance setup of filter on volume (no lock held); attaches on success.
  bool setup(FLT_FILTER* filter, FLT_VOLUME* volume, bool newly_mounted) {
    auto instance = std::make_unique<FLT_INSTANCE>(FLT_INSTANCE{filter, volume});
    NTSTATUS st = STATUS_SUCCESS;
    if (filter->registration.InstanceSetupCallback) {
      FLT_RELATED_OBJECTS related{
          sizeof(FLT_RELATED_OBJECTS), 0, filter, volume, instance.get(), nullptr, nullptr};
      st = filter->registration.InstanceSetupCallback(
          &related,
          FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT |
              (newly_mounted ? FLTFL_INSTANCE_SETUP_NEWLY_MOUNTED_VOLUME : 0),
          volume->spec.device_type, volume->spec.file_system);
    }
    if (!NT_SUCCESS(st) || st == STATUS_FLT_DO_NOT_ATTACH) return false;
    bool first = false;
    std::function<void(const std::u16string&, bool)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (volume->dismounting || filter->unregistering) return false;
      first = volume->instances.empty();
      volume->instances.push_back(instance.get());
      instances.push_back(std::move(instance));
      hook = attach_hook;
    }
    if (first && hook) hook(volume->spec.device, true);
    return true;
  }
  void teardown(FLT_INSTANCE* instance, FLT_INSTANCE_TEARDOWN_FLAGS reason) {
    if (auto cb = instance->filter->registration.InstanceTeardownCompleteCallback) {
      FLT_RELATED_OBJECTS related{sizeof(FLT_RELATED_OBJECTS),
                                  0,
                                  instance->filter,
                                  instance->volume,
                                  instance,
                                  nullptr,
                                  nullptr};
      cb(&related, reason);
    }
  }
};

namespace {

NTSTATUS frame_dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = STATUS_SUCCESS;
  if (s->MajorFunction == IRP_MJ_CLOSE) {
    if (FrameFile* f = frame_file(s->FileObject)) {
      if (FilterManager* m = FilterManager::current()) m->impl().release_share(f);
      if (f->fd >= 0) ::close(f->fd);
      if (f->delete_at_close && !f->host.empty()) ::unlink(f->host.c_str());
      delete f;
      s->FileObject->FsContext = nullptr;
    }
  } else if (s->MajorFunction != IRP_MJ_CLEANUP && s->MajorFunction != IRP_MJ_CREATE) {
    st = STATUS_INVALID_DEVICE_REQUEST;
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS frame_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = frame_dispatch;
  return STATUS_SUCCESS;
}

std::u16string opened_name(PFILE_OBJECT file) {
  FrameFile* f = frame_file(file);
  if (!f) return {};
  return f->device + std::u16string(file->FileName.Buffer, file->FileName.Length / 2);
}

// One pool block: the record and its name's characters.
NTSTATUS make_name_information(const std::u16string& name, size_t volume_length,
                               FLT_FILE_NAME_OPTIONS options, PFLT_FILE_NAME_INFORMATION* out) {
  const size_t bytes = sizeof(FLT_FILE_NAME_INFORMATION) + (name.size() + 1) * 2;
  auto* info =
      static_cast<PFLT_FILE_NAME_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bytes, kNameTag));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(info, 0, sizeof *info);
  auto* text = reinterpret_cast<char16_t*>(info + 1);
  std::memcpy(text, name.c_str(), (name.size() + 1) * 2);
  auto part = [&](size_t from, size_t to) {
    return UNICODE_STRING{static_cast<USHORT>((to - from) * 2),
                          static_cast<USHORT>((to - from) * 2), text + from};
  };
  info->Size = sizeof *info;
  info->Format = options & 0xFF;
  info->Name = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2 + 2),
                text};
  info->Volume = part(0, volume_length);
  size_t last = name.rfind(u'\\');
  if (last == std::u16string::npos || last < volume_length) last = volume_length;
  info->ParentDir = part(volume_length, std::min(name.size(), last + 1));
  info->FinalComponent = part(std::min(name.size(), last + 1), name.size());
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > last) info->Extension = part(dot + 1, name.size());
  info->NamesParsed = 0x1 | 0x2 | 0x4 | 0x8;
  *out = info;
  return STATUS_SUCCESS;
}

int64_t filetime_of(const struct timespec& t) {
  return (static_cast<int64_t>(t.tv_sec) + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}
struct timespec timespec_of(int64_t filetime) {
  const int64_t unix100 = filetime - 11644473600LL * 10000000LL;
  struct timespec t;
  t.tv_sec = unix100 / 10000000LL;
  t.tv_nsec = (unix100 % 10000000LL) * 100;
  return t;
}

NTSTATUS status_of_errno(int e) { return vyk::ntstatus_from_errno(e); }

}  // namespace

std::string host_path_below(const std::filesystem::path& folder, std::u16string_view rest) {
  std::vector<std::u16string> names;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string_view::npos) end = rest.size();
    if (end > start) names.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return vyk::win::lookup_host_path(folder, names);
}

FilterManager::FilterManager(kernel::Runtime& rt) : impl_(std::make_unique<Impl>()) {
  impl_->rt = &rt;
  FilterManager* expected = nullptr;
  if (!g_manager.compare_exchange_strong(expected, this)) KeBugCheckEx(0xF1, 0, 0, 0, 0);
  rt.load_driver(u"FltMgr", frame_entry, &impl_->driver);
}

FilterManager::~FilterManager() {
  std::vector<FLT_VOLUME*> mounted;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& v : impl_->volumes)
      if (!v->dismounting) mounted.push_back(v.get());
  }
  for (FLT_VOLUME* v : mounted) dismount(v->spec.device);
  g_manager = nullptr;
}

FilterManager* FilterManager::current() { return g_manager.load(); }

bool FilterManager::mount(const VolumeSpec& spec) {
  auto volume = std::make_unique<FLT_VOLUME>();
  volume->spec = spec;
  if (!NT_SUCCESS(IoCreateDevice(impl_->driver, 0, nullptr, spec.device_type, spec.characteristics,
                                 FALSE, &volume->device)))
    return false;
  volume->device->Flags &= ~DO_DEVICE_INITIALIZING;
  FLT_VOLUME* v = volume.get();
  std::vector<FLT_FILTER*> started;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->live_volume(spec.device)) {
      IoDeleteDevice(volume->device);
      return false;
    }
    impl_->volumes.push_back(std::move(volume));
    for (auto& f : impl_->filters)
      if (f->started && !f->unregistering) started.push_back(f.get());
  }
  bool any = false;
  for (FLT_FILTER* f : started) any = impl_->setup(f, v, true) || any;
  return any;
}

void FilterManager::dismount(const std::u16string& device) {
  std::vector<FLT_INSTANCE*> gone;
  FLT_VOLUME* v = nullptr;
  std::function<void(const std::u16string&, bool)> hook;
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    v = impl_->live_volume(device);
    if (!v) return;
    v->dismounting = true;
    impl_->cv.wait(lock, [v] { return v->active == 0; });
    gone.swap(v->instances);
    hook = impl_->attach_hook;
  }
  for (FLT_INSTANCE* i : gone) impl_->teardown(i, FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT);
  if (!gone.empty() && hook) hook(device, false);
  IoDeleteDevice(v->device);
}

bool FilterManager::attached(const std::u16string& device) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  FLT_VOLUME* v = impl_->live_volume(device);
  return v && !v->instances.empty();
}

void FilterManager::set_attach_hook(std::function<void(const std::u16string&, bool)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->attach_hook = std::move(hook);
}

PFILE_OBJECT FilterManager::file_object(const std::u16string& device, std::u16string_view name,
                                        int fd, ACCESS_MASK access, ULONG share,
                                        const std::string& host_path) {
  PDEVICE_OBJECT dev = nullptr;
  auto* f = new FrameFile;
  std::memset(&f->header, 0, sizeof f->header);
  f->header.NodeByteSize = sizeof f->header;
  f->header.Flags2 = FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
  f->fd = fd;
  f->host = host_path;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (FLT_VOLUME* v = impl_->live_volume(device)) {
      dev = v->device;
      f->device = v->spec.device;
      f->sector_size = v->spec.sector_size;
      f->reads_fail = v->spec.reads_fail;
    }
  }
  if (f->host.empty() && fd >= 0) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ec;
    f->host = std::filesystem::read_symlink(link, ec).string();
  }
  PFILE_OBJECT file = dev ? kernel::create_file_object(dev, name, access, share, f) : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    delete f;
  }
  return file;
}

bool FilterManager::last_run_repeatable() { return t_repeatable && !t_unrepeatable; }

void FilterManager::fail_next_start(NTSTATUS status) { impl_->fail_start = status; }

void FilterManager::set_flush_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->flush_hook = std::move(hook);
}

IO_STATUS_BLOCK FilterManager::run(const std::u16string& device, const Caller& caller,
                                   Operation& op) {
  t_repeatable = t_unrepeatable = false;
  struct Step {
    FLT_INSTANCE* instance;
    PVOID context;
  };
  std::vector<FLT_INSTANCE*> chain;
  FLT_VOLUME* volume = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    volume = impl_->live_volume(device);
    if (volume) {
      ++volume->active;
      for (FLT_INSTANCE* i : volume->instances)
        if (i->filter->started && !i->filter->unregistering && i->filter->registered_op[op.major]) {
          ++i->filter->active;
          chain.push_back(i);
        }
    }
  }
  if (volume && chain.empty()) {
    // Nothing filters it: straight below.
    IO_STATUS_BLOCK io{STATUS_SUCCESS, 0};
    if (op.perform) op.perform(&io);
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      --volume->active;
    }
    impl_->cv.notify_all();
    return io;
  }
  FLT_IO_PARAMETER_BLOCK iopb{};
  iopb.MajorFunction = op.major;
  iopb.MinorFunction = op.minor;
  iopb.TargetFileObject = op.file;
  iopb.Parameters = op.params;
  FLT_CALLBACK_DATA data{};
  data.Flags = op.major == IRP_MJ_ACQUIRE_FOR_SECTION_SYNCHRONIZATION
                   ? FLTFL_CALLBACK_DATA_FS_FILTER_OPERATION
                   : FLTFL_CALLBACK_DATA_IRP_OPERATION;
  data.Iopb = &iopb;
  data.RequestorMode = caller.mode;
  kernel::Requestor requestor;
  requestor.pid = caller.pid;
  requestor.tid = caller.tid;
  {
    kernel::RequestorScope scope(&requestor);
    PETHREAD thread = nullptr;
    if (caller.thread)
      data.Thread = caller.thread;
    else if (caller.tid &&
             NT_SUCCESS(PsLookupThreadByThreadId(
                 reinterpret_cast<HANDLE>(static_cast<intptr_t>(caller.tid)), &thread)))
      data.Thread = thread;
    KIRQL old = KeGetCurrentIrql();
    auto raise = [&](KIRQL irql) {
      if (irql > KeGetCurrentIrql()) KeRaiseIrql(irql, &old);
    };
    auto lower = [&] {
      if (KeGetCurrentIrql() != old) KeLowerIrql(old);
    };
    std::vector<Step> posts;
    bool completed = false;
    for (FLT_INSTANCE* i : chain) {
      iopb.TargetInstance = i;
      FLT_RELATED_OBJECTS related{
          sizeof(FLT_RELATED_OBJECTS), 0, i->filter, i->volume, i, op.file, nullptr};
      PFLT_PRE_OPERATION_CALLBACK pre = i->filter->pre[op.major];
      PFLT_POST_OPERATION_CALLBACK post = i->filter->post[op.major];
      if (!pre) {
        if (post) posts.push_back({i, nullptr});
        continue;
      }
      PVOID context = nullptr;
      raise(caller.irql);
      const FLT_PREOP_CALLBACK_STATUS st = pre(&data, &related, &context);
      lower();
      if (st == FLT_PREOP_COMPLETE) {
        completed = true;
        break;
      }
      if ((st == FLT_PREOP_SUCCESS_WITH_CALLBACK || st == FLT_PREOP_SYNCHRONIZE) && post)
        posts.push_back({i, context});
    }
    if (!completed && op.perform) op.perform(&data.IoStatus);
    for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
      iopb.TargetInstance = it->instance;
      FLT_RELATED_OBJECTS related{sizeof(FLT_RELATED_OBJECTS),
                                  0,
                                  it->instance->filter,
                                  it->instance->volume,
                                  it->instance,
                                  op.file,
                                  nullptr};
      raise(caller.post_irql == Caller::kSameIrql ? caller.irql : caller.post_irql);
      it->instance->filter->post[op.major](&data, &related, it->context, 0);
      lower();
    }
    if (thread) ObDereferenceObject(thread);
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (FLT_INSTANCE* i : chain) --i->filter->active;
    if (volume) --volume->active;
  }
  impl_->cv.notify_all();
  if (!volume) data.IoStatus = {STATUS_NO_SUCH_DEVICE, 0};
  return data.IoStatus;
}

bool FilterManager::cancelled(PFILE_OBJECT file) {
  FrameFile* f = frame_file(file);
  return f && f->cancelled;
}

int FilterManager::fd_of(PFILE_OBJECT file) {
  FrameFile* f = frame_file(file);
  return f ? f->fd : -1;
}

std::string FilterManager::host_path_of(PFILE_OBJECT file) {
  FrameFile* f = frame_file(file);
  return f ? f->host : std::string();
}

void FilterManager::delete_at_close(PFILE_OBJECT file, bool on) {
  if (FrameFile* f = frame_file(file)) f->delete_at_close = on;
}

bool FilterManager::deletes_at_close(PFILE_OBJECT file) {
  FrameFile* f = frame_file(file);
  return f && f->delete_at_close;
}

void FilterManager::set_replay(PFILE_OBJECT file) {
  if (FrameFile* f = frame_file(file)) f->replay = true;
}

bool FilterManager::status(PFILE_OBJECT file, struct stat* st) {
  FrameFile* f = frame_file(file);
  return f && f->fd >= 0 && status_of(f, st) == 0;
}

void FilterManager::set_file(PFILE_OBJECT file, int fd, const std::string& host_path) {
  if (FrameFile* f = frame_file(file)) {
    if (f->fd >= 0 && f->fd != fd) ::close(f->fd);
    f->have_stat = false;
    f->fd = fd;
    f->host = host_path;
  }
}

void FilterManager::release_share(PFILE_OBJECT file) {
  if (FrameFile* f = frame_file(file)) impl_->release_share(f);
}

NTSTATUS FilterManager::check_share(PFILE_OBJECT file, ACCESS_MASK access, ULONG share) {
  FrameFile* f = frame_file(file);
  struct stat st;
  if (!f || f->fd < 0 || status_of(f, &st) != 0) return STATUS_SUCCESS;
  const bool r =
      access & (FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL);
  const bool w = access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL);
  const bool d = access & (DELETE | GENERIC_ALL);
  if (!r && !w && !d) return STATUS_SUCCESS;
  const bool sr = share & FILE_SHARE_READ, sw = share & FILE_SHARE_WRITE,
             sd = share & FILE_SHARE_DELETE;
  std::lock_guard<std::mutex> lock(impl_->mu);
  ShareState& s = impl_->shares[{st.st_dev, st.st_ino}];
  if ((r && s.shared_read < s.opens) || (w && s.shared_write < s.opens) ||
      (d && s.shared_delete < s.opens) || (s.readers && !sr) || (s.writers && !sw) ||
      (s.deleters && !sd)) {
    if (s.opens == 0) impl_->shares.erase({st.st_dev, st.st_ino});
    return STATUS_SHARING_VIOLATION;
  }
  s.opens++;
  s.readers += r;
  s.writers += w;
  s.deleters += d;
  s.shared_read += sr;
  s.shared_write += sw;
  s.shared_delete += sd;
  f->shared = true;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->r = r;
  f->w = w;
  f->d = d;
  f->sr = sr;
  f->sw = sw;
  f->sd = sd;
  return STATUS_SUCCESS;
}

}  // namespace vyk::flt

using vyk::flt::FilterManager;
using vyk::flt::frame_file;
using vyk::flt::FrameFile;

NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration,
                           PFLT_FILTER* filter) {
  if (!filter) return STATUS_INVALID_PARAMETER;
  *filter = nullptr;
  FilterManager* m = FilterManager::current();
  if (!m) return STATUS_FLT_NOT_INITIALIZED;
  if (!driver || !registration || registration->Version != FLT_REGISTRATION_VERSION ||
      registration->Size < sizeof(FLT_REGISTRATION))
    return STATUS_INVALID_PARAMETER;
  auto f = std::make_unique<FLT_FILTER>();
  f->driver = driver;
  f->registration = *registration;
  for (const FLT_OPERATION_REGISTRATION* op = registration->OperationRegistration;
       op && op->MajorFunction != IRP_MJ_OPERATION_END; ++op) {
    f->pre[op->MajorFunction] = op->PreOperation;
    f->post[op->MajorFunction] = op->PostOperation;
    f->registered_op[op->MajorFunction] = op->PreOperation || op->PostOperation;
  }
  std::lock_guard<std::mutex> lock(m->impl().mu);
  *filter = f.get();
  m->impl().filters.push_back(std::move(f));
  return STATUS_SUCCESS;
}

NTSTATUS FltStartFiltering(PFLT_FILTER filter) {
  FilterManager* m = FilterManager::current();
  if (!m || !filter) return STATUS_INVALID_PARAMETER;
  if (const NTSTATUS injected = m->impl().fail_start.exchange(STATUS_SUCCESS); injected)
    return injected;
  std::vector<FLT_VOLUME*> volumes;
  {
    std::lock_guard<std::mutex> lock(m->impl().mu);
    if (filter->started || filter->unregistering) return STATUS_INVALID_PARAMETER;
    filter->started = true;
    for (auto& v : m->impl().volumes)
      if (!v->dismounting) volumes.push_back(v.get());
  }
  for (FLT_VOLUME* v : volumes) m->impl().setup(filter, v, false);
  return STATUS_SUCCESS;
}

void FltUnregisterFilter(PFLT_FILTER filter) {
  FilterManager* m = FilterManager::current();
  if (!m || !filter) return;
  auto& impl = m->impl();
  std::vector<FLT_INSTANCE*> gone;
  std::vector<std::u16string> emptied;
  std::function<void(const std::u16string&, bool)> hook;
  {
    std::unique_lock<std::mutex> lock(impl.mu);
    if (filter->unregistering) return;
    filter->unregistering = true;
    impl.cv.wait(lock, [filter] { return filter->active == 0; });
    for (auto& v : impl.volumes) {
      auto& list = v->instances;
      const size_t before = list.size();
      for (FLT_INSTANCE* i : list)
        if (i->filter == filter) gone.push_back(i);
      list.erase(std::remove_if(list.begin(), list.end(),
                                [filter](FLT_INSTANCE* i) { return i->filter == filter; }),
                 list.end());
      if (before && list.empty() && !v->dismounting) emptied.push_back(v->spec.device);
    }
    hook = impl.attach_hook;
  }
  for (FLT_INSTANCE* i : gone) impl.teardown(i, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
  if (hook)
    for (const auto& d : emptied) hook(d, false);
}

NTSTATUS FltGetVolumeProperties(PFLT_VOLUME volume, PFLT_VOLUME_PROPERTIES properties, ULONG length,
                                PULONG returned) {
  if (!volume || !returned) return STATUS_INVALID_PARAMETER;
  if (volume->spec.properties_fail) return STATUS_UNSUCCESSFUL;
  const std::u16string driver_name =
      volume->spec.file_system == FLT_FSTYPE_FAT   ? u"\\FileSystem\\Fastfat"
      : volume->spec.file_system == FLT_FSTYPE_RAW ? u"\\FileSystem\\RAW"
                                                   : u"\\FileSystem\\Ntfs";
  const std::u16string& real = volume->spec.device;
  const ULONG needed =
      static_cast<ULONG>(sizeof(FLT_VOLUME_PROPERTIES) + (driver_name.size() + real.size()) * 2);
  *returned = needed;
  if (!properties || length < needed) return STATUS_BUFFER_TOO_SMALL;
  std::memset(properties, 0, sizeof *properties);
  properties->DeviceType = volume->spec.device_type;
  properties->DeviceCharacteristics = volume->spec.characteristics;
  properties->SectorSize = volume->spec.sector_size;
  auto* text = reinterpret_cast<char16_t*>(properties + 1);
  std::memcpy(text, driver_name.data(), driver_name.size() * 2);
  properties->FileSystemDriverName = {static_cast<USHORT>(driver_name.size() * 2),
                                      static_cast<USHORT>(driver_name.size() * 2), text};
  text += driver_name.size();
  std::memcpy(text, real.data(), real.size() * 2);
  properties->RealDeviceName = {static_cast<USHORT>(real.size() * 2),
                                static_cast<USHORT>(real.size() * 2), text};
  return STATUS_SUCCESS;
}

NTSTATUS FltGetFileNameInformation(PFLT_CALLBACK_DATA data, FLT_FILE_NAME_OPTIONS options,
                                   PFLT_FILE_NAME_INFORMATION* information) {
  if (!information) return STATUS_INVALID_PARAMETER;
  *information = nullptr;
  if (KeGetCurrentIrql() > APC_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  if (!data || !data->Iopb || !frame_file(data->Iopb->TargetFileObject))
    return STATUS_INVALID_PARAMETER;
  PFILE_OBJECT file = data->Iopb->TargetFileObject;
  return vyk::flt::make_name_information(vyk::flt::opened_name(file),
                                         frame_file(file)->device.size(), options, information);
}

NTSTATUS FltGetDestinationFileNameInformation(PFLT_INSTANCE, PFILE_OBJECT file_object,
                                              HANDLE root_directory, PWSTR file_name,
                                              ULONG file_name_length, FLT_FILE_NAME_OPTIONS options,
                                              PFLT_FILE_NAME_INFORMATION* information) {
  if (!information) return STATUS_INVALID_PARAMETER;
  *information = nullptr;
  FrameFile* f = frame_file(file_object);
  if (!f || root_directory || !file_name || file_name_length < 2) return STATUS_INVALID_PARAMETER;
  std::u16string name(file_name, file_name_length / 2);
  std::u16string full;
  if (vyk::u16_istarts_with(name, u"\\??\\")) {
    auto nt = vyk::win::to_nt_path(name);
    if (!nt) return STATUS_OBJECT_PATH_NOT_FOUND;
    full = *nt;
  } else if (!name.empty() && name[0] == u'\\') {
    full = name;
  } else {
    const std::u16string source = vyk::flt::opened_name(file_object);
    full = source.substr(0, source.rfind(u'\\') + 1) + name;
  }
  if (!vyk::u16_istarts_with(full, f->device + u"\\"))
    return STATUS_OBJECT_PATH_NOT_FOUND;  // another volume
  return vyk::flt::make_name_information(full, f->device.size(), options, information);
}

void FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION information) {
  if (information) ExFreePoolWithTag(information, vyk::flt::kNameTag);
}

NTSTATUS FltQueryInformationFile(PFLT_INSTANCE, PFILE_OBJECT file_object, PVOID information,
                                 ULONG length, FILE_INFORMATION_CLASS info_class, PULONG returned) {
  FrameFile* f = frame_file(file_object);
  if (!f || f->fd < 0) return STATUS_INVALID_PARAMETER;
  struct stat st;
  if (vyk::flt::status_of(f, &st) != 0) return vyk::flt::status_of_errno(errno);
  if (info_class == FileStandardInformation) {
    if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    FILE_STANDARD_INFORMATION s{};
    s.AllocationSize.QuadPart = static_cast<int64_t>(st.st_blocks) * 512;
    s.EndOfFile.QuadPart = st.st_size;
    s.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
    s.DeletePending = f->delete_at_close;
    s.Directory = S_ISDIR(st.st_mode);
    std::memcpy(information, &s, sizeof s);
    if (returned) *returned = sizeof s;
    return STATUS_SUCCESS;
  }
  if (info_class == FileBasicInformation) {
    if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    FILE_BASIC_INFORMATION b{};
    b.CreationTime.QuadPart = vyk::flt::filetime_of(st.st_mtim);
    struct statx sx;
    if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
      struct timespec bt {
        static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)
      };
      b.CreationTime.QuadPart = vyk::flt::filetime_of(bt);
    }
    b.LastAccessTime.QuadPart = vyk::flt::filetime_of(st.st_atim);
    b.LastWriteTime.QuadPart = vyk::flt::filetime_of(st.st_mtim);
    b.ChangeTime.QuadPart = vyk::flt::filetime_of(st.st_ctim);
    uint32_t attributes = 0;
    // ntfs-3g's own attributes, where the file is on it.
    if (fgetxattr(f->fd, "system.ntfs_attrib", &attributes, sizeof attributes) !=
        sizeof attributes) {
      attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
      if (!(st.st_mode & 0222)) attributes |= 0x1;  // read-only
      if (!attributes) attributes = FILE_ATTRIBUTE_NORMAL;
    }
    b.FileAttributes = attributes;
    std::memcpy(information, &b, sizeof b);
    if (returned) *returned = sizeof b;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS FltSetInformationFile(PFLT_INSTANCE, PFILE_OBJECT file_object, PVOID information,
                               ULONG length, FILE_INFORMATION_CLASS info_class) {
  FrameFile* f = frame_file(file_object);
  if (!f || !information) return STATUS_INVALID_PARAMETER;
  f->have_stat = false;
  switch (info_class) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION) || f->fd < 0) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_BASIC_INFORMATION b;
      std::memcpy(&b, information, sizeof b);
      struct timespec times[2];
      times[0] = b.LastAccessTime.QuadPart > 0 ? vyk::flt::timespec_of(b.LastAccessTime.QuadPart)
                                               : timespec{0, UTIME_OMIT};
      times[1] = b.LastWriteTime.QuadPart > 0 ? vyk::flt::timespec_of(b.LastWriteTime.QuadPart)
                                              : timespec{0, UTIME_OMIT};
      if (futimens(f->fd, times) != 0) return vyk::flt::status_of_errno(errno);
      return STATUS_SUCCESS;
    }
    case FileDispositionInformation: {
      f->delete_at_close = static_cast<FILE_DISPOSITION_INFORMATION*>(information)->DeleteFile != 0;
      return STATUS_SUCCESS;
    }
    case FileEndOfFileInformation: {
      if (length < sizeof(FILE_END_OF_FILE_INFORMATION) || f->fd < 0)
        return STATUS_INFO_LENGTH_MISMATCH;
      if (ftruncate(f->fd,
                    static_cast<FILE_END_OF_FILE_INFORMATION*>(information)->EndOfFile.QuadPart) !=
          0)
        return vyk::flt::status_of_errno(errno);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

NTSTATUS FltReadFile(PFLT_INSTANCE, PFILE_OBJECT file_object, PLARGE_INTEGER byte_offset,
                     ULONG length, PVOID buffer, FLT_IO_OPERATION_FLAGS, PULONG bytes_read,
                     PVOID callback, PVOID) {
  if (bytes_read) *bytes_read = 0;
  FrameFile* f = frame_file(file_object);
  if (!f || f->fd < 0 || !byte_offset || callback) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > APC_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  if (f->reads_fail) return STATUS_IO_DEVICE_ERROR;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(f->fd, static_cast<char*>(buffer) + done, length - done,
                            static_cast<off_t>(byte_offset->QuadPart + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return vyk::flt::status_of_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (bytes_read) *bytes_read = static_cast<ULONG>(done);
  return done == 0 && length ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

NTSTATUS FltCreateFileEx(PFLT_FILTER, PFLT_INSTANCE instance, PHANDLE file_handle,
                         PFILE_OBJECT* file_object, ACCESS_MASK access, POBJECT_ATTRIBUTES oa,
                         PIO_STATUS_BLOCK io_status, PLARGE_INTEGER, ULONG, ULONG share,
                         ULONG disposition, ULONG options, PVOID, ULONG, ULONG flags) {
  if (file_handle) *file_handle = nullptr;
  if (file_object) *file_object = nullptr;
  FilterManager* m = FilterManager::current();
  if (!m || !instance || !file_handle || !oa || !oa->ObjectName) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  std::u16string name(oa->ObjectName->Buffer, oa->ObjectName->Length / 2);
  if (vyk::u16_istarts_with(name, u"\\??\\")) {
    auto nt = vyk::win::to_nt_path(name);
    if (!nt) return STATUS_OBJECT_PATH_NOT_FOUND;
    name = *nt;
  }
  const FLT_VOLUME* v = instance->volume;
  if (!vyk::u16_istarts_with(name, v->spec.device) ||
      (name.size() > v->spec.device.size() && name[v->spec.device.size()] != u'\\'))
    return STATUS_OBJECT_PATH_NOT_FOUND;
  const std::u16string rest = name.substr(v->spec.device.size());
  const std::string host = vyk::flt::host_path_below(v->spec.folder, rest);
  const bool read = access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | FILE_EXECUTE);
  const bool write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL);
  int oflags = (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
  struct stat st;
  const bool exists = ::stat(host.c_str(), &st) == 0;
  switch (disposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      oflags |= O_CREAT | O_EXCL;
      break;
    case FILE_OPEN_IF:
      oflags |= O_CREAT;
      break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      oflags |= O_TRUNC;
      break;
    case FILE_OVERWRITE_IF:
    case FILE_SUPERSEDE:
      oflags |= O_CREAT | O_TRUNC;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (exists && S_ISDIR(st.st_mode) && (options & FILE_NON_DIRECTORY_FILE))
    return STATUS_FILE_IS_A_DIRECTORY;
  if ((oflags & O_TRUNC) && !write) oflags = (oflags & ~O_ACCMODE) | O_RDWR;
  const int fd = ::open(host.c_str(), oflags, 0644);
  if (fd < 0) return vyk::flt::status_of_errno(errno);
  PFILE_OBJECT file = m->file_object(v->spec.device, rest, fd, access, share, host);
  if (!file) return STATUS_INSUFFICIENT_RESOURCES;
  if (!(flags & IO_IGNORE_SHARE_ACCESS_CHECK)) {
    const NTSTATUS st2 = m->check_share(file, access, share);
    if (!NT_SUCCESS(st2)) {
      ObDereferenceObject(file);
      return st2;
    }
  }
  if (io_status) *io_status = {STATUS_SUCCESS, exists ? FILE_OPENED : FILE_CREATED};
  *file_handle = vyk::kernel::open_object_handle(file);
  if (file_object)
    *file_object = file;  // the creation reference
  else
    ObDereferenceObject(file);
  return STATUS_SUCCESS;
}

NTSTATUS FltClose(HANDLE file_handle) { return ZwClose(file_handle); }

void VykDeclareRepeatableOpen() { vyk::flt::t_repeatable = true; }

void VykDeclareUnrepeatableOpen() { vyk::flt::t_unrepeatable = true; }

void VykFlushRepeatableOpens() {
  std::function<void()> hook;
  if (FilterManager* m = FilterManager::current()) {
    std::lock_guard<std::mutex> lock(m->impl().mu);
    hook = m->impl().flush_hook;
  }
  if (hook) hook();
}

void FltCancelFileOpen(PFLT_INSTANCE, PFILE_OBJECT file_object) {
  if (FrameFile* f = frame_file(file_object)) f->cancelled = true;
}

PVOID FltAllocatePoolAlignedWithTag(PFLT_INSTANCE instance, POOL_TYPE type, SIZE_T size,
                                    ULONG tag) {
  const size_t align =
      instance && instance->volume->spec.sector_size ? instance->volume->spec.sector_size : 512;
  auto* raw = static_cast<uint8_t*>(ExAllocatePoolWithTag(type, size + align + sizeof(void*), tag));
  if (!raw) return nullptr;
  auto at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) / align * align;
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<PVOID>(at);
}

void FltFreePoolAlignedWithTag(PFLT_INSTANCE, PVOID buffer, ULONG tag) {
  if (buffer) ExFreePoolWithTag(static_cast<void**>(buffer)[-1], tag);
}

BOOLEAN FsRtlIsPagingFile(PFILE_OBJECT) { return FALSE; }
