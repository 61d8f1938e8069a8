#include "common/path_patterns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The automaton's own tokens, in the reserved units.
constexpr uint32_t TOKEN_ONE_CHAR = 0xFDD0;
constexpr uint32_t TOKEN_NAME_RUN = 0xFDD1;
constexpr uint32_t TOKEN_ANY_RUN = 0xFDD2;
constexpr uint32_t TOKEN_FOLDERS = 0xFDD3;
constexpr uint32_t TOKEN_END = 0xFDD8;
constexpr uint32_t CLASS_OTHER = 0xFDD9;
// A token sequence ends with TOKEN_END and the id; the id is kept apart from
// the units by this bit so that an id never reads as a literal.
constexpr uint32_t kIdToken = 0x10000;

struct CaseTable {
  char16_t map[65536];
  CaseTable() {
    for (uint32_t i = 0; i < 65536; ++i)
      map[i] = static_cast<char16_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  }
};
const CaseTable g_case;

bool IsReserved(char16_t c) { return c >= kPatternReservedFirst && c <= kPatternReservedLast; }

bool AcceptablePattern(std::u16string_view p) {
  if (p.size() > kPatternMaxUnits) return false;
  for (char16_t c : p)
    if (IsReserved(c)) return false;
  return true;
}

template <class T>
T* ArenaArray(PatternArena& arena, size_t count) {
  if (count > SIZE_MAX / sizeof(T)) throw PatternArenaExhausted{};
  return static_cast<T*>(arena.Allocate(count * sizeof(T)));
}

// A skip list in an arena: at most 24 levels, a node's level 1 plus the
// leading zero bits of the list's own linear congruential generator.
template <class Key, class Value>
class SkipList {
 public:
  struct Node {
    Key key;
    Value value;
    uint32_t level;
    Node* next[1];
  };

  explicit SkipList(PatternArena& arena) : arena_(arena) { head_ = NewNode(kMaxLevel); }

  Node* Find(const Key& key) const {
    const Node* x = head_;
    for (int i = kMaxLevel - 1; i >= 0; --i)
      while (x->next[i] && Key::Compare(x->next[i]->key, key) < 0) x = x->next[i];
    Node* n = x->next[0];
    return n && Key::Compare(n->key, key) == 0 ? n : nullptr;
  }

  // The node of the key, a new one (value zeroed) when it was absent.
  Node* Insert(const Key& key, bool* inserted) {
    Node* update[kMaxLevel];
    Node* x = head_;
    for (int i = kMaxLevel - 1; i >= 0; --i) {
      while (x->next[i] && Key::Compare(x->next[i]->key, key) < 0) x = x->next[i];
      update[i] = x;
    }
    Node* n = x->next[0];
    if (n && Key::Compare(n->key, key) == 0) {
      *inserted = false;
      return n;
    }
    const uint32_t level = RandomLevel();
    n = NewNode(level);
    n->key = key;
    for (uint32_t i = 0; i < level; ++i) {
      n->next[i] = update[i]->next[i];
      update[i]->next[i] = n;
    }
    *inserted = true;
    return n;
  }

  Node* First() const { return head_->next[0]; }
  void RemoveFirst() {
    Node* n = head_->next[0];
    if (!n) return;
    for (uint32_t i = 0; i < n->level; ++i) head_->next[i] = n->next[i];
  }

 private:
  static constexpr int kMaxLevel = 24;

  Node* NewNode(uint32_t level) {
    const size_t bytes = sizeof(Node) + (level - 1) * sizeof(Node*);
    auto* n = static_cast<Node*>(arena_.Allocate(bytes));
    std::memset(static_cast<void*>(n), 0, bytes);
    n->level = level;
    return n;
  }
  uint32_t RandomLevel() {
    seed_ = seed_ * 609452321u + 310400873u;
    const uint32_t zeros = seed_ == 0 ? 32 : static_cast<uint32_t>(__builtin_clz(seed_));
    return std::min<uint32_t>(1 + zeros, kMaxLevel);
  }

  PatternArena& arena_;
  Node* head_;
  uint32_t seed_ = 12345678;
};

