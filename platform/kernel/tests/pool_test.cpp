// Tagged pool: leak report, failure injection, misuse, lookaside lists.
#include <cstring>

#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

class PoolTest : public KernelTest {};

TEST_F(PoolTest, LeakReportNamesTagAndSize) {
  void* kept = ExAllocatePoolWithTag(NonPagedPool, 100, POOL_TAG("Leak"));
  void* freed = ExAllocatePoolWithTag(PagedPool, 7, POOL_TAG("Gone"));
  ExFreePoolWithTag(freed, POOL_TAG("Gone"));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(rt().leak_report().find("Gone"), std::string::npos);
  end_runtime();
  EXPECT_NE(leak_report_.find("pool leak: tag 'Leak' 100 bytes NonPagedPool"), std::string::npos)
      << leak_report_;
  leak_report_.clear();
}

TEST_F(PoolTest, NewBlocksAreNotZero) {
  auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG("Fill")));
  EXPECT_EQ(p[0], 0xCD);
  EXPECT_EQ(p[7], 0xCD);
  ExFreePool(p);
  auto* z = static_cast<uint8_t*>(ExAllocatePoolZero(NonPagedPool, 8, POOL_TAG("Fill")));
  EXPECT_EQ(z[3], 0);
  ExFreePoolWithTag(z, POOL_TAG("Fill"));
}

TEST_F(PoolTest, NthAllocationFails) {
  rt().fail_nth_allocation(2);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 1, POOL_TAG("AAAA"));
  void* b = ExAllocatePoolWithTag(NonPagedPool, 1, POOL_TAG("AAAA"));
  void* c = ExAllocatePoolWithTag(NonPagedPool, 1, POOL_TAG("AAAA"));
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  // With a tag only that tag's allocations count.
  rt().fail_nth_allocation(1, POOL_TAG("BBBB"));
  void* d = ExAllocatePoolWithTag(NonPagedPool, 1, POOL_TAG("AAAA"));
  void* e = ExAllocatePoolWithTag(NonPagedPool, 1, POOL_TAG("BBBB"));
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(rt().injected_failures(), 2u);
  // Allocations made for the driver by the runtime fail too.
  rt().fail_nth_allocation(1);
  EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
  rt().fail_nth_allocation(1);
  EXPECT_EQ(IoAllocateMdl(a, 1, FALSE, FALSE, nullptr), nullptr);
  for (void* p : {a, c, d}) ExFreePool(p);
}

TEST_F(PoolTest, MisuseIsAnAssertion) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, 16, POOL_TAG("Mine"));
  EXPECT_THROW(ExFreePoolWithTag(p, POOL_TAG("Othr")), KernelAssertion);
  ExFreePoolWithTag(p, POOL_TAG("Mine"));
  EXPECT_THROW(ExFreePool(nullptr), KernelAssertion);
  alignas(16) uint8_t not_pool[128] = {};
  EXPECT_THROW(ExFreePool(not_pool + 64), KernelAssertion);
}

TEST_F(PoolTest, LookasideListRecyclesAndCounts) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 1048560, POOL_TAG("RunL"), 2);
  void* a = ExAllocateFromNPagedLookasideList(&list);
  void* b = ExAllocateFromNPagedLookasideList(&list);
  void* c = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_EQ(list.L.TotalAllocates, 3u);
  EXPECT_EQ(list.L.AllocateMisses, 3u);
  ExFreeToNPagedLookasideList(&list, a);
  ExFreeToNPagedLookasideList(&list, b);
  ExFreeToNPagedLookasideList(&list, c);  // past the depth: back to the pool
  EXPECT_EQ(list.L.TotalFrees, 3u);
  EXPECT_EQ(list.L.FreeMisses, 1u);
  EXPECT_EQ(rt().pool_blocks().size(), 2u);
  void* again = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_TRUE(again == a || again == b);
  EXPECT_EQ(list.L.AllocateMisses, 3u);
  for (const auto& block : rt().pool_blocks()) EXPECT_EQ(tag_text(block.tag), "RunL");
  ExFreeToNPagedLookasideList(&list, again);
  rt().fail_nth_allocation(1);
  ExFreeToNPagedLookasideList(&list,
                              ExAllocateFromNPagedLookasideList(&list));  // served from the list
  ExDeleteNPagedLookasideList(&list);
  EXPECT_TRUE(rt().pool_blocks().empty());
  rt().fail_nth_allocation(0);
}

}  // namespace
}  // namespace vyk::kernel::test
