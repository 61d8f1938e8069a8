// Host tools for tests: which are missing, and NTFS and FAT images made with them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vyk::test {

// The tools of the list that are not on PATH (Debian: ntfs-3g for the NTFS
// tools, util-linux for sfdisk ...).
std::vector<std::string> missing_tools(const std::vector<std::string>& tools);
// "needs a, b" for a GTEST_SKIP message; empty when nothing is missing.
std::string tools_needed(const std::vector<std::string>& tools);

// The file `image` of `bytes` bytes (made or cut to that size), formatted
// NTFS by mkntfs, quickly and without questions. options go to mkntfs as
// they stand ("-c 4096", "-L System", "-p 2048 -H 255 -S 63" for a
// partition that starts 1 MiB into its disk). true when mkntfs succeeded.
bool make_ntfs_image(const std::string& image, uint64_t bytes, const std::string& options = "");
// The same formatted FAT32 by mkfs.fat (options as they stand: "-n DATA",
// "-h 2048" for a partition 1 MiB into its disk).
bool make_fat_image(const std::string& image, uint64_t bytes, const std::string& options = "");

}  // namespace vyk::test
