// User requests: the requestor's context, its lent events and sections, and
// copies to and from its memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/base/shared_event.h"
#include "platform/base/utf.h"
#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {

thread_local const Requestor* t_requestor = nullptr;

OBJECT_TYPE g_section_type{ObjType::Section, "Section"};
POBJECT_TYPE g_section_type_ptr = &g_section_type;
OBJECT_TYPE g_host_file_type{ObjType::HostFile, "HostFile"};
POBJECT_TYPE g_host_file_type_ptr = &g_host_file_type;

constexpr ULONG kEventTag = POOL_TAG("UsEv");
constexpr ULONG kSectionTag = POOL_TAG("UsSe");

std::mutex g_views_mu;
std::map<void*, size_t> g_views;  // guarded by g_views_mu

void destruct_event(ObjectHeader* h) {
  auto* b = body_as<UserEventBody>(h);
  if (b->slot)
    static_cast<vyk::SharedEventSlot*>(b->slot)->refs.fetch_sub(1, std::memory_order_acq_rel);
  if (b->page) ::munmap(b->page, b->page_length);
  b->slot = b->page = nullptr;
}

void destruct_section(ObjectHeader* h) {
  auto* b = body_as<SectionBody>(h);
  if (b->fd >= 0) ::close(b->fd);
  b->fd = -1;
}

ObjectHeader* lent_event(const LentHandle& l) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t base = l.offset & ~static_cast<uint64_t>(page - 1);
  const size_t in_page = static_cast<size_t>(l.offset - base);
  if (in_page + sizeof(vyk::SharedEventSlot) > static_cast<size_t>(page)) return nullptr;
  struct stat st {};
  if (::fstat(l.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < base + page) return nullptr;
  void* p =
      ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, l.fd, static_cast<off_t>(base));
  if (p == MAP_FAILED) return nullptr;
  auto* slot = reinterpret_cast<vyk::SharedEventSlot*>(static_cast<uint8_t*>(p) + in_page);
  // Taken only while the lender still holds the slot, so that a slot the
  // lender already gave up is never revived.
  uint32_t refs = slot->refs.load(std::memory_order_acquire);
  bool taken = false;
  while (slot->magic == vyk::kSharedEventMagic && refs != 0 && !taken)
    taken = slot->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel);
  if (!taken) {
    ::munmap(p, page);
    return nullptr;
  }
  ObjectHeader* h = new_object(ObjType::Event, sizeof(UserEventBody), kEventTag, kCounted);
  if (!h) {
    slot->refs.fetch_sub(1, std::memory_order_acq_rel);
    ::munmap(p, page);
    return nullptr;
  }
  auto* b = body_as<UserEventBody>(h);
  b->event.Header.Type = kUserEventType;
  b->event.Header.Size = sizeof(KEVENT) / 4;
  InitializeListHead(&b->event.Header.WaitListHead);
  b->slot = slot;
  b->page = p;
  b->page_length = static_cast<size_t>(page);
  h->destruct = destruct_event;
  return h;
}

ObjectHeader* lent_section(const LentHandle& l) {
  struct stat st {};
  if (::fstat(l.fd, &st) != 0 || st.st_size <= 0) return nullptr;
  const int fd = ::fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  ObjectHeader* h = new_object(ObjType::Section, sizeof(SectionBody), kSectionTag, kCounted);
  if (!h) {
    ::close(fd);
    return nullptr;
  }
  auto* b = body_as<SectionBody>(h);
  b->fd = fd;
  b->size = static_cast<uint64_t>(st.st_size);
  h->destruct = destruct_section;
  return h;
}

void destruct_host_file(ObjectHeader* h) {
  auto* b = body_as<HostFileBody>(h);
  if (b->fd >= 0) ::close(b->fd);
  b->fd = -1;
}

ObjectHeader* lent_file(const LentHandle& l) {
  const int fd = ::fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  ObjectHeader* h = new_object(ObjType::HostFile, sizeof(HostFileBody), POOL_TAG("UsFi"), kCounted);
  if (!h) {
    ::close(fd);
    return nullptr;
  }
  body_as<HostFileBody>(h)->fd = fd;
  h->destruct = destruct_host_file;
  return h;
}

}  // namespace

