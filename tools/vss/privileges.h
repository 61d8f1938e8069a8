// Start-up of the restore provider's programs.
#pragma once
#include <string>
#include <vector>

namespace vss {

// Enables every privilege the process token holds (those it lacks are left).
void EnableTokenPrivileges();
// The arguments after the program's name, as wide texts.
std::vector<std::u16string> WideArguments(int argc, char** argv);

}  // namespace vss
