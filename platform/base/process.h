// What the system tells about running processes (/proc). Such files change
// or vanish while they are read; these readers never throw for it.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace vyk {

// The whole content of a small system file (/proc, /sys); false when it
// cannot be opened or read, e.g. because its process has gone.
bool read_system_file(const std::string& path, std::string* out);

// A process's arguments, argv[0] first; empty when it has gone.
std::vector<std::string> process_arguments(pid_t pid);

}  // namespace vyk
