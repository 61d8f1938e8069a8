#include "peers/vykmon/policy.h"

#include <algorithm>
#include <cstring>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"

namespace vyk::peers::vykmon {
namespace {

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A rule body: id, kinds, option, action, subject and object name lengths
// in bytes, then the two names (UTF-16).
bool ParseRule(const uint8_t* p, size_t n, PolicyRule* r) {
  if (n < 24) return false;
  r->id = static_cast<int32_t>(Word(p));
  r->kinds = Word(p + 4);
  r->option = Word(p + 8);
  const uint32_t action = Word(p + 12);
  const uint64_t subject = Word(p + 16), object = Word(p + 20);
  if (action > 3 || subject % 2 || object % 2 || 24 + subject + object != n) return false;
  r->action = static_cast<RuleAction>(action);
  r->subject.assign(subject / 2, u'\0');
  std::memcpy(r->subject.data(), p + 24, subject);
  r->object.assign(object / 2, u'\0');
  std::memcpy(r->object.data(), p + 24 + subject, object);
  return true;
}

}  // namespace

bool Policy::Load(const uint8_t* data, size_t size) {
  std::vector<PolicyRule> rules;
  for (size_t at = 0; at < size;) {
    if (size - at < 8) return false;
    const uint64_t length = Word(data + at + 4);
    if (length > size - at - 8) return false;
    if (Word(data + at) == kPolicyRuleRecord) {
      PolicyRule r;
      if (!ParseRule(data + at + 8, length, &r)) return false;
      rules.push_back(std::move(r));
    }
    at += 8 + length;
  }
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(rules);
  loaded_ = size != 0;
  return true;
}

bool Policy::loaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded_;
}

size_t Policy::rule_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_.size();
}

bool Policy::LoadGroup(const uint8_t* data, size_t size) {
  Group g;
  g.bytes.assign(data, data + size);
  g.group = std::make_unique<LoadedPatternGroup>();
  if (!g.group->Load(g.bytes.data(), g.bytes.size())) return false;
  const std::u16string name = vyk::u16_upcase(g.group->name());
  std::lock_guard<std::mutex> lock(mu_);
  // The id area of a group without patterns holds only end marks.
  const PatternAutomaton* a = g.group->automaton();
  const bool empty = std::all_of(a->ids(), a->ids() + a->id_count(),
                                 [](uint16_t id) { return id == kPatternIdEnd; });
  if (empty)
    groups_.erase(name);
  else
    groups_[name] = std::move(g);
  return true;
}

std::string Policy::GroupsText() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& [name, g] : groups_)
    out += "group " + vyk::u8(g.group->name()) + " " + std::to_string(g.bytes.size()) + "\n";
  return out;
}

bool Policy::Matches(const std::u16string& group, const std::u16string& path) const {
  if (group.empty()) return true;
  auto it = groups_.find(vyk::u16_upcase(group));
  return it != groups_.end() && !it->second.group->Match(path).empty();
}

PolicyDecision Policy::Walk(const Operation& op,
                            const std::function<bool(uint32_t)>& option_on) const {
  PolicyDecision d;
  const uint32_t bit = 1u << static_cast<uint32_t>(op.kind);
  std::lock_guard<std::mutex> lock(mu_);
  for (const PolicyRule& r : rules_) {
    if (!(r.kinds & bit)) continue;
    if (r.option && !option_on(r.option)) continue;
    if (!Matches(r.subject, op.image) || !Matches(r.object, op.object)) continue;
    switch (r.action) {
      case RuleAction::leave:
        return d;
      case RuleAction::report:
        d.reported.push_back(r.id);
        break;
      case RuleAction::verdict:
        if (!d.verdict) d.verdict_rule = r.id;
        d.verdict = true;
        break;
      case RuleAction::refuse:
        d.refuse = true;
        break;
    }
  }
  return d;
}

}  // namespace vyk::peers::vykmon
