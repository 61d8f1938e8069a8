// RegExpSet: an in-memory set of path patterns ('?' one character, '*' any
// run within one name, "..." any number of folders; matched without case).
// The path pattern automaton of the monitoring engine fills it through
// SetRegExpSetEngine; until it does, a plain matcher of the same syntax
// stands behind it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class RegExpSetEngine {
 public:
  virtual ~RegExpSetEngine() = default;
  // The patterns with their sequential ids; false when they cannot be
  // compiled.
  virtual bool Compile(const std::vector<std::u16string>& patterns) = 0;
  virtual bool Match(std::u16string_view path) const = 0;
};
using RegExpSetEngineFactory = std::function<std::unique_ptr<RegExpSetEngine>()>;
// Null puts the plain matcher back.
void SetRegExpSetEngine(RegExpSetEngineFactory factory);

class RegExpSet {
 public:
  RegExpSet();
  ~RegExpSet();
  RegExpSet(const RegExpSet&) = delete;
  RegExpSet& operator=(const RegExpSet&) = delete;

  // The pattern gets the next sequential id (from 0).
  uint32_t Add(std::u16string_view pattern);
  bool Compile();
  // False before a successful Compile.
  bool Match(std::u16string_view path) const;

 private:
  std::vector<std::u16string> patterns_;
  std::unique_ptr<RegExpSetEngine> engine_;
  bool compiled_ = false;
};

// Lower-cases the text in place, one code unit at a time.
void LowerCaseInPlace(std::u16string& text);
