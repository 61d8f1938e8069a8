#include "platform/kernel/fs/volume.h"

#include <cstring>

namespace vyk::kfs {

bool split_volume_path(std::u16string_view path, std::vector<std::u16string_view>* names) {
  names->clear();
  if (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t i = 0;
  for (;;) {
    size_t j = path.find(u'\\', i);
    std::u16string_view name =
        path.substr(i, j == std::u16string_view::npos ? std::u16string_view::npos : j - i);
    if (name.empty() || name == u"." || name == u".." ||
        name.find(u'\0') != std::u16string_view::npos)
      return false;
    names->push_back(name);
    if (j == std::u16string_view::npos) return true;
    i = j + 1;
  }
}

void append_extent(std::vector<Extent>& runs, const Extent& e) {
  if (e.length == 0) return;
  if (!runs.empty()) {
    Extent& last = runs.back();
    bool follows = last.vcn + last.length == e.vcn;
    bool both_holes = last.lcn < 0 && e.lcn < 0;
    bool contiguous = last.lcn >= 0 && e.lcn == last.lcn + static_cast<int64_t>(last.length);
    if (follows && (both_holes || contiguous)) {
      last.length += e.length;
      return;
    }
  }
  runs.push_back(e);
}

NTSTATUS open_volume(BlockDevice& dev, std::unique_ptr<FsVolume>* out) {
  uint8_t boot[512];
  NTSTATUS s = read_bytes(dev, 0, boot);
  if (!NT_SUCCESS(s)) return s;
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return open_ntfs(dev, out);
  return open_fat(dev, out);
}

}  // namespace vyk::kfs
