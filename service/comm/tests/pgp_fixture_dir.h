// The verifier's and the container's test inputs (pgp_fixtures.py: keys,
// certifications and signatures by GnuPG, crafted packets, containers),
// made once per build tree and version of the scripts, under a lock, so
// that the test processes that CTest starts one by one share them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace pgptest {

// The folder; a test failure (and an empty path) when it cannot be made.
const std::filesystem::path& Fixtures();
// The update engine's channel (update_fixtures.py): containers of revisions
// 5 to 7, the full image of 7, patches, broken files and signed lists.
const std::filesystem::path& UpdateFixtures();
std::vector<uint8_t> Load(const std::string& name);

}  // namespace pgptest