// Folded pattern texts: by length, then by units.
struct TextKey {
  const char16_t* units;
  uint32_t length;
  static int Compare(const TextKey& a, const TextKey& b) {
    if (a.length != b.length) return a.length < b.length ? -1 : 1;
    for (uint32_t i = 0; i < a.length; ++i)
      if (a.units[i] != b.units[i]) return a.units[i] < b.units[i] ? -1 : 1;
    return 0;
  }
};

// Sorted runs of 32- or 16-bit numbers: by length, then by content.
template <class T>
struct RunKey {
  const T* items;
  uint32_t length;
  static int Compare(const RunKey& a, const RunKey& b) {
    if (a.length != b.length) return a.length < b.length ? -1 : 1;
    for (uint32_t i = 0; i < a.length; ++i)
      if (a.items[i] != b.items[i]) return a.items[i] < b.items[i] ? -1 : 1;
    return 0;
  }
};

struct NumberKey {
  uint32_t n;
  static int Compare(const NumberKey& a, const NumberKey& b) {
    return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
  }
};

struct IdSet {
  uint16_t* ids;
  uint32_t count;
  uint32_t capacity;
};

}  // namespace

class PatternDictionary {
 public:
  explicit PatternDictionary(PatternArena& arena) : arena_(arena), entries_(arena) {}

  // False when the folded text already holds the id.
  bool Add(std::u16string_view pattern, uint16_t id) {
    char16_t folded[kPatternMaxUnits];
    for (size_t i = 0; i < pattern.size(); ++i) folded[i] = g_case.map[pattern[i]];
    TextKey key{folded, static_cast<uint32_t>(pattern.size())};
    auto* node = entries_.Find(key);
    if (!node) {
      char16_t* copy = ArenaArray<char16_t>(arena_, pattern.size());
      if (!pattern.empty()) std::memcpy(copy, folded, pattern.size() * sizeof(char16_t));
      bool inserted;
      node = entries_.Insert(TextKey{copy, key.length}, &inserted);
      ++texts_;
    }
    IdSet& set = node->value;
    uint16_t* at = std::lower_bound(set.ids, set.ids + set.count, id);
    if (at != set.ids + set.count && *at == id) return false;
    const size_t place = static_cast<size_t>(at - set.ids);
    if (set.count == set.capacity) {
      const uint32_t capacity = set.capacity ? set.capacity * 2 : 2;
      uint16_t* grown = ArenaArray<uint16_t>(arena_, capacity);
      if (set.count) std::memcpy(grown, set.ids, set.count * sizeof(uint16_t));
      set.ids = grown;
      set.capacity = capacity;
    }
    std::memmove(set.ids + place + 1, set.ids + place, (set.count - place) * sizeof(uint16_t));
    set.ids[place] = id;
    ++set.count;
    ++pairs_;
    return true;
  }

  using List = SkipList<TextKey, IdSet>;
  const List& entries() const { return entries_; }
  size_t pairs() const { return pairs_; }

 private:
  PatternArena& arena_;
  List entries_;
  size_t texts_ = 0;
  size_t pairs_ = 0;
};

namespace {

// Tokens of one folded text, without TOKEN_END and the id; n + 2 at most.
uint32_t Tokenize(const char16_t* p, uint32_t n, uint32_t* out) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < n;) {
    const char16_t u = p[i];
    if (u == u'*') {
      out[k++] = TOKEN_NAME_RUN;
      ++i;
    } else if (u == u'?') {
      out[k++] = TOKEN_ONE_CHAR;
      ++i;
    } else if (u == u'.' && i == 0) {
      if (n > 3 && p[1] == u'.' && p[2] == u'.' && p[3] == u'\\') {
        out[k++] = TOKEN_ANY_RUN;
        out[k++] = u'\\';
        i = 4;
      } else if (n == 3 && p[1] == u'.' && p[2] == u'.') {
        out[k++] = TOKEN_ANY_RUN;
        break;
      } else {
        out[k++] = u;
        ++i;
      }
    } else if (u == u'\\') {
      const bool dots = i + 3 < n && p[i + 1] == u'.' && p[i + 2] == u'.' && p[i + 3] == u'.';
      if (dots && i + 4 < n && p[i + 4] == u'\\') {
        out[k++] = TOKEN_FOLDERS;
        out[k++] = TOKEN_ANY_RUN;
        out[k++] = u'\\';
        i += 5;
      } else if (dots && i + 4 == n) {
        out[k++] = u'\\';
        out[k++] = TOKEN_ANY_RUN;
        break;
      } else {
        out[k++] = u;
        ++i;
      }
    } else {
      out[k++] = u;
      ++i;
    }
  }
  return k;
}

