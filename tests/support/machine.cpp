#include "tests/support/machine.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "peers/install.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "platform/hosts/kernel/host_mounts.h"
#include "tests/support/isolate.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vyk::test {

std::vector<std::string> mounts_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (std::string& point : vyk::hosts::mount_points())
    if (point.rfind(dir.string(), 0) == 0) out.push_back(std::move(point));
  return out;
}

std::vector<pid_t> ntfs3g_of(const fs::path& dir) { return vyk::hosts::ntfs3g_serving(dir); }
std::vector<pid_t> servers_of(const fs::path& dir) { return vyk::hosts::servers_serving(dir); }

std::string why_not_runnable(const std::vector<std::string>& tools, const std::string& no_root) {
  if (::geteuid() != 0) return no_root;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) sh("modprobe fuse");
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return "FUSE is not available (/dev/fuse missing; modprobe fuse failed)";
  std::string probe, names;
  for (size_t i = 0; i < tools.size(); ++i) {
    probe += (i ? " && command -v " : "command -v ") + tools[i];
    names += (i == 0 ? "" : i + 1 == tools.size() ? " and " : ", ") + tools[i];
  }
  if (!tools.empty() && sh(probe) != 0) return "needs " + names + " (Debian: ntfs-3g)";
  return keep_mounts_private();
}

std::string keep_mounts_private() {
  if (::geteuid() != 0) return "not root";
  // The program's own mount namespace is private already; a namespace in
  // it would hide the machines' mounts from the watchdog that aborts them.
  if (isolated()) return {};
  static const std::string namespace_error = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private failed: ") + std::strerror(errno);
    return std::string();
  }();
  return namespace_error;
}

int machine(const std::string& args, std::string* out) {
  return sh(bin_dir() + "/vyk-machine " + args, out);
}

void boot_machine(const fs::path& dir, const std::string& letters, const std::string& options) {
  std::string out;
  ASSERT_EQ(machine("boot " + dir.string() + (options.empty() ? "" : " " + options), &out), 0)
      << out;
  std::vector<std::string> want;
  for (char l : letters) want.push_back((dir / "mnt" / std::string(1, l)).string());
  std::sort(want.begin(), want.end());
  // The letters' mounts follow the boot shortly (the limit is for a hang).
  const auto end = std::chrono::steady_clock::now() + 180s;
  while (mounts_under(dir / "mnt").size() < want.size() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  std::vector<std::string> got = mounts_under(dir / "mnt");
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got, want);
}

void clear_machine(const fs::path& dir) {
  machine("kill " + dir.string());
  for (const std::string& p : mounts_under(dir)) ::umount2(p.c_str(), MNT_DETACH);
  for (pid_t pid : servers_of(dir)) ::kill(pid, SIGKILL);
}

std::string ntfs_file(const fs::path& image, uint64_t offset, const std::string& name,
                      const fs::path& scratch, bool* ok) {
  EXPECT_EQ(sh("dd if=" + image.string() + " of=" + scratch.string() +
               " bs=1M iflag=skip_bytes skip=" + std::to_string(offset) + " status=none"),
            0);
  std::string out;
  *ok = sh("{ ntfscat " + scratch.string() + " '" + name + "' 2>/dev/null; }", &out) == 0;
  fs::remove(scratch);
  return out;
}

void install_driver(const fs::path& dir, std::u16string_view name, std::u16string_view group,
                    std::u16string_view module, std::shared_ptr<vyk::reg::Store>* store_out,
                    vyk::reg::KeyId* key_out) {
  auto store = vyk::reg::Store::open(dir / "registry.db");
  ASSERT_NE(store, nullptr);
  vyk::reg::KeyId k = 0;
  const std::u16string path = u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
  ASSERT_EQ(store->create_key(path, vyk::reg::View::k64, &k), 0u);
  store->set_value(k, u"Type", REG_DWORD, vyk::reg::dword_data(1));
  store->set_value(k, u"Start", REG_DWORD, vyk::reg::dword_data(0));
  store->set_value(k, u"Group", REG_SZ, vyk::reg::sz_data(group));
  store->set_value(k, u"VykModule", REG_SZ, vyk::reg::sz_data(module));
  if (store_out) *store_out = std::move(store);
  if (key_out) *key_out = k;
}

