// Named objects across processes. Children are forked and leave with _exit;
// each has an alarm so that a fault shows as a failed child, not a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/win/sync/sync.h"

namespace {

constexpr DWORD kMust = 5000;

class Named : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyk-named-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VYK_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs body in a child process; its return value is the exit code.
  static pid_t spawn(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      _exit(body());
    }
    return pid;
  }
  // The child's exit code, or -signal when it was killed.
  static int reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  std::string root_;
};

TEST_F(Named, CreateOpenAndNamespaceRules) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"Global\\vyk-ev");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // Same object under the other prefix and without one; Create reports it.
  HANDLE again = CreateEventW(nullptr, FALSE, TRUE, u"vyk-ev");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(again, 0),
            WAIT_TIMEOUT);  // initial state of the second create ignored
  HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\vyk-ev");
  ASSERT_NE(opened, nullptr);
  SetEvent(opened);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);

  struct Miss {
    const char* what;
    std::function<HANDLE()> call;
    DWORD error;
  } misses[] = {
      {"names are case-sensitive", [] { return OpenEventW(SYNCHRONIZE, FALSE, u"VYK-EV"); },
       ERROR_FILE_NOT_FOUND},
      {"never created", [] { return OpenMutexW(SYNCHRONIZE, FALSE, u"vyk-none"); },
       ERROR_FILE_NOT_FOUND},
      {"name held by an event", [] { return CreateMutexW(nullptr, FALSE, u"vyk-ev"); },
       ERROR_INVALID_HANDLE},
      {"opened as another kind", [] { return OpenSemaphoreW(SYNCHRONIZE, FALSE, u"vyk-ev"); },
       ERROR_INVALID_HANDLE},
      {"no name to open", [] { return OpenEventW(SYNCHRONIZE, FALSE, nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Miss& m : misses) {
    SetLastError(0);
    EXPECT_EQ(m.call(), nullptr) << m.what;
    EXPECT_EQ(GetLastError(), m.error) << m.what;
  }

  // Access is checked per handle.
  HANDLE sync_only = OpenEventW(SYNCHRONIZE, FALSE, u"vyk-ev");
  ASSERT_NE(sync_only, nullptr);
  EXPECT_FALSE(SetEvent(sync_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitForSingleObject(sync_only, 0), WAIT_OBJECT_0);
  HANDLE modify_only = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"vyk-ev");
  EXPECT_EQ(WaitForSingleObject(modify_only, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The object ends with its last handle.
  for (HANDLE h : {e, again, opened, sync_only, modify_only}) CloseHandle(h);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"vyk-ev"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"vyk-ev");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
}

TEST_F(Named, EventSetInOneProcessWakesAMixedWaitInAnother) {
  HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"vyk-wake");
  HANDLE child_ready = CreateEventW(nullptr, TRUE, FALSE, u"vyk-ready");
  ASSERT_NE(named, nullptr);
  const pid_t pid = spawn([] {
    HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, u"vyk-wake");
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"vyk-ready");
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev || !ready || !local) return 10;
    SetEvent(ready);
    HANDLE both[2] = {local, ev};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, kMust);
    return r == WAIT_OBJECT_0 + 1 ? 0 : 11;
  });
  ASSERT_EQ(WaitForSingleObject(child_ready, kMust), WAIT_OBJECT_0);
  usleep(20000);
  ASSERT_TRUE(SetEvent(named));
  EXPECT_EQ(reap(pid), 0);
  // Auto-reset: the child's wait consumed it.
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT);
  CloseHandle(named);
  CloseHandle(child_ready);
}

