#include "platform/win/paths/device_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/base/machine.h"

namespace vyk::win {

namespace {

constexpr size_t kKept = 32;

// The notices of a machine are trusted from whoever owns its run folder.
bool owner_of_run(uid_t* uid) {
  struct stat st {};
  if (::stat(machine_path("run").c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  return true;
}

bool trusted(const std::filesystem::path& p, uid_t owner, bool folder) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == owner && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::vector<std::string> notice_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(device_notice_folder(), ec)) {
    std::string n = e.path().filename().string();
    if (!n.empty() && n[0] != '.') names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::filesystem::path device_notice_folder() { return machine_path("run/notices"); }

bool broadcast_device_change(const DeviceChangeNotice& notice) {
  uid_t owner = 0;
  if (!owner_of_run(&owner) || (::geteuid() != owner && ::geteuid() != 0)) return false;
  const auto folder = device_notice_folder();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  ::chmod(folder.c_str(), 0755);
  if (!trusted(folder, owner, true) &&
      !(::geteuid() == 0 && ::chown(folder.c_str(), owner, static_cast<gid_t>(-1)) == 0))
    return false;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld.%08d", static_cast<long long>(ns),
                static_cast<int>(::getpid()));
  const auto tmp = folder / (std::string(".") + name);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[96];
  const int len = std::snprintf(text, sizeof text, "devicechange %x %u %x\n", notice.event,
                                notice.deviceType, notice.unitMask);
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text, len) == len;
  if (::geteuid() == 0) ok = ok && ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), (folder / name).c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  auto names = notice_names();
  for (size_t i = 0; i + kKept < names.size(); ++i) ::unlink((folder / names[i]).c_str());
  return true;
}

DeviceNoticeReader::DeviceNoticeReader() {
  auto names = notice_names();
  if (!names.empty()) last_ = names.back();
}

std::vector<DeviceChangeNotice> DeviceNoticeReader::takeNew() {
  std::vector<DeviceChangeNotice> out;
  uid_t owner = 0;
  const auto folder = device_notice_folder();
  if (!owner_of_run(&owner) || !trusted(folder, owner, true)) return out;
  for (const auto& n : notice_names()) {
    if (n <= last_) continue;
    last_ = n;
    if (!trusted(folder / n, owner, false)) continue;
    std::ifstream in(folder / n);
    std::string kind;
    DeviceChangeNotice d;
    if (in >> kind >> std::hex >> d.event >> std::dec >> d.deviceType >> std::hex >> d.unitMask &&
        kind == "devicechange")
      out.push_back(d);
  }
  return out;
}

}  // namespace vyk::win