struct StateRecord {
  const uint32_t* positions;
  uint32_t position_count;
  int32_t default_target;       // a state number or -1
  const uint32_t* transitions;  // pairs (unit, target state or -1)
  uint32_t transition_count;
  const uint16_t* accepts;
  uint32_t accept_count;
};

class Builder {
 public:
  Builder(const PatternDictionary& dictionary, PatternArena& work, PatternArena& result)
      : dictionary_(dictionary),
        work_(work),
        result_(result),
        sets_(work),
        waiting_(work),
        lists_(work) {}

  const PatternAutomaton* Build() {
    LayTokens();
    // The start state: the first position of every sequence.
    uint32_t count = 0;
    for (uint32_t i = 0; i < sequence_count_; ++i) scratch_[count++] = sequence_starts_[i];
    StateFor(scratch_, count);
    while (NumberKey* next = FirstWaiting()) {
      const uint32_t s = next->n;
      waiting_.RemoveFirst();
      Expand(s);
    }
    return Flatten();
  }

 private:
  void LayTokens() {
    size_t total = 0;
    for (auto* e = dictionary_.entries().First(); e; e = e->next[0]) {
      total += (size_t{e->key.length} + 4) * e->value.count;
      sequence_count_ += e->value.count;
    }
    if (total > UINT32_MAX / 2) throw PatternArenaExhausted{};
    tokens_ = ArenaArray<uint32_t>(work_, total + 1);
    sequence_starts_ = ArenaArray<uint32_t>(work_, sequence_count_ + 1);
    uint32_t one[kPatternMaxUnits + 2];
    uint32_t at = 0, seq = 0;
    for (auto* e = dictionary_.entries().First(); e; e = e->next[0]) {
      const uint32_t n = Tokenize(e->key.units, e->key.length, one);
      for (uint32_t j = 0; j < e->value.count; ++j) {
        sequence_starts_[seq++] = at;
        if (n) std::memcpy(tokens_ + at, one, n * sizeof(uint32_t));
        at += n;
        tokens_[at++] = TOKEN_END;
        tokens_[at++] = kIdToken | e->value.ids[j];
      }
    }
    token_count_ = at;
    stamps_ = ArenaArray<uint32_t>(work_, token_count_ + 1);
    std::memset(stamps_, 0, (token_count_ + 1) * sizeof(uint32_t));
    scratch_ = ArenaArray<uint32_t>(work_, token_count_ + 1);
    classes_ = ArenaArray<uint32_t>(work_, token_count_ + 4);
    ids_scratch_ = ArenaArray<uint16_t>(work_, sequence_count_ + 1);
  }

  NumberKey* FirstWaiting() {
    auto* n = waiting_.First();
    return n ? &n->key : nullptr;
  }

  void Add(uint32_t pos) {
    if (stamps_[pos] == stamp_) return;
    stamps_[pos] = stamp_;
    scratch_[scratch_count_++] = pos;
  }

  // Steps one position on c into the scratch set.
  void Step(uint32_t pos, uint32_t c) {
    for (;;) {
      const uint32_t t = tokens_[pos];
      switch (t) {
        case TOKEN_NAME_RUN:
          if (c != u'\\' && c != TOKEN_END) Add(pos);
          ++pos;
          continue;
        case TOKEN_ANY_RUN:
          if (c != TOKEN_END) Add(pos);
          ++pos;
          continue;
        case TOKEN_ONE_CHAR:
          if (c != u'\\' && c != TOKEN_END) Add(pos + 1);
          return;
        case TOKEN_FOLDERS:
          if (c == u'\\') {
            Add(pos + 1);
            Add(pos + 3);
          }
          return;
        default:
          if (t == c) Add(pos + 1);  // a literal or TOKEN_END; never an id
          return;
      }
    }
  }

  void StepAll(const StateRecord& s, uint32_t c) {
    if (++stamp_ == 0) {
      std::memset(stamps_, 0, (token_count_ + 1) * sizeof(uint32_t));
      stamp_ = 1;
    }
    scratch_count_ = 0;
    for (uint32_t i = 0; i < s.position_count; ++i) Step(s.positions[i], c);
  }

