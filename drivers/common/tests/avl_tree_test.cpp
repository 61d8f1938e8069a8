// The drivers' AVL tree: balance and order after every step of many
// sequences, replacement of equal keys, references that outlive removal and
// clearing, no recursion, and no pool allocation once warm.
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "drivers/common/avl_tree.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::drivers {
namespace {

using kernel::test::KernelTest;

struct Payload {
  int value;
};
int g_cleanups = 0;
struct Traits : AvlDefaultTraits<Payload> {
  static void Init(Payload& p) { p.value = -1; }
  static void Cleanup(Payload&) { ++g_cleanups; }
};
using Tree = AvlTree<Payload, ULONG_PTR, Traits>;

// Heights and balances of the whole tree, without recursion; the keys in
// order. False (with why) at the first node that is out of balance, whose
// balance is not its heights' difference, or whose links disagree.
bool check(const Tree& t, std::vector<ULONG_PTR>* keys, std::string* why) {
  keys->clear();
  using L = Tree::Links;
  struct Frame {
    L* node;
    int state;
    int left_height;
  };
  std::vector<Frame> stack;
  std::vector<int> heights;  // results of finished subtrees
  if (t.Root() && t.Root()->link[L::kParent]) return *why = "the root has a parent", false;
  if (t.Root()) stack.push_back({t.Root(), 0, 0});
  int result = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    L* n = f.node;
    if (f.state == 0) {
      f.state = 1;
      if (L* l = n->link[L::kLeft]) {
        if (l->link[L::kParent] != n || l->index != L::kLeft) return *why = "bad left link", false;
        stack.push_back({l, 0, 0});
      } else {
        heights.push_back(0);
      }
      continue;
    }
    if (f.state == 1) {
      f.state = 2;
      f.left_height = heights.back();
      heights.pop_back();
      keys->push_back(n->key);
      if (L* r = n->link[L::kRight]) {
        if (r->link[L::kParent] != n || r->index != L::kRight)
          return *why = "bad right link", false;
        stack.push_back({r, 0, 0});
      } else {
        heights.push_back(0);
      }
      continue;
    }
    const int right_height = heights.back();
    heights.pop_back();
    const int diff = right_height - f.left_height;
    if (diff < -1 || diff > 1) return *why = "out of balance at " + std::to_string(n->key), false;
    if (n->balance != diff) return *why = "wrong balance at " + std::to_string(n->key), false;
    heights.push_back(1 + std::max(right_height, f.left_height));
    stack.pop_back();
  }
  if (!heights.empty()) result = heights.back();
  (void)result;
  if (!std::is_sorted(keys->begin(), keys->end()) ||
      std::adjacent_find(keys->begin(), keys->end()) != keys->end())
    return *why = "keys out of order", false;
  if (keys->size() != t.Count())
    return *why = "count " + std::to_string(t.Count()) + " for " + std::to_string(keys->size()) +
                  " nodes",
           false;
  return true;
}

class AvlTreeTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_cleanups = 0;
  }
};

struct Step {
  bool insert;
  ULONG_PTR key;
};

std::vector<Step> inserts(std::vector<ULONG_PTR> keys) {
  std::vector<Step> out;
  for (ULONG_PTR k : keys) out.push_back({true, k});
  return out;
}

TEST_F(AvlTreeTest, EverySequenceKeepsBalanceAndOrder) {
  std::mt19937 rng(20261216);
  auto range = [](ULONG_PTR from, ULONG_PTR to, long step) {
    std::vector<ULONG_PTR> v;
    for (long k = static_cast<long>(from);
         step > 0 ? k <= static_cast<long>(to) : k >= static_cast<long>(to); k += step)
      v.push_back(static_cast<ULONG_PTR>(k));
    return v;
  };
  auto shuffled = [&](size_t n) {
    std::vector<ULONG_PTR> v = range(1, n, 1);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  };
  // Inserts, then removes in an order that takes roots, leaves or inner nodes.
  auto then_remove = [](std::vector<Step> s, std::vector<ULONG_PTR> keys) {
    for (ULONG_PTR k : keys) s.push_back({false, k});
    return s;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t check_every;
  };
  std::vector<ULONG_PTR> random_keys = shuffled(3000);
  std::vector<ULONG_PTR> random_removes = random_keys;
  std::shuffle(random_removes.begin(), random_removes.end(), rng);
  std::vector<Step> mixed;
  {
    std::vector<ULONG_PTR> present;
    for (int i = 0; i < 6000; ++i) {
      if (present.empty() || rng() % 3) {
        const ULONG_PTR k = rng() % 5000;
        if (std::find(present.begin(), present.end(), k) == present.end()) present.push_back(k);
        mixed.push_back({true, k});
      } else {
        const size_t at = rng() % present.size();
        mixed.push_back({false, present[at]});
        present.erase(present.begin() + static_cast<long>(at));
      }
    }
  }
  std::vector<ULONG_PTR> big = shuffled(100000);
  std::vector<Case> cases = {
      {"ascending", inserts(range(1, 2000, 1)), 1},
      {"descending", inserts(range(2000, 1, -1)), 1},
      {"random", inserts(random_keys), 1},
      {"equal keys", inserts({5, 3, 8, 5, 3, 8, 5, 1, 5}), 1},
      {"removes of leaves", then_remove(inserts(range(1, 1023, 1)), range(1, 1023, 2)), 1},
      {"removes of the root",
       then_remove(inserts(range(1, 512, 1)), {256, 128, 384, 192, 320, 64, 448}), 1},
      {"removes of inner nodes", then_remove(inserts(range(1, 1000, 1)), range(2, 1000, 4)), 1},
      {"random removes", then_remove(inserts(random_keys), random_removes), 1},
      {"mixed", mixed, 1},
      {"100000 keys",
       then_remove(inserts(big), std::vector<ULONG_PTR>(big.begin(), big.begin() + 50000)), 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    std::vector<ULONG_PTR> keys;
    std::string why;
    size_t n = 0;
    for (const Step& s : c.steps) {
      if (s.insert) {
        Tree::Node* node = t.AllocateNode();
        ASSERT_NE(node, nullptr);
        node->payload.value = static_cast<int>(s.key);
        t.Insert(node, s.key);
      } else {
        Tree::Node* node = t.Find(s.key);
        ASSERT_NE(node, nullptr) << s.key;
        t.Remove(node);
        Tree::ReleaseNode(node);
        EXPECT_EQ(t.Find(s.key), nullptr);
      }
      if (++n % c.check_every == 0 || n == c.steps.size()) {
        ASSERT_TRUE(check(t, &keys, &why)) << why << " after step " << n;
      }
    }
    t.Clear();
    EXPECT_EQ(t.Root(), nullptr);
    EXPECT_EQ(t.Count(), 0u);
    EXPECT_EQ(t.Live(), 0);
  }
}

TEST_F(AvlTreeTest, EqualKeyReplacesAndTheOldNodeLivesOnWhileReferenced) {
  Tree t;
  Tree::Node* a = t.AllocateNode();
  a->payload.value = 1;
  t.Insert(a, 42);
  Tree::Node* held = t.Find(42);
  ASSERT_EQ(held, a);
  Tree::Node* b = t.AllocateNode();
  b->payload.value = 2;
  t.Insert(b, 42);
  Tree::Node* found = t.Find(42);
  EXPECT_EQ(found, b);
  Tree::ReleaseNode(found);
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_EQ(t.Live(), 2);
  EXPECT_EQ(g_cleanups, 0);
  EXPECT_EQ(held->payload.value, 1);  // still usable
  Tree::ReleaseNode(held);
  EXPECT_EQ(g_cleanups, 1);
  EXPECT_EQ(t.Live(), 1);

  // The root of a one-node tree.
  t.Remove(b);
  EXPECT_EQ(t.Root(), nullptr);
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Live(), 0);
}

