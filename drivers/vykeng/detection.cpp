#include "drivers/vykeng/detection.h"

#include <array>

namespace vyk::vykeng {
namespace {

// Kinds 2 to 26, in the order of the product's detection type texts.
constexpr std::array<std::string_view, 25> kCategories = {
    "Trojan",      "Virus",           "BootVirus", "MassMailer",     "Joke",        "Backdoor",
    "Spyware",     "Exploit",         "Risk",      "Dialer",         "Constructor", "Unwanted",
    "Downloader",  "PasswordStealer", "Adware",    "Damaged",        "NetWorm",     "Proxy",
    "ArchiveBomb", "P2PWorm",         "DoS",       "RemoteTemplate", "Macro",       "Disinfected",
    "Packer"};

constexpr unsigned kFirstKind = 2;
constexpr unsigned kUnknownCategoryKind = 2;
constexpr unsigned kHeuristicKind = 10;
constexpr std::string_view kOurPrefix = "Vyk.";
constexpr std::string_view kHeuristicPrefix = "Heuristics.";
constexpr std::string_view kUnsignedSuffix = ".UNOFFICIAL";

}  // namespace

Detection Classify(std::string_view engine_name, bool hash_signature) {
  std::string_view name = engine_name;
  if (name.size() > kUnsignedSuffix.size() && name.ends_with(kUnsignedSuffix))
    name.remove_suffix(kUnsignedSuffix.size());
  Detection d{kUnknownCategoryKind, hash_signature ? 3 : 2, std::string(name)};
  if (name.starts_with(kHeuristicPrefix)) {
    d.kind = kHeuristicKind;
    d.accuracy = 0;
    return d;
  }
  if (!name.starts_with(kOurPrefix)) return d;
  std::string_view rest = name.substr(kOurPrefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return d;
  const std::string_view category = rest.substr(0, dot);
  for (size_t i = 0; i < kCategories.size(); ++i)
    if (kCategories[i] == category) d.kind = kFirstKind + static_cast<unsigned>(i);
  return d;
}

std::string_view CategoryOfKind(unsigned kind) {
  if (kind < kFirstKind || kind >= kFirstKind + kCategories.size()) return {};
  return kCategories[kind - kFirstKind];
}

}  // namespace vyk::vykeng
