// The core monitoring stand-in's policy and path groups (README.md: "The
// policy format"). The policy is a sequence of records {uint32 type;
// uint32 length; bytes}: type 11 is the metadata table the service reads,
// type 20 a rule; others are kept and ignored. Groups are compiled path
// pattern groups kept by name; the empty group of a name removes it.
//
// Thread-safe: one lock guards the rules and the groups.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/path_patterns.h"
#include "peers/vykmon/judge.h"

namespace vyk::peers::vykmon {

constexpr uint32_t kPolicyRuleRecord = 20;

enum class RuleAction : uint32_t { leave = 0, report = 1, verdict = 2, refuse = 3 };

struct PolicyRule {
  int32_t id = 0;
  uint32_t kinds = 0;   // bit (1 << OperationKind) per kind it covers
  uint32_t option = 0;  // must be on for the rule to apply; 0 none
  RuleAction action = RuleAction::leave;
  std::u16string subject, object;  // group names; empty: any
};

// What the rules say of one operation.
struct PolicyDecision {
  bool verdict = false;           // a verdict rule matched: judge the object
  int32_t verdict_rule = 0;       // its id
  bool refuse = false;            // a refuse rule matched
  std::vector<int32_t> reported;  // ids of the report rules that matched
};

class Policy {
 public:
  // False, keeping the policy in force, for a blob that is not a whole
  // sequence of records or holds a malformed rule. Size 0 clears it.
  bool Load(const uint8_t* data, size_t size);
  bool loaded() const;
  size_t rule_count() const;
  // A compiled group (kept by its name); false when it is not one.
  bool LoadGroup(const uint8_t* data, size_t size);
  // "group NAME SIZE" lines, by name.
  std::string GroupsText() const;
  // Walks the rules in order; the first matching rule that leaves the
  // operation alone ends the walk.
  PolicyDecision Walk(const Operation& op, const std::function<bool(uint32_t)>& option_on) const;

 private:
  struct Group {
    std::unique_ptr<LoadedPatternGroup> group;
    std::vector<uint8_t> bytes;  // the group reads from its block
  };
  bool Matches(const std::u16string& group, const std::u16string& path) const;

  mutable std::mutex mu_;
  bool loaded_ = false;                     // guarded by mu_
  std::vector<PolicyRule> rules_;           // guarded by mu_
  std::map<std::u16string, Group> groups_;  // by upper-cased name; guarded by mu_
};

}  // namespace vyk::peers::vykmon
