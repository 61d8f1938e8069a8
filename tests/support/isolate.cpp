// Every test program that links this library runs, as root, in namespaces
// of its own, so that whatever ends it (a failure, an exception, a signal,
// ctest's time-out, kill -9) ends every process it started, a booted
// machine's among them, and leaves no mount:
//
//   ctest --> outer --> init (pid 1 of a new pid namespace) --> the tests
//   watchdog (a session of its own, outside ctest's process tree)
//
// The outer process waits for init and hands on its status; init reaps
// orphans (vyk-machine's daemons are re-parented to it) and exits with the
// tests. When init ends, the kernel kills every process of its namespace;
// init itself dies with the outer process (parent-death signal). init
// makes a private mount namespace (the machines' FUSE mounts go with its
// last process), mounts /proc for the new pid namespace, and binds a
// folder of its own, /tmp/vyk-ns-XXXXXX, over /tmp, so that nothing a
// killed test left in /tmp outlives it either.
//
// The watchdog holds the test's mount namespace. Once the tests or the
// outer process end, it aborts every FUSE connection in that namespace
// until init is gone: a machine killed in the middle of a request may hold
// processes in uninterruptible waits on each other's mounts, which only an
// abort ends. Then it removes the folder. A folder whose lock nobody holds
// any more (a watchdog killed too) is removed by the next test program.
//
// VYK_TEST_NO_ISOLATION=1 runs a program as it is (under a debugger, say).
// This runs before the program's static initialisation, so it uses the C
// library only.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/isolate.h"

// Referenced by the linker option of vyk_test_support, so that this file is
// part of every program that links the library.
extern "C" {
int vyk_test_isolation_anchor = 0;
}

namespace {

constexpr char kMarker[] = "VYK_TEST_ISOLATED";
constexpr char kPrefix[] = "vyk-ns-";

bool isolated_flag = false;

bool single_threaded() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return false;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n == 1;
}

int remove_entry(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_DP)
    ::rmdir(path);
  else
    ::unlink(path);
  return 0;
}

// Removes a tree without leaving its file system (nothing under it is
// mounted in this namespace, but a mount is never entered).
void remove_tree(const char* path) {
  ::nftw(path, remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// The folders of earlier test programs that nothing holds any more.
void remove_leftovers() {
  DIR* d = ::opendir("/tmp");
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    if (strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
    char path[512];
    snprintf(path, sizeof path, "/tmp/%s", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A folder made in the last minute may not be locked yet.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ctime < ::time(nullptr) - 60 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      remove_tree(path);
    ::close(fd);
  }
  ::closedir(d);
}

// The device minors of this mount namespace's FUSE mounts (at most max);
// how many there are.
int fuse_minors(unsigned* minors, int max) {
  FILE* f = ::fopen("/proc/self/mountinfo", "re");
  if (!f) return 0;
  int found = 0;
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, f) > 0) {
    unsigned major = 0, minor = 0;
    if (sscanf(line, "%*s %*s %u:%u", &major, &minor) != 2) continue;
    const char* dash = strstr(line, " - ");
    if (!dash || strncmp(dash + 3, "fuse", 4) != 0 || strncmp(dash + 3, "fusectl", 7) == 0)
      continue;
    if (found < max) minors[found] = minor;
    ++found;
  }
  ::free(line);
  ::fclose(f);
  return found;
}

// Aborts the FUSE connections of every FUSE mount in this mount namespace
// (through fusectl, mounted when it is not there); how many it found. A
// connection's number passes to the next FUSE mount anywhere on the host
// once its mount is gone, another test's perhaps: the abort file opened is
// written only if the number is still one of this namespace's mounts.
int abort_fuse_mounts() {
  constexpr int kMax = 64;
  unsigned minors[kMax], still[kMax];
  int fds[kMax];
  const int found = fuse_minors(minors, kMax);
  const int n = found < kMax ? found : kMax;
  bool fusectl_tried = false;
  for (int i = 0; i < n; ++i) {
    char abort_path[128];
    snprintf(abort_path, sizeof abort_path, "/sys/fs/fuse/connections/%u/abort", minors[i]);
    fds[i] = ::open(abort_path, O_WRONLY | O_CLOEXEC);
    if (fds[i] < 0 && !fusectl_tried) {
      fusectl_tried = true;
      ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
      fds[i] = ::open(abort_path, O_WRONLY | O_CLOEXEC);
    }
  }
  const int now = fuse_minors(still, kMax);
  for (int i = 0; i < n; ++i) {
    if (fds[i] < 0) continue;
    bool ours = false;
    for (int k = 0; k < now && k < kMax && !ours; ++k) ours = still[k] == minors[i];
    if (ours && ::write(fds[i], "1", 1) < 0) {
    }
    ::close(fds[i]);
  }
  return found;
}

double now_s() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The watchdog (see above): outer_gone reads EOF when the outer process
// ends, tests_gone a byte (or EOF) when the tests have ended.
[[noreturn]] void watch(const char* folder, int outer_gone, int tests_gone, int init_pidfd,
                        int test_ns, int own_ns) {
  pollfd p[2] = {{outer_gone, POLLIN, 0}, {tests_gone, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
  }
  // A hang limit only: init ends as soon as its processes have.
  const double until = now_s() + 300;
  if (::setns(test_ns, CLONE_NEWNS) == 0) {
    pollfd init_end = {init_pidfd, POLLIN, 0};
    for (;;) {
      abort_fuse_mounts();
      if (::poll(&init_end, 1, 50) > 0 || now_s() > until) break;
    }
    ::setns(own_ns, CLONE_NEWNS);
  }
  ::close(test_ns);
  remove_tree(folder);
  ::_exit(0);
}

// init: pid 1 of the tests' pid namespace. Returns only in the tests'
// process.
void run_init(const char* folder, int ready, int outer_gone, int tests_gone_w) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd p = {outer_gone, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) ::_exit(1);  // the outer process is gone already
  ::close(outer_gone);
  const char* failed = nullptr;
  if (::unshare(CLONE_NEWNS) != 0)
    failed = "unshare(CLONE_NEWNS)";
  else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    failed = "making / private";
  else if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    failed = "mounting /proc";
  // Screenshots kept on request are written to the real /tmp.
  else if (!::getenv("VYK_KEEP_SHOTS") && ::mount(folder, "/tmp", nullptr, MS_BIND, nullptr) != 0)
    failed = "binding /tmp";
  if (failed) {
    if (::write(ready, failed, strlen(failed)) < 0) {
    }
    ::_exit(1);
  }
  if (::write(ready, "", 1) != 1) ::_exit(1);
  ::close(ready);
  ::setenv(kMarker, "1", 1);
  const pid_t tests = ::fork();
  if (tests < 0) ::_exit(1);
  if (tests == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(tests_gone_w);
    isolated_flag = true;
    return;
  }
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, 0);
    if (pid == tests) {
      status = st;
      break;
    }
    if (pid < 0 && errno == ECHILD) break;
  }
  // The watchdog starts on the FUSE connections while the kernel ends the
  // rest of the namespace.
  if (::write(tests_gone_w, "", 1) < 0) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

