// Compilation: lexer, parser and the fix-ups after parsing. The syntax is
// forgiving: no pattern text is an error; odd constructs become literals,
// empty nodes or nodes that match nothing.
#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "service/frame/parsers/regex_nodes.h"

namespace regex_detail {
namespace {

constexpr int kUnbounded = 2147483647;
// Group numbers written in a pattern above this are taken as plain names, so
// that no pattern sizes the capture table to billions of entries.
constexpr int64_t kMaxGroupNumber = 65535;

struct Token {
  char16_t ch = 0;
  bool meta = true;  // the end of the pattern is meta 0
  size_t at = 0;     // offset in the pattern text
};

bool IsMeta(const Token& t, char16_t c) { return t.meta && t.ch == c; }
bool IsLit(const Token& t, char16_t c) { return !t.meta && t.ch == c; }
bool IsEnd(const Token& t) { return t.meta && t.ch == 0; }
bool IsQuant(const Token& t) {
  return t.meta && (t.ch == '*' || t.ch == '+' || t.ch == '?' || t.ch == '{');
}
bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char16_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char16_t c) {
  return IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
bool IsWhite(char16_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Decimal value of a name made only of digits, or -1.
int64_t NumericName(std::u16string_view name) {
  if (name.empty()) return -1;
  int64_t v = 0;
  for (char16_t c : name) {
    if (!IsDigit(c)) return -1;
    v = v * 10 + (c - '0');
    if (v > kMaxGroupNumber) return -1;
  }
  return v;
}

std::u16string UpperName(std::u16string_view name) {
  std::u16string u(name);
  for (auto& c : u) c = ToUpper(c);
  return u;
}

// Turns the pattern into tokens; the parser sees the current and the next.
struct Lexer {
  const char16_t* text = nullptr;
  size_t len = 0;
  size_t pos = 0;
  int bracket = 0;     // bracket depth
  char16_t quote = 0;  // 0, or 'Q', 'L', 'U' in quote mode
  int after_open = 0;  // 1 right after a meta '[', 2 after the pair '[' ':'
  bool extended = false;
  Token cur, next;

  void Start() {
    pos = 0;
    bracket = 0;
    quote = 0;
    after_open = 0;
    cur = Lex();
    next = Lex();
  }
  void Advance() {
    cur = next;
    next = Lex();
  }
  void ForceEnd() {
    pos = len;
    quote = 0;
    cur = next = Token{0, true, len};
  }

  Token Lex() {
    for (;;) {
      if (pos >= len) return Token{0, true, len};
      const size_t at = pos;
      char16_t c = text[pos];
      if (quote) {
        if (c == '\\' && pos + 1 < len && text[pos + 1] == 'E') {
          pos += 2;
          quote = 0;
          continue;
        }
        ++pos;
        after_open = 0;
        if (quote == 'L') c = ToLower(c);
        if (quote == 'U') c = ToUpper(c);
        return Token{c, false, at};
      }
      if (extended) {
        if (IsWhite(c)) {
          ++pos;
          continue;
        }
        if (c == '#') {
          while (pos < len && text[pos] != '\n' && text[pos] != '\r') ++pos;
          continue;
        }
      }
      if (c == '(' && bracket == 0 && pos + 2 < len && text[pos + 1] == '?' &&
          text[pos + 2] == '#') {
        pos += 3;
        while (pos < len && text[pos] != ')') ++pos;
        if (pos < len) ++pos;
        continue;
      }
      if (c == '\\') {
        Token t;
        if (LexEscape(t)) return t;
        continue;
      }
      ++pos;
      const int ao = after_open;
      after_open = 0;
      if (bracket == 0) {
        if (c == '[') {
          bracket = 1;
          after_open = 1;
          return Token{c, true, at};
        }
        switch (c) {
          case '(':
          case ')':
          case '|':
          case '*':
          case '+':
          case '?':
          case '{':
          case '}':
          case '.':
          case '$':
          case '^':
            return Token{c, true, at};
          default:
            return Token{c, false, at};
        }
      }
      if (c == ']') {
        --bracket;
        return Token{c, true, at};
      }
      if (c == '[' && pos < len && text[pos] == ':') {
        ++bracket;
        after_open = 1;
        return Token{c, true, at};
      }
      if (c == ':' && ao == 1) {
        after_open = 2;
        return Token{c, true, at};
      }
      if ((c == '^' && ao != 0) || c == '-') return Token{c, true, at};
      return Token{c, false, at};
    }
  }

  // False when the sequence yields no token (\E, \Q, \G inside brackets).
  bool LexEscape(Token& t) {
    const size_t at = pos++;
    after_open = 0;
    if (pos >= len) {
      t = Token{'\\', true, at};
      return true;
    }
    const char16_t c = text[pos];
    auto lit = [&](char16_t v) {
      t = Token{v, false, at};
      return true;
    };
    switch (c) {
      case 'a':
        ++pos;
        return lit(7);
      case 'e':
        ++pos;
        return lit(27);
      case 'f':
        ++pos;
        return lit(12);
      case 'n':
        ++pos;
        return lit(10);
      case 'r':
        ++pos;
        return lit(13);
      case 't':
        ++pos;
        return lit(9);
      case 'v':
        ++pos;
        return lit(11);
      case 'b':
        ++pos;
        if (bracket) return lit(8);
        t = Token{c, true, at};
        return true;
      case 'x':
      case 'u': {
        ++pos;
        uint32_t v = 0;
        int digits = 0;
        if (pos + 1 < len && text[pos] == '{' && IsHex(text[pos + 1])) {
          ++pos;
          while (digits < 8 && pos < len && IsHex(text[pos])) {
            v = v * 16 + static_cast<uint32_t>(HexValue(text[pos++]));
            ++digits;
          }
          while (pos < len && text[pos] != '}') ++pos;
          if (pos < len) ++pos;
          return lit(static_cast<char16_t>(v & 0xFFFF));
        }
        const int max_digits = c == 'x' ? 2 : 4;
        while (digits < max_digits && pos < len && IsHex(text[pos])) {
          v = v * 16 + static_cast<uint32_t>(HexValue(text[pos++]));
          ++digits;
        }
        return lit(digits ? static_cast<char16_t>(v) : c);
      }
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'A':
      case 'z':
      case 'Z':
      case 'B':
      case 'g':
      case 'k':
        ++pos;
        t = Token{c, true, at};
        return true;
      case 'G':
        ++pos;
        if (bracket) return false;
        t = Token{c, true, at};
        return true;
      case 'Q':
      case 'L':
      case 'U':
        ++pos;
        quote = c;
        return false;
      case 'E':
        ++pos;
        return false;
      default:
        if (IsDigit(c)) {  // the digits follow as their own tokens
          t = Token{'\\', true, at};
          return true;
        }
        ++pos;
        return lit(c);
    }
  }
};

}  // namespace

class Parser {
 public:
  Parser(RegexPattern& pat, std::u16string_view text, int flags) : pat_(pat), flags_(flags) {
    lex_.text = text.data();
    lex_.len = text.size();
    lex_.extended = (flags & RegexPattern::Extended) != 0;
  }

  // The root node, or null when the pattern nests too deeply.
  const Node* Run() {
    lex_.Start();
    const Node* root = ParseAlternation();  // an unmatched ')' ends the pattern
    if (too_deep_) return nullptr;
    Resolve(root);
    return root;
  }

 private:
  struct GroupSeen {
    GroupNode* node = nullptr;
    std::u16string name;
    bool named = false;
  };
  struct RecursionRef {
    RecursionNode* node;
    int64_t number;  // -1: by name
    std::u16string name;
  };
  template <class T>
  struct NamedRef {
    T* node;
    std::u16string name;
  };

  template <class T, class... A>
  T* New(A&&... a) {
    auto n = std::make_unique<T>(std::forward<A>(a)...);
    T* raw = n.get();
    pat_.nodes_.push_back(std::move(n));
    return raw;
  }

  bool rtl() const { return (flags_ & RegexPattern::RightToLeft) != 0; }
  bool icase() const { return (flags_ & RegexPattern::IgnoreCase) != 0; }
  void Advance() { lex_.Advance(); }
  const Token& cur() const { return lex_.cur; }
  const Token& next() const { return lex_.next; }

  bool Enter() {
    if (++nesting_ > RegexPattern::kMaxNesting) {
      too_deep_ = true;
      lex_.ForceEnd();
      return false;
    }
    return true;
  }
  void Leave() { --nesting_; }

  const Node* Empty() {
    if (!empty_) empty_ = New<EmptyNode>();
    return empty_;
  }

  const Node* Builtin(BuiltinKind k) {
    const Node*& slot = builtin_[static_cast<int>(k)][rtl() ? 1 : 0];
    if (!slot) slot = New<BuiltinClassNode>(k, rtl());
    return slot;
  }

  const Node* ParseAlternation() {
    std::vector<const Node*> alts;
    alts.push_back(ParseSequence());
    while (IsMeta(cur(), '|')) {
      Advance();
      alts.push_back(ParseSequence());
    }
    return alts.size() == 1 ? alts[0] : New<AlternationNode>(std::move(alts));
  }

  const Node* ParseSequence() {
    std::vector<const Node*> items;
    while (!IsEnd(cur()) && !IsMeta(cur(), '|') && !IsMeta(cur(), ')')) {
      const Node* atom = ParseAtom();
      if (!atom) continue;  // inline options
      items.push_back(IsQuant(cur()) ? ParseQuantifier(atom) : atom);
    }
    if (items.empty()) return Empty();
    if (items.size() == 1) return items[0];
    return New<SequenceNode>(std::move(items), rtl());
  }

  bool ReadNumber(int& out, int max_digits) {
    int digits = 0, v = 0;
    while (digits < max_digits && !cur().meta && IsDigit(cur().ch)) {
      v = v * 10 + (cur().ch - '0');
      ++digits;
      Advance();
    }
    out = v;
    return digits > 0;
  }
  void SkipSpaces() {
    while (IsLit(cur(), ' ')) Advance();
  }
  void SkipToClose() {
    while (!IsEnd(cur()) && !IsMeta(cur(), ')')) Advance();
    if (IsMeta(cur(), ')')) Advance();
  }

  const Node* ParseQuantifier(const Node* atom) {
    int min = 0, max = 0;
    const char16_t q = cur().ch;
    Advance();
    if (q == '*') {
      max = kUnbounded;
    } else if (q == '+') {
      min = 1;
      max = kUnbounded;
    } else if (q == '?') {
      max = 1;
    } else {  // braces; content not starting with a number gives maximum 0
      SkipSpaces();
      int n = 0, m = 0;
      if (ReadNumber(n, 6)) {
        m = n;
        SkipSpaces();
        if (IsLit(cur(), ',')) {
          Advance();
          SkipSpaces();
          if (!ReadNumber(m, 6)) m = kUnbounded;
          SkipSpaces();
        }
        min = n;
        max = m < n ? n : m;
      }
      while (!IsEnd(cur()) && !IsMeta(cur(), '}')) Advance();
      if (IsMeta(cur(), '}')) Advance();
    }
    RepeatMode mode = RepeatMode::Greedy;
    if (min == max) {
      if (IsMeta(cur(), '?') || IsMeta(cur(), '+')) Advance();
    } else if (IsMeta(cur(), '?')) {
      mode = RepeatMode::Lazy;
      Advance();
    } else if (IsMeta(cur(), '+')) {
      mode = RepeatMode::Possessive;
      Advance();
    }
    if (max == 0) return Empty();
    if (min == 1 && max == 1) return atom;
    if (atom->IsSingleChar()) return New<CharRepeatNode>(atom, min, max, mode, rtl());
    return New<RepeatNode>(atom, min, max, mode);
  }

  // Literals, a lone '}' and a quantifier with nothing to repeat form one
  // string; a literal that a quantifier follows stands alone.
  const Node* ParseLiteralRun() {
    std::u16string run;
    for (;;) {
      const Token& t = cur();
      const bool literal = !t.meta || IsMeta(t, '}') || (run.empty() && IsQuant(t));
      if (!literal) break;
      if (IsQuant(next())) {
        if (run.empty()) {
          run.push_back(t.ch);
          Advance();
        }
        break;
      }
      run.push_back(t.ch);
      Advance();
    }
    if (run.empty()) {  // a meta with no role here
      run.push_back(cur().ch);
      Advance();
    }
    return New<StringNode>(std::move(run), icase(), rtl());
  }

  const Node* ParseAtom() {
    const Token t = cur();
    if (!t.meta || IsMeta(t, '}') || IsQuant(t)) return ParseLiteralRun();
    const bool ml = (flags_ & RegexPattern::MultiLine) != 0;
    switch (t.ch) {
      case '.':
        Advance();
        return Builtin((flags_ & RegexPattern::SingleLine) ? BuiltinKind::DotAll
                                                           : BuiltinKind::Dot);
      case '^':
        Advance();
        return New<AnchorNode>(ml ? AnchorKind::LineStart : AnchorKind::TextStart);
      case '$':
        Advance();
        return New<AnchorNode>(ml ? AnchorKind::LineEnd : AnchorKind::TextEnd);
      case 'A':
        Advance();
        return New<AnchorNode>(AnchorKind::TextStart);
      case 'z':
        Advance();
        return New<AnchorNode>(AnchorKind::TextEnd);
      case 'Z':
        Advance();
        return New<AnchorNode>(AnchorKind::TextEndOrFinalNewline);
      case 'b':
        Advance();
        return New<AnchorNode>(AnchorKind::WordBoundary);
      case 'B':
        Advance();
        return New<AnchorNode>(AnchorKind::NotWordBoundary);
      case 'G':
        Advance();
        if (flags_ & RegexPattern::Global) return New<AnchorNode>(AnchorKind::MatchStart);
        return Empty();
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        Advance();
        return Builtin(ClassKind(t.ch));
      case '[':
        return ParseBracketOrPosix();
      case '(':
        return ParseGroup();
      case '\\':
      case 'k':
      case 'g':
        return ParseBackref();
      default:
        return ParseLiteralRun();
    }
  }

  static BuiltinKind ClassKind(char16_t c) {
    switch (c) {
      case 'd':
        return BuiltinKind::Digit;
      case 'D':
        return BuiltinKind::NotDigit;
      case 'w':
        return BuiltinKind::Word;
      case 'W':
        return BuiltinKind::NotWord;
      case 's':
        return BuiltinKind::Space;
      default:
        return BuiltinKind::NotSpace;
    }
  }

  static PosixKind PosixByName(std::u16string_view n) {
    static const struct {
      const char* name;
      PosixKind kind;
    } kNames[] = {
        {"alnum", PosixKind::Alnum},   {"alpha", PosixKind::Alpha}, {"ascii", PosixKind::Ascii},
        {"blank", PosixKind::Blank},   {"cntrl", PosixKind::Cntrl}, {"digit", PosixKind::Digit},
        {"graph", PosixKind::Graph},   {"lower", PosixKind::Lower}, {"print", PosixKind::Print},
        {"punct", PosixKind::Punct},   {"space", PosixKind::Space}, {"upper", PosixKind::Upper},
        {"xdigit", PosixKind::Xdigit},
    };
    for (const auto& e : kNames) {
      size_t i = 0;
      while (i < n.size() && e.name[i] && n[i] == static_cast<char16_t>(e.name[i])) ++i;
      if (i == n.size() && !e.name[i]) return e.kind;
    }
    return PosixKind::Nothing;
  }

  // At a meta '[' followed by meta ':': the form [:name:] or [:^name:], or
  // null with the lexer untouched when the text is not of that form.
  const Node* TryPosix() {
    const Lexer saved = lex_;
    Advance();
    Advance();
    bool negated = false;
    if (IsMeta(cur(), '^')) {
      negated = true;
      Advance();
    }
    std::u16string name;
    while (!cur().meta && IsAsciiLetter(cur().ch)) {
      name.push_back(cur().ch);
      Advance();
    }
    if (!name.empty() && IsLit(cur(), ':') && IsMeta(next(), ']')) {
      Advance();
      Advance();
      return New<PosixClassNode>(PosixByName(name), negated, rtl());
    }
    lex_ = saved;
    return nullptr;
  }

  const Node* ParseBracketOrPosix() {
    if (IsMeta(next(), ':')) {
      if (const Node* p = TryPosix()) return p;
    }
    return ParseBracket();
  }

  const Node* ParseBracket() {
    if (!Enter()) return Empty();
    Advance();  // '['
    bool negated = false;
    if (IsMeta(cur(), '^')) {
      negated = true;
      Advance();
    }
    std::vector<std::pair<char16_t, char16_t>> ranges;
    std::vector<const Node*> nested;
    while (!IsEnd(cur()) && !IsMeta(cur(), ']')) {
      const Token t = cur();
      if (t.meta) {
        if (t.ch == '[') {
          const Node* n = IsMeta(next(), ':') ? TryPosix() : nullptr;
          nested.push_back(n ? n : ParseBracket());
          continue;
        }
        if (t.ch == 'd' || t.ch == 'D' || t.ch == 'w' || t.ch == 'W' || t.ch == 's' ||
            t.ch == 'S') {
          nested.push_back(Builtin(ClassKind(t.ch)));
          Advance();
          continue;
        }
        if (t.ch == '\\') {  // a back-reference has no meaning here
          Advance();
          continue;
        }
      }
      // A character; metas with no role here stand for themselves.
      Advance();
      if (IsMeta(cur(), '-') && !next().meta) {
        ranges.emplace_back(t.ch, next().ch);
        Advance();
        Advance();
      } else {
        ranges.emplace_back(t.ch, t.ch);
      }
    }
    if (IsMeta(cur(), ']')) Advance();
    if (icase()) {
      const size_t n = ranges.size();
      for (size_t i = 0; i < n; ++i) {
        const auto [lo, hi] = ranges[i];
        char16_t a = std::max<char16_t>(lo, 'A'), b = std::min<char16_t>(hi, 'Z');
        if (a <= b) ranges.emplace_back(char16_t(a + 32), char16_t(b + 32));
        a = std::max<char16_t>(lo, 'a');
        b = std::min<char16_t>(hi, 'z');
        if (a <= b) ranges.emplace_back(char16_t(a - 32), char16_t(b - 32));
      }
    }
    Leave();
    return New<BracketNode>(std::move(ranges), std::move(nested), negated, rtl());
  }

  const Node* ParseBackref() {
    const Token t = cur();
    Advance();
    if (t.ch != '\\' && (IsLit(cur(), '<') || IsLit(cur(), '\''))) {
      const char16_t term = cur().ch == '<' ? '>' : '\'';
      Advance();
      std::u16string name = ReadName(term);
      const int64_t num = NumericName(name);
      if (num >= 0) return New<BackrefNode>(static_cast<int>(num), icase(), rtl());
      BackrefNode* b = New<BackrefNode>(-1, icase(), rtl());
      named_refs_.push_back({b, std::move(name)});
      return b;
    }
    int n = 0;
    ReadNumber(n, 3);  // no digits: group 0, the match so far
    return New<BackrefNode>(n, icase(), rtl());
  }

  std::u16string ReadName(char16_t term) {
    std::u16string name;
    while (!cur().meta && cur().ch != term) {
      name.push_back(cur().ch);
      Advance();
    }
    if (IsLit(cur(), term)) Advance();
    return name;
  }

  // Content of a group up to its ')' (or the end), under the given flags;
  // inline options inside change flags only up to the group's end.
  const Node* ParseGroupBody(int flags) {
    if (!Enter()) return Empty();
    const int saved = flags_;
    flags_ = flags;
    const Node* body = ParseAlternation();
    if (IsMeta(cur(), ')')) Advance();
    flags_ = saved;
    Leave();
    return body;
  }

  const Node* Capturing(std::u16string name, bool named) {
    const size_t idx = groups_.size();
    groups_.push_back(GroupSeen{nullptr, std::move(name), named});
    const int number = named ? -1 : ++unnamed_;
    const Node* body = ParseGroupBody(flags_);
    GroupNode* g = New<GroupNode>(number, body);
    groups_[idx].node = g;
    return g;
  }

  const Node* ParseGroup() {
    Advance();  // '('
    if (!IsMeta(cur(), '?')) return Capturing({}, false);
    Advance();
    while (!cur().meta && IsWhite(cur().ch)) Advance();
    const Token t = cur();
    const int fwd = flags_ & ~RegexPattern::RightToLeft;
    const int back = flags_ | RegexPattern::RightToLeft;
    if (!t.meta) {
      switch (t.ch) {
        case ':':
          Advance();
          return ParseGroupBody(flags_);
        case '=':
          Advance();
          return New<LookaroundNode>(ParseGroupBody(fwd), false);
        case '!':
          Advance();
          return New<LookaroundNode>(ParseGroupBody(fwd), true);
        case '>':
          Advance();
          return New<AtomicNode>(ParseGroupBody(flags_));
        case '<':
          if (IsLit(next(), '=') || IsLit(next(), '!')) {
            const bool negative = next().ch == '!';
            Advance();
            Advance();
            return New<LookaroundNode>(ParseGroupBody(back), negative);
          }
          Advance();
          return Capturing(ReadName('>'), true);
        case '\'':
          Advance();
          return Capturing(ReadName('\''), true);
        case 'P':
          if (IsLit(next(), '<') || IsLit(next(), '\'')) {
            const char16_t term = next().ch == '<' ? '>' : '\'';
            Advance();
            Advance();
            return Capturing(ReadName(term), true);
          }
          break;
        case 'R':
          if (IsMeta(next(), ')') || IsLit(next(), '<') || IsLit(next(), '\''))
            return ParseRecursion();
          break;
        default:
          if (IsDigit(t.ch)) return ParseRecursion();
          break;
      }
    } else if (t.ch == '(') {
      return ParseConditional();
    }
    return ParseOptions();
  }

  const Node* ParseRecursion() {
    RecursionNode* r = New<RecursionNode>();
    if (cur().ch == 'R') {
      Advance();
      if (IsLit(cur(), '<') || IsLit(cur(), '\'')) {
        const char16_t term = cur().ch == '<' ? '>' : '\'';
        Advance();
        recursions_.push_back({r, -1, ReadName(term)});
      } else {
        recursions_.push_back({r, 0, {}});
      }
    } else {
      int64_t n = 0;
      while (!cur().meta && IsDigit(cur().ch)) {
        if (n <= kMaxGroupNumber) n = n * 10 + (cur().ch - '0');
        Advance();
      }
      recursions_.push_back({r, n, {}});
    }
    SkipToClose();
    return r;
  }

  // Letters before '-' set options, after it clear them; ')' applies them to
  // the rest of the enclosing group, ':' to a group of their own.
  const Node* ParseOptions() {
    int f = flags_;
    bool on = true;
    while (!cur().meta && (IsAsciiLetter(cur().ch) || cur().ch == '-')) {
      int bit = 0;
      switch (ToLower(cur().ch)) {
        case '-':
          on = false;
          break;
        case 'i':
          bit = RegexPattern::IgnoreCase;
          break;
        case 'm':
          bit = RegexPattern::MultiLine;
          break;
        case 's':
          bit = RegexPattern::SingleLine;
          break;
        case 'g':
          bit = RegexPattern::Global;
          break;
        default:
          break;
      }
      f = on ? (f | bit) : (f & ~bit);
      Advance();
    }
    if (IsMeta(cur(), ')')) {
      Advance();
      flags_ = f;
      return nullptr;
    }
    if (IsLit(cur(), ':')) Advance();
    return ParseGroupBody(f);
  }

  // A condition's name read as a pattern, for when no group bears it.
  const Node* ParseSubPattern(std::u16string_view text) {
    const Lexer saved = lex_;
    const int saved_flags = flags_;
    lex_ = Lexer{};
    lex_.text = text.data();
    lex_.len = text.size();
    lex_.extended = saved.extended;
    lex_.Start();
    flags_ &= ~RegexPattern::RightToLeft;
    const Node* n = ParseAlternation();
    flags_ = saved_flags;
    lex_ = saved;
    return n;
  }

  const Node* ParseConditional() {
    if (!Enter()) return Empty();
    const int saved = flags_;
    const LookaroundNode* la = nullptr;
    int group = -1;
    bool by_name = false;
    std::u16string name;
    if (IsMeta(next(), '?')) {
      const Node* c = ParseGroup();
      la = dynamic_cast<const LookaroundNode*>(c);
      if (!la) la = New<LookaroundNode>(c ? c : Empty(), false);
    } else {
      Advance();  // '('
      const size_t from = cur().at;
      while (!IsEnd(cur()) && !IsMeta(cur(), ')')) Advance();
      const size_t to = cur().at;
      if (IsMeta(cur(), ')')) Advance();
      name.assign(lex_.text + from, to - from);
      bool digits = !name.empty();
      int64_t n = 0;
      for (char16_t ch : name) {
        digits = digits && IsDigit(ch);
        if (digits && n <= INT_MAX) n = n * 10 + (ch - '0');
      }
      if (digits) {
        group = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      } else {
        by_name = true;
        la = New<LookaroundNode>(ParseSubPattern(name), false);
      }
    }
    const Node* yes = ParseSequence();
    const Node* no = nullptr;
    if (IsMeta(cur(), '|')) {
      Advance();
      no = ParseAlternation();
    }
    if (IsMeta(cur(), ')')) Advance();
    flags_ = saved;
    Leave();
    ConditionalNode* node = New<ConditionalNode>(group, la, yes, no);
    if (by_name) named_conds_.push_back({node, std::move(name)});
    return node;
  }

  int FindNamed(std::u16string_view name) const {
    const int64_t num = NumericName(name);
    if (num >= 0) return static_cast<int>(num);
    const std::u16string up = UpperName(name);
    for (const auto& [key, number] : name_numbers_)
      if (key == up) return number;
    return -1;
  }

  void Resolve(const Node* root) {
    // Numbered groups have 1..k; names that are numbers take that number;
    // other names share an earlier same-named group's number or take the
    // next one after the highest so far.
    int highest = unnamed_;
    for (auto& g : groups_) {
      if (!g.named) continue;
      const int64_t num = NumericName(g.name);
      if (num >= 0) {
        g.node->set_number(static_cast<int>(num));
        highest = std::max(highest, static_cast<int>(num));
      }
    }
    for (auto& g : groups_) {
      if (!g.named || NumericName(g.name) >= 0) continue;
      int number = FindNamed(g.name);
      if (number < 0) {
        number = ++highest;
        name_numbers_.emplace_back(UpperName(g.name), number);
      }
      g.node->set_number(number);
    }
    pat_.highest_group_ = highest;
    pat_.groups_.assign(static_cast<size_t>(highest) + 1, nullptr);
    for (const auto& g : groups_) {
      auto& slot = pat_.groups_[g.node->number()];
      if (!slot) slot = g.node;
    }
    for (auto& r : recursions_) {
      const int64_t n = r.number >= 0 ? r.number : FindNamed(r.name);
      if (n == 0) {
        r.node->set_target(root);
      } else if (n > 0 && n <= highest) {
        r.node->set_target(pat_.groups_[n]);  // null when no group has n: matches empty
      }
    }
    for (auto& b : named_refs_) b.node->set_group(FindNamed(b.name));
    for (auto& c : named_conds_) {
      const int g = FindNamed(c.name);
      if (g >= 0) c.node->set_group(g);
    }
  }

  RegexPattern& pat_;
  Lexer lex_;
  int flags_;
  int nesting_ = 0;
  bool too_deep_ = false;
  int unnamed_ = 0;
  const Node* empty_ = nullptr;
  const Node* builtin_[8][2] = {};
  std::vector<GroupSeen> groups_;  // in order of their opening parenthesis
  std::vector<std::pair<std::u16string, int>> name_numbers_;
  std::vector<RecursionRef> recursions_;
  std::vector<NamedRef<BackrefNode>> named_refs_;
  std::vector<NamedRef<ConditionalNode>> named_conds_;

 public:
  bool too_deep() const { return too_deep_; }
};

}  // namespace regex_detail

RegexPattern::RegexPattern() = default;
RegexPattern::~RegexPattern() = default;

void RegexPattern::Clear() {
  root_ = nullptr;
  nodes_.clear();
  groups_.clear();
  highest_group_ = 0;
  too_deep_ = false;
}

void RegexPattern::Compile(const char16_t* pattern, int flags) {
  if (!pattern) {
    Clear();
    flags_ = flags;
    return;
  }
  Compile(std::u16string_view(pattern), flags);
}

void RegexPattern::Compile(std::u16string_view pattern, int flags) {
  Clear();
  flags_ = flags;
  try {
    regex_detail::Parser parser(*this, pattern, flags);
    const regex_detail::Node* root = parser.Run();
    if (parser.too_deep()) {
      Clear();
      too_deep_ = true;
      return;
    }
    root_ = root;
  } catch (...) {
    Clear();
    throw;
  }
}
