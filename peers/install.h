// Installs the two stand-in drivers into a machine: their service keys
// (boot start, group "Base", the modules in the build's lib/ folder) and,
// when asked, the machine's switch that opens their test control sockets.
#pragma once
#include <filesystem>
#include <string>

namespace vyk::peers {

// The folder that holds vykmon_standin.so and vykavd_standin.so.
std::filesystem::path module_folder();

// Into VYK_ROOT/registry.db of the machine at root; false with *error set
// when the store cannot be written.
bool install_peers(const std::filesystem::path& root, const std::filesystem::path& modules,
                   bool test_control, std::string* error);

}  // namespace vyk::peers
