// A booted machine with the toy minifilter as a boot driver: programs'
// opens at mnt/C reach it in their own identity through the fanotify
// source, and the core monitoring stand-in's refusal fails them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "peers/control_client.h"
#include "peers/install.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"
#include "tests/support/temp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vyk::test {
namespace {

constexpr DWORD FSCTL_LOCK_VOLUME = 0x90018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x9001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x90020;

struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout and stderr
};

Child start(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(p[1]);
  return {pid, p[0]};
}

// Its exit code and output.
int finish(Child c, std::string* output) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FilterMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
    top_ = std::make_unique<TempDir>("vyk-filter");
    ::chmod(top_->path().c_str(), 0755);  // unprivileged openers reach the letter
    dir_ = top_->path() / "m";
    setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out;
    ASSERT_EQ(machine("create " + dir_.string() + " --size-mib=64", &out), 0) << out;
    std::string error;
    const fs::path lib = fs::path(VYK_BINARY_DIR_PATH) / "lib";
    ASSERT_TRUE(vyk::peers::install_peers(dir_, lib, true, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(install_driver(dir_, u"toyflt", u"FSFilter Activity Monitor",
                                           vyk::u16((lib / "vyk_toy_minifilter.so").string())));
    ASSERT_NO_FATAL_FAILURE(boot_machine(dir_));
    c_ = dir_ / "mnt" / "C";
    std::ofstream(c_ / "a.txt") << "hello\n";
    std::ofstream(c_ / "a.deny") << "secret\n";
    ctl({"refuse", "0x10", "*.DENY"});
  }
  void TearDown() override {
    if (!top_) return;
    if (HasFailure())
      for (const char* log : {"kernel.log", "trace.txt"})
        std::fprintf(stderr, "---- %s\n%s\n", log, slurp(dir_ / "log" / log).c_str());
    clear_machine(dir_);
    top_.reset();
  }
  std::string ctl(const std::vector<std::string>& args) {
    std::string reply;
    EXPECT_TRUE(vyk::peers::peer_control("vykmon", args, &reply)) << args[0] << ": " << reply;
    return reply;
  }
  // Waits (a generous hang limit) until the judged list satisfies done.
  std::string wait_judged(const std::function<bool(const std::string&)>& done) {
    std::string judged;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      judged = ctl({"dump", "judged"});
      if (done(judged)) break;
      std::this_thread::sleep_for(20ms);
    }
    return judged;
  }
  pid_t kernel_pid() {
    return static_cast<pid_t>(std::stol(slurp(dir_ / "run" / "vyk-kernel.pid")));
  }

  std::unique_ptr<TempDir> top_;
  fs::path dir_, c_;
};

TEST_F(FilterMachineTest, ARefusedOpenFailsInTheOpenersIdentity) {
  std::string out;
  Child denied = start({"cat", (c_ / "a.deny").string()});
  const pid_t cat_pid = denied.pid;
  EXPECT_EQ(finish(denied, &out), 1);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(finish(start({"cat", (c_ / "a.txt").string()}), &out), 0);
  EXPECT_EQ(out, "hello\n");
  const std::string me = std::to_string(cat_pid);
  const std::string line = "class 0x10 source 2 thread " + me + " process " + me +
                           " name \\Device\\HarddiskVolume1\\a.deny answer refused";
  const std::string judged =
      wait_judged([&](const std::string& j) { return j.find(line) != std::string::npos; });
  EXPECT_NE(judged.find(line), std::string::npos) << judged;

  // An unprivileged user's opens are judged the same way.
  Child nobody = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                        (c_ / "a.deny").string()});
  const std::string nobody_pid = std::to_string(nobody.pid);
  EXPECT_EQ(finish(nobody, &out), 1);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(finish(start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                          (c_ / "a.txt").string()}),
                   &out),
            0);
  EXPECT_EQ(out, "hello\n");
  const std::string nobody_line = "thread " + nobody_pid + " process " + nobody_pid +
                                  " name \\Device\\HarddiskVolume1\\a.deny answer refused";
  EXPECT_NE(wait_judged([&](const std::string& j) {
              return j.find(nobody_line) != std::string::npos;
            }).find(nobody_line),
            std::string::npos);

  // Only the machine's mount is marked.
  const pid_t kernel = kernel_pid();
  std::string marks;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(kernel) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[fanotify]")
      marks += slurp("/proc/" + std::to_string(kernel) + "/fdinfo/" + e.path().filename().string());
  }
  std::set<std::string> marked;
  const std::string mark = "fanotify mnt_id:";
  for (size_t at = marks.find(mark); at != std::string::npos; at = marks.find(mark, at + 1))
    marked.insert(marks.substr(at + mark.size(),
                               marks.find_first_of(" \n", at + mark.size()) - at - mark.size()));
  std::string c_id;
  std::istringstream mountinfo(slurp("/proc/" + std::to_string(kernel) + "/mountinfo"));
  for (std::string l; std::getline(mountinfo, l);) {
    std::istringstream f(l);
    std::string id, parent, devno, root, point;
    f >> id >> parent >> devno >> root >> point;
    if (point == c_.string()) c_id = std::to_string(std::stoul(id, nullptr, 10));
  }
  ASSERT_FALSE(c_id.empty());
  // fdinfo gives the id in hex.
  std::set<std::string> expected{[&] {
    char b[16];
    std::snprintf(b, sizeof b, "%lx", std::stoul(c_id));
    return std::string(b);
  }()};
  EXPECT_EQ(marked, expected) << marks;
}