TEST_F(Named, MutexIsExclusiveAcrossProcessesAndAbandonedOnKill) {
  HANDLE m = CreateMutexW(nullptr, FALSE, u"Global\\vyk-mutex");
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, u"vyk-held");
  HANDLE let_go = CreateEventW(nullptr, TRUE, FALSE, u"vyk-let-go");
  ASSERT_TRUE(m && held && let_go);

  // A holder that releases: we get the mutex cleanly after it.
  pid_t pid = spawn([] {
    HANDLE mm = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\vyk-mutex");
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"vyk-held");
    HANDLE g = OpenEventW(SYNCHRONIZE, FALSE, u"vyk-let-go");
    if (WaitForSingleObject(mm, kMust) != WAIT_OBJECT_0) return 10;
    SetEvent(h);
    WaitForSingleObject(g, kMust);
    return ReleaseMutex(mm) ? 0 : 11;
  });
  ASSERT_EQ(WaitForSingleObject(held, kMust), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  SetEvent(let_go);
  EXPECT_EQ(WaitForSingleObject(m, kMust), WAIT_OBJECT_0);
  EXPECT_EQ(reap(pid), 0);
  ASSERT_TRUE(ReleaseMutex(m));
  ResetEvent(held);
  ResetEvent(let_go);

  // A holder killed with SIGKILL: the next owner is told it was abandoned.
  pid = spawn([] {
    HANDLE mm = OpenMutexW(SYNCHRONIZE, FALSE, u"vyk-mutex");
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"vyk-held");
    if (WaitForSingleObject(mm, kMust) != WAIT_OBJECT_0) return 10;
    SetEvent(h);
    for (;;) pause();
  });
  ASSERT_EQ(WaitForSingleObject(held, kMust), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
  kill(pid, SIGKILL);
  EXPECT_EQ(reap(pid), -SIGKILL);
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[2] = {other, m};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kMust), WAIT_ABANDONED_0 + 1);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // ours, recursively, no longer abandoned
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  for (HANDLE h : {m, held, let_go, other}) CloseHandle(h);
}

TEST_F(Named, SemaphoreCountsAcrossProcesses) {
  // The provider lock's shape: initial 0, maximum 100.
  HANDLE s =
      CreateSemaphoreW(nullptr, 0, 100, u"VYKProviderLock{4DD55E62-F869-4e7b-8800-F6EDEA936708}");
  ASSERT_NE(s, nullptr);
  const pid_t pid = spawn([] {
    HANDLE ss =
        CreateSemaphoreW(nullptr, 0, 100, u"VYKProviderLock{4DD55E62-F869-4e7b-8800-F6EDEA936708}");
    if (ss == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 10;
    LONG prev = -1;
    if (!ReleaseSemaphore(ss, 3, &prev) || prev != 0) return 11;
    if (ReleaseSemaphore(ss, 98, &prev) || GetLastError() != ERROR_TOO_MANY_POSTS) return 12;
    return 0;
  });
  EXPECT_EQ(reap(pid), 0);
  // The child's handle is gone but ours keeps the object and its count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);

  // A waiter in another process is woken by a release here.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"vyk-sem-ready");
  const pid_t waiter = spawn([] {
    HANDLE ss = OpenSemaphoreW(SYNCHRONIZE, FALSE,
                               u"VYKProviderLock{4DD55E62-F869-4e7b-8800-F6EDEA936708}");
    HANDLE r = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"vyk-sem-ready");
    SetEvent(r);
    return WaitForSingleObject(ss, kMust) == WAIT_OBJECT_0 ? 0 : 13;
  });
  ASSERT_EQ(WaitForSingleObject(ready, kMust), WAIT_OBJECT_0);
  usleep(20000);
  ASSERT_TRUE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(reap(waiter), 0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(ready);
  CloseHandle(s);
}

TEST_F(Named, ObjectOfAKilledProcessIsGone) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"vyk-made");
  const pid_t pid = spawn([] {
    HANDLE mine = CreateSemaphoreW(nullptr, 5, 5, u"vyk-orphan");
    HANDLE r = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"vyk-made");
    if (!mine || !r) return 10;
    SetEvent(r);
    for (;;) pause();
  });
  ASSERT_EQ(WaitForSingleObject(ready, kMust), WAIT_OBJECT_0);
  HANDLE seen = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"vyk-orphan");
  EXPECT_NE(seen, nullptr);
  CloseHandle(seen);
  kill(pid, SIGKILL);
  reap(pid);
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"vyk-orphan"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A new object under the name starts from its own initial state.
  HANDLE fresh = CreateSemaphoreW(nullptr, 0, 5, u"vyk-orphan");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  CloseHandle(ready);
}

TEST_F(Named, WaitAllOverNamedAndLocal) {
  HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"vyk-all");
  HANDLE local = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE both[2] = {named, local};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_OBJECT_0);  // not taken by the failed wait-all
  SetEvent(local);
  const pid_t pid = spawn([] {
    HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"vyk-all");
    usleep(20000);
    return SetEvent(ev) ? 0 : 10;
  });
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kMust), WAIT_OBJECT_0);
  EXPECT_EQ(reap(pid), 0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  CloseHandle(named);
  CloseHandle(local);
}

}  // namespace
