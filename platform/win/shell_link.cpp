#include "platform/win/shell_link.h"

#include <cstring>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"

namespace vyk::win {
namespace {

constexpr uint32_t kHasLinkInfo = 0x2, kIsUnicode = 0x80;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kSwShowNormal = 1;

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put64(std::vector<uint8_t>& b, const FILETIME& t) {
  Put32(b, t.dwLowDateTime);
  Put32(b, t.dwHighDateTime);
}
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsDrivePath(const std::u16string& p) {
  return p.size() >= 3 && p[1] == u':' && p[2] == u'\\' &&
         ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'));
}

}  // namespace

HRESULT ShellLink::SetPath(const std::u16string& target) {
  if (!IsDrivePath(target)) return E_INVALIDARG;
  target_ = target;
  return S_OK;
}

HRESULT ShellLink::Save(const std::u16string& link_file) const {
  if (!IsDrivePath(target_)) return E_INVALIDARG;
  WIN32_FIND_DATAW data{};
  if (HANDLE h = FindFirstFileW(reinterpret_cast<PCWSTR>(target_.c_str()), &data);
      h != INVALID_HANDLE_VALUE)
    FindClose(h);
  DWORD serial = 0;
  UINT drive_type = DRIVE_FIXED;
  const char16_t root[4] = {target_[0], u':', u'\\', 0};
  GetVolumeInformationW(reinterpret_cast<PCWSTR>(root), nullptr, 0, &serial, nullptr, nullptr,
                        nullptr, 0);
  if (UINT t = GetDriveTypeW(reinterpret_cast<PCWSTR>(root)); t > 1) drive_type = t;

  std::vector<uint8_t> b;
  // ShellLinkHeader
  Put32(b, 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  b.insert(b.end(), clsid, clsid + 16);
  Put32(b, kHasLinkInfo | kIsUnicode);
  Put32(b, data.dwFileAttributes);
  Put64(b, data.ftCreationTime);
  Put64(b, data.ftLastAccessTime);
  Put64(b, data.ftLastWriteTime);
  Put32(b, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : data.nFileSizeLow);
  Put32(b, 0);  // icon index
  Put32(b, kSwShowNormal);
  Put16(b, 0);  // hot key
  Put16(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  // LinkInfo: header, VolumeID (empty label), LocalBasePath, suffix.
  const size_t info = b.size();
  const std::string base = utf16_to_utf8(target_);  // the ANSI page here is UTF-8
  Put32(b, 0);                                      // size, set below
  Put32(b, 0x1C);
  Put32(b, kVolumeIdAndLocalBasePath);
  Put32(b, 0x1C);                                                  // VolumeID
  Put32(b, 0x1C + 0x11);                                           // LocalBasePath
  Put32(b, 0);                                                     // no network path
  Put32(b, 0x1C + 0x11 + static_cast<uint32_t>(base.size()) + 1);  // CommonPathSuffix
  Put32(b, 0x11);
  Put32(b, drive_type);
  Put32(b, serial);
  Put32(b, 0x10);
  b.push_back(0);  // label
  b.insert(b.end(), base.begin(), base.end());
  b.push_back(0);
  b.push_back(0);  // empty suffix
  Set32(b, info, static_cast<uint32_t>(b.size() - info));
  Put32(b, 0);  // TerminalBlock
  const DWORD e = write_file_whole(link_file, b.data(), b.size(), 0644);
  return e ? HRESULT_FROM_WIN32(e) : S_OK;
}

}  // namespace vyk::win
