// Matching: node semantics and the whole-text driver.
#include <algorithm>
#include <climits>

#include "service/frame/parsers/regex_nodes.h"

namespace regex_detail {

void UndoTrail(MatchState& s, size_t n) {
  while (s.trail.size() > n) {
    const Capture& c = s.trail.back();
    s.index[c.group] = c.prev;
    s.trail.pop_back();
  }
}

// ---- leaves ----

static bool SameText(const char16_t* a, const char16_t* b, int n, bool icase) {
  if (icase) {
    for (int i = 0; i < n; ++i)
      if (ToUpper(a[i]) != ToUpper(b[i])) return false;
    return true;
  }
  return std::equal(a, a + n, b);
}

bool StringNode::Match(MatchState& s) const {
  const int n = static_cast<int>(chars_.size());
  if (!rtl_) {
    if (s.length - s.pos < n || !SameText(s.text + s.pos, chars_.data(), n, icase_)) return false;
    s.pos += n;
  } else {
    if (s.pos < n || !SameText(s.text + s.pos - n, chars_.data(), n, icase_)) return false;
    s.pos -= n;
  }
  return true;
}

bool StringNode::Rematch(MatchState& s) const {
  const int n = static_cast<int>(chars_.size());
  s.pos += rtl_ ? n : -n;
  return false;
}

bool CharTestNode::Match(MatchState& s) const {
  if (!rtl_) {
    if (s.pos >= s.length || !TestChar(s.text[s.pos])) return false;
    ++s.pos;
  } else {
    if (s.pos <= 0 || !TestChar(s.text[s.pos - 1])) return false;
    --s.pos;
  }
  return true;
}

bool CharTestNode::Rematch(MatchState& s) const {
  s.pos += rtl_ ? 1 : -1;
  return false;
}

bool BuiltinClassNode::TestChar(char16_t c) const {
  switch (kind_) {
    case BuiltinKind::Dot:
      return c != '\n';
    case BuiltinKind::DotAll:
      return true;
    case BuiltinKind::Digit:
      return c >= '0' && c <= '9';
    case BuiltinKind::NotDigit:
      return !(c >= '0' && c <= '9');
    case BuiltinKind::Word:
      return IsWordChar(c);
    case BuiltinKind::NotWord:
      return !IsWordChar(c);
    case BuiltinKind::Space:
    case BuiltinKind::NotSpace: {
      bool sp =
          c == ' ' || c == '\t' || c == '\r' || c == '\n' || (rtl() && (c == '\f' || c == '\v'));
      return kind_ == BuiltinKind::Space ? sp : !sp;
    }
  }
  return false;
}

// Classification of the C locale: only ASCII has classes, so the answer does
// not depend on whatever locale the process set.
static bool PosixTest(PosixKind k, char16_t c) {
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool graph = c >= 0x21 && c <= 0x7E;
  switch (k) {
    case PosixKind::Alnum:
      return upper || lower || digit;
    case PosixKind::Alpha:
      return upper || lower;
    case PosixKind::Ascii:
      return c < 0x80;
    case PosixKind::Blank:
      return c == ' ' || c == '\t';
    case PosixKind::Cntrl:
      return c < 0x20 || c == 0x7F;
    case PosixKind::Digit:
      return digit;
    case PosixKind::Graph:
      return graph;
    case PosixKind::Lower:
      return lower;
    case PosixKind::Print:
      return graph || c == ' ';
    case PosixKind::Punct:
      return graph && !(upper || lower || digit);
    case PosixKind::Space:
      return c == ' ' || (c >= 0x09 && c <= 0x0D);
    case PosixKind::Upper:
      return upper;
    case PosixKind::Xdigit:
      return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case PosixKind::Nothing:
      return false;
  }
  return false;
}

bool PosixClassNode::TestChar(char16_t c) const {
  if (kind_ == PosixKind::Nothing) return false;  // an unknown name matches nothing, negated too
  return PosixTest(kind_, c) != negated_;
}

bool BracketNode::TestChar(char16_t c) const {
  bool hit = false;
  for (const auto& r : ranges_) {
    if (c >= r.first && c <= r.second) {
      hit = true;
      break;
    }
  }
  if (!hit) {
    for (const Node* n : nested_) {
      if (n->TestChar(c)) {
        hit = true;
        break;
      }
    }
  }
  return hit != negated_;
}

bool AnchorNode::Match(MatchState& s) const {
  const char16_t* t = s.text;
  const int p = s.pos, n = s.length;
  switch (kind_) {
    case AnchorKind::TextStart:
      return p == 0;
    case AnchorKind::TextEnd:
      return p == n;
    case AnchorKind::TextEndOrFinalNewline:
      return p == n || (n >= 1 && t[n - 1] == '\n' && p == n - 1) ||
             (n >= 2 && t[n - 2] == '\r' && t[n - 1] == '\n' && p == n - 2);
    case AnchorKind::LineStart:
      return p == 0 || t[p - 1] == '\n' || (t[p - 1] == '\r' && (p == n || t[p] != '\n'));
    case AnchorKind::LineEnd:
      return p == n || t[p] == '\r' || (t[p] == '\n' && (p == 0 || t[p - 1] != '\r'));
    case AnchorKind::WordBoundary:
    case AnchorKind::NotWordBoundary: {
      bool before = p > 0 && IsWordChar(t[p - 1]);
      bool at = p < n && IsWordChar(t[p]);
      return (before != at) == (kind_ == AnchorKind::WordBoundary);
    }
    case AnchorKind::MatchStart:
      return p == s.start;
  }
  return false;
}

bool BackrefNode::Match(MatchState& s) const {
  if (group_ < 0 || group_ >= static_cast<int>(s.index.size())) return false;
  const int slot = s.index[group_];
  if (slot < 0) return false;
  const Capture& c = s.trail[slot];
  const int other = c.end >= 0 ? c.end : s.pos;  // an open group: its text so far
  const int lo = std::min(c.start, other), len = std::abs(c.start - other);
  if (!rtl_) {
    if (s.length - s.pos < len || !SameText(s.text + s.pos, s.text + lo, len, icase_)) return false;
    s.pos += len;
  } else {
    if (s.pos < len || !SameText(s.text + s.pos - len, s.text + lo, len, icase_)) return false;
    s.pos -= len;
  }
  s.stack.push_back(len);
  return true;
}

bool BackrefNode::Rematch(MatchState& s) const {
  const int len = Pop(s);
  s.pos += rtl_ ? len : -len;
  return false;
}

// ---- composites ----

bool SequenceNode::Run(MatchState& s, int i) const {
  const int n = static_cast<int>(items_.size());
  while (i < n) {
    Tick(s);
    if (item(i)->Match(s)) {
      ++i;
      continue;
    }
    for (;;) {
      if (--i < 0) return false;
      Tick(s);
      if (item(i)->Rematch(s)) {
        ++i;
        break;
      }
    }
  }
  return true;
}

bool SequenceNode::Match(MatchState& s) const {
  DepthGuard g(s);
  return Run(s, 0);
}

bool SequenceNode::Rematch(MatchState& s) const {
  DepthGuard g(s);
  for (int i = static_cast<int>(items_.size()) - 1; i >= 0; --i) {
    Tick(s);
    if (item(i)->Rematch(s)) return Run(s, i + 1);
  }
  return false;
}

bool AlternationNode::TryFrom(MatchState& s, size_t k) const {
  for (; k < alts_.size(); ++k) {
    Tick(s);
    if (alts_[k]->Match(s)) {
      s.stack.push_back(static_cast<int>(k));
      return true;
    }
  }
  return false;
}

bool AlternationNode::Match(MatchState& s) const {
  DepthGuard g(s);
  return TryFrom(s, 0);
}

bool AlternationNode::Rematch(MatchState& s) const {
  DepthGuard g(s);
  const size_t k = static_cast<size_t>(Pop(s));
  Tick(s);
  if (alts_[k]->Rematch(s)) {
    s.stack.push_back(static_cast<int>(k));
    return true;
  }
  return TryFrom(s, k + 1);
}

bool GroupNode::Match(MatchState& s) const {
  DepthGuard g(s);
  const int slot = static_cast<int>(s.trail.size());
  s.trail.push_back(Capture{number_, s.pos, -1, s.index[number_]});
  s.index[number_] = slot;
  Tick(s);
  if (!content_->Match(s)) {
    UndoTrail(s, slot);
    return false;
  }
  s.trail[slot].end = s.pos;
  s.stack.push_back(slot);
  return true;
}

bool GroupNode::Rematch(MatchState& s) const {
  DepthGuard g(s);
  const int slot = Pop(s);
  s.trail[slot].end = -1;
  Tick(s);
  if (content_->Rematch(s)) {
    s.trail[slot].end = s.pos;
    s.stack.push_back(slot);
    return true;
  }
  UndoTrail(s, slot);
  return false;
}

// Frames of a repetition: for each pass its content's frames then the pass's
// start position; on top, the number of passes.

bool RepeatNode::FillRequired(MatchState& s, int& k) const {
  while (k < min_) {
    const int st = s.pos;
    Tick(s);
    if (content_->Match(s)) {
      s.stack.push_back(st);
      ++k;
      continue;
    }
    for (;;) {
      if (k == 0) return false;
      if (RematchTop(s, k)) break;
    }
  }
  return true;
}

// A further pass that consumes nothing is asked for other ways; when none
// consumes, the passes stop there and the empty one is not counted.
void RepeatNode::ExtendGreedy(MatchState& s, int& k) const {
  while (k < max_) {
    const int st = s.pos;
    Tick(s);
    bool ok = content_->Match(s);
    while (ok && s.pos == st) {
      Tick(s);
      ok = content_->Rematch(s);
    }
    if (!ok) return;
    s.stack.push_back(st);
    ++k;
  }
}

// Asks the top pass for another way. On failure the pass is gone (k drops).
bool RepeatNode::RematchTop(MatchState& s, int& k) const {
  const int st = Pop(s);
  const bool further = k > min_;
  for (;;) {
    Tick(s);
    if (!content_->Rematch(s)) {
      --k;
      return false;
    }
    if (!further || s.pos != st) {
      s.stack.push_back(st);
      return true;
    }
  }
}

bool RepeatNode::GreedyMatch(MatchState& s) const {
  int k = 0;
  if (!FillRequired(s, k)) return false;
  ExtendGreedy(s, k);
  s.stack.push_back(k);
  return true;
}

bool RepeatNode::GreedyRematch(MatchState& s) const {
  int k = Pop(s);
  if (k > min_) {
    // Another way for the last pass, taken greedily onward; or one pass fewer.
    if (RematchTop(s, k)) ExtendGreedy(s, k);
    s.stack.push_back(k);
    return true;
  }
  for (;;) {
    if (k == 0) return false;
    if (RematchTop(s, k)) break;
  }
  if (!FillRequired(s, k)) return false;
  ExtendGreedy(s, k);
  s.stack.push_back(k);
  return true;
}

bool RepeatNode::LazyRematch(MatchState& s) const {
  int k = Pop(s);
  if (k < max_) {
    const int st = s.pos;
    Tick(s);
    bool ok = content_->Match(s);
    while (ok && s.pos == st) {
      Tick(s);
      ok = content_->Rematch(s);
    }
    if (ok) {
      s.stack.push_back(st);
      s.stack.push_back(k + 1);
      return true;
    }
  }
  for (;;) {
    if (k == 0) return false;
    if (RematchTop(s, k)) break;
  }
  if (k < min_ && !FillRequired(s, k)) return false;
  s.stack.push_back(k);
  return true;
}

bool RepeatNode::Match(MatchState& s) const {
  DepthGuard g(s);
  switch (mode_) {
    case RepeatMode::Greedy:
      return GreedyMatch(s);
    case RepeatMode::Lazy: {
      int k = 0;
      if (!FillRequired(s, k)) return false;
      s.stack.push_back(k);
      return true;
    }
    case RepeatMode::Possessive: {
      const size_t ss = s.stack.size(), ts = s.trail.size();
      const int p = s.pos;
      if (!GreedyMatch(s)) return false;
      s.stack.resize(ss);
      s.stack.push_back(p);
      s.stack.push_back(static_cast<int>(ts));
      return true;
    }
  }
  return false;
}

bool RepeatNode::Rematch(MatchState& s) const {
  DepthGuard g(s);
  switch (mode_) {
    case RepeatMode::Greedy:
      return GreedyRematch(s);
    case RepeatMode::Lazy:
      return LazyRematch(s);
    case RepeatMode::Possessive: {
      const int ts = Pop(s);
      s.pos = Pop(s);
      UndoTrail(s, ts);
      return false;
    }
  }
  return false;
}

bool CharRepeatNode::Fits(const MatchState& s, int n) const {
  const int at = rtl_ ? s.pos - 1 - n : s.pos + n;
  return at >= 0 && at < s.length && content_->TestChar(s.text[at]);
}

bool CharRepeatNode::Match(MatchState& s) const {
  const int avail = rtl_ ? s.pos : s.length - s.pos;
  if (avail < min_) return false;
  const int limit = mode_ == RepeatMode::Lazy ? min_ : std::min(max_, avail);
  int n = 0;
  while (n < limit && Fits(s, n)) ++n;
  Tick(s, static_cast<uint64_t>(n) + 1);
  if (n < min_) return false;
  s.pos += rtl_ ? -n : n;
  s.stack.push_back(n);
  return true;
}

bool CharRepeatNode::Rematch(MatchState& s) const {
  int n = Pop(s);
  Tick(s);
  const int dir = rtl_ ? -1 : 1;
  if (mode_ == RepeatMode::Greedy && n > min_) {
    s.pos -= dir;
    s.stack.push_back(n - 1);
    return true;
  }
  if (mode_ == RepeatMode::Lazy && n < max_ && Fits(s, 0)) {
    s.pos += dir;
    s.stack.push_back(n + 1);
    return true;
  }
  s.pos -= dir * n;
  return false;
}

bool AtomicNode::Match(MatchState& s) const {
  DepthGuard g(s);
  const size_t ss = s.stack.size(), ts = s.trail.size();
  const int p = s.pos;
  Tick(s);
  if (!content_->Match(s)) return false;
  s.stack.resize(ss);  // the choices left inside are never revisited
  s.stack.push_back(p);
  s.stack.push_back(static_cast<int>(ts));
  return true;
}

bool AtomicNode::Rematch(MatchState& s) const {
  const int ts = Pop(s);
  s.pos = Pop(s);
  UndoTrail(s, ts);
  return false;
}

bool LookaroundNode::Match(MatchState& s) const {
  DepthGuard g(s);
  const size_t ss = s.stack.size(), ts = s.trail.size();
  const int p = s.pos;
  Tick(s);
  const bool ok = content_->Match(s);
  if (ok) {
    s.stack.resize(ss);
    s.pos = p;
  }
  if (ok == negative_) {
    UndoTrail(s, ts);
    return false;
  }
  s.stack.push_back(static_cast<int>(ts));
  return true;
}

bool LookaroundNode::Rematch(MatchState& s) const {
  UndoTrail(s, Pop(s));
  return false;
}

bool ConditionalNode::Condition(MatchState& s) const {
  if (lookaround_) {
    Tick(s);
    if (!lookaround_->Match(s)) return false;
    s.stack.pop_back();  // its frame; captures are undone through ours
    return true;
  }
  if (group_ < 0 || group_ >= static_cast<int>(s.index.size())) return false;
  const int slot = s.index[group_];
  return slot >= 0 && s.trail[slot].end >= 0;
}

bool ConditionalNode::Match(MatchState& s) const {
  DepthGuard g(s);
  const size_t ts = s.trail.size();
  const bool c = Condition(s);
  if (const Node* part = c ? yes_ : no_) {
    Tick(s);
    if (!part->Match(s)) {
      UndoTrail(s, ts);
      return false;
    }
  }
  s.stack.push_back(c ? 1 : 0);
  s.stack.push_back(static_cast<int>(ts));
  return true;
}

bool ConditionalNode::Rematch(MatchState& s) const {
  DepthGuard g(s);
  const int ts = Pop(s);
  const bool c = Pop(s) != 0;
  if (const Node* part = c ? yes_ : no_) {
    Tick(s);
    if (part->Rematch(s)) {
      s.stack.push_back(c ? 1 : 0);
      s.stack.push_back(ts);
      return true;
    }
  }
  UndoTrail(s, ts);
  return false;
}

bool RecursionNode::Match(MatchState& s) const {
  DepthGuard g(s);
  if (!target_) return true;
  Tick(s);
  return target_->Match(s);
}

bool RecursionNode::Rematch(MatchState& s) const {
  DepthGuard g(s);
  if (!target_) return false;
  Tick(s);
  return target_->Rematch(s);
}

}  // namespace regex_detail