  // The state of the scratch set (sorted here), a new one when it is new;
  // -1 for the empty set.
  int32_t StateFor(uint32_t* set, uint32_t count) {
    if (count == 0 && state_count_ > 0) return -1;
    std::sort(set, set + count);
    bool inserted;
    auto* node = sets_.Insert(RunKey<uint32_t>{set, count}, &inserted);
    if (!inserted) return static_cast<int32_t>(node->value);
    if (state_count_ == INT32_MAX) throw PatternArenaExhausted{};
    uint32_t* copy = ArenaArray<uint32_t>(work_, count);
    if (count) std::memcpy(copy, set, count * sizeof(uint32_t));
    node->key.items = copy;
    node->value = state_count_;
    if (state_count_ == state_capacity_) {
      const uint32_t capacity = state_capacity_ ? state_capacity_ * 2 : 64;
      StateRecord* grown = ArenaArray<StateRecord>(work_, capacity);
      if (state_count_) std::memcpy(grown, states_, state_count_ * sizeof(StateRecord));
      states_ = grown;
      state_capacity_ = capacity;
    }
    states_[state_count_] = StateRecord{copy, count, -1, nullptr, 0, nullptr, 0};
    waiting_.Insert(NumberKey{state_count_}, &inserted);
    return static_cast<int32_t>(state_count_++);
  }

  void Expand(uint32_t s) {
    // Literal classes: the first literal of each position past its leading
    // runs, ascending, each once.
    uint32_t nclasses = 0;
    {
      const StateRecord& st = states_[s];
      for (uint32_t i = 0; i < st.position_count; ++i) {
        uint32_t p = st.positions[i];
        while (tokens_[p] == TOKEN_NAME_RUN || tokens_[p] == TOKEN_ANY_RUN) ++p;
        const uint32_t t = tokens_[p];
        if (t < 0x10000 && !IsReserved(static_cast<char16_t>(t)) && t != u'\\')
          classes_[nclasses++] = t;
      }
    }
    std::sort(classes_, classes_ + nclasses);
    nclasses = static_cast<uint32_t>(std::unique(classes_, classes_ + nclasses) - classes_);
    // '\' joins them in its place in the order of units.
    uint32_t* slash = std::lower_bound(classes_, classes_ + nclasses, uint32_t{u'\\'});
    std::memmove(slash + 1, slash, (classes_ + nclasses - slash) * sizeof(uint32_t));
    *slash = u'\\';
    ++nclasses;

    StepAll(states_[s], CLASS_OTHER);
    const int32_t def = StateFor(scratch_, scratch_count_);

    StepAll(states_[s], TOKEN_END);
    uint32_t naccept = 0;
    for (uint32_t i = 0; i < scratch_count_; ++i) {
      const uint32_t t = tokens_[scratch_[i]];
      if (t & kIdToken) ids_scratch_[naccept++] = static_cast<uint16_t>(t);
    }
    std::sort(ids_scratch_, ids_scratch_ + naccept);
    naccept =
        static_cast<uint32_t>(std::unique(ids_scratch_, ids_scratch_ + naccept) - ids_scratch_);
    uint16_t* accepts = ArenaArray<uint16_t>(work_, naccept);
    if (naccept) std::memcpy(accepts, ids_scratch_, naccept * sizeof(uint16_t));

    // Targets go behind the classes in the same buffer: (unit, target).
    uint32_t* pairs = ArenaArray<uint32_t>(work_, size_t{nclasses} * 2);
    uint32_t ntrans = 0;
    for (uint32_t k = 0; k < nclasses; ++k) {
      const uint32_t c = classes_[k];
      StepAll(states_[s], c);
      const int32_t target = StateFor(scratch_, scratch_count_);
      if (target == def) continue;
      pairs[2 * ntrans] = c;
      pairs[2 * ntrans + 1] = static_cast<uint32_t>(target);
      ++ntrans;
    }
    StateRecord& st = states_[s];
    st.default_target = def;
    st.transitions = pairs;
    st.transition_count = ntrans;
    st.accepts = accepts;
    st.accept_count = naccept;
  }

