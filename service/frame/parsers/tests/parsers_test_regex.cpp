// Syntax, compilation and whole-text matching of the regular expression
// engine, and its limits on hostile patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "service/frame/parsers/regex.h"

namespace {

constexpr int kSL = RegexPattern::SingleLine, kML = RegexPattern::MultiLine,
              kIC = RegexPattern::IgnoreCase, kRTL = RegexPattern::RightToLeft,
              kX = RegexPattern::Extended, kG = RegexPattern::Global;

MatchResults Compiled(std::u16string_view pattern, std::u16string_view text, int flags = 0) {
  RegexPattern p;
  p.Compile(pattern, flags);
  return p.MatchWhole(text);
}

struct Case {
  const char16_t* pattern;
  int flags;
  std::u16string text;
  bool match;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    MatchResults r = Compiled(c.pattern, c.text, c.flags);
    EXPECT_EQ(r.matched(), c.match) << "pattern " << vyk::u8(c.pattern) << " flags " << c.flags
                                    << " text \"" << vyk::u8(c.text) << "\"";
    EXPECT_EQ(r.status(), c.match ? MatchStatus::Matched : MatchStatus::NoMatch)
        << vyk::u8(c.pattern);
  }
}

std::u16string Rep(char16_t c, size_t n) { return std::u16string(n, c); }

TEST(RegexSyntax, LiteralsQuantifiersAndForgivingForms) {
  RunTable({
      {u"[01]", 0, u"0", true},
      {u"[01]", 0, u"1", true},
      {u"[01]", 0, u"01", false},
      {u"[01]", 0, u"", false},
      {u"[01]", 0, u"2", false},
      // only the last literal of a run takes the quantifier
      {u"ab*", 0, u"abbb", true},
      {u"ab*", 0, u"abab", false},
      {u"ab*", 0, u"a", true},
      {u"abc{2}", 0, u"abcc", true},
      {u"abc{2}", 0, u"abcabc", false},
      // braces not starting with a number drop the atom; m below n is raised
      {u"a{,3}", 0, u"", true},
      {u"a{,3}", 0, u"a", false},
      {u"xa{x}y", 0, u"xy", true},
      {u"a{3,1}", 0, u"aaa", true},
      {u"a{3,1}", 0, u"aa", false},
      {u"a{3,1}", 0, u"aaaa", false},
      {u"a{ 2 , 3 }", 0, u"aaa", true},
      {u"a{2,}", 0, u"aaaaa", true},
      {u"a{2,}", 0, u"a", false},
      // min == max swallows a lazy or possessive suffix
      {u"a{2}?", 0, u"aa", true},
      {u"a{2}+", 0, u"aa", true},
      {u"a{2}+", 0, u"aa+", false},
      // a quantifier with nothing before it, and a lone '}', are literals
      {u"*a", 0, u"*a", true},
      {u"+", 0, u"+", true},
      {u"a}", 0, u"a}", true},
      {u"{3}", 0, u"{3}", true},
      // an unmatched ')' ends the pattern; an open group closes at the end
      {u"a)b", 0, u"a", true},
      {u"a)b", 0, u"a)b", false},
      {u"(ab", 0, u"ab", true},
      {u"", 0, u"", true},
      {u"", 0, u"a", false},
  });
}

TEST(RegexSyntax, EscapesAndQuoting) {
  RunTable({
      {u"\\x41", 0, u"A", true},
      {u"\\u0041", 0, u"A", true},
      {u"\\x{41}", 0, u"A", true},
      {u"\\x414", 0, u"A4", true},
      {u"\\u{41}x", 0, u"Ax", true},
      {u"\\xZ", 0, u"xZ", true},
      {u"\\uq", 0, u"uq", true},
      {u"\\x{1F600}", 0, u"\xF600", true},  // cut to 16 bits
      {u"\\t\\n\\r\\f\\v\\a\\e", 0, u"\t\n\r\f\v\a\x1B", true},
      {u"[\\b]", 0, u"\b", true},
      {u"\\.", 0, u".", true},
      {u"\\.", 0, u"x", false},
      {u"\\Qa.b\\E", 0, u"a.b", true},
      {u"\\Qa.b\\E", 0, u"axb", false},
      {u"\\Q(*)\\E+", 0, u"(*)))", true},  // quoted text is literal; '+' takes the last char
      {u"\\Uab\\E", 0, u"AB", true},
      {u"\\Uab\\E", 0, u"ab", false},
      {u"\\LAB\\Ec", 0, u"abc", true},
      {u"a\\Eb", 0, u"ab", true},
      {u"a(?#comment)b", 0, u"ab", true},
      {u"a(?#unterminated", 0, u"a", true},
      // Extended skips white space and comments outside quote mode only
      {u"a b # note\n c", kX, u"abc", true},
      {u"\\Qa b\\E", kX, u"a b", true},
      {u"a b", 0, u"a b", true},
  });
}