void install_file_monitor(const fs::path& dir, const fs::path& lib) {
  std::shared_ptr<vyk::reg::Store> store;
  vyk::reg::KeyId k = 0;
  ASSERT_NO_FATAL_FAILURE(install_driver(dir, u"vykmonf", u"FSFilter Activity Monitor",
                                         vyk::u16((lib / "vykmonf.so").string()), &store, &k));
  store->set_value(k, u"Type", REG_DWORD, vyk::reg::dword_data(2));
  store->flush();
  store.reset();
  // The scan engine driver comes with it; the file monitor loads it on demand.
  install_scan_engine(dir, lib);
}

void install_network_monitor(const fs::path& dir, const fs::path& lib) {
  std::shared_ptr<vyk::reg::Store> store;
  vyk::reg::KeyId k = 0;
  ASSERT_NO_FATAL_FAILURE(install_driver(dir, u"vykmonn", u"PNP_TDI",
                                         vyk::u16((lib / "vykmonn.so").string()), &store, &k));
  store->set_value(k, u"Start", REG_DWORD, vyk::reg::dword_data(1));
  store->flush();
}

void install_scan_engine(const fs::path& dir, const fs::path& lib) {
  std::shared_ptr<vyk::reg::Store> store;
  vyk::reg::KeyId k = 0;
  ASSERT_NO_FATAL_FAILURE(
      install_driver(dir, u"vykeng", u"", vyk::u16((lib / "vykeng.so").string()), &store, &k));
  store->set_value(k, u"Start", REG_DWORD, vyk::reg::dword_data(3));
  store->flush();
}

std::string boot_monitored_machine(const fs::path& dir, int size_mib) {
  ::setenv("VYK_ROOT", dir.c_str(), 1);
  std::string out;
  if (machine("create " + dir.string() + " --size-mib=" + std::to_string(size_mib), &out) != 0)
    return "create: " + out;
  const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
  if (!vyk::peers::install_peers(dir, lib, true, &out)) return out;
  install_file_monitor(dir, lib);
  boot_machine(dir);
  return {};
}

std::string SuiteMachine::Boot(const std::string& prefix, int size_mib) {
  top_ = temp_folder(prefix);
  dir_ = top_ / "m";
  ::setenv("VYK_ROOT", dir_.c_str(), 1);
  std::string out;
  if (machine("create " + dir_.string() + " --size-mib=" + std::to_string(size_mib), &out) != 0)
    return out;
  boot_machine(dir_);
  return {};
}

void SuiteMachine::Clear() {
  if (top_.empty()) return;
  clear_machine(dir_);
  std::error_code ec;
  fs::remove_all(top_, ec);
  top_.clear();
  dir_.clear();
}

pid_t hold_mount_elsewhere(const std::filesystem::path& point) {
  const pid_t holder = ::fork();
  if (holder < 0) return -1;
  if (holder == 0) {
    ::execlp("unshare", "unshare", "-m", "--propagation", "private", "sleep", "600",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct stat ours {};
  ::stat("/proc/self/ns/mnt", &ours);
  const std::string proc = "/proc/" + std::to_string(holder);
  const bool held = wait_for(
      [&] {
        struct stat theirs {};
        if (::stat((proc + "/ns/mnt").c_str(), &theirs) != 0 || theirs.st_ino == ours.st_ino)
          return false;
        std::ifstream in(proc + "/mountinfo");
        for (std::string line; std::getline(in, line);)
          if (line.find(" " + point.string() + " ") != std::string::npos) return true;
        return false;
      },
      60000);
  if (held) return holder;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  return -1;
}

}  // namespace vyk::test
