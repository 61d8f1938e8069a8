// System threads and thread objects.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {

constexpr ULONG kThreadTag = POOL_TAG("Thre");
std::atomic<uintptr_t> g_next_thread_id{8};
KPROCESS g_system_process{};

// Thrown by PsTerminateSystemThread to unwind to the thread's start.
struct ThreadExit {};

thread_local KTHREAD* t_current = nullptr;

// Thread objects for threads the runtime did not create (test threads,
// pool threads); they live as long as the thread.
struct ForeignThread {
  ObjectHeader* header = nullptr;
  ~ForeignThread() {
    if (!header) return;
    header->magic = 0;
    header->~ObjectHeader();
    ::operator delete(header);
  }
};
thread_local ForeignThread t_foreign;

void init_thread(KTHREAD* t, bool system) {
  detail_init_thread_header(&t->Header);
  t->Priority = 8;
  t->System = system;
  t->CriticalRegion = 0;
  t->Id = reinterpret_cast<HANDLE>(g_next_thread_id.fetch_add(4));
}

}  // namespace

PKTHREAD KeGetCurrentThread() {
  if (t_current) return t_current;
  void* mem = ::operator new(sizeof(ObjectHeader) + sizeof(KTHREAD));
  auto* h = new (mem) ObjectHeader;
  h->magic = kObjectMagic;
  h->refs = 1;
  h->handles = 0;
  h->type = ObjType::Thread;
  h->pooled = false;
  h->in_namespace = false;
  h->destruct = nullptr;
  h->last_handle = nullptr;
  h->last_reference = nullptr;
  auto* t = body_as<KTHREAD>(h);
  init_thread(t, false);
  t_foreign.header = h;
  t_current = t;
  return t;
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }
// In the dispatch of a user request, the requestor's ids (its context).
HANDLE PsGetCurrentThreadId() {
  if (const Requestor* r = current_requestor())
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(r->tid));
  return KeGetCurrentThread()->Id;
}
HANDLE PsGetCurrentProcessId() {
  if (const Requestor* r = current_requestor())
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(r->pid));
  return reinterpret_cast<HANDLE>(4);
}
PEPROCESS PsGetCurrentProcess() { return &g_system_process; }
PEPROCESS IoGetCurrentProcess() { return &g_system_process; }
BOOLEAN PsIsSystemThread(PETHREAD thread) { return thread->System; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  KPRIORITY old = thread->Priority;
  thread->Priority = priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->Priority; }

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG, POBJECT_ATTRIBUTES, HANDLE,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start, PVOID context) {
  require_irql(PASSIVE_LEVEL, "PsCreateSystemThread");
  auto& rt = Runtime::current().impl();
  ObjectHeader* h = new_object(ObjType::Thread, sizeof(KTHREAD), kThreadTag, kCounted);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  auto* t = body_as<KTHREAD>(h);
  init_thread(t, true);
  if (client_id) {
    client_id->UniqueProcess = PsGetCurrentProcessId();
    client_id->UniqueThread = t->Id;
  }
  *thread_handle = handle_open(h);
  // The creation reference passes to the running thread.
  std::lock_guard<std::mutex> lock(rt.thread_mu);
  rt.system_threads[reinterpret_cast<uintptr_t>(t->Id)] = h;
  rt.threads.emplace_back(std::thread([h, t, start, context, &rt] {
                            t_current = t;
                            current_irql() = PASSIVE_LEVEL;
                            try {
                              start(context);
                            } catch (const ThreadExit&) {
                            } catch (const KernelAssertion& e) {
                              std::lock_guard<std::mutex> lock(rt.thread_mu);
                              rt.thread_assertions.push_back(e.what());
                            }
                            if (current_irql() != PASSIVE_LEVEL) {
                              try {
                                report("a system thread ended at " + irql_name(current_irql()));
                              } catch (const KernelAssertion& e) {
                                std::lock_guard<std::mutex> lock(rt.thread_mu);
                                rt.thread_assertions.push_back(e.what());
                              }
                              current_irql() = PASSIVE_LEVEL;
                            }
                            detail_signal_thread(&t->Header);
                            t_current = nullptr;
                            {
                              std::lock_guard<std::mutex> lock(rt.thread_mu);
                              rt.system_threads.erase(reinterpret_cast<uintptr_t>(t->Id));
                            }
                            deref(h);
                          }),
                          h);
  return STATUS_SUCCESS;
}

[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  if (!t_current || !t_current->System) fatal("PsTerminateSystemThread outside a system thread");
  throw ThreadExit{};
}

namespace {

// Whether a host thread of that id exists (in any process of the host).
bool host_thread_exists(uintptr_t id) {
  if (id == 0 || id > 0x3FFFFFFF) return false;
  struct stat st;
  return ::stat(("/proc/" + std::to_string(id)).c_str(), &st) == 0;
}

// Its thread group, from /proc; 0 when the thread is gone.
pid_t host_process_of(uintptr_t tid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "re");
  if (!f) return 0;
  char line[256];
  pid_t pid = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "Tgid:", 5) == 0) {
      pid = static_cast<pid_t>(std::atol(line + 5));
      break;
    }
  std::fclose(f);
  return pid;
}

}  // namespace

NTSTATUS PsLookupThreadByThreadId(HANDLE thread_id, PETHREAD* thread) {
  if (!thread) return STATUS_INVALID_PARAMETER;
  *thread = nullptr;
  auto& rt = Runtime::current().impl();
  const auto id = reinterpret_cast<uintptr_t>(thread_id);
  {
    std::lock_guard<std::mutex> lock(rt.thread_mu);
    if (auto it = rt.system_threads.find(id); it != rt.system_threads.end()) {
      ref(it->second);
      *thread = body_as<KTHREAD>(it->second);
      return STATUS_SUCCESS;
    }
  }
  const bool alive = host_thread_exists(id);
  ObjectHeader* stale = nullptr;
  std::lock_guard<std::mutex> lock(rt.thread_mu);
  auto it = rt.host_threads.find(id);
  if (it != rt.host_threads.end() && !alive) {
    stale = it->second;
    rt.host_threads.erase(it);
    it = rt.host_threads.end();
  }
  if (stale) deref(stale);
  if (!alive) return STATUS_INVALID_PARAMETER;
  if (it == rt.host_threads.end()) {
    // Threads that ended and that nobody refers to any more go now and then.
    if (rt.host_threads.size() >= 1024 && rt.host_threads.size() % 1024 == 0) {
      for (auto s = rt.host_threads.begin(); s != rt.host_threads.end();) {
        if (s->second->refs.load() == 1 && !host_thread_exists(s->first)) {
          deref(s->second);
          s = rt.host_threads.erase(s);
        } else {
          ++s;
        }
      }
    }
    ObjectHeader* h = new_object(ObjType::Thread, sizeof(KTHREAD), kThreadTag, kSystem);
    if (!h) return STATUS_INSUFFICIENT_RESOURCES;
    auto* t = body_as<KTHREAD>(h);
    detail_init_thread_header(&t->Header);
    t->Priority = 8;
    t->System = false;
    t->Id = thread_id;
    t->Process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(host_process_of(id)));
    it = rt.host_threads.emplace(id, h).first;
  }
  ref(it->second);
  *thread = body_as<KTHREAD>(it->second);
  return STATUS_SUCCESS;
}

HANDLE PsGetThreadId(PETHREAD thread) { return thread->Id; }
HANDLE PsGetThreadProcessId(PETHREAD thread) {
  return thread->System || !thread->Process ? reinterpret_cast<HANDLE>(4) : thread->Process;
}
