// Regular expressions over UTF-16 text: a forgiving Perl-like syntax compiled
// into a tree of matching nodes, matched by depth-first backtracking against
// the whole text. Patterns and values may come from outside, so a match is
// bounded in steps and in nesting depth and fails with a reason instead of
// running away.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace regex_detail {
class Node;
class GroupNode;
class Parser;

// One capture pass of a group: the trail of these is undone last-in first-out
// as the matcher backtracks.
struct Capture {
  int group;
  int start;
  int end;   // -1 while the group is still open
  int prev;  // the group's previous trail slot, restored on undo
};

// All mutable state of one match; nodes read and change it, the pattern never.
struct MatchState {
  const char16_t* text = nullptr;
  int length = 0;
  int pos = 0;
  int start = 0;
  int last_end = -1;
  std::vector<int> stack;      // backtrack frames pushed by nodes
  std::vector<Capture> trail;  // capture passes in order of entry
  std::vector<int> index;      // per group number: trail slot or -1
  uint64_t steps = 0;
  uint64_t step_limit = 0;
  int depth = 0;
  int depth_limit = 0;
};
}  // namespace regex_detail

enum class MatchStatus {
  Matched,
  NoMatch,
  StepLimit,       // the step budget ran out: treat the text as not matching
  DepthLimit,      // recursion in the pattern nested too deeply
  PatternTooDeep,  // the pattern nests groups beyond what is compiled
  TextTooLong,     // positions are 32-bit
};

const char* MatchStatusText(MatchStatus s);

// Element 0 is 1, element 1 the highest group number h, then start and end of
// groups 0..h (-1, -1 for a group that took no part). Empty when no match.
class MatchResults {
 public:
  bool matched() const { return !values_.empty(); }
  explicit operator bool() const { return matched(); }
  MatchStatus status() const { return status_; }
  const std::vector<int>& values() const { return values_; }
  int highest_group() const { return matched() ? values_[1] : -1; }
  int start(int group) const { return at(2 + 2 * group); }
  int end(int group) const { return at(3 + 2 * group); }

 private:
  friend class RegexPattern;
  int at(int i) const { return i >= 2 && i < static_cast<int>(values_.size()) ? values_[i] : -1; }
  std::vector<int> values_;
  MatchStatus status_ = MatchStatus::NoMatch;
};

// Match state reusable across matches by one thread at a time. At the
// default depth limit a match needs about 192 KiB of the calling thread's
// stack (optimised build; sanitizer builds need several times more).
class RegexContext {
 public:
  // Each node entered or resumed, and each character a repetition scans,
  // counts as a step.
  static constexpr uint64_t kDefaultStepLimit = 1'000'000;
  static constexpr int kDefaultDepthLimit = 1500;

  void set_step_limit(uint64_t steps) { step_limit_ = steps ? steps : kDefaultStepLimit; }
  void set_depth_limit(int depth) { depth_limit_ = depth > 0 ? depth : kDefaultDepthLimit; }
  uint64_t steps_used() const { return state_.steps; }

 private:
  friend class RegexPattern;
  regex_detail::MatchState state_;
  uint64_t step_limit_ = kDefaultStepLimit;
  int depth_limit_ = kDefaultDepthLimit;
};

class RegexPattern {
 public:
  // Flag word bits. Inline options may set and clear the first four only.
  static constexpr int SingleLine = 1;  // '.' also matches line feed
  static constexpr int MultiLine = 2;   // '^' and '$' work on lines
  static constexpr int Global = 4;      // \G is where matching started
  static constexpr int IgnoreCase = 8;
  static constexpr int RightToLeft = 16;
  static constexpr int Extended = 32;  // white space and '#' comments ignored

  // Groups nested deeper than this leave the pattern unusable
  // (PatternTooDeep) rather than risking the stack.
  static constexpr int kMaxNesting = 200;

  RegexPattern();
  ~RegexPattern();
  RegexPattern(const RegexPattern&) = delete;
  RegexPattern& operator=(const RegexPattern&) = delete;

  // Never fails on odd syntax; a null pattern leaves an empty pattern that
  // matches nothing. Throws std::bad_alloc (pattern left empty) when memory
  // runs out.
  void Compile(const char16_t* pattern, int flags = 0);
  void Compile(std::u16string_view pattern, int flags = 0);

  // Whole-text match: the pattern must span the text from its first to its
  // last character. Match measures text up to its NUL.
  MatchResults Match(const char16_t* text) const;
  MatchResults MatchWhole(std::u16string_view text, RegexContext* ctx = nullptr) const;

  bool compiled() const { return root_ != nullptr; }
  bool too_deep() const { return too_deep_; }
  int highest_group() const { return highest_group_; }
  int flags() const { return flags_; }

 private:
  friend class regex_detail::Parser;
  void Clear();

  std::vector<std::unique_ptr<regex_detail::Node>> nodes_;  // owns every node
  const regex_detail::Node* root_ = nullptr;
  std::vector<regex_detail::GroupNode*> groups_;  // by number; [0] unused
  int highest_group_ = 0;
  int flags_ = 0;
  bool too_deep_ = false;
};