const char* MatchStatusText(MatchStatus s) {
  switch (s) {
    case MatchStatus::Matched:
      return "matched";
    case MatchStatus::NoMatch:
      return "no match";
    case MatchStatus::StepLimit:
      return "match abandoned: step limit reached";
    case MatchStatus::DepthLimit:
      return "match abandoned: recursion too deep";
    case MatchStatus::PatternTooDeep:
      return "pattern nests too deeply";
    case MatchStatus::TextTooLong:
      return "text too long";
  }
  return "unknown";
}

MatchResults RegexPattern::Match(const char16_t* text) const {
  std::u16string_view v;
  if (text) v = std::u16string_view(text);
  return MatchWhole(v);
}

MatchResults RegexPattern::MatchWhole(std::u16string_view text, RegexContext* ctx) const {
  using namespace regex_detail;
  MatchResults r;
  if (!root_) {
    r.status_ = too_deep_ ? MatchStatus::PatternTooDeep : MatchStatus::NoMatch;
    return r;
  }
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    r.status_ = MatchStatus::TextTooLong;
    return r;
  }
  RegexContext local;
  RegexContext& c = ctx ? *ctx : local;
  MatchState& s = c.state_;
  const bool rtl = (flags_ & RightToLeft) != 0;
  s.text = text.data();
  s.length = static_cast<int>(text.size());
  s.pos = s.start = rtl ? s.length : 0;
  const int goal = rtl ? 0 : s.length;
  s.last_end = -1;
  s.stack.clear();
  s.trail.clear();
  s.index.assign(static_cast<size_t>(highest_group_) + 1, -1);
  s.steps = 0;
  s.step_limit = c.step_limit_;
  s.depth = 0;
  s.depth_limit = c.depth_limit_;
  s.trail.push_back(Capture{0, s.start, -1, -1});
  s.index[0] = 0;

  try {
    if (!root_->Match(s)) return r;
    // Every way the pattern can match from the start, in backtracking order,
    // until one ends at the goal.
    while (s.pos != goal) {
      if (!root_->Rematch(s)) return r;
      if (s.pos == s.start && s.last_end == s.start) return r;
      s.last_end = s.pos;
    }
  } catch (const LimitHit& e) {
    s.depth = 0;
    r.status_ = e.status;
    return r;
  }
  s.trail[0].end = s.pos;

  r.status_ = MatchStatus::Matched;
  r.values_.reserve(2 + 2 * (static_cast<size_t>(highest_group_) + 1));
  r.values_.push_back(1);
  r.values_.push_back(highest_group_);
  for (int g = 0; g <= highest_group_; ++g) {
    const int slot = s.index[g];
    if (slot >= 0 && s.trail[slot].end >= 0) {
      const Capture& cap = s.trail[slot];
      r.values_.push_back(std::min(cap.start, cap.end));
      r.values_.push_back(std::max(cap.start, cap.end));
    } else {
      r.values_.push_back(-1);
      r.values_.push_back(-1);
    }
  }
  return r;
}