TEST(RegexSyntax, BracketsAndClasses) {
  RunTable({
      {u"[a-]", 0, u"a", true},
      {u"[a-]", 0, u"-", true},
      {u"[a-]", 0, u"b", false},
      {u"[-a]", 0, u"-", true},
      {u"[\\d.]", 0, u"7", true},
      {u"[\\d.]", 0, u".", true},
      {u"[\\d.]", 0, u"a", false},
      {u"[a-c\\-x]+", 0, u"b-xa", true},
      {u"[^\\\\/:]", 0, u"a", true},
      {u"[^\\\\/:]", 0, u"\\", false},
      {u"[a\\-z]", 0, u"m", false},  // an escaped '-' is a plain character
      {u"[]", 0, u"a", false},
      {u"[^]", 0, u"a", true},
      {u"[:]{2}", 0, u"::", true},  // not a POSIX form: a bracket holding ':'
      {u"[[:digit:]x]+", 0, u"1x2", true},
      {u"[[:^digit:]]", 0, u"a", true},
      {u"[[:^digit:]]", 0, u"5", false},
      {u"[:alpha:]+", 0, u"abc", true},
      {u"[[:bogus:]]", 0, u"a", false},
      {u"[[:xdigit:]]+", 0, u"09afAF", true},
      {u"[[:punct:][:space:]]+", 0, u"!. ", true},
      {u"[[:upper:]]", 0, u"\xC9", false},
      {u"\\d\\w\\s", 0, u"1_ ", true},
      {u"\\D\\W\\S", 0, u"a-x", true},
      {u"\\s", 0, u"\f", false},
      {u".", 0, u"\n", false},
      {u".", kSL, u"\n", true},
      {u".", 0, u"\r", true},
      // case folding in brackets covers the other case of ranges and letters
      {u"[a-c]+", kIC, u"AbC", true},
      {u"[^x]", kIC, u"X", false},
      {u"[Q-d]+", kIC, u"qD_", true},
  });
}

TEST(RegexSyntax, InlineOptionsScope) {
  RunTable({
      {u"(?i)abc|DEF", 0, u"AbC", true},
      {u"(?i)abc|DEF", 0, u"def", true},
      {u"a(?i)b|c", 0, u"aB", true},
      {u"a(?i)b|c", 0, u"C", true},
      {u"a(?i)b|c", 0, u"AB", false},
      {u"((?i)a)b", 0, u"Ab", true},
      {u"((?i)a)b", 0, u"AB", false},
      {u"(?i:a)b", 0, u"Ab", true},
      {u"(?i:a)b", 0, u"AB", false},
      {u"(?i)a(?-i)b", 0, u"Ab", true},
      {u"(?i)a(?-i)b", 0, u"AB", false},
      {u"(? i)x", 0, u"X", true},
      {u"(?s).", 0, u"\n", true},
      {u"(?-s).", kSL, u"\n", false},
      {u"(?m)a$\\n^b", 0, u"a\nb", true},
      {u"a$\\n^b", 0, u"a\nb", false},
      {u"a$\\n^b", kML, u"a\nb", true},
  });
}

TEST(RegexSyntax, AnchorsAndBoundaries) {
  RunTable({
      {u"^abc$", 0, u"abc", true},
      {u"a$\\n", 0, u"a\n", false},  // '$' is the end only
      {u"a\\Z\\n", 0, u"a\n", true},
      {u"a\\Z\\r\\n", 0, u"a\r\n", true},
      {u"a\\z\\n", 0, u"a\n", false},
      {u"\\Aab", 0, u"ab", true},
      {u"\\bfoo\\b", 0, u"foo", true},
      {u"a\\Bb", 0, u"ab", true},
      {u"a\\bb", 0, u"ab", false},
      {u"a\\b-", 0, u"a-", true},
      {u"a\\r^b", kML, u"a\rb", true},
      {u"\\Ga", kG, u"a", true},
      {u"a\\G", kG, u"a", false},
      {u"a\\G", 0, u"a", true},
  });
}