  const PatternAutomaton* Flatten() {
    uint32_t* base = ArenaArray<uint32_t>(work_, state_count_);
    uint64_t cells = 0, id_bound = 1;
    for (uint32_t i = 0; i < state_count_; ++i) {
      base[i] = static_cast<uint32_t>(cells);
      cells += states_[i].transition_count + 2;
      id_bound += states_[i].accept_count + 1;
      if (cells > INT32_MAX || id_bound > INT32_MAX) throw PatternArenaExhausted{};
    }
    int32_t* out = ArenaArray<int32_t>(result_, cells * 2);
    uint16_t* area = ArenaArray<uint16_t>(work_, id_bound);
    uint32_t area_length = 0;
    bool empty_used = false;
    auto target_cell = [&](int32_t state) {
      return state < 0 ? -1 : static_cast<int32_t>(base[state]);
    };
    for (uint32_t i = 0; i < state_count_; ++i) {
      const StateRecord& st = states_[i];
      int32_t* c = out + 2 * size_t{base[i]};
      c[0] = static_cast<int32_t>(st.transition_count);
      c[1] = target_cell(st.default_target);
      bool inserted;
      auto* node = lists_.Insert(RunKey<uint16_t>{st.accepts, st.accept_count}, &inserted);
      if (inserted) {
        node->value = area_length;
        if (st.accept_count)
          std::memcpy(area + area_length, st.accepts, st.accept_count * sizeof(uint16_t));
        area_length += st.accept_count;
        area[area_length++] = kPatternIdEnd;
      }
      if (st.accept_count == 0) empty_used = true;
      c[2] = static_cast<int32_t>(st.accept_count);
      c[3] = static_cast<int32_t>(node->value);
      for (uint32_t t = 0; t < st.transition_count; ++t) {
        c[4 + 2 * t] = static_cast<int32_t>(st.transitions[2 * t]);
        c[5 + 2 * t] = target_cell(static_cast<int32_t>(st.transitions[2 * t + 1]));
      }
    }
    if (!empty_used) area[area_length++] = kPatternIdEnd;
    uint16_t* ids = ArenaArray<uint16_t>(result_, area_length);
    std::memcpy(ids, area, area_length * sizeof(uint16_t));
    void* at = result_.Allocate(sizeof(PatternAutomaton));
    return new (at) PatternAutomaton(out, static_cast<uint32_t>(cells), ids, area_length, 0);
  }

  const PatternDictionary& dictionary_;
  PatternArena& work_;
  PatternArena& result_;
  SkipList<RunKey<uint32_t>, uint32_t> sets_;   // position set -> state
  SkipList<NumberKey, char> waiting_;           // states still to expand
  SkipList<RunKey<uint16_t>, uint32_t> lists_;  // accept list -> id area index

  uint32_t* tokens_ = nullptr;
  uint32_t token_count_ = 0;
  uint32_t* sequence_starts_ = nullptr;
  uint32_t sequence_count_ = 0;
  uint32_t* stamps_ = nullptr;
  uint32_t stamp_ = 0;
  uint32_t* scratch_ = nullptr;
  uint32_t scratch_count_ = 0;
  uint32_t* classes_ = nullptr;
  uint16_t* ids_scratch_ = nullptr;
  StateRecord* states_ = nullptr;
  uint32_t state_count_ = 0;
  uint32_t state_capacity_ = 0;
};

class CountingOutput final : public PatternByteOutput {
 public:
  void Put(uint8_t) override { ++size; }
  void Put(const uint8_t*, size_t count) override { size += count; }
  uint64_t size = 0;
};

class BlockOutput final : public PatternByteOutput {
 public:
  explicit BlockOutput(uint8_t* at) : at_(at) {}
  void Put(uint8_t byte) override { *at_++ = byte; }
  void Put(const uint8_t* bytes, size_t count) override {
    std::memcpy(at_, bytes, count);
    at_ += count;
  }

 private:
  uint8_t* at_;
};

void PutLE32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

char16_t PatternFold(char16_t c) { return g_case.map[c]; }

void* PatternArena::NewBlock(size_t bytes) {
  void* block = allocate_(bytes);
  if (!block) throw PatternArenaExhausted{};
  *static_cast<void**>(block) = head_;
  head_ = block;
  ++blocks_;
  return block;
}

