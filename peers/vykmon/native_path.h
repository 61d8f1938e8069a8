// Host paths to the NT names the service expects, through the path mapper.
#pragma once
#include <string>

namespace vyk::peers {

// "\Device\HarddiskVolume1\x" for a host path in a drive's folder; empty
// when the path lies in no drive.
std::u16string nt_path_of_host_file(const std::u16string& host);

}  // namespace vyk::peers