TEST(RegexMatch, WholeTextForcesBacktracking) {
  RunTable({
      {u"\\d{1,2}|100", 0, u"7", true},
      {u"\\d{1,2}|100", 0, u"42", true},
      {u"\\d{1,2}|100", 0, u"100", true},
      {u"\\d{1,2}|100", 0, u"101", false},
      {u"\\d{1,2}|100", 0, u"1000", false},
      {u"(.{0})|((.{0,400})\\/(.{0,400}))", 0, u"", true},
      {u"(.{0})|((.{0,400})\\/(.{0,400}))", 0, u"a/b", true},
      {u"(.{0})|((.{0,400})\\/(.{0,400}))", 0, u"ab", false},
      {u".{0,400}", 0, u"", true},
      {u".{0,400}", 0, Rep('x', 400), true},
      {u".{0,400}", 0, Rep('x', 401), false},
      {u".{0,400}", 0, u"a\nb", false},
      {u"a|ab", 0, u"ab", true},
      {u"a*", 0, u"aab", false},
      {u"(a|ab)(c|bcd)", 0, u"abcd", true},
      // a pass that found another way is extended greedily again
      {u"(?:a|ab)*", 0, u"abab", true},
      {u"(?:ab|a)*?", 0, u"aab", true},
      // passes that match empty end the loop instead of spinning
      {u"(a*)*", 0, u"aaa", true},
      {u"(a*)*", 0, u"b", false},
      {u"(a|)*b", 0, u"aab", true},
      {u"(a?)*?b", 0, u"aab", true},
      {u"(?:\\b)*a", 0, u"a", true},
      {u"a+?", 0, u"aaa", true},
      {u"(a{2,3}?){2}", 0, u"aaaaa", true},
      // possessive and atomic forms give nothing back
      {u"a*+a", 0, u"aaa", false},
      {u"a++b", 0, u"aab", true},
      {u"(?:ab|a)++b", 0, u"ab", false},
      {u"(?>a*)a", 0, u"aa", false},
      {u"(?>a|ab)c", 0, u"abc", false},
      {u"(?>ab|a)c", 0, u"abc", true},
  });
}

TEST(RegexMatch, LookaroundBackrefConditionalRecursion) {
  RunTable({
      {u"(?!ab)a.", 0, u"ac", true},
      {u"(?!ab)a.", 0, u"ab", false},
      {u"(?=.*b)a+b", 0, u"aab", true},
      {u"a(?<=a)b", 0, u"ab", true},
      {u".(?<!a)b", 0, u"ab", false},
      {u".(?<!a)b", 0, u"cb", true},
      {u".*(?<=ab+)c", 0, u"abbbc", true},
      {u".*(?<=x\\d{2})", 0, u"ax12", true},
      {u"(a|b)\\1", 0, u"aa", true},
      {u"(a|b)\\1", 0, u"ab", false},
      {u"(a)\\1", kIC, u"aA", true},
      {u"(a)\\2", 0, u"aa", false},
      {u"\\1(a)", 0, u"a", false},
      {u"(?<x>ab)\\k<x>", 0, u"abab", true},
      {u"(?<x>a)\\k'X'", 0, u"aa", true},
      {u"(?P<x>a)\\g<x>", 0, u"aa", true},
      {u"(a)\\k<1>", 0, u"aa", true},
      {u"(a)\\k<nope>", 0, u"a", false},
      {u"a\\k", 0, u"aa", true},  // bare \k: the match so far
      {u"(a)?(?(1)b|c)", 0, u"ab", true},
      {u"(a)?(?(1)b|c)", 0, u"c", true},
      {u"(a)?(?(1)b|c)", 0, u"b", false},
      {u"(a)?(?(1)b|c)", 0, u"ac", false},
      {u"(?<q>a)?(?(q)b|c)", 0, u"ab", true},
      {u"(?<q>a)?(?(q)b|c)", 0, u"c", true},
      {u"(?(?=a)ab|cd)", 0, u"ab", true},
      {u"(?(?=a)ab|cd)", 0, u"cd", true},
      {u"(?(?=a)ab|cd)", 0, u"ad", false},
      {u"(?(?<!x)a|b)", 0, u"a", true},
      // a condition naming no group is a lookahead of its text
      {u"(?(foo)foox|y)", 0, u"foox", true},
      {u"(?(foo)foox|y)", 0, u"y", true},
      {u"(a)(?(1)b)", 0, u"ab", true},
      {u"(?(1)b)", 0, u"", true},
      {u"a(?R)?b", 0, u"aabb", true},
      {u"a(?R)?b", 0, u"aab", false},
      {u"(\\((?1)*\\))", 0, u"(()())", true},
      {u"(\\((?1)*\\))", 0, u"(()", false},
      {u"(?<p>x(?R<p>)?y)", 0, u"xxyy", true},
      {u"(?5)a", 0, u"a", true},
  });
}

