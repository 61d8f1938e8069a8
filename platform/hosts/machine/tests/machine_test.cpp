// A machine created, booted and used from this process over the device
// socket, as the suite's programs use it; every test boots its own machine
// in a temporary folder and power-cuts it at the end.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosts/kernel/host_mounts.h"
#include "platform/hosts/kernel/ntfs_batch.h"
#include "platform/hosts/machine/tests/toy_kmod.h"
#include "platform/win/device/device.h"
#include "platform/win/device/device_wire.h"
#include "platform/win/svc/svc.h"
#include "tests/support/machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

using vyk::test::machine;

std::vector<uint8_t> read_file(const fs::path& f, uint64_t offset, size_t n) {
  std::ifstream in(f, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

class MachineTest : public ::testing::Test {
 protected:
  virtual bool with_toy_driver() const { return true; }

  void SetUp() override {
    dir_ =
        vyk::test::temp_folder("vyk-machine");  // the unprivileged child must reach run/kernel.sock
    ASSERT_FALSE(dir_.empty());
    setenv("VYK_ROOT", dir_.c_str(), 1);
    std::string out;
    ASSERT_EQ(machine("create " + dir_.string() + " --size-mib=32", &out), 0) << out;
    vyk::test::keep_mounts_private();  // as root the boot mounts C:
    if (with_toy_driver()) {
      ASSERT_NO_FATAL_FAILURE(vyk::test::install_driver(
          dir_, u"VykToy", u"Filter", u"" VYK_BINARY_DIR_PATH "/lib/vyk_toy_kmod.so"));
    }
    ASSERT_EQ(machine("boot " + dir_.string(), &out), 0) << out;
  }

  void TearDown() override {
    machine("kill " + dir_.string());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string status() {
    std::string out;
    EXPECT_EQ(machine("status " + dir_.string(), &out), 0) << out;
    return out;
  }

  HANDLE open(const char16_t* name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0) {
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
  }

  uint32_t counter(uint32_t code) {
    HANDLE h = open(u"\\\\.\\VYKTOY");
    uint32_t v = 0;
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, code, nullptr, 0, &v, sizeof v, &n, nullptr));
    CloseHandle(h);
    return v;
  }

  fs::path dir_;
};

class BareMachineTest : public MachineTest {
 protected:
  bool with_toy_driver() const override { return false; }
};

TEST_F(BareMachineTest, BootsShowsItsStorageShutsDownAndBootsAgain) {
  std::string s = status();
  for (const char* want :
       {"kernel: running", "scm: running", "disk 0 \\Device\\Harddisk0\\DR0",
        "partition \\Device\\Harddisk0\\DP(1)", "volume \\Device\\HarddiskVolume1",
        "link \\??\\C: -> \\Device\\HarddiskVolume1", "driver \\Driver\\Disk"})
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;

  std::string out;
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  EXPECT_EQ(machine("status " + dir_.string(), &out), 3) << out;
  std::ifstream log(dir_ / "log" / "kernel.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("vyk-kernel: stopped"), std::string::npos) << text.str();
  EXPECT_NE(std::ifstream(dir_ / "log" / "trace.txt").peek(), EOF);

  ASSERT_EQ(machine("boot " + dir_.string(), &out), 0) << out;
  EXPECT_NE(status().find("link \\??\\C: -> \\Device\\HarddiskVolume1"), std::string::npos);
  ASSERT_EQ(machine("reboot " + dir_.string(), &out), 0) << out;
  EXPECT_NE(status().find("kernel: running"), std::string::npos);
}

// A restart whose stop hangs in an unmount (the C: server stops answering)
// still comes back: the stop ends the machine, aborts the dead mount's
// connection and says so, and the machine boots again.
TEST_F(BareMachineTest, ARestartWhoseUnmountHangsStillComesBack) {
  const std::vector<pid_t> servers = vyk::hosts::ntfs3g_serving(dir_);
  ASSERT_FALSE(servers.empty());
  for (pid_t p : servers) ASSERT_EQ(::kill(p, SIGSTOP), 0);
  std::string out;
  EXPECT_EQ(machine("reboot " + dir_.string(), &out), 0) << out;
  EXPECT_NE(out.find("did not stop cleanly"), std::string::npos) << out;
  EXPECT_NE(out.find("aborted the FUSE connection"), std::string::npos) << out;
  EXPECT_NE(status().find("kernel: running"), std::string::npos);
  for (pid_t p : servers)
    EXPECT_TRUE(vyk::test::wait_for([&] { return ::kill(p, 0) != 0; }, 20000))
        << "the stopped server " << p << " is left";
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
}

TEST_F(BareMachineTest, StatusListsDrivesAndAnAdminGroupMemberShutsDownCleanly) {
  // The machine's admin group given at boot; the member holds it as a
  // supplementary group only, as a login user in the group would.
  std::string out;
  ASSERT_EQ(machine("shutdown " + dir_.string(), &out), 0) << out;
  setenv("VYK_ADMIN_GROUP", "nogroup", 1);
  int rc = machine("boot " + dir_.string(), &out);
  unsetenv("VYK_ADMIN_GROUP");
  ASSERT_EQ(rc, 0) << out;
  std::string s = status();
  EXPECT_NE(s.find("drive C: NTFS mnt/C"), std::string::npos) << s;
  int st = -1;
  out = vyk::test::run_command("setpriv --reuid 65534 --regid 100 --groups 65534 '" +
                                   vyk::test::bin_dir() + "/vyk-machine' shutdown '" +
                                   dir_.string() + "' 2>&1",
                               &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "shut down " + dir_.string() + "\n");
  EXPECT_EQ(machine("status " + dir_.string(), &out), 3) << out;
}

TEST_F(BareMachineTest, APlannedRestartWaitsItsTimeOutCanBeAbortedAndRestartsTheMachine) {
  const std::string tool = vyk::test::bin_dir() + "/vyk-shutdown";
  const std::string env = "VYK_ROOT='" + dir_.string() + "' ";
  int st = -1;
  std::string out;

  // Administrators only; a plain user's request changes nothing.
  out = vyk::test::run_command(
      env + "setpriv --reuid 65534 --regid 65534 --clear-groups '" + tool + "' /r /t 0 2>&1", &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("(5)"), std::string::npos) << out;
  out = vyk::test::run_command(
      env + "setpriv --reuid 65534 --regid 65534 --clear-groups '" + tool + "' /a 2>&1", &st);
  EXPECT_NE(out.find("(5)"), std::string::npos) << out;

  // In its time-out: a second request is refused, an abort ends it, and a
  // second abort finds nothing to abort.
  ASSERT_TRUE(InitiateSystemShutdownExW(
      nullptr, u"planned <maintenance>", 600, FALSE, TRUE,
      SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_MAINTENANCE))
      << GetLastError();
  EXPECT_FALSE(InitiateSystemShutdownExW(nullptr, nullptr, 1, FALSE, TRUE, 0));
  EXPECT_EQ(GetLastError(), ERROR_SHUTDOWN_IN_PROGRESS);
  EXPECT_FALSE(InitiateSystemShutdownExW(u"\\elsewhere.invalid", nullptr, 1, FALSE, TRUE, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_FALSE(
      InitiateSystemShutdownExW(nullptr, nullptr, MAX_SHUTDOWN_TIMEOUT + 1, FALSE, TRUE, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(AbortSystemShutdownW(nullptr)) << GetLastError();
  EXPECT_FALSE(AbortSystemShutdownW(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_SHUTDOWN_IN_PROGRESS);
  const std::string scm_log = vyk::test::read_all(dir_ / "log" / "scm.log");
  EXPECT_NE(
      scm_log.find(
          "restart asked by uid 0 in 600 s (force 0, reason 0x80040001): planned <maintenance>"),
      std::string::npos)
      << scm_log;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(
      vyk::test::count_of(vyk::test::read_all(dir_ / "log" / "kernel.log"), "vyk-kernel: ready"), 1)
      << "the abort did not hold";

  // Carried out: the machine stops cleanly by itself and comes up again.
  const std::string pid_before = vyk::test::read_all(dir_ / "run" / "vyk-kernel.pid");
  ASSERT_EQ(vyk::test::run_command(env + "'" + tool + "' /r /t 1 /c 'back soon' 2>&1", &st), "");
  ASSERT_EQ(st, 0);
  const bool back = vyk::test::wait_for(
      [&] {
        return vyk::test::read_all(dir_ / "log" / "machine.out").find("booted ") !=
               std::string::npos;
      },
      60000);
  ASSERT_TRUE(back) << vyk::test::read_all(dir_ / "log" / "machine.out")
                    << vyk::test::read_all(dir_ / "log" / "kernel.log");
  EXPECT_NE(vyk::test::read_all(dir_ / "run" / "vyk-kernel.pid"), pid_before);
  const std::string kernel_log = vyk::test::read_all(dir_ / "log" / "kernel.log");
  EXPECT_EQ(vyk::test::count_of(kernel_log, "vyk-kernel: stopped"), 1) << kernel_log;
  EXPECT_EQ(vyk::test::count_of(kernel_log, "vyk-kernel: ready"), 2) << kernel_log;
  EXPECT_NE(vyk::test::read_all(dir_ / "log" / "machine.out")
                .find("shut down " + dir_.string() + "\nbooted "),
            std::string::npos);
  EXPECT_EQ(machine("status " + dir_.string()), 0);
  // The new manager takes requests again.
  ASSERT_TRUE(InitiateSystemShutdownExW(nullptr, nullptr, 600, FALSE, FALSE, 0)) << GetLastError();
  EXPECT_TRUE(AbortSystemShutdownW(nullptr));
}

TEST_F(MachineTest, ControlRequestsRoundTrip) {
  HANDLE h = open(u"\\\\.\\VYKTOY");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char out[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, vyk::toy::kEcho, const_cast<char*>("hello"), 5, out, sizeof out,
                              &n, nullptr));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(out, 5), "hello");

  // Past the inline size both buffers stay in this process's memory.
  std::vector<uint8_t> big(200 * 1024), back(big.size());
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_TRUE(DeviceIoControl(h, vyk::toy::kEcho, big.data(), static_cast<DWORD>(big.size()),
                              back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
  EXPECT_EQ(n, big.size());
  EXPECT_EQ(back, big);

  // Errors as Windows reports them.
  std::memset(out, 0, sizeof out);
  EXPECT_FALSE(DeviceIoControl(h, vyk::toy::kEcho, const_cast<char*>("0123456789"), 10, out, 4, &n,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(out, 4), "0123");
  EXPECT_FALSE(DeviceIoControl(h, vyk::toy::ctl(0x9FF), nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

  // Reads at offsets: the file pointer of a synchronous handle advances.
  LARGE_INTEGER at;
  at.QuadPart = 1000;
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  std::vector<uint8_t> data(100);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(ReadFile(h, data.data(), 100, &n, nullptr));
    ASSERT_EQ(n, 100u);
    const int64_t base = 1000 + pass * 100;
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(data[i], static_cast<uint8_t>((base + i) * 31 + 7)) << pass << " " << i;
  }
  std::vector<uint8_t> large(1 << 20);
  OVERLAPPED ov{};
  ov.s.Offset = 4096;
  ASSERT_TRUE(ReadFile(h, large.data(), static_cast<DWORD>(large.size()), &n, &ov));
  ASSERT_EQ(n, large.size());
  EXPECT_EQ(large[12345], static_cast<uint8_t>((4096 + 12345) * 31 + 7));
  CloseHandle(h);

  // Access is checked at open and against the handle's rights.
  HANDLE ro = open(u"\\\\.\\VYKTOY", GENERIC_READ);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(ro, vyk::toy::kNeedsWrite, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteFile(ro, data.data(), 10, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(ro);
  EXPECT_EQ(open(u"\\\\.\\NOSUCHDEVICE"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(MachineTest, PendedRequestsCompleteLaterAndEndWithTheirHandle) {
  HANDLE h = open(u"\\\\.\\VYKTOY", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  HANDLE other = open(u"\\\\.\\VYKTOY");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD n = 0;

  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  uint32_t value = 0;
  EXPECT_FALSE(DeviceIoControl(h, vyk::toy::kPend, nullptr, 0, &value, sizeof value, nullptr, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(ev, 100), WAIT_TIMEOUT);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(DeviceIoControl(other, vyk::toy::kRelease, nullptr, 0, nullptr, 0, &n, nullptr));
  ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(value, 0x1234u);

  // CancelIo ends the calling thread's request as aborted.
  OVERLAPPED ov2{};
  ov2.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(
      DeviceIoControl(h, vyk::toy::kPend, nullptr, 0, &value, sizeof value, nullptr, &ov2));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(CancelIo(h));
  EXPECT_FALSE(GetOverlappedResult(h, &ov2, &n, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(CancelIoEx(h, &ov2));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  // Closing the handle cancels what is still pending on it.
  OVERLAPPED ov3{};
  ov3.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(
      DeviceIoControl(h, vyk::toy::kPend, nullptr, 0, &value, sizeof value, nullptr, &ov3));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(CloseHandle(h));
  ASSERT_EQ(WaitForSingleObject(ov3.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(static_cast<NTSTATUS>(ov3.Internal), STATUS_CANCELLED);
  EXPECT_EQ(counter(vyk::toy::kCancelled), 2u);

  // So does a client that dies with a request pending.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE c = open(u"\\\\.\\VYKTOY", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    OVERLAPPED cov{};
    cov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint32_t v;
    DeviceIoControl(c, vyk::toy::kPend, nullptr, 0, &v, sizeof v, nullptr, &cov);
    _exit(GetLastError() == ERROR_IO_PENDING ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_EQ(WEXITSTATUS(st), 0);
  uint32_t cancelled = 0;
  for (int i = 0; i < 500 && (cancelled = counter(vyk::toy::kCancelled)) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancelled, 3u);
  for (HANDLE e : {ev, ov2.hEvent, ov3.hEvent}) CloseHandle(e);
  CloseHandle(other);
}

TEST_F(MachineTest, SecureDevicesRefuseUnprivilegedPeers) {
  HANDLE h = open(u"\\\\.\\VYKTOYSECURE");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "root is an administrator";
  CloseHandle(h);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int bits = 0;
    auto denied = [](const char16_t* name) {
      HANDLE x =
          CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      return x == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
    };
    if (denied(u"\\\\.\\VYKTOYSECURE")) bits |= 1;
    if (denied(u"\\\\.\\C:")) bits |= 2;
    HANDLE open_to_all =
        CreateFileW(u"\\\\.\\VYKTOY", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (open_to_all != INVALID_HANDLE_VALUE) bits |= 4;
    // Shutting the machine down is for administrators too.
    if (vyk::win::kernel_shutdown() == ERROR_ACCESS_DENIED) bits |= 8;
    _exit(bits);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 15);
  EXPECT_EQ(vyk::win::kernel_ping(), ERROR_SUCCESS);
}

// One user's connections to the device socket neither hold up root's
// requests (a connection waits in the poller, not on a worker) nor grow
// without bound: past the limit they are refused, and the log says so once.
TEST_F(MachineTest, OneUserCannotHoldUpOrFloodTheDeviceServer) {
  namespace dw = vyk::devwire;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string sock = (dir_ / "run" / "kernel.sock").string();
  ASSERT_LT(sock.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  constexpr int kIdle = 16, kFlood = 2000;
  std::vector<int> fds(kIdle + kFlood,
                       -1);  // made before the fork: the child only makes system calls
  dw::Request ping{};
  ping.magic = dw::kMagic;
  ping.op = dw::kPing;
  ping.seq = 1;
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    auto connect_one = [&](int i) {
      fds[i] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fds[i] < 0 || connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(101);
    };
    char c = 0;
    for (int i = 0; i < kIdle; ++i) connect_one(i);
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(102);
    for (int i = kIdle; i < kIdle + kFlood; ++i) connect_one(i);
    usleep(300000);
    int refused = 0;
    for (int fd : fds) {
      dw::Reply r{};
      if (recv(fd, &r, sizeof r, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof r) &&
          r.status == STATUS_REQUEST_NOT_ACCEPTED)
        ++refused;
    }
    // A request of the flooding user is refused with the reason.
    int one = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    dw::Reply r{};
    bool told = connect(one, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    send(one, &ping, sizeof ping, MSG_NOSIGNAL);
    ssize_t got = recv(one, &r, sizeof r, 0);
    if (got < 0 && errno == ECONNRESET)
      got = recv(one, &r, sizeof r, 0);  // closed with our request unread
    told = told && got == static_cast<ssize_t>(sizeof r) && r.status == STATUS_REQUEST_NOT_ACCEPTED;
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(103);
    _exit((refused >= kIdle + kFlood - 256 ? 0 : 1) | (told ? 0 : 2));
  }
  close(to_child[0]);
  close(to_parent[1]);
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  auto root_reads_c = [&] {
    const auto start = std::chrono::steady_clock::now();
    HANDLE vol = open(u"\\\\.\\C:", GENERIC_READ);
    EXPECT_NE(vol, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<uint8_t> data(4096);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(vol, data.data(), 4096, &n, nullptr)) << GetLastError();
    CloseHandle(vol);
    return std::chrono::steady_clock::now() - start;
  };
  // Each idle connection held a worker for seconds before.
  EXPECT_LT(root_reads_c(), std::chrono::seconds(1)) << "idle connections held up root's request";
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(vyk::win::kernel_ping(), ERROR_SUCCESS);
  EXPECT_LT(root_reads_c(), std::chrono::seconds(1)) << "a flooding user held up root's request";
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0)
      << "1: connections past the limit were kept; 2: no reason was given";
  const std::string log = vyk::test::read_all(dir_ / "log" / "kernel.log");
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("further ones are refused", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  close(to_child[1]);
  close(to_parent[0]);
}

// The counter in C:'s ntfs-3g's batch area that discards what it read
// ahead; ~0 when there is none.
uint64_t read_ahead_changes(const fs::path& dir) {
  const std::vector<pid_t> pids = vyk::test::ntfs3g_of(dir);
  if (pids.size() != 1) return ~uint64_t{0};
  const std::string proc = "/proc/" + std::to_string(pids[0]);
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:vyk-ntfs-batch") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset;
    fields >> range >> perms >> offset;
    if (std::stoull(offset, nullptr, 16) != 0) continue;
    const int fd = ::open((proc + "/map_files/" + range).c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t v = ~uint64_t{0};
    if (fd >= 0 && ::pread(fd, &v, sizeof v, vyk::hosts::ntfs_batch::kReadAt) != sizeof v)
      v = ~uint64_t{0};
    if (fd >= 0) ::close(fd);
    return v;
  }
  return ~uint64_t{0};
}

TEST_F(MachineTest, VolumeWritesReachTheImageBelowTheWholeDiskFilter) {
  EXPECT_NE(status().find("filter (unnamed) [\\Driver\\VykToy] on \\Device\\Harddisk0\\DR0"),
            std::string::npos);
  const fs::path image = dir_ / "disks" / "disk0.img";
  constexpr uint64_t kPart = 1 << 20;

  // The volume's file for ntfs-3g keeps what it read in the page cache.
  const fs::path exported = dir_ / "dev" / "HarddiskVolume1";
  ASSERT_TRUE(fs::exists(exported)) << "as root the volume is exported";
  const auto cached = read_file(exported, 4 << 20, 4096);

  HANDLE vol = open(u"\\\\.\\C:");
  ASSERT_NE(vol, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<uint8_t> data(4096), back(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0xA5);
  ASSERT_NE(cached, data);
  OVERLAPPED at{};
  at.s.Offset = 4 << 20;
  DWORD n = 0;
  // What C:'s ntfs-3g read ahead is void once the write is done; its own
  // writes at the letter leave it.
  const uint64_t changes = read_ahead_changes(dir_);
  ASSERT_NE(changes, ~uint64_t{0}) << "C: has no ntfs-3g with a batch area";
  vyk::test::write_all(dir_ / "mnt" / "C" / "own.txt", "written at the letter");
  ::sync();
  EXPECT_EQ(read_ahead_changes(dir_), changes);
  ASSERT_TRUE(WriteFile(vol, data.data(), 4096, &n, &at));
  EXPECT_EQ(n, 4096u);
  EXPECT_GT(read_ahead_changes(dir_), changes);
  ASSERT_TRUE(ReadFile(vol, back.data(), 4096, &n, &at));
  EXPECT_EQ(back, data);
  EXPECT_EQ(read_file(image, kPart + (4 << 20), 4096), data);
  // A write by another path drops the file's pages of its range (off the
  // request path, so soon after rather than at once); the rest stay.
  auto exported_shows = [&](const std::vector<uint8_t>& want) {
    for (int i = 0; i < 500; ++i) {
      if (read_file(exported, 4 << 20, 4096) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(exported_shows(data)) << "the exported file kept stale pages";
  // Its own writes reach the stack at once (write-through).
  {
    std::vector<uint8_t> mine(4096, 0x3C);
    const int fd = ::open(exported.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, mine.data(), mine.size(), 4 << 20), 4096);
    ::close(fd);
    ASSERT_TRUE(ReadFile(vol, back.data(), 4096, &n, &at));
    EXPECT_EQ(back, mine) << "a write to the exported file did not reach the volume";
    EXPECT_EQ(read_file(image, kPart + (4 << 20), 4096), mine);
    // And a later write by another path is seen again.
    ASSERT_TRUE(WriteFile(vol, data.data(), 4096, &n, &at));
    EXPECT_TRUE(exported_shows(data)) << "the exported file kept stale pages after its own write";
  }
  // An unaligned transfer fails as the disk class answers it.
  at.s.Offset = 100;
  EXPECT_FALSE(ReadFile(vol, back.data(), 512, &n, &at));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(vol);

  // Written to the whole disk, the same bytes go to the filter, which drops them.
  HANDLE disk = open(u"\\\\.\\PhysicalDrive0");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
  OVERLAPPED far{};
  far.s.Offset = 20 << 20;
  const auto before = read_file(image, 20 << 20, 4096);
  ASSERT_TRUE(WriteFile(disk, data.data(), 4096, &n, &far));
  EXPECT_EQ(read_file(image, 20 << 20, 4096), before);
  CloseHandle(disk);
  EXPECT_EQ(counter(vyk::toy::kDropped), 1u);
}

}  // namespace

namespace {

// Runs a tool in a fresh empty folder with the environment given (VYK_ROOT
// removed); its exit code and output, and whether the folder stayed empty.
struct ToolRun {
  int status = -1;
  std::string out;
  bool folder_empty = false;
};
ToolRun RunToolInEmptyFolder(const std::string& args, const std::string& env = "") {
  ToolRun r;
  fs::path dir = vyk::test::temp_folder("vyk-tool");
  r.out = vyk::test::run_command("cd '" + dir.string() + "' && env -u VYK_ROOT " + env + " " +
                                     vyk::test::bin_dir() + "/" + args + " 2>&1",
                                 &r.status);
  std::error_code ec;
  r.folder_empty = fs::is_empty(dir, ec);
  fs::remove_all(dir, ec);
  return r;
}

// A machine for Virtual Mode: a disk of several GiB that takes on the host
// only what was written, and the memory it was told to report.
TEST(ToolsTest, CreateMakesALargeSparseDiskAndKeepsTheReportedMemory) {
  const fs::path dir = vyk::test::temp_folder("vyk-machine-large");
  ASSERT_FALSE(dir.empty());
  std::string out;
  ASSERT_EQ(machine("create " + dir.string() + " --size-mib=8192 --memory-mib=512", &out), 0)
      << out;
  EXPECT_NE(out.find("8192 MiB"), std::string::npos) << out;
  EXPECT_NE(out.find("512 MiB of memory"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "disks" / "disk0.img").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 8192ull << 20);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 256ull << 20)
      << "the image's holes were written";
  int status = -1;
  out = vyk::test::run_command(
      "VYK_ROOT='" + dir.string() + "' '" + vyk::test::bin_dir() +
          "/vyk-reg' query 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine' MemoryMiB 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("(512)"), std::string::npos) << out;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(ToolsTest, WithoutAMachineToolsStopAndCreateNothing) {
  for (const char* args :
       {"vyk-reg query 'HKLM\\SOFTWARE'", "vyk-reg set 'HKLM\\SOFTWARE\\X' V SZ y",
        "vyk-sc query VYKMONBL", "vyk-hostapi GetClientID"}) {
    SCOPED_TRACE(args);
    ToolRun r = RunToolInEmptyFolder(args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("VYK_ROOT"), std::string::npos) << r.out;
    EXPECT_TRUE(r.folder_empty);
    // A VYK_ROOT that names no folder is no machine either.
    r = RunToolInEmptyFolder(args, "VYK_ROOT=./nowhere");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(r.folder_empty);
  }
}

TEST(ToolsTest, HelpPrintsTheUsageAndTouchesNothing) {
  for (const char* program : {"vyk-reg", "vyk-sc", "vyk-hostapi", "vyk-machine", "vyk-scm",
                              "vyk-kernel", "vyk-peerctl", "vykmon", "vyk-shutdown"}) {
    for (const char* env : {"", "VYK_ROOT=."}) {
      SCOPED_TRACE(std::string(program) + " " + env);
      ToolRun r = RunToolInEmptyFolder(std::string(program) + " --help", env);
      EXPECT_EQ(r.status, 2) << r.out;
      std::string lower = r.out;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower.rfind("usage", 0), 0u) << r.out;
      EXPECT_TRUE(r.folder_empty) << "no machine, no socket";
    }
  }
}

}  // namespace
