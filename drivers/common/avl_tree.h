// The drivers' lookup tables: AVL trees of reference-counted nodes that come
// from a per-tree nonpaged lookaside list (tag "AvlT"), so that inserting and
// removing entries on a hot path costs no pool allocation once the list is
// warm. No operation recurses over the tree's height.
//
// The tree has no lock of its own: callers hold their table's lock, shared
// for Find, exclusive for Insert, Remove and Clear. References and the live
// count move with interlocked operations, so ReleaseNode may run without it.
//
// A node is a payload followed by its links. Traits give the key order and
// what a node's payload is at allocation and when its last reference goes:
//   static int Compare(const Key& a, const Key& b);  // <0, 0, >0
//   static void Init(Payload& p);
//   static void Cleanup(Payload& p);
#pragma once
#include <cstring>

#include "platform/kernel/ntddk.h"

namespace vyk::drivers {

constexpr ULONG kAvlTreeTag = POOL_TAG("AvlT");

template <typename Key>
struct AvlLinks {
  enum { kLeft = 0, kParent = 1, kRight = 2 };
  void* payload;  // the node itself
  volatile LONG refs;
  Key key;
  LONG balance;  // height of the right subtree minus that of the left
  ULONG index;   // kLeft or kRight: the side of the parent it hangs on (kLeft for the root)
  AvlLinks* link[3];
  UCHAR left_done;  // walk state
  UCHAR right_done;
  void* tree;
};

// Keys that are addresses, compared as unsigned numbers; payloads that need
// nothing at allocation or release.
template <typename Payload, typename Key = ULONG_PTR>
struct AvlDefaultTraits {
  static int Compare(const Key& a, const Key& b) { return a < b ? -1 : (b < a ? 1 : 0); }
  static void Init(Payload&) {}
  static void Cleanup(Payload&) {}
};

template <typename Payload, typename Key = ULONG_PTR,
          typename Traits = AvlDefaultTraits<Payload, Key>>
class AvlTree {
 public:
  using Links = AvlLinks<Key>;
  struct Node {
    Payload payload;
    Links links;
  };

  AvlTree() { InitList(); }
  ~AvlTree() { Clear(); }
  AvlTree(const AvlTree&) = delete;
  AvlTree& operator=(const AvlTree&) = delete;

  // A new node with one reference, or null when the pool has none.
  Node* AllocateNode() {
    if (list_deleted_) InitList();
    auto* n = static_cast<Node*>(ExAllocateFromNPagedLookasideList(&list_));
    if (!n) return nullptr;
    std::memset(static_cast<void*>(n), 0, sizeof(Node));
    n->links.payload = n;
    n->links.refs = 1;
    n->links.tree = this;
    InterlockedIncrement(&live_);
    Traits::Init(n->payload);
    return n;
  }

  // Links the node (the tree takes the caller's reference). A node of an
  // equal key is removed first, so the new one replaces it.
  Node* Insert(Node* node, const Key& key) {
    Links* n = &node->links;
    for (;;) {
      n->key = key;
      n->link[0] = n->link[1] = n->link[2] = nullptr;
      n->balance = 0;
      n->index = Links::kLeft;
      Links* parent = nullptr;
      ULONG side = Links::kLeft;
      Links* cur = root_;
      while (cur) {
        const int c = Traits::Compare(key, cur->key);
        if (c == 0) break;
        parent = cur;
        side = c < 0 ? Links::kLeft : Links::kRight;
        cur = cur->link[side];
      }
      if (cur) {
        Remove(static_cast<Node*>(cur->payload));
        continue;
      }
      SetChild(parent, side, n);
      ++count_;
      for (Links* x = parent; x;) {
        const LONG before = x->balance;
        x->balance += side == Links::kRight ? 1 : -1;
        if (x->balance == 2 || x->balance == -2) {
          Rebalance(x);
          break;
        }
        if (before != 0) break;
        side = x->index;
        x = x->link[Links::kParent];
      }
      return node;
    }
  }

  // The node of the key with one more reference, or null.
  Node* Find(const Key& key) const {
    for (Links* cur = root_; cur;) {
      const int c = Traits::Compare(key, cur->key);
      if (c == 0) {
        InterlockedIncrement(&cur->refs);
        return static_cast<Node*>(cur->payload);
      }
      cur = cur->link[c < 0 ? Links::kLeft : Links::kRight];
    }
    return nullptr;
  }

  // Unlinks the node and drops the tree's reference.
  void Remove(Node* node) {
    Links* n = &node->links;
    Links* parent = n->link[Links::kParent];
    Links* start = nullptr;
    ULONG side = Links::kLeft;
    if (Links* r = n->link[Links::kRight]) {
      if (r->link[Links::kLeft]) {
        Links* s = r;
        while (s->link[Links::kLeft]) s = s->link[Links::kLeft];
        Links* sp = s->link[Links::kParent];
        SetChild(sp, Links::kLeft, s->link[Links::kRight]);
        s->link[Links::kLeft] = nullptr;
        s->link[Links::kRight] = nullptr;
        Adopt(s, Links::kLeft, n->link[Links::kLeft]);
        Adopt(s, Links::kRight, n->link[Links::kRight]);
        s->balance = n->balance;
        SetChild(parent, n->index, s);
        start = sp;
        side = Links::kLeft;
      } else {
        Adopt(r, Links::kLeft, n->link[Links::kLeft]);
        r->balance = n->balance;
        SetChild(parent, n->index, r);
        start = r;
        side = Links::kRight;
      }
    } else {
      start = parent;
      side = n->index;
      SetChild(parent, n->index, n->link[Links::kLeft]);
    }
    n->link[0] = n->link[1] = n->link[2] = nullptr;
    --count_;
    for (Links* x = start; x;) {
      x->balance += side == Links::kRight ? -1 : 1;
      if (x->balance == 2 || x->balance == -2) x = Rebalance(x);
      if (x->balance != 0) break;
      side = x->index;
      x = x->link[Links::kParent];
    }
    ReleaseNode(node);
  }