TEST(RegexMatch, RightToLeft) {
  RunTable({
      {u"abc", kRTL, u"abc", true},
      {u"a+b", kRTL, u"aab", true},
      {u"(a|ab)c", kRTL, u"abc", true},
      {u"\\s", kRTL, u"\f", true},
      {u"a\\1(a)", kRTL, u"aaa", true},
  });
  MatchResults r = Compiled(u"(a+)(a+)", u"aaa", kRTL);
  ASSERT_TRUE(r.matched());
  EXPECT_EQ(r.start(2), 1);  // read from the right, the second group is greedy first
  EXPECT_EQ(r.end(2), 3);
  EXPECT_EQ(r.start(1), 0);
  EXPECT_EQ(r.end(1), 1);
}

TEST(RegexResults, LayoutAndGroupSpans) {
  MatchResults r = Compiled(u"(a)|(b)", u"b");
  ASSERT_TRUE(r.matched());
  EXPECT_EQ(r.values(), (std::vector<int>{1, 2, 0, 1, -1, -1, 0, 1}));

  r = Compiled(u"(a|b)+", u"abab");  // a group in a repetition keeps its last pass
  ASSERT_TRUE(r.matched());
  EXPECT_EQ(r.start(1), 3);
  EXPECT_EQ(r.end(1), 4);

  r = Compiled(u"(a+?)(a*)", u"aaa");
  EXPECT_EQ(r.end(1), 1);
  EXPECT_EQ(r.end(2), 3);
  r = Compiled(u"(a*)(a*)", u"aaa");
  EXPECT_EQ(r.end(1), 3);
  EXPECT_EQ(r.start(2), 3);

  r = Compiled(u"(x)?(y)", u"y");  // a skipped optional group took no part
  EXPECT_EQ(r.start(1), -1);
  EXPECT_EQ(r.start(2), 0);
  r = Compiled(u"((a)|b)+", u"ab");  // backtracking out of a pass restores the span it replaced
  EXPECT_EQ(r.start(2), 0);
  EXPECT_EQ(r.end(2), 1);
  r = Compiled(u"(?:(a)|b)*c", u"abc");
  EXPECT_EQ(r.start(1), 0);
}

TEST(RegexResults, CapturesUndoneWhenAPathFails) {
  // Each construct keeps its capture on success but drops its own choices;
  // when the branch then fails, the capture must go with it.
  for (const char16_t* pattern : {u"(?:(?=(a))ab|a)c", u"(?:(?>(a))b|a)c", u"(?:(a)++b|a)c",
                                  u"(?:(?(?=(a))ab)|a)c", u"(?:(a)b|a)c"}) {
    MatchResults r = Compiled(pattern, u"ac");
    ASSERT_TRUE(r.matched()) << vyk::u8(pattern);
    EXPECT_EQ(r.start(1), -1) << vyk::u8(pattern);
  }
  MatchResults r = Compiled(u"(?=(a))a", u"a");  // a successful lookahead keeps it
  EXPECT_EQ(r.start(1), 0);
  EXPECT_EQ(r.end(1), 1);
}