void* PatternArena::Allocate(size_t size) {
  if (size == 0) return nullptr;
  // The link word, and the rounding, are pointer-sized so that records of
  // pointers stay aligned.
  constexpr size_t kAlign = alignof(std::max_align_t) < 8 ? alignof(std::max_align_t) : 8;
  constexpr size_t kHead = sizeof(void*);
  if (size > SIZE_MAX - 2 * kAlign - kHead) throw PatternArenaExhausted{};
  size = (size + kAlign - 1) & ~(kAlign - 1);
  if (size > kBlockSize || (size > kBlockSize / 2 && room_ < size)) {
    // A block of its own, linked behind the current one so that the current
    // block's room stays in use.
    void* block = allocate_(size + kHead);
    if (!block) throw PatternArenaExhausted{};
    if (head_) {
      *static_cast<void**>(block) = *static_cast<void**>(head_);
      *static_cast<void**>(head_) = block;
    } else {
      *static_cast<void**>(block) = nullptr;
      head_ = block;
    }
    ++blocks_;
    return static_cast<char*>(block) + kHead;
  }
  if (room_ < size) {
    char* block = static_cast<char*>(NewBlock(kBlockSize));
    free_ = block + kHead;
    room_ = kBlockSize - kHead;
  }
  void* at = free_;
  free_ += size;
  room_ -= size;
  return at;
}

void PatternArena::Reset() {
  while (head_) {
    void* next = *static_cast<void**>(head_);
    release_(head_);
    head_ = next;
  }
  free_ = nullptr;
  room_ = 0;
  blocks_ = 0;
}

uint32_t PatternAutomaton::Match(const char16_t* path, size_t length, const uint16_t** ids) const {
  int32_t cur = start_;
  for (size_t i = 0; i < length; ++i) {
    const int32_t unit = g_case.map[path[i]];
    const int32_t* head = cells_ + 2 * static_cast<size_t>(cur);
    const int32_t* lo = head + 4;
    size_t n = static_cast<size_t>(head[0]);
    int32_t target = head[1];
    while (n > 0) {
      const size_t half = n / 2;
      const int32_t u = lo[2 * half] & 0xFFFF;
      if (u == unit) {
        target = lo[2 * half + 1];
        break;
      }
      if (u < unit) {
        lo += 2 * (half + 1);
        n -= half + 1;
      } else {
        n = half;
      }
    }
    if (target < 0) return 0;
    cur = target;
  }
  const int32_t* accept = cells_ + 2 * static_cast<size_t>(cur) + 2;
  if (accept[0] == 0) return 0;
  *ids = ids_ + accept[1];
  return static_cast<uint32_t>(accept[0]);
}

uint32_t PatternAutomaton::StateCount() const {
  uint32_t states = 0;
  for (uint64_t b = 0; b < cell_count_; b += static_cast<uint64_t>(cells_[2 * b]) + 2) ++states;
  return states;
}

void PutPackedInt(PatternByteOutput& out, int32_t value) {
  const uint32_t m = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  const uint8_t s = value < 0 ? 0x80 : 0;
  uint8_t b[5];
  size_t n;
  if (m <= 62) {
    b[0] = static_cast<uint8_t>(s + m);
    n = 1;
  } else if (m <= 8190) {
    b[0] = static_cast<uint8_t>(s + 0x40 + (m >> 8));
    b[1] = static_cast<uint8_t>(m);
    n = 2;
  } else if (m <= 1048574) {
    b[0] = static_cast<uint8_t>(s + 0x60 + (m >> 16));
    b[1] = static_cast<uint8_t>(m >> 8);
    b[2] = static_cast<uint8_t>(m);
    n = 3;
  } else if (m <= 134217726) {
    b[0] = static_cast<uint8_t>(s + 0x70 + (m >> 24));
    b[1] = static_cast<uint8_t>(m >> 16);
    b[2] = static_cast<uint8_t>(m >> 8);
    b[3] = static_cast<uint8_t>(m);
    n = 4;
  } else {
    b[0] = static_cast<uint8_t>(s + 0x78);
    b[1] = static_cast<uint8_t>(m >> 24);
    b[2] = static_cast<uint8_t>(m >> 16);
    b[3] = static_cast<uint8_t>(m >> 8);
    b[4] = static_cast<uint8_t>(m);
    n = 5;
  }
  if (n == 1)
    out.Put(b[0]);
  else
    out.Put(b, n);
}