TEST_F(FilterMachineTest, ThousandOpensOfEightThreadsEachAppearOnceWithTheirThread) {
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 125; ++i)
      std::ofstream(c_ / ("r" + std::to_string(t) + "-" + std::to_string(i))) << "x";
  std::map<std::string, std::string> thread_of;  // name -> tid
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string tid = std::to_string(syscall(SYS_gettid));
      for (int i = 0; i < 125; ++i) {
        const std::string name = "r" + std::to_string(t) + "-" + std::to_string(i);
        const int fd = ::open((c_ / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          ++failed;
        else
          ::close(fd);
        std::lock_guard<std::mutex> lock(mu);
        thread_of["\\Device\\HarddiskVolume1\\" + name] = tid;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  const std::string pid = std::to_string(getpid());
  // The reads are the last thousand reports, each once, by its own thread.
  std::map<std::string, int> count;
  wait_judged([&](const std::string& judged) {
    count.clear();
    std::istringstream in(judged);
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find(" name ");
      const std::string name = l.substr(at + 6, l.find(" answer") - at - 6);
      auto it = thread_of.find(name);
      if (it == thread_of.end()) continue;
      if (l.find("thread " + it->second + " process " + pid + " ") == std::string::npos) continue;
      ++count[name];
    }
    return count.size() == thread_of.size();
  });
  EXPECT_EQ(count.size(), 1000u);
  for (const auto& [name, n] : count) EXPECT_EQ(n, 1) << name;
}

TEST_F(FilterMachineTest, AKernelHostOpenDuringASlowCallbackDoesNotHang) {
  std::ofstream(c_ / "b.slow") << "slow\n";
  std::string out;
  EXPECT_EQ(finish(start({"cat", (c_ / "b.slow").string()}), &out), 0);
  EXPECT_EQ(out, "slow\n");
  EXPECT_NE(slurp(dir_ / "log" / "trace.txt")
                .find("toy minifilter: slow open, read by NT name 0x00000000"),
            std::string::npos);
}

TEST_F(FilterMachineTest, ShutdownWhileAnOpenerWaitsEndsBoth) {
  std::ofstream(c_ / "c.slow") << "slow\n";
  Child cat = start({"cat", (c_ / "c.slow").string()});
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    if (slurp(dir_ / "log" / "trace.txt").find("toy minifilter: slow open") != std::string::npos)
      break;
    std::this_thread::sleep_for(10ms);
  }
  std::string out;
  EXPECT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  std::string cat_out;
  finish(cat, &cat_out);  // ended, whatever it printed
  EXPECT_EQ(machine("status " + dir_.string(), &out), 3) << out;
}

TEST_F(FilterMachineTest, OpensAreSeenAgainAfterADismountAndRemount) {
  HANDLE h = CreateFileW(u"\\\\.\\C:", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  CloseHandle(h);
  // The letter's mount comes back, and its mark right after it: an open
  // there is soon refused again.
  std::string out;
  int rc = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    rc = fs::exists(c_ / "a.deny") ? finish(start({"cat", (c_ / "a.deny").string()}), &out) : -1;
    if (rc == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
}

}  // namespace
}  // namespace vyk::test
