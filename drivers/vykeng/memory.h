// The engine's memory, tracked per thread: every block a tracked thread
// takes is on its list, so whatever the engine leaves behind after a scan
// is given back when the scan ends. Threads the core monitoring driver
// registers for scanning take their blocks from their process's user-mode
// memory (here: the kernel host's own address space) and keep their node
// across scans; any other thread is tracked only for the length of a scan.
//
// A block must be given back by a thread in the same tracking state as the
// one that took it (the header's place depends on it).
#pragma once
#include "drivers/common/avl_tree.h"
#include "drivers/common/push_lock.h"
#include "drivers/vykeng/kit.h"
#include "platform/kernel/ntddk.h"

namespace vyk::vykeng {

constexpr ULONG kBlockMagic = 0x4156454D;  // "MEVA"
constexpr size_t kUntrackedHeader = 12;
constexpr size_t kTrackedHeader = 548;
constexpr size_t kTrackedExtra = 1064;  // header and 516 zero bytes after the data

struct ThreadNode {
  LIST_ENTRY blocks;  // the thread's tracked blocks; altered only by the thread and ReleaseThread
  UCHAR user_memory;
};

struct ThreadNodeTraits {
  static int Compare(const PETHREAD& a, const PETHREAD& b) { return a < b ? -1 : (b < a ? 1 : 0); }
  static void Init(ThreadNode& n) { InitializeListHead(&n.blocks); }
  static void Cleanup(ThreadNode&) {}
};

class ThreadTracker {
 public:
  // From MON_Allocate (nonpaged, "AvMm", an object block); null without memory.
  static ThreadTracker* Create();
  // Gives back every tracked block, then the tracker.
  static void Destroy(ThreadTracker* tracker);

  // Gives the thread a node unless it has one (an existing node keeps its
  // flag). False when no node could be had: the thread stays untracked.
  bool Track(PETHREAD thread, bool user_memory);
  // Gives back the thread's blocks; the node goes unless it is a
  // user-memory node and the thread does not end.
  void ReleaseThread(PETHREAD thread, bool thread_ends);
  // True with the node's flag when the thread has one.
  bool Lookup(PETHREAD thread, bool* user_memory);
  ULONG Threads();

  void* Allocate(size_t size);
  void Release(void* pointer);
  void* Resize(void* pointer, size_t size);

  virtual ~ThreadTracker();

 private:
  using Tree = drivers::AvlTree<ThreadNode, PETHREAD, ThreadNodeTraits>;
  ThreadTracker() = default;
  Tree::Node* FindNode(PETHREAD thread);  // with a reference, or null
  static void FreeList(ThreadNode& node);

  Tree tree_;                       // guarded by lock_
  drivers::CriticalPushLock lock_;  // every access exclusive
};

// The thread a scan or an allocation runs for: the thread of the operation
// (the requestor's while a user request is served).
PETHREAD CurrentScanThread();

// The tracker the runtime's memory entry points use (set at Init).
void SetRuntimeTracker(ThreadTracker* tracker);
const EngineRuntime& Runtime();
const MemoryObjectTable& MemoryObjects();

}  // namespace vyk::vykeng
