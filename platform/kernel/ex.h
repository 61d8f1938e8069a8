// Executive pool and lookaside lists.
//
// Every block carries its tag, size and pool type; the runtime lists the
// blocks still allocated at teardown (Runtime::leak_report) and can make the
// n-th allocation fail (Runtime::fail_nth_allocation). New blocks are filled
// with 0xCD and freed blocks with 0xDD, so code that relies on pool contents
// it did not write shows up. Paged pool must not be allocated or freed at
// DISPATCH_LEVEL (kernel assertion).
#pragma once
#include "platform/kernel/ke.h"

enum POOL_TYPE : int {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
};

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size);  // tag "None"
PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T size, ULONG tag);
// The tag must be the one given at allocation (kernel assertion otherwise).
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// ---- Lookaside lists ----
using ALLOCATE_FUNCTION = PVOID(POOL_TYPE type, SIZE_T size, ULONG tag);
using PALLOCATE_FUNCTION = ALLOCATE_FUNCTION*;
using FREE_FUNCTION = void(PVOID buffer);
using PFREE_FUNCTION = FREE_FUNCTION*;

// Counters: every allocation counts in TotalAllocates, one that found the
// list empty also in AllocateMisses; every free counts in TotalFrees, one
// that found the list full (Depth entries) also in FreeMisses.
struct GENERAL_LOOKASIDE {
  SINGLE_LIST_ENTRY ListHead;  // idle entries; guarded by Lock of the list
  USHORT Depth;
  USHORT MaximumDepth;
  USHORT CurrentDepth;
  USHORT Reserved;
  ULONG TotalAllocates;
  ULONG AllocateMisses;
  ULONG TotalFrees;
  ULONG FreeMisses;
  POOL_TYPE Type;
  ULONG Tag;
  ULONG Size;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  LIST_ENTRY ListEntry;
};

struct NPAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
  KSPIN_LOCK Lock;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

struct PAGED_LOOKASIDE_LIST {
  GENERAL_LOOKASIDE L;
  FAST_MUTEX Lock;
};
using PPAGED_LOOKASIDE_LIST = PAGED_LOOKASIDE_LIST*;

// Depth 0 lets the runtime choose (4 entries, the system's minimum).
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                    PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                    USHORT depth);
void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

// ---- Interlocked lists guarded by a spin lock ----
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

// ---- Push locks ----
// Shared and exclusive, not recursive, at or below APC_LEVEL. A waiting
// writer holds new readers back. The word is the lock's only state.
struct EX_PUSH_LOCK {
  ULONG_PTR Value;
};
using PEX_PUSH_LOCK = EX_PUSH_LOCK*;
void ExInitializePushLock(PEX_PUSH_LOCK lock);
void ExAcquirePushLockShared(PEX_PUSH_LOCK lock);
void ExAcquirePushLockExclusive(PEX_PUSH_LOCK lock);
void ExReleasePushLockShared(PEX_PUSH_LOCK lock);
void ExReleasePushLockExclusive(PEX_PUSH_LOCK lock);
// Either kind, as the lock's word says.
void ExReleasePushLock(PEX_PUSH_LOCK lock);