bool GetPackedInt(const uint8_t* bytes, size_t size, size_t* pos, int32_t* value) {
  if (*pos >= size) return false;
  const uint8_t head = bytes[(*pos)++];
  const bool negative = head & 0x80;
  const uint8_t h = head & 0x7F;
  uint32_t m;
  size_t more;
  if (h < 0x40) {
    m = h;
    more = 0;
  } else if (h < 0x60) {
    m = h - 0x40u;
    more = 1;
  } else if (h < 0x70) {
    m = h - 0x60u;
    more = 2;
  } else if (h < 0x78) {
    m = h - 0x70u;
    more = 3;
  } else if (h == 0x78) {
    m = 0;
    more = 4;
  } else {
    return false;
  }
  if (size - *pos < more) return false;
  for (size_t i = 0; i < more; ++i) m = (m << 8) | bytes[(*pos)++];
  if (negative ? m > 0x80000000u : m > 0x7FFFFFFFu) return false;
  *value = negative ? static_cast<int32_t>(0u - m) : static_cast<int32_t>(m);
  return true;
}

void SerializePatternAutomaton(const PatternAutomaton& a, PatternByteOutput& out) {
  PutPackedInt(out, static_cast<int32_t>(a.cell_count()));
  PutPackedInt(out, static_cast<int32_t>(a.id_count()));
  PutPackedInt(out, a.start());
  for (size_t i = 0; i < 2 * size_t{a.cell_count()}; ++i) PutPackedInt(out, a.cells()[i]);
  for (uint32_t i = 0; i < a.id_count(); ++i) PutPackedInt(out, a.ids()[i]);
  out.Flush();
}

