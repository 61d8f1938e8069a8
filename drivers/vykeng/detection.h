// Detection kind and accuracy from a signature's name. Our sets name their
// signatures "Vyk.<Category>.<Name>"; the category gives the kind (the
// table in README.md), a hash signature is exactly identified (3), a
// content signature identified by matching (2), and the engine's own
// heuristic names are security risks found heuristically (kind 10, 0).
#pragma once
#include <string>
#include <string_view>

namespace vyk::vykeng {

struct Detection {
  unsigned kind;
  int accuracy;
  std::string name;  // the engine's suffix for unsigned sets cut off
};

Detection Classify(std::string_view engine_name, bool hash_signature);

// The category word of a kind (2-26), empty for any other.
std::string_view CategoryOfKind(unsigned kind);

}  // namespace vyk::vykeng
