// The stand-in's virtual disk: the image a creation or an open names
// (20108), the mount under the configured letter (20109) entered in the
// drive table as the driver's virtual partition, the dismount and the
// format, with the service's progress texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "gui/tests/fake_host.h"
#include "platform/base/utf.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"

namespace vyk::gui_test {

namespace {

std::u16string Text(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                      : std::u16string();
}

bool IsRegularFile(const std::u16string& windowsPath) {
  auto host = vyk::win::to_host_path(windowsPath);
  struct stat st {};
  return host && ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A sparse file of that size; false when it cannot be made.
bool CreateImage(const std::u16string& windowsPath, int64_t size) {
  auto host = vyk::win::to_host_path(windowsPath);
  if (!host || size <= 0) return false;
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  if (!ok) ::unlink(host->c_str());
  return ok;
}

char16_t LastFreeLetter() {
  DWORD used = ::GetLogicalDrives() | 0x3;
  for (int i = 25; i >= 2; --i)
    if (!(used & (1u << i))) return static_cast<char16_t>(u'A' + i);
  return 0;
}

std::vector<ProgressStep> Ending(int32_t kind, const char16_t* name, const char16_t* result) {
  return {{kind, 1, 1, name, 0, u""}, {kind, 1, 1, name, 100, result}};
}

bool EndsWith(const std::vector<ProgressStep>& script, const char16_t* result) {
  return !script.empty() && script.back().completion == 100 && script.back().item == result;
}

}  // namespace

bool FakeHost::serveVirtualDisk(const std::string& method, std::span<VARIANT> p, bool scripted,
                                std::vector<ProgressStep>& script) {
  std::lock_guard lock(mu_);
  auto feature = [this](uint32_t id) {
    auto it = features_.find(id);
    return it != features_.end() ? vyk::u16(it->second) : std::u16string();
  };
  auto put = [this](uint32_t id, const std::u16string& v) { features_[id] = vyk::u8(v); };
  if (method == "CreateVirtualPartition") {
    const std::u16string path = Text(p[0]);
    const int64_t size = p[1].vt == VT_I8 ? p[1].llVal : 0;
    bool ok;
    if (scripted) {
      ok = EndsWith(script, u"Virtual Disk created successfully");
    } else {
      // A second image is refused while the known one is there.
      const std::u16string known = feature(20108);
      ok = !path.empty() && (known.empty() || !IsRegularFile(known)) &&
           (size > 0 ? CreateImage(path, size) : IsRegularFile(path));
      if (!ok)
        script = {{2, 1, 1, u"Creating Virtual Disk", 100, u"Failed to create Virtual Disk!"}};
    }
    if (ok) put(20108, path);
    return ok;
  }
  if (method == "MountVirtualPartition") {
    if (!feature(20109).empty()) return false;  // mounted already: success, no change
    bool ok;
    char16_t letter = 0;
    if (!IsRegularFile(feature(20108))) {
      // The service takes note of the missing image.
      const bool known = !feature(20108).empty();
      put(20108, u"");
      if (!scripted)
        script = Ending(4, u"Mounting of Virtual Disk", u"Mounting of Virtual Disk failed");
      return known;
    }
    const std::u16string configured = feature(20110);
    letter =
        configured.empty() ? LastFreeLetter() : static_cast<char16_t>(std::toupper(configured[0]));
    if (scripted) {
      ok = EndsWith(script, u"Mounting of Virtual Disk succeeded");
    } else {
      ok = letter >= u'C' && letter <= u'Z' && !((::GetLogicalDrives() >> (letter - u'A')) & 1);
      if (!ok) script = Ending(4, u"Mounting of Virtual Disk", u"Mounting of Virtual Disk failed");
    }
    if (!ok) return false;
    vyk::win::DriveRecord d;
    d.letter = letter;
    d.device = u"\\Device\\OTPVolume" + std::u16string(1, letter);
    d.file_system = u"RAW";
    if (vyk::win::set_drive(d) != 0) return false;
    std::error_code ec;
    std::filesystem::create_directories(vyk::win::mount_folder(letter), ec);
    put(20109, std::u16string(1, letter));
    return true;
  }
  if (method == "DismountVirtualPartition") {
    const std::u16string mounted = feature(20109);
    if (mounted.empty() ||
        (scripted && !EndsWith(script, u"Dismounting of Virtual Disk succeeded")))
      return false;
    vyk::win::remove_drive(mounted[0]);
    put(20109, u"");
    return true;
  }
  if (method == "FormatDrive") {
    const std::u16string root = Text(p[0]);
    if (root.empty() || (scripted && !EndsWith(script, u"Formatting succeeded"))) return false;
    std::optional<vyk::win::DriveRecord> d =
        vyk::win::find_drive(static_cast<char16_t>(std::toupper(root[0])));
    if (!d) return false;
    d->file_system = Text(p[1]);
    d->label = Text(p[2]);
    vyk::win::set_drive(*d);
    return false;  // the drive table only: no feature changes
  }
  return false;
}

}  // namespace vyk::gui_test