  // Drops one reference; at the last the payload is cleaned up and the
  // node goes back to its tree's list (to the pool once the list is gone).
  static void ReleaseNode(Node* node) {
    if (InterlockedDecrement(&node->links.refs) != 0) return;
    auto* tree = static_cast<AvlTree*>(node->links.tree);
    Traits::Cleanup(node->payload);
    InterlockedDecrement(&tree->live_);
    if (tree->list_deleted_)
      ExFreePoolWithTag(node, kAvlTreeTag);
    else
      ExFreeToNPagedLookasideList(&tree->list_, node);
  }

  // Empties the tree without recursion (rotating left children up) and
  // deletes the lookaside list. Nodes still referenced elsewhere go back
  // when their holders release them.
  void Clear() {
    Links* cur = root_;
    while (cur) {
      if (Links* c = cur->link[Links::kLeft]) {
        SetChild(cur, Links::kLeft, c->link[Links::kRight]);
        c->link[Links::kRight] = cur;
        cur->link[Links::kParent] = c;
        cur->index = Links::kRight;
        c->link[Links::kParent] = nullptr;
        c->index = Links::kLeft;
        root_ = c;
        cur = c;
        continue;
      }
      Links* next = cur->link[Links::kRight];
      if (next) {
        next->link[Links::kParent] = nullptr;
        next->index = Links::kLeft;
      }
      root_ = next;
      cur->link[0] = cur->link[1] = cur->link[2] = nullptr;
      --count_;
      ReleaseNode(static_cast<Node*>(cur->payload));
      cur = next;
    }
    if (!list_deleted_) {
      list_deleted_ = true;
      ExDeleteNPagedLookasideList(&list_);
    }
  }

  // Visits every node in pre-order, iteratively (the walk bytes of each node
  // are cleared when the walk first arrives at it). visit must not change
  // the tree.
  template <typename Visit>
  void Walk(Visit&& visit) {
    Links* cur = root_;
    if (!cur) return;
    cur->left_done = cur->right_done = 0;
    visit(static_cast<Node*>(cur->payload));
    while (cur) {
      Links* next = nullptr;
      if (!cur->left_done && cur->link[Links::kLeft]) {
        cur->left_done = 1;
        next = cur->link[Links::kLeft];
      } else if (!cur->right_done && cur->link[Links::kRight]) {
        cur->right_done = 1;
        next = cur->link[Links::kRight];
      }
      if (!next) {
        cur = cur->link[Links::kParent];
        continue;
      }
      cur = next;
      cur->left_done = cur->right_done = 0;
      visit(static_cast<Node*>(cur->payload));
    }
  }

  Links* Root() const { return root_; }
  ULONG Count() const { return count_; }
  LONG Live() const { return live_; }
  const NPAGED_LOOKASIDE_LIST& Lookaside() const { return list_; }

  // RotateLeft/RotateRight: the node's child on the other side takes its
  // place; returns that child.
  Links* RotateLeft(Links* n) {
    Links* r = n->link[Links::kRight];
    Links* parent = n->link[Links::kParent];
    const ULONG side = n->index;
    SetChild(n, Links::kRight, r->link[Links::kLeft]);
    SetChild(r, Links::kLeft, n);
    SetChild(parent, side, r);
    n->balance = n->balance - 1 - (r->balance > 0 ? r->balance : 0);
    r->balance = r->balance - 1 + (n->balance < 0 ? n->balance : 0);
    return r;
  }
  Links* RotateRight(Links* n) {
    Links* l = n->link[Links::kLeft];
    Links* parent = n->link[Links::kParent];
    const ULONG side = n->index;
    SetChild(n, Links::kLeft, l->link[Links::kRight]);
    SetChild(l, Links::kRight, n);
    SetChild(parent, side, l);
    n->balance = n->balance + 1 - (l->balance < 0 ? l->balance : 0);
    l->balance = l->balance + 1 + (n->balance > 0 ? n->balance : 0);
    return l;
  }

 private:
  void InitList() {
    ExInitializeNPagedLookasideList(&list_, nullptr, nullptr, 0, sizeof(Node), kAvlTreeTag, 0);
    list_deleted_ = false;
  }
  // child becomes parent's child on side (the root when parent is null).
  void SetChild(Links* parent, ULONG side, Links* child) {
    if (parent)
      parent->link[side] = child;
    else
      root_ = child;
    if (child) {
      child->link[Links::kParent] = parent;
      child->index = parent ? side : static_cast<ULONG>(Links::kLeft);
    }
  }
  void Adopt(Links* parent, ULONG side, Links* child) {
    parent->link[side] = child;
    if (child) {
      child->link[Links::kParent] = parent;
      child->index = side;
    }
  }
  // A node at +2 or -2: one or two rotations; returns the subtree's new top.
  Links* Rebalance(Links* x) {
    if (x->balance > 0) {
      if (x->link[Links::kRight]->balance < 0) RotateRight(x->link[Links::kRight]);
      return RotateLeft(x);
    }
    if (x->link[Links::kLeft]->balance > 0) RotateLeft(x->link[Links::kLeft]);
    return RotateRight(x);
  }

  Links* root_ = nullptr;
  NPAGED_LOOKASIDE_LIST list_;
  bool list_deleted_ = false;
  volatile LONG live_ = 0;  // nodes taken from the list and not given back
  ULONG count_ = 0;         // nodes linked into the tree
};

}  // namespace vyk::drivers
