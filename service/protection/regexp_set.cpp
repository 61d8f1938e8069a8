#include "service/protection/regexp_set.h"

#include <mutex>

#include "platform/base/casefold.h"

namespace {

std::mutex g_mu;
RegExpSetEngineFactory g_factory;  // guarded by g_mu

// One pattern as tokens: a character, '?', '*', or "\...\" (a separator,
// any number of whole folders, a separator) / a trailing "\..." (the rest).
struct Token {
  enum Kind { kChar, kOne, kStar, kFolders, kRest } kind;
  char16_t c = 0;
};

std::vector<Token> Tokenize(std::u16string_view p) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == u'\\' && p.substr(i + 1, 3) == u"...") {
      if (i + 4 == p.size()) {
        out.push_back({Token::kRest});
        break;
      }
      if (p[i + 4] == u'\\') {
        out.push_back({Token::kFolders});
        i += 4;
        continue;
      }
    }
    if (p[i] == u'?') out.push_back({Token::kOne});
    else if (p[i] == u'*') out.push_back({Token::kStar});
    else out.push_back({Token::kChar, vyk::u16_foldcase(p[i])});
  }
  return out;
}

// Memoised match of tokens from ti against text from si.
class Matcher {
 public:
  Matcher(const std::vector<Token>& t, std::u16string_view s, std::vector<char>& memo) : t_(t), s_(s), memo_(memo) {
    memo_.assign((t.size() + 1) * (s.size() + 1), 0);
  }
  bool Run(size_t ti, size_t si) {
    char& m = memo_[ti * (s_.size() + 1) + si];
    if (m) return m == 1;
    bool r = Step(ti, si);
    m = r ? 1 : 2;
    return r;
  }

 private:
  bool Step(size_t ti, size_t si) {
    if (ti == t_.size()) return si == s_.size();
    const Token& k = t_[ti];
    switch (k.kind) {
      case Token::kChar:
        return si < s_.size() && vyk::u16_foldcase(s_[si]) == k.c && Run(ti + 1, si + 1);
      case Token::kOne:
        return si < s_.size() && s_[si] != u'\\' && Run(ti + 1, si + 1);
      case Token::kStar:
        for (size_t j = si;; ++j) {
          if (Run(ti + 1, j)) return true;
          if (j >= s_.size() || s_[j] == u'\\') return false;
        }
      case Token::kRest:
        return si < s_.size() && s_[si] == u'\\';
      case Token::kFolders:
        // "\" then whole folders "name\" any number of times.
        if (si >= s_.size() || s_[si] != u'\\') return false;
        for (size_t j = si + 1;; ++j) {
          if ((j == si + 1 || s_[j - 1] == u'\\') && Run(ti + 1, j)) return true;
          if (j >= s_.size()) return false;
        }
    }
    return false;
  }
  const std::vector<Token>& t_;
  std::u16string_view s_;
  std::vector<char>& memo_;
};

// "?:\...\" followed by a pattern of one name: it matches exactly the last
// name of a path below a drive's root.
bool IsAnyFolderName(const std::vector<Token>& t) {
  if (t.size() < 4 || t[0].kind != Token::kOne || t[1].kind != Token::kChar || t[1].c != u':' ||
      t[2].kind != Token::kFolders)
    return false;
  for (size_t i = 3; i < t.size(); ++i)
    if (t[i].kind == Token::kFolders || t[i].kind == Token::kRest || (t[i].kind == Token::kChar && t[i].c == u'\\'))
      return false;
  return true;
}

class PlainEngine final : public RegExpSetEngine {
 public:
  bool Compile(const std::vector<std::u16string>& patterns) override {
    compiled_.clear();
    names_.clear();
    for (const auto& p : patterns) {
      if (p.empty()) return false;
      std::vector<Token> t = Tokenize(p);
      if (IsAnyFolderName(t)) names_.emplace_back(t.begin() + 3, t.end());
      else compiled_.push_back(std::move(t));
    }
    return true;
  }
  bool Match(std::u16string_view path) const override {
    thread_local std::vector<char> memo;
    if (!names_.empty() && path.size() >= 3 && path[0] != u'\\' && path[1] == u':' && path[2] == u'\\') {
      const std::u16string_view name = path.substr(path.rfind(u'\\') + 1);
      for (const auto& t : names_) {
        Matcher m(t, name, memo);
        if (m.Run(0, 0)) return true;
      }
    }
    for (const auto& t : compiled_) {
      // The folder token begins and ends with a separator; a pattern's
      // trailing token also needs the text to go on.
      Matcher m(t, path, memo);
      if (m.Run(0, 0)) return true;
    }
    return false;
  }

 private:
  std::vector<std::vector<Token>> compiled_;
  std::vector<std::vector<Token>> names_;  // IsAnyFolderName's, without their "?:\...\"
};

}  // namespace

void SetRegExpSetEngine(RegExpSetEngineFactory factory) {
  std::lock_guard<std::mutex> g(g_mu);
  g_factory = std::move(factory);
}

RegExpSet::RegExpSet() {
  RegExpSetEngineFactory f;
  {
    std::lock_guard<std::mutex> g(g_mu);
    f = g_factory;
  }
  engine_ = f ? f() : nullptr;
  if (!engine_) engine_ = std::make_unique<PlainEngine>();
}

RegExpSet::~RegExpSet() = default;

uint32_t RegExpSet::Add(std::u16string_view pattern) {
  patterns_.emplace_back(pattern);
  compiled_ = false;
  return static_cast<uint32_t>(patterns_.size() - 1);
}

bool RegExpSet::Compile() { return compiled_ = engine_->Compile(patterns_); }

bool RegExpSet::Match(std::u16string_view path) const { return compiled_ && engine_->Match(path); }

void LowerCaseInPlace(std::u16string& text) {
  for (char16_t& c : text) c = vyk::u16_foldcase(c);
}
