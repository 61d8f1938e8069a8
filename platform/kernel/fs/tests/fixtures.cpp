#include "platform/kernel/fs/tests/fixtures.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/base/le.h"
#include "platform/kernel/fs/fsctl.h"

namespace vyk::kfs::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vyk-kfs-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string find_tool(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  std::stringstream dirs(path + ":/usr/sbin:/sbin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

bool run(const std::string& cmd, std::string* out) {
  std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 " + cmd + " 2>/dev/null";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

void write_random(const std::string& path, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<Extent> runs_by_request(FsVolume& vol, std::u16string_view path, size_t out_size,
                                    NTSTATUS* status) {
  std::vector<Extent> runs;
  std::vector<uint8_t> out(out_size);
  int64_t vcn = 0;
  for (;;) {
    uint8_t in[8];
    le64(in, static_cast<uint64_t>(vcn));
    size_t info = 0;
    NTSTATUS s = query_retrieval_pointers(vol, path, in, out, &info);
    if (s != STATUS_SUCCESS && s != STATUS_BUFFER_OVERFLOW) {
      *status = s;
      return runs;
    }
    uint32_t count = le32(out.data());
    int64_t prev = static_cast<int64_t>(le64(out.data() + 8));
    EXPECT_EQ(info, 16 + 16 * size_t{count});
    for (uint32_t i = 0; i < count; ++i) {
      int64_t next = static_cast<int64_t>(le64(out.data() + 16 + 16 * i));
      int64_t lcn = static_cast<int64_t>(le64(out.data() + 24 + 16 * i));
      append_extent(runs, {static_cast<uint64_t>(prev), lcn, static_cast<uint64_t>(next - prev)});
      prev = next;
    }
    vcn = prev;
    if (s == STATUS_SUCCESS) {
      *status = s;
      return runs;
    }
  }
}

uint64_t free_by_request(FsVolume& vol, size_t out_size, NTSTATUS* status) {
  std::vector<uint8_t> out(out_size);
  uint64_t start = 0, free = 0;
  for (;;) {
    uint8_t in[8];
    le64(in, start);
    size_t info = 0;
    NTSTATUS s = build_volume_bitmap(vol, in, out, &info);
    if (s != STATUS_SUCCESS && s != STATUS_BUFFER_OVERFLOW) {
      *status = s;
      return free;
    }
    EXPECT_EQ(le64(out.data()), start);
    uint64_t bits = std::min<uint64_t>(le64(out.data() + 8), (info - 16) * 8);
    for (uint64_t i = 0; i < bits; ++i) free += !((out[16 + i / 8] >> (i % 8)) & 1);
    start += bits;
    if (s == STATUS_SUCCESS) {
      *status = s;
      return free;
    }
  }
}

}  // namespace vyk::kfs::test