TEST_F(AvlTreeTest, ClearGivesReferencedNodesBackAtTheirRelease) {
  Tree t;
  for (ULONG_PTR k = 1; k <= 100; ++k) t.Insert(t.AllocateNode(), k);
  Tree::Node* kept[] = {t.Find(1), t.Find(50), t.Find(100)};
  t.Clear();
  EXPECT_EQ(t.Root(), nullptr);
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Live(), 3);
  EXPECT_EQ(g_cleanups, 97);
  for (Tree::Node* n : kept) Tree::ReleaseNode(n);
  EXPECT_EQ(t.Live(), 0);
  EXPECT_EQ(g_cleanups, 100);
  // Pool is empty at teardown (the fixture checks).
}

TEST_F(AvlTreeTest, MillionSortedInsertsAndClearOnA64KiBStack) {
  struct Arg {
    bool ok = false;
    ULONG count = 0;
  } arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  auto* t = new Tree;
                  for (ULONG_PTR k = 0; k < 1000000; ++k) t->Insert(t->AllocateNode(), k);
                  a->count = t->Count();
                  Tree::Node* mid = t->Find(500000);
                  a->ok = mid != nullptr;
                  if (mid) Tree::ReleaseNode(mid);
                  t->Clear();
                  a->ok = a->ok && t->Count() == 0 && t->Live() == 0;
                  delete t;
                  return nullptr;
                },
                &arg),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(arg.count, 1000000u);
  EXPECT_TRUE(arg.ok);
}

TEST_F(AvlTreeTest, WarmListMakesNoPoolAllocation) {
  Tree t;
  // Warm: as many nodes as the list keeps, taken and given back.
  std::vector<Tree::Node*> warm;
  for (int i = 0; i < 4; ++i) warm.push_back(t.AllocateNode());
  for (Tree::Node* n : warm) Tree::ReleaseNode(n);
  const uint64_t allocations = rt().allocation_count();
  const ULONG misses = t.Lookaside().L.AllocateMisses;
  for (int round = 0; round < 1000; ++round) {
    for (ULONG_PTR k = 0; k < 4; ++k) t.Insert(t.AllocateNode(), k + 1);
    for (ULONG_PTR k = 0; k < 4; ++k) {
      Tree::Node* n = t.Find(k + 1);
      t.Remove(n);
      Tree::ReleaseNode(n);
    }
  }
  EXPECT_EQ(t.Lookaside().L.AllocateMisses, misses);
  EXPECT_EQ(t.Lookaside().L.TotalAllocates, 4u + 4000u);
  EXPECT_EQ(rt().allocation_count(), allocations);
}

TEST_F(AvlTreeTest, WalkVisitsEveryNodeOnceWithoutChangingTheTree) {
  Tree t;
  std::mt19937 rng(7);
  std::vector<ULONG_PTR> keys;
  for (int i = 0; i < 777; ++i) keys.push_back(rng());
  for (ULONG_PTR k : keys) t.Insert(t.AllocateNode(), k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<ULONG_PTR> seen;
    t.Walk([&](Tree::Node* n) { seen.push_back(n->links.key); });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, keys);
  }
  std::vector<ULONG_PTR> in_order;
  std::string why;
  EXPECT_TRUE(check(t, &in_order, &why)) << why;
}

}  // namespace
}  // namespace vyk::drivers
