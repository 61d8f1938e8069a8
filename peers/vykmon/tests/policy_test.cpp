// The stand-in's policy: records read or refused whole, the rule walk with
// its options, groups and actions, and groups kept by name.
#include "peers/vykmon/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace vyk::peers::vykmon {
namespace {

using Bytes = std::vector<uint8_t>;

void Word(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Record(Bytes* b, uint32_t type, const Bytes& body) {
  Word(b, type);
  Word(b, static_cast<uint32_t>(body.size()));
  b->insert(b->end(), body.begin(), body.end());
}

Bytes Rule(int32_t id, uint32_t kinds, uint32_t option, RuleAction action,
           std::u16string subject = u"", std::u16string object = u"") {
  Bytes b;
  for (uint32_t w :
       {static_cast<uint32_t>(id), kinds, option, static_cast<uint32_t>(action),
        static_cast<uint32_t>(subject.size() * 2), static_cast<uint32_t>(object.size() * 2)})
    Word(&b, w);
  for (const std::u16string* s : {&subject, &object})
    for (char16_t c : *s) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 8));
    }
  return b;
}

uint32_t Bit(OperationKind k) { return 1u << static_cast<uint32_t>(k); }

Bytes Group(const std::u16string& name, const std::vector<std::u16string>& patterns) {
  void* block = nullptr;
  uint32_t size = 0;
  EXPECT_TRUE(CompileRegExp(
      name, patterns, std::vector<uint16_t>(patterns.size(), 1),
      [](size_t n) { return std::malloc(n); }, [](void* b) { std::free(b); }, &block, &size));
  Bytes out(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  std::free(block);
  return out;
}

Operation Write(std::u16string object,
                std::u16string image = u"\\Device\\HarddiskVolume1\\Users\\u\\w.exe") {
  Operation op;
  op.kind = OperationKind::write;
  op.object = std::move(object);
  op.image = std::move(image);
  return op;
}

TEST(StandinPolicyTest, WalksTheRulesInOrder) {
  Policy p;
  for (auto [name, pattern] :
       {std::pair{u"EXCLUDED_FILES", u"\\device\\harddiskvolume1\\users\\u\\skip\\..."},
        std::pair{u"EXCLUDED_PROCESSES", u"\\device\\harddiskvolume1\\trusted.exe"},
        std::pair{u"SELF_PROTECTION",
                  u"\\device\\harddiskvolume1\\program files\\karvesto\\vyk3\\..."}})
    ASSERT_TRUE(p.LoadGroup(Group(name, {pattern}).data(), Group(name, {pattern}).size()));
  Bytes blob;
  Record(&blob, 11, Bytes(40, 0));  // metadata: kept, not read
  Record(&blob, 20,
         Rule(1, Bit(OperationKind::write), 0, RuleAction::leave, u"", u"excluded_files"));
  Record(&blob, 20,
         Rule(2, Bit(OperationKind::write), 0, RuleAction::leave, u"EXCLUDED_PROCESSES"));
  Record(&blob, 20,
         Rule(1001, Bit(OperationKind::write) | Bit(OperationKind::open), 0, RuleAction::report));
  Record(&blob, 20, Rule(10201, Bit(OperationKind::write), 10, RuleAction::verdict));
  Record(&blob, 20,
         Rule(3, Bit(OperationKind::write), 20, RuleAction::refuse, u"", u"SELF_PROTECTION"));
  ASSERT_TRUE(p.Load(blob.data(), blob.size()));
  EXPECT_TRUE(p.loaded());
  EXPECT_EQ(p.rule_count(), 5u);

  std::set<uint32_t> on;
  auto walk = [&](const Operation& op) {
    return p.Walk(op, [&](uint32_t id) { return on.count(id) != 0; });
  };
  const std::u16string file = u"\\Device\\HarddiskVolume1\\Users\\u\\test.com";
  PolicyDecision d = walk(Write(file));
  EXPECT_EQ(d.reported, std::vector<int32_t>{1001});
  EXPECT_FALSE(d.verdict) << "option 10 is off";
  on = {10, 20};
  d = walk(Write(file));
  EXPECT_TRUE(d.verdict);
  EXPECT_EQ(d.verdict_rule, 10201);
  EXPECT_FALSE(d.refuse);
  // Left alone: an excluded file, or an excluded writer.
  d = walk(Write(u"\\Device\\HarddiskVolume1\\Users\\u\\SKIP\\a\\b.txt"));
  EXPECT_TRUE(d.reported.empty());
  EXPECT_FALSE(d.verdict);
  d = walk(Write(file, u"\\Device\\HarddiskVolume1\\Trusted.exe"));
  EXPECT_FALSE(d.verdict);
  // Self-protection refuses while option 20 is on.
  const std::u16string own =
      u"\\Device\\HarddiskVolume1\\Program Files\\Karvesto\\VYK3\\vykgui.exe";
  EXPECT_TRUE(walk(Write(own)).refuse);
  on.erase(20);
  EXPECT_FALSE(walk(Write(own)).refuse);
  // Another kind: only the rules that cover it.
  Operation open = Write(file);
  open.kind = OperationKind::open;
  d = walk(open);
  EXPECT_EQ(d.reported, std::vector<int32_t>{1001});
  EXPECT_FALSE(d.verdict);

  // The empty group removes its name: the exclusion no longer matches.
  ASSERT_TRUE(
      p.LoadGroup(Group(u"EXCLUDED_FILES", {}).data(), Group(u"EXCLUDED_FILES", {}).size()));
  EXPECT_EQ(p.GroupsText().find("EXCLUDED_FILES"), std::string::npos) << p.GroupsText();
  EXPECT_TRUE(walk(Write(u"\\Device\\HarddiskVolume1\\Users\\u\\skip\\a.txt")).verdict);
  EXPECT_FALSE(p.LoadGroup(Bytes(600, 1).data(), 600)) << "not a group";
}

TEST(StandinPolicyTest, AMalformedPolicyIsRefusedAndTheOldOneStays) {
  Policy p;
  Bytes good;
  Record(&good, 20, Rule(1001, Bit(OperationKind::write), 0, RuleAction::report));
  ASSERT_TRUE(p.Load(good.data(), good.size()));
  Bytes bad_action, short_rule, past_end = good, tail = good;
  Record(&bad_action, 20, Rule(1, 1, 0, static_cast<RuleAction>(7)));
  Record(&short_rule, 20, Bytes(20, 0));
  past_end[4] = 0xFF;
  tail.push_back(1);
  for (const Bytes* b : {&bad_action, &short_rule, &past_end, &tail})
    EXPECT_FALSE(p.Load(b->data(), b->size()));
  EXPECT_EQ(p.rule_count(), 1u);
  EXPECT_TRUE(p.Load(nullptr, 0));
  EXPECT_FALSE(p.loaded());
}

}  // namespace
}  // namespace vyk::peers::vykmon