bool CompileRegExp(const std::u16string& name, const std::vector<std::u16string>& patterns,
                   const std::vector<uint16_t>& ids, RegExpAllocate allocate, RegExpRelease release,
                   void** out, uint32_t* out_size) {
  if (patterns.size() != ids.size() || !allocate || !release) return false;
  for (size_t i = 0; i < patterns.size(); ++i)
    if (ids[i] == kPatternIdEnd || !AcceptablePattern(patterns[i])) return false;
  try {
    PatternArena work(allocate, release);
    PatternArena result(allocate, release);
    auto* dictionary = new (work.Allocate(sizeof(PatternDictionary))) PatternDictionary(work);
    for (size_t i = 0; i < patterns.size(); ++i) dictionary->Add(patterns[i], ids[i]);
    Builder builder(*dictionary, work, result);
    const PatternAutomaton* automaton = builder.Build();
    CountingOutput counted;
    SerializePatternAutomaton(*automaton, counted);
    if (counted.size > UINT32_MAX - kPatternGroupHeadSize) return false;
    const uint32_t total = static_cast<uint32_t>(kPatternGroupHeadSize + counted.size);
    *out_size = total;
    auto* block = static_cast<uint8_t*>(allocate(total));
    *out = block;
    if (!block) return false;
    std::memset(block, 0, kPatternGroupHeadSize);
    PutLE32(block, total);
    const size_t units = std::min(name.size(), kPatternGroupNameUnits);
    for (size_t i = 0; i < units; ++i) {
      block[4 + 2 * i] = static_cast<uint8_t>(name[i]);
      block[5 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
    }
    BlockOutput body(block + kPatternGroupHeadSize);
    SerializePatternAutomaton(*automaton, body);
    return true;
  } catch (const PatternArenaExhausted&) {
    return false;
  }
}

bool LoadedPatternGroup::Load(const void* data, size_t size) {
  loaded_ = false;
  cells_.clear();
  ids_.clear();
  name_.clear();
  automaton_ = PatternAutomaton(nullptr, 0, nullptr, 0, -1);
  if (!data || size < kPatternGroupHeadSize) return false;
  const auto* b = static_cast<const uint8_t*>(data);
  const uint32_t total =
      uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  if (total != size) return false;
  std::u16string name;
  for (size_t i = 0; i < kPatternGroupNameUnits; ++i) {
    const char16_t u = static_cast<char16_t>(b[4 + 2 * i] | b[5 + 2 * i] << 8);
    if (!u) break;
    name.push_back(u);
  }
  const uint8_t* s = b + kPatternGroupHeadSize;
  const size_t n = size - kPatternGroupHeadSize;
  size_t pos = 0;
  int32_t ncells, nids, start;
  if (!GetPackedInt(s, n, &pos, &ncells) || !GetPackedInt(s, n, &pos, &nids) ||
      !GetPackedInt(s, n, &pos, &start))
    return false;
  // Every cell word and id unit takes at least one byte of what is left.
  if (ncells < 2 || nids < 1 || 2 * uint64_t(ncells) + uint64_t(nids) > n - pos) return false;
  std::vector<int32_t> cells(2 * size_t(ncells));
  for (auto& w : cells)
    if (!GetPackedInt(s, n, &pos, &w)) return false;
  std::vector<uint16_t> ids(static_cast<size_t>(nids));
  for (auto& id : ids) {
    int32_t v;
    if (!GetPackedInt(s, n, &pos, &v) || v < 0 || v > 0xFFFF) return false;
    id = static_cast<uint16_t>(v);
  }
  if (pos != n) return false;
  // The states lie end to end from cell 0.
  std::vector<bool> is_base(static_cast<size_t>(ncells), false);
  for (int64_t at = 0; at < ncells;) {
    const int32_t trans = cells[2 * at];
    if (trans < 0 || trans > ncells - at - 2) return false;
    is_base[at] = true;
    at += int64_t{trans} + 2;
  }
  auto target_ok = [&](int32_t t) { return t == -1 || (t >= 0 && t < ncells && is_base[t]); };
  if (start < 0 || start >= ncells || !is_base[start]) return false;
  for (int64_t at = 0; at < ncells;) {
    const int32_t* c = &cells[2 * at];
    const int32_t trans = c[0];
    if (!target_ok(c[1])) return false;
    const int32_t count = c[2], index = c[3];
    if (count < 0 || index < 0 || int64_t{index} + count >= nids) return false;
    for (int32_t i = 0; i < count; ++i)
      if (ids[index + i] == kPatternIdEnd) return false;
    if (ids[index + count] != kPatternIdEnd) return false;
    int32_t previous = -1;
    for (int32_t t = 0; t < trans; ++t) {
      const int32_t unit = c[4 + 2 * t];
      if (unit < 0 || unit > 0xFFFF || unit <= previous || !target_ok(c[5 + 2 * t])) return false;
      previous = unit;
    }
    at += int64_t{trans} + 2;
  }
  cells_ = std::move(cells);
  ids_ = std::move(ids);
  name_ = std::move(name);
  automaton_ = PatternAutomaton(cells_.data(), static_cast<uint32_t>(ncells), ids_.data(),
                                static_cast<uint32_t>(nids), start);
  loaded_ = true;
  return true;
}

std::vector<uint16_t> LoadedPatternGroup::Match(std::u16string_view path) const {
  if (!loaded_) return {};
  const uint16_t* ids = nullptr;
  const uint32_t n = automaton_.Match(path.data(), path.size(), &ids);
  std::vector<uint16_t> out(ids, ids + n);
  std::sort(out.begin(), out.end());
  return out;
}

RegExpSet::RegExpSet() : work_(std::malloc, std::free), result_(std::malloc, std::free) {}

RegExpSet::~RegExpSet() = default;

uint32_t RegExpSet::Add(std::u16string_view pattern) {
  if (!AcceptablePattern(pattern) || count_ >= kPatternIdEnd - 1) {
    refused_ = true;
    return kRefused;
  }
  try {
    if (!dictionary_)
      dictionary_ = new (work_.Allocate(sizeof(PatternDictionary))) PatternDictionary(work_);
    dictionary_->Add(pattern, static_cast<uint16_t>(count_ + 1));
  } catch (const PatternArenaExhausted&) {
    refused_ = true;
    return kRefused;
  }
  return count_++;
}

bool RegExpSet::Compile() {
  if (refused_) return false;
  try {
    if (!dictionary_)
      dictionary_ = new (work_.Allocate(sizeof(PatternDictionary))) PatternDictionary(work_);
    automaton_ = nullptr;
    result_.Reset();
    Builder builder(*dictionary_, work_, result_);
    automaton_ = builder.Build();
    return true;
  } catch (const PatternArenaExhausted&) {
    automaton_ = nullptr;
    result_.Reset();
    return false;
  }
}

bool RegExpSet::Match(std::u16string_view path) const {
  const uint16_t* ids;
  return automaton_ && automaton_->Match(path.data(), path.size(), &ids) > 0;
}
