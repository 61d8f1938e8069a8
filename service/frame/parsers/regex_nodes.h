// Matching nodes of the regular expression engine (internal).
//
// Contract of every node: Match tries the node's first way at s.pos; on
// success the position is past what it consumed and whatever the node needs
// to resume sits on top of s.stack. Rematch is called only with that frame on
// top: it undoes the last way and tries the next, and on failure leaves the
// stack, the capture trail and the position as they were before Match.
// A failed Match leaves all three untouched.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "service/frame/parsers/regex.h"

namespace regex_detail {

// Thrown to abandon a match when a budget runs out; caught at the top.
struct LimitHit {
  MatchStatus status;
};

inline void Tick(MatchState& s, uint64_t n = 1) {
  s.steps += n;
  if (s.steps > s.step_limit) throw LimitHit{MatchStatus::StepLimit};
}

class DepthGuard {
 public:
  explicit DepthGuard(MatchState& s) : s_(s) {
    if (++s_.depth > s_.depth_limit) throw LimitHit{MatchStatus::DepthLimit};
  }
  ~DepthGuard() { --s_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  MatchState& s_;
};

inline int Pop(MatchState& s) {
  int v = s.stack.back();
  s.stack.pop_back();
  return v;
}

// Undo capture passes down to trail length n.
void UndoTrail(MatchState& s, size_t n);

inline bool IsWordChar(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline char16_t ToUpper(char16_t c) { return c >= 'a' && c <= 'z' ? char16_t(c - 32) : c; }
inline char16_t ToLower(char16_t c) { return c >= 'A' && c <= 'Z' ? char16_t(c + 32) : c; }

class Node {
 public:
  virtual ~Node() = default;
  virtual bool Match(MatchState& s) const = 0;
  virtual bool Rematch(MatchState& s) const = 0;
  // Nodes that test exactly one character and leave no choice answer true;
  // repetitions of them count characters instead of stacking passes.
  virtual bool IsSingleChar() const { return false; }
  virtual bool TestChar(char16_t) const { return false; }
};

class EmptyNode final : public Node {
 public:
  bool Match(MatchState&) const override { return true; }
  bool Rematch(MatchState&) const override { return false; }
};

class StringNode final : public Node {
 public:
  StringNode(std::u16string chars, bool icase, bool rtl)
      : chars_(std::move(chars)), icase_(icase), rtl_(rtl) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;
  bool IsSingleChar() const override { return chars_.size() == 1; }
  bool TestChar(char16_t c) const override {
    return icase_ ? ToUpper(c) == ToUpper(chars_[0]) : c == chars_[0];
  }

 private:
  std::u16string chars_;
  bool icase_;
  bool rtl_;
};

// Base of every one-character test (classes, brackets, POSIX names).
class CharTestNode : public Node {
 public:
  explicit CharTestNode(bool rtl) : rtl_(rtl) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;
  bool IsSingleChar() const override { return true; }
  bool rtl() const { return rtl_; }

 private:
  bool rtl_;
};

enum class BuiltinKind { Dot, DotAll, Digit, NotDigit, Word, NotWord, Space, NotSpace };

class BuiltinClassNode final : public CharTestNode {
 public:
  BuiltinClassNode(BuiltinKind kind, bool rtl) : CharTestNode(rtl), kind_(kind) {}
  bool TestChar(char16_t c) const override;

 private:
  BuiltinKind kind_;
};

enum class PosixKind {
  Alnum,
  Alpha,
  Ascii,
  Blank,
  Cntrl,
  Digit,
  Graph,
  Lower,
  Print,
  Punct,
  Space,
  Upper,
  Xdigit,
  Nothing,
};

class PosixClassNode final : public CharTestNode {
 public:
  PosixClassNode(PosixKind kind, bool negated, bool rtl)
      : CharTestNode(rtl), kind_(kind), negated_(negated) {}
  bool TestChar(char16_t c) const override;

 private:
  PosixKind kind_;
  bool negated_;
};

class BracketNode final : public CharTestNode {
 public:
  BracketNode(std::vector<std::pair<char16_t, char16_t>> ranges, std::vector<const Node*> nested,
              bool negated, bool rtl)
      : CharTestNode(rtl),
        ranges_(std::move(ranges)),
        nested_(std::move(nested)),
        negated_(negated) {}
  bool TestChar(char16_t c) const override;

 private:
  std::vector<std::pair<char16_t, char16_t>> ranges_;  // single characters as c-c
  std::vector<const Node*> nested_;                    // classes tested by TestChar
  bool negated_;
};

enum class AnchorKind {
  TextStart,
  TextEnd,
  TextEndOrFinalNewline,
  LineStart,
  LineEnd,
  WordBoundary,
  NotWordBoundary,
  MatchStart,
};

class AnchorNode final : public Node {
 public:
  explicit AnchorNode(AnchorKind kind) : kind_(kind) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState&) const override { return false; }

 private:
  AnchorKind kind_;
};

// Compares the text a group captured last. group -1 never matches (a name no
// group bears).
class BackrefNode final : public Node {
 public:
  BackrefNode(int group, bool icase, bool rtl) : group_(group), icase_(icase), rtl_(rtl) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;
  void set_group(int g) { group_ = g; }