POBJECT_TYPE* VykHostFileObjectType = &g_host_file_type_ptr;
POBJECT_TYPE* MmSectionObjectType = &g_section_type_ptr;

namespace vyk::kernel {

RequestorScope::RequestorScope(const Requestor* r) : previous_(t_requestor) { t_requestor = r; }
RequestorScope::~RequestorScope() { t_requestor = previous_; }

const Requestor* current_requestor() { return t_requestor; }

bool copy_process_memory(bool write, pid_t pid, uint64_t address, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    iovec l{static_cast<uint8_t*>(buffer) + done, length - done};
    iovec r{reinterpret_cast<void*>(address + done), length - done};
    ssize_t got = write ? ::process_vm_writev(pid, &l, 1, &r, 1, 0)
                        : ::process_vm_readv(pid, &l, 1, &r, 1, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

namespace detail {

ObjectHeader* lent_object(HANDLE handle) {
  const Requestor* r = t_requestor;
  if (!r) return nullptr;
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  for (const LentHandle& l : r->lent) {
    if (l.value != value || l.fd < 0) continue;
    switch (l.kind) {
      case LentKind::event:
        return lent_event(l);
      case LentKind::section:
        return lent_section(l);
      case LentKind::file:
        return lent_file(l);
    }
    return nullptr;
  }
  return nullptr;
}

std::u16string host_file_name(ObjectHeader* h) {
  if (h->type != ObjType::HostFile) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", body_as<HostFileBody>(h)->fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link, target.data(), target.size());
  if (n <= 0) return {};
  target.resize(static_cast<size_t>(n));
  return vyk::u16(target);
}

void* user_event_slot(const KEVENT* event) {
  if (event->Header.Type != kUserEventType) return nullptr;
  return reinterpret_cast<const UserEventBody*>(event)->slot;
}

}  // namespace detail
}  // namespace vyk::kernel

NTSTATUS VykCopyFromRequestor(PVOID buffer, ULONG64 address, SIZE_T length) {
  const Requestor* r = t_requestor;
  if (!length) return STATUS_SUCCESS;
  if (!r || r->pid <= 0 || !address || !buffer) return STATUS_ACCESS_VIOLATION;
  return copy_process_memory(false, r->pid, address, buffer, length) ? STATUS_SUCCESS
                                                                     : STATUS_ACCESS_VIOLATION;
}

NTSTATUS VykCopyToRequestor(ULONG64 address, const void* buffer, SIZE_T length) {
  const Requestor* r = t_requestor;
  if (!length) return STATUS_SUCCESS;
  if (!r || r->pid <= 0 || !address || !buffer) return STATUS_ACCESS_VIOLATION;
  return copy_process_memory(true, r->pid, address, const_cast<void*>(buffer), length)
             ? STATUS_SUCCESS
             : STATUS_ACCESS_VIOLATION;
}

NTSTATUS MmMapViewInSystemSpace(PVOID section, PVOID* base, PSIZE_T size) {
  ObjectHeader* h = header_or_null(section);
  if (!h || h->type != ObjType::Section || !base || !size) return STATUS_INVALID_PARAMETER;
  auto* b = body_as<SectionBody>(h);
  void* p = ::mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
  if (p == MAP_FAILED) return STATUS_INSUFFICIENT_RESOURCES;
  {
    std::lock_guard<std::mutex> lock(g_views_mu);
    g_views[p] = b->size;
  }
  *base = p;
  *size = b->size;
  return STATUS_SUCCESS;
}

NTSTATUS MmUnmapViewInSystemSpace(PVOID base) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(g_views_mu);
    auto it = g_views.find(base);
    if (it == g_views.end()) return STATUS_INVALID_PARAMETER;
    n = it->second;
    g_views.erase(it);
  }
  ::munmap(base, n);
  return STATUS_SUCCESS;
}