#if defined(__SANITIZE_THREAD__)
#define VYK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYK_THREAD_SANITIZER 1
#endif
#endif

__attribute__((constructor(101))) void isolate() {
#ifdef VYK_THREAD_SANITIZER
  return;  // its runtime has threads of its own already
#endif
  if (::getenv(kMarker)) {
    isolated_flag = true;  // a program started by an isolated test (a death test's re-run)
    return;
  }
  if (::geteuid() != 0 || ::getenv("VYK_TEST_NO_ISOLATION") || !single_threaded()) return;
  remove_leftovers();
  char folder[] = "/tmp/vyk-ns-XXXXXX";
  if (!::mkdtemp(folder)) return;
  ::chmod(folder, 01777);
  // Held by every process of the test (closed on exec), the watchdog last.
  const int lock = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int ready[2], outer_gone[2], tests_gone[2];
  if (lock < 0 || ::flock(lock, LOCK_SH) != 0 || ::pipe2(ready, O_CLOEXEC) != 0 ||
      ::pipe2(outer_gone, O_CLOEXEC) != 0 || ::pipe2(tests_gone, O_CLOEXEC) != 0) {
    ::rmdir(folder);
    return;
  }
  // A raw clone: glibc's fork cannot make a new pid namespace for the child
  // alone. init uses system calls and fork only; the tests' process, made
  // by fork, has a sound C library state.
  const long init =
      ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (init == 0) {
    ::close(ready[0]);
    ::close(outer_gone[1]);
    ::close(tests_gone[0]);
    run_init(folder, ready[1], outer_gone[0], tests_gone[1]);
    ::close(lock);  // the tests' process; the lock stays with init and the watchdog
    return;
  }
  ::close(ready[1]);
  ::close(tests_gone[1]);
  char why[128] = {};
  const ssize_t n = init > 0 ? ::read(ready[0], why, sizeof why - 1) : -1;
  ::close(ready[0]);
  if (n != 1) {
    // No namespaces here (a container without the rights, say): the
    // programs run as they are.
    if (init > 0) ::waitpid(pid_t(init), nullptr, 0);
    if (n > 1) fprintf(stderr, "test isolation: %s failed; running without it\n", why);
    ::close(outer_gone[0]);
    ::close(outer_gone[1]);
    ::close(tests_gone[0]);
    ::close(lock);
    ::rmdir(folder);
    return;
  }
  char ns_path[64];
  snprintf(ns_path, sizeof ns_path, "/proc/%ld/ns/mnt", init);
  const int test_ns = ::open(ns_path, O_RDONLY | O_CLOEXEC);
  const int own_ns = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  const int init_pidfd = int(::syscall(SYS_pidfd_open, pid_t(init), 0));
  const pid_t first = ::fork();
  if (first == 0) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(outer_gone[1]);
    watch(folder, outer_gone[0], tests_gone[0], init_pidfd, test_ns, own_ns);
  }
  if (first > 0) ::waitpid(first, nullptr, 0);
  ::close(outer_gone[0]);
  ::close(tests_gone[0]);
  ::close(test_ns);
  ::close(own_ns);
  ::close(init_pidfd);
  ::close(lock);
  int status = 0;
  while (::waitpid(pid_t(init), &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code > 128 && code < 128 + NSIG) {
    // The tests died of a signal: so does this process, for ctest to report.
    ::signal(code - 128, SIG_DFL);
    ::kill(::getpid(), code - 128);
  }
  ::_exit(code);
}

}  // namespace

namespace vyk::test {

bool isolated() { return isolated_flag; }

}  // namespace vyk::test