 private:
  int group_;
  bool icase_;
  bool rtl_;
};

class SequenceNode final : public Node {
 public:
  SequenceNode(std::vector<const Node*> items, bool rtl) : items_(std::move(items)), rtl_(rtl) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;

 private:
  const Node* item(int i) const { return items_[rtl_ ? items_.size() - 1 - i : i]; }
  // Goes forward from item i, backtracking into earlier items on failure.
  bool Run(MatchState& s, int i) const;
  std::vector<const Node*> items_;
  bool rtl_;
};

class AlternationNode final : public Node {
 public:
  explicit AlternationNode(std::vector<const Node*> alts) : alts_(std::move(alts)) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;

 private:
  bool TryFrom(MatchState& s, size_t k) const;
  std::vector<const Node*> alts_;
};

class GroupNode final : public Node {
 public:
  GroupNode(int number, const Node* content) : number_(number), content_(content) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;
  int number() const { return number_; }
  void set_number(int n) { number_ = n; }

 private:
  int number_;
  const Node* content_;
};

enum class RepeatMode { Greedy, Lazy, Possessive };

class RepeatNode final : public Node {
 public:
  RepeatNode(const Node* content, int min, int max, RepeatMode mode)
      : content_(content), min_(min), max_(max), mode_(mode) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;

 private:
  bool FillRequired(MatchState& s, int& k) const;
  void ExtendGreedy(MatchState& s, int& k) const;
  bool RematchTop(MatchState& s, int& k) const;
  bool GreedyMatch(MatchState& s) const;
  bool GreedyRematch(MatchState& s) const;
  bool LazyRematch(MatchState& s) const;
  const Node* content_;
  int min_, max_;
  RepeatMode mode_;
};

// Repetition of a one-character test: the frame is the count of characters.
class CharRepeatNode final : public Node {
 public:
  CharRepeatNode(const Node* content, int min, int max, RepeatMode mode, bool rtl)
      : content_(content), min_(min), max_(max), mode_(mode), rtl_(rtl) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;

 private:
  bool Fits(const MatchState& s, int n) const;  // is the n-th char from the start a match
  const Node* content_;
  int min_, max_;
  RepeatMode mode_;
  bool rtl_;
};

class AtomicNode final : public Node {
 public:
  explicit AtomicNode(const Node* content) : content_(content) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;

 private:
  const Node* content_;
};

class LookaroundNode final : public Node {
 public:
  LookaroundNode(const Node* content, bool negative) : content_(content), negative_(negative) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;

 private:
  const Node* content_;
  bool negative_;
};

// (?(cond)yes|no). The condition is a group that has captured, or a
// lookaround; a name no group bears keeps the parser's fallback lookaround.
class ConditionalNode final : public Node {
 public:
  ConditionalNode(int group, const LookaroundNode* lookaround, const Node* yes, const Node* no)
      : group_(group), lookaround_(lookaround), yes_(yes), no_(no) {}
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;
  void set_group(int g) {
    group_ = g;
    lookaround_ = nullptr;
  }

 private:
  bool Condition(MatchState& s) const;
  int group_;  // used when lookaround_ is null
  const LookaroundNode* lookaround_;
  const Node* yes_;
  const Node* no_;  // null: matches empty
};

class RecursionNode final : public Node {
 public:
  bool Match(MatchState& s) const override;
  bool Rematch(MatchState& s) const override;
  void set_target(const Node* t) { target_ = t; }

 private:
  const Node* target_ = nullptr;  // null: matches empty
};

}  // namespace regex_detail
