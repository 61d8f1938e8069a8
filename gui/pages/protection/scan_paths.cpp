#include "gui/pages/protection/scan_paths.h"

#include <algorithm>
#include <cwctype>

#include "platform/win/paths/drives.h"

namespace {

std::u16string Lower(std::u16string s) {
  for (char16_t& c : s) c = static_cast<char16_t>(std::towlower(c));
  return s;
}

}  // namespace

DriveLists::DriveLists() {
  DWORD mask = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    std::u16string drive{static_cast<char16_t>(u'A' + i), u':'};
    UINT type = ::GetDriveTypeW((drive + u"\\").c_str());
    if (type == vyk::win::DRIVE_FIXED) fixed_.push_back(drive);
    else if (type == vyk::win::DRIVE_REMOVABLE || type == vyk::win::DRIVE_REMOTE || type == vyk::win::DRIVE_CDROM ||
             type == vyk::win::DRIVE_RAMDISK)
      other_.push_back(drive);
  }
}

std::u16string formatDriveList(const std::vector<std::u16string>& drives) {
  if (drives.empty()) return {};
  std::u16string out = u"(";
  for (size_t i = 0; i < drives.size(); ++i) {
    if (i) out += u", ";
    out += drives[i];
    char16_t label[261] = {};
    if (::GetVolumeInformationW(drives[i].c_str(), label, 261, nullptr, nullptr, nullptr, nullptr, 0) &&
        label[0])
      out += u" \"" + std::u16string(label) + u"\"";
  }
  return out + u")";
}

std::u16string extensionsPattern(const std::vector<std::u16string>& extensions) {
  if (extensions.empty()) return {};
  std::u16string out = u"(";
  for (const std::u16string& e : extensions)
    if (!e.empty() && e[0] == u'.') out += u"\\" + e + u"|";
  out.back() = u')';
  return out + u"$";
}

std::vector<std::u16string> splitString(const std::u16string& text, const std::u16string& separator, bool keepEmpty) {
  if (separator.empty()) return {text};
  std::vector<std::u16string> out;
  size_t at = 0;
  for (;;) {
    size_t next = text.find(separator, at);
    std::u16string part = text.substr(at, next == std::u16string::npos ? std::u16string::npos : next - at);
    if (keepEmpty || !part.empty()) out.push_back(part);
    if (next == std::u16string::npos) break;
    at = next + separator.size();
  }
  return out;
}

std::u16string replaceAll(const std::u16string& text, const std::u16string& from, const std::u16string& to) {
  if (text.empty() || from.empty() || from == to) return text;
  std::u16string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::u16string::npos; at = hit + from.size())
    out += text.substr(at, hit - at) + to;
  return out + text.substr(at);
}

bool isProtectedSystemFile(const std::u16string& path, const std::u16string& extraName) {
  static const char16_t* const kNames[] = {
      u"pagefile.sys", u"hiberfil.sys", u"ntuser.dat", u"ntuser.dat.LOG", u"ntuser.dat.LOG1", u"ntuser.dat.LOG2",
      u"UsrClass.dat", u"UsrClass.dat.LOG", u"UsrClass.dat.LOG1", u"UsrClass.dat.LOG2", u"AppEvent.Evt", u"default",
      u"default.LOG", u"SAM", u"SAM.LOG", u"SecEvent.Evt", u"SECURITY", u"SECURITY.LOG", u"software",
      u"software.LOG", u"SysEvent.Evt", u"system", u"SYSTEM.ALT", u"system.LOG"};
  const std::u16string lower = Lower(path);
  size_t slash = path.rfind(u'\\');
  if (slash != std::u16string::npos) {
    size_t end = path.size();
    if (slash + 1 == path.size()) {
      end = slash;
      slash = slash == 0 ? std::u16string::npos : path.rfind(u'\\', slash - 1);
    }
    std::u16string name = Lower(path.substr(slash == std::u16string::npos ? 0 : slash + 1,
                                            end - (slash == std::u16string::npos ? 0 : slash + 1)));
    for (const char16_t* n : kNames)
      if (name == Lower(n)) return true;
    if (!extraName.empty() && name == Lower(extraName)) return true;
  }
  for (const char16_t* part : {u"boot\\bcd", u"boot\\bcd.log", u"system volume information\\"})
    if (lower.find(part) != std::u16string::npos) return true;
  return false;
}
