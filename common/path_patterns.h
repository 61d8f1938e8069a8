// The path pattern automaton: lists of path patterns, each with a 16-bit id,
// compiled into one deterministic automaton that answers, for a whole path,
// the ids of every pattern that matches it.
//
// Syntax: '?' one unit other than '\', '*' any run without '\', the whole
// pattern "..." any path, "...\" at the start any run ending in '\',
// "\...\" one '\' or '\' any run '\', "\..." at the end '\' and any run.
// Only 'A'-'Z' are folded (to 'a'-'z'); '\' is the one separator. A pattern
// matches only a whole path.
//
// Two forms share one builder: CompileRegExp serializes the automaton into a
// group block for the drivers (LoadPatternGroup reads one back), RegExpSet
// matches in memory. Nothing here locks: a set or a compilation belongs to
// one thread while it is built; matching only reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using RegExpAllocate = void* (*)(size_t size);
using RegExpRelease = void (*)(void* block);

// Folds one unit as patterns and paths are compared: 'A'-'Z' to lower case.
char16_t PatternFold(char16_t c);

constexpr size_t kPatternMaxUnits = 1026;
// Ids end accept lists in the serialized form, so 0xFFFF is never an id.
constexpr uint16_t kPatternIdEnd = 0xFFFF;
// Units the automaton keeps for its own tokens; a pattern holding one is
// refused.
constexpr char16_t kPatternReservedFirst = 0xFDD0;
constexpr char16_t kPatternReservedLast = 0xFDDF;
constexpr size_t kPatternGroupNameUnits = 256;
constexpr size_t kPatternGroupHeadSize = 4 + 2 * kPatternGroupNameUnits;

// Blocks of 16,000 bytes from the caller's functions; a request of more than
// 16,000 bytes, or of more than 8,000 when the current block has less room,
// gets a block of its own. Nothing goes back singly: destruction (or Reset)
// hands every block back. A failed allocate throws PatternArenaExhausted,
// which the compile entry points turn into a failed compile.
class PatternArena {
 public:
  PatternArena(RegExpAllocate allocate, RegExpRelease release)
      : allocate_(allocate), release_(release) {}
  virtual ~PatternArena() { Reset(); }
  PatternArena(const PatternArena&) = delete;
  PatternArena& operator=(const PatternArena&) = delete;

  // Null for 0 bytes; otherwise aligned for any of the builder's records.
  virtual void* Allocate(size_t size);
  void Reset();
  size_t BlockCount() const { return blocks_; }

  static constexpr size_t kBlockSize = 16000;

 private:
  void* NewBlock(size_t bytes);

  RegExpAllocate allocate_;
  RegExpRelease release_;
  void* head_ = nullptr;  // every block, linked through its first word
  char* free_ = nullptr;  // room left in the current block
  size_t room_ = 0;
  size_t blocks_ = 0;
};

struct PatternArenaExhausted {};

// The automaton, the same in memory and in the serialized stream: cells of
// two signed 32-bit words, a start cell and the id area. A state at base cell
// b: cells[b] = (transitions, default target), cells[b+1] = (accepted ids,
// index in the id area), then one cell (unit, target) per transition in
// ascending order of the unit. Targets are base cells or -1.
class PatternAutomaton {
 public:
  PatternAutomaton(const int32_t* cells, uint32_t cell_count, const uint16_t* ids,
                   uint32_t id_count, int32_t start)
      : cells_(cells), cell_count_(cell_count), ids_(ids), id_count_(id_count), start_(start) {}
  virtual ~PatternAutomaton() = default;

  // The number of ids accepted for the whole path, *ids pointing at the
  // first of them; 0 when the path matches nothing.
  virtual uint32_t Match(const char16_t* path, size_t length, const uint16_t** ids) const;

  const int32_t* cells() const { return cells_; }  // 2 words a cell
  uint32_t cell_count() const { return cell_count_; }
  const uint16_t* ids() const { return ids_; }
  uint32_t id_count() const { return id_count_; }
  int32_t start() const { return start_; }
  uint32_t StateCount() const;