TEST(RegexResults, GroupNumbering) {
  // numbered groups first, then names in order of appearance
  MatchResults r = Compiled(u"(?<n>a)(b)", u"ab");
  ASSERT_TRUE(r.matched());
  EXPECT_EQ(r.highest_group(), 2);
  EXPECT_EQ(r.start(1), 1);
  EXPECT_EQ(r.start(2), 0);

  r = Compiled(u"(?<x>a)|(?<X>b)", u"b");  // same name, any case: one number
  EXPECT_EQ(r.highest_group(), 1);
  EXPECT_EQ(r.start(1), 0);

  r = Compiled(u"(?<5>a)(?<w>b)", u"ab");  // a numeric name takes that number
  EXPECT_EQ(r.highest_group(), 6);
  EXPECT_EQ(r.start(1), -1);
  EXPECT_EQ(r.start(5), 0);
  EXPECT_EQ(r.start(6), 1);

  RegexPattern p;  // an absurd group number is only a name
  p.Compile(u"(?<99999999999>a)");
  EXPECT_EQ(p.highest_group(), 1);
}

TEST(RegexResults, EmptyAndReusedPatternsAndContexts) {
  RegexPattern p;
  p.Compile(static_cast<const char16_t*>(nullptr));
  EXPECT_FALSE(p.compiled());
  EXPECT_FALSE(p.Match(u"").matched());

  p.Compile(u"a+");
  RegexContext ctx;
  EXPECT_TRUE(p.MatchWhole(u"aaa", &ctx).matched());
  EXPECT_GT(ctx.steps_used(), 0u);
  EXPECT_FALSE(p.MatchWhole(u"", &ctx).matched());
  EXPECT_TRUE(p.MatchWhole(u"a", &ctx).matched());
  p.Compile(u"(b)(c)");  // recompiling drops the old tree
  MatchResults r = p.MatchWhole(u"bc", &ctx);
  EXPECT_EQ(r.highest_group(), 2);
  EXPECT_EQ(r.start(2), 1);
  EXPECT_TRUE(p.Match(u"bc").matched());

  std::u16string with_nul(u"a\0b", 3);  // a measured text may hold NUL
  p.Compile(u"a\\x00b");
  EXPECT_TRUE(p.MatchWhole(with_nul).matched());
  EXPECT_FALSE(p.Match(with_nul.c_str()).matched());  // measured to its NUL
}

TEST(RegexLimits, RunawayBacktrackingFailsClearly) {
  // Nested repetition on a text that cannot match: exponential without a budget.
  RegexPattern p;
  p.Compile(u"(x+x+)+y");
  RegexContext ctx;
  ctx.set_step_limit(100000);
  MatchResults r = p.MatchWhole(Rep('x', 40), &ctx);
  EXPECT_FALSE(r.matched());
  EXPECT_EQ(r.status(), MatchStatus::StepLimit);
  EXPECT_LE(ctx.steps_used(), 100001u);
  // the default budget also ends it
  EXPECT_EQ(p.MatchWhole(Rep('x', 40)).status(), MatchStatus::StepLimit);
  // and the same context still works for a fair match
  EXPECT_TRUE(p.MatchWhole(u"xxy", &ctx).matched());
}

TEST(RegexLimits, RecursionAndNestingAreBounded) {
  RegexPattern p;
  p.Compile(u"(?R)a|b");  // left recursion never consumes before recursing
  EXPECT_EQ(p.MatchWhole(u"ba").status(), MatchStatus::DepthLimit);

  p.Compile(u"a(?R)?");
  EXPECT_TRUE(p.MatchWhole(Rep('a', 50)).matched());
  EXPECT_EQ(p.MatchWhole(Rep('a', 100000)).status(), MatchStatus::DepthLimit);

  std::u16string ok = Rep('(', 100) + u"a" + Rep(')', 100);
  p.Compile(ok);
  EXPECT_TRUE(p.MatchWhole(u"a").matched());

  std::u16string brackets;
  for (int i = 0; i < 5000; ++i) brackets += u"[[:";
  std::u16string lookarounds;
  for (int i = 0; i < 5000; ++i) lookarounds += u"(?:(?=";
  for (const std::u16string& deep :
       {Rep('(', 5000) + u"a" + Rep(')', 5000), brackets, lookarounds}) {
    p.Compile(deep);
    EXPECT_TRUE(p.too_deep());
    EXPECT_FALSE(p.compiled());
    EXPECT_EQ(p.MatchWhole(u"a").status(), MatchStatus::PatternTooDeep);
  }
}

}  // namespace
