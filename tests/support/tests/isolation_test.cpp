// A test program killed with kill -9 while its machine boots and while it
// writes at the machine's C: leaves no process and no mount behind, and its
// /tmp goes too: whichever of its processes is killed, the one ctest
// started or the one that runs the tests.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/isolate.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

// The processes of this pid namespace, with their parents.
std::vector<std::pair<pid_t, pid_t>> processes() {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(it->path() / "stat"), stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
      out.emplace_back(std::stoi(name), ppid);
  }
  return out;
}

// pid and everything started from it.
std::set<pid_t> tree(pid_t pid) {
  std::set<pid_t> out{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [p, parent] : processes())
      if (out.count(parent) && out.insert(p).second) grew = true;
  }
  return out;
}

pid_t child_of(pid_t parent) {
  for (auto [p, pp] : processes())
    if (pp == parent) return p;
  return 0;
}

// The isolation folders in this program's /tmp (only the helper makes one).
std::vector<fs::path> ns_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("vyk-ns-", 0) == 0) out.push_back(it->path());
  return out;
}

struct Case {
  const char* name;
  bool kill_outer;  // the process ctest would have started, else the one running the tests
  const char*
      until;  // the helper's line after which it is killed ("" : as soon as vyk-kernel runs)
};

TEST(IsolationTest, AKilledTestProgramLeavesNoProcessNoMountNoFolder) {
  if (std::string why = vyk::test::why_not_runnable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(vyk::test::isolated()) << "the test program itself runs isolated";
  ASSERT_TRUE(ns_folders().empty());
  const Case cases[] = {
      {"outer process mid-boot", true, ""},
      {"tests' process mid-boot", false, ""},
      {"outer process mid-session", true, "writing"},
      {"tests' process mid-session", false, "writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string helper = vyk::test::bin_dir() + "/vyk-test-isolation-helper";
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::unsetenv("VYK_TEST_ISOLATED");  // a program of its own, as ctest starts it
      ::execl(helper.c_str(), helper.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::FILE* lines = ::fdopen(out[0], "r");
    char buf[1024], path[1024];
    ASSERT_NE(std::fgets(buf, sizeof buf, lines), nullptr);
    ASSERT_EQ(std::sscanf(buf, "machine %1000s", path), 1);
    const std::string machine = path;
    // The helper's /tmp is its isolation folder in ours.
    const std::vector<fs::path> folders = ns_folders();
    ASSERT_EQ(folders.size(), 1u);
    const fs::path dir = folders[0] / fs::path(machine).lexically_relative("/tmp");
    if (*c.until == 0) {
      ASSERT_TRUE(
          vyk::test::wait_for([&] { return fs::exists(dir / "run" / "vyk-kernel.pid"); }, 600000));
    } else {
      for (std::string line; line.rfind(c.until, 0) != 0;) {
        ASSERT_NE(std::fgets(buf, sizeof buf, lines), nullptr) << "the helper ended";
        line = buf;
      }
    }
    const std::set<pid_t> before = tree(outer);
    EXPECT_GE(before.size(), 4u) << "outer, init, tests, and the machine's processes";
    const pid_t target = c.kill_outer ? outer : child_of(child_of(outer));
    ASSERT_GT(target, 0);
    ASSERT_EQ(::kill(target, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    std::fclose(lines);
    // Every process of the helper ends (the watchdog too, once it has
    // cleaned up), and with the last of them their mounts.
    EXPECT_TRUE(vyk::test::wait_for(
        [&] {
          for (auto [p, pp] : processes())
            if (p != 1 && p != ::getpid()) return false;
          return true;
        },
        300000))
        << "processes left";
    std::string left;
    for (auto [p, pp] : processes()) {
      std::string comm;
      std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), comm);
      if (p != 1 && p != ::getpid()) left += std::to_string(p) + " " + comm + "\n";
    }
    EXPECT_EQ(left, "");
    EXPECT_EQ(vyk::test::read_all("/proc/self/mountinfo").find(machine), std::string::npos);
    EXPECT_FALSE(fs::exists(folders[0])) << "the helper's /tmp is left";
  }
}

}  // namespace