 private:
  const int32_t* cells_;
  uint32_t cell_count_;
  const uint16_t* ids_;
  uint32_t id_count_;
  int32_t start_;
};

// Where the serializer writes: one byte, a run of bytes, and a third
// operation that does nothing.
class PatternByteOutput {
 public:
  virtual ~PatternByteOutput() = default;
  virtual void Put(uint8_t byte) = 0;
  virtual void Put(const uint8_t* bytes, size_t count) = 0;
  virtual void Flush() {}
};

// PackedInt: one to five bytes for a signed 32-bit value, mostly one.
void PutPackedInt(PatternByteOutput& out, int32_t value);
// Reads one value at *pos, advancing it; false past the end or for a head
// byte that starts no encoding or a value beyond 32 bits.
bool GetPackedInt(const uint8_t* bytes, size_t size, size_t* pos, int32_t* value);

// Serializes: cell count, id area length, start, every cell's two words, the
// id area.
void SerializePatternAutomaton(const PatternAutomaton& automaton, PatternByteOutput& out);

// CompileRegExp: the named group of patterns with their ids (one id a
// pattern, in order; a repeated text collects its ids) into one block from
// allocate: {u32 total size; the name in 256 units, zero-filled, cut with no
// terminator}, then the serialized automaton. *out_size is its size; the
// caller frees the block with release. False, with nothing handed over, when
// the lists differ in length, an id is 0xFFFF, a pattern is longer than 1026
// units or holds a reserved unit, or memory runs out; when only the result
// block cannot be had, *out is null and *out_size already set.
bool CompileRegExp(const std::u16string& name, const std::vector<std::u16string>& patterns,
                   const std::vector<uint16_t>& ids, RegExpAllocate allocate, RegExpRelease release,
                   void** out, uint32_t* out_size);

// A compiled group read back from its block, as the drivers read it: every
// count, cell, target and id index is checked against the stream, and the
// automaton matches without being built again.
class LoadedPatternGroup {
 public:
  LoadedPatternGroup() = default;
  LoadedPatternGroup(const LoadedPatternGroup&) = delete;
  LoadedPatternGroup& operator=(const LoadedPatternGroup&) = delete;

  // False, leaving the object empty, for anything but one whole, coherent
  // group of exactly `size` bytes.
  bool Load(const void* data, size_t size);
  bool loaded() const { return loaded_; }
  const std::u16string& name() const { return name_; }
  // Null until Load succeeded.
  const PatternAutomaton* automaton() const { return loaded_ ? &automaton_ : nullptr; }
  // The matching ids, ascending; empty when nothing matches or not loaded.
  std::vector<uint16_t> Match(std::u16string_view path) const;

 private:
  std::vector<int32_t> cells_;
  std::vector<uint16_t> ids_;
  std::u16string name_;
  PatternAutomaton automaton_{nullptr, 0, nullptr, 0, -1};
  bool loaded_ = false;
};

class PatternDictionary;

// An in-memory set of patterns. Add gives each pattern the next id; inside,
// the patterns are numbered 1, 2, 3 ... Patterns are added before Compile;
// a later Add leaves a compiled automaton as it was.
class RegExpSet {
 public:
  RegExpSet();
  ~RegExpSet();
  RegExpSet(const RegExpSet&) = delete;
  RegExpSet& operator=(const RegExpSet&) = delete;

  static constexpr uint32_t kRefused = UINT32_MAX;
  // The pattern's sequential id from 0, or kRefused (and then Compile fails)
  // for a pattern longer than 1026 units, one holding a reserved unit, or a
  // 65,535th pattern.
  uint32_t Add(std::u16string_view pattern);
  // False when no automaton could be built.
  bool Compile();
  // False before a successful Compile.
  bool Match(std::u16string_view path) const;
  // The compiled automaton, null before Compile.
  const PatternAutomaton* automaton() const { return automaton_; }

 private:
  PatternArena work_;
  PatternArena result_;
  PatternDictionary* dictionary_ = nullptr;  // in work_
  const PatternAutomaton* automaton_ = nullptr;
  uint32_t count_ = 0;
  bool refused_ = false;
};
