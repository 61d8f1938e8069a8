#include "platform/win/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/sync/waitable.h"

extern char** environ;

namespace vyk::win {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class Process final : public LocalWaitable {
 public:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~Process() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool try_acquire(bool*) override { return exited_; }
  void undo_acquire(bool) override {}
  bool maybe_ready() override { return exited_; }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

  DWORD exit_code() {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    return exited_ ? code_ : STILL_ACTIVE;
  }
  void set_exited(DWORD code) {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    if (forced_) code = forced_code_;
    exited_ = true;
    code_ = code;
    signal_changed();
  }
  // The code TerminateProcess asks for wins over the signal's.
  void force_code(DWORD code) {
    std::lock_guard<std::mutex> lk(dispatcher_lock());
    if (exited_) return;
    forced_ = true;
    forced_code_ = code;
  }

 private:
  const pid_t pid_;
  const int pidfd_;
  bool exited_ = false;  // dispatcher lock
  DWORD code_ = STILL_ACTIVE;
  bool forced_ = false;
  DWORD forced_code_ = 0;
};

// One thread reaps every child of the process: it sleeps on the children's
// process descriptors and marks each process ended with its exit code.
class Reaper {
 public:
  Reaper() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~Reaper() {
    stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  // Holds a reference on the process until it has ended.
  bool watch(Process* p) {
    p->add_ref();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = p;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, p->pidfd(), &ev) == 0) return true;
    p->release();
    return false;
  }

 private:
  void loop() {
    epoll_event events[16];
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        auto* p = static_cast<Process*>(events[i].data.ptr);
        if (!p) continue;
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->pidfd()), &info,
                     WEXITED) != 0) {
          if (errno == EINTR) continue;
          info.si_code = CLD_EXITED;
          info.si_status = -1;
        }
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p->pidfd(), nullptr);
        DWORD code = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                : static_cast<DWORD>(128 + info.si_status);
        p->set_exited(code);
        p->release();
      }
    }
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

Process* process_of(HANDLE h, ObjectRef& holder) {
  Process* p = resolve_as<Process>(h, holder);
  if (!p && holder) ::SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

BOOL fail(DWORD e) {
  ::SetLastError(e);
  return FALSE;
}

DWORD exec_error(int e) {
  if (e == ENOEXEC || e == ELIBBAD) return ERROR_BAD_EXE_FORMAT;
  return vyk::win32_from_errno(e);
}

// The host descriptor a standard handle gives the child, or -1.
int std_source(HANDLE h, BOOL inherit, const STARTUPINFOW* si) {
  if (!inherit || !si || !(si->dwFlags & STARTF_USESTDHANDLES)) return -1;
  if (!h || h == INVALID_HANDLE_VALUE) return -1;
  ObjectRef holder = resolve(h);
  if (!holder || !(holder.get()->handle_flags() & HANDLE_FLAG_INHERIT)) return -1;
  return file_descriptor(h);
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> out;
  size_t i = 0, n = line.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  // The program name: quotes only group, backslashes are plain.
  {
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == u'"')
        quoted = !quoted;
      else
        arg += line[i];
      ++i;
    }
    out.push_back(std::move(arg));
  }
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      size_t slashes = 0;
      while (i < n && line[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i < n && line[i] == u'"') {
        arg.append(slashes / 2, u'\\');
        if (slashes % 2) {
          arg += u'"';
        } else if (quoted && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(slashes, u'\\');
      if (i >= n || (!quoted && blank(line[i]))) break;
      arg += line[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

BOOL create_process_from_file(HANDLE program, const std::vector<std::u16string>& argv, BOOL inherit,
                              const STARTUPINFOW* si, LPPROCESS_INFORMATION pi) {
  return create_process_from_file(program, argv, inherit, si, pi, ChildSetting{});
}

BOOL create_process_from_file(HANDLE program, const std::vector<std::u16string>& argv, BOOL inherit,
                              const STARTUPINFOW* si, LPPROCESS_INFORMATION pi,
                              const ChildSetting& setting) {
  if (!pi || argv.empty()) return fail(ERROR_INVALID_PARAMETER);
  const int exe = file_descriptor(program);
  if (exe < 0) return fail(ERROR_INVALID_HANDLE);

  // Everything the child needs is made before it exists: between vfork and
  // exec it only moves descriptors.
  std::vector<std::string> args;
  for (const auto& a : argv) {
    std::string s = vyk::u8(a);
    if (s.find('\0') != std::string::npos) return fail(ERROR_INVALID_PARAMETER);
    args.push_back(std::move(s));
  }
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail(vyk::win32_from_errno(errno));
  int sources[3] = {std_source(si ? si->hStdInput : nullptr, inherit, si),
                    std_source(si ? si->hStdOutput : nullptr, inherit, si),
                    std_source(si ? si->hStdError : nullptr, inherit, si)};
  for (int& s : sources)
    if (s < 0) s = null_fd;
  std::vector<char*> cenv;
  if (setting.environment) {
    for (const auto& e : *setting.environment) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
  }
  char* const* volatile const envp = setting.environment ? cenv.data() : environ;
  volatile const int dir_fd = setting.host_directory ? ::open(setting.host_directory->c_str(),
                                                              O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                     : -1;
  if (setting.host_directory && dir_fd < 0) {
    const int e = errno;
    ::close(null_fd);
    return fail(vyk::win32_from_errno(e));
  }
  const vyk::win::TokenIdentity* id = setting.identity;
  std::vector<gid_t> groups = id ? id->groups : std::vector<gid_t>{};

  reaper();  // started before the child, so no child ends unwatched
  volatile int child_errno = 0;
  pid_t pid = ::vfork();
  if (pid == 0) {
    // Above every target first, so that no source is overwritten.
    int moved[3];
    for (int k = 0; k < 3; ++k) {
      moved[k] = ::fcntl(sources[k], F_DUPFD, 10);
      if (moved[k] < 0) {
        child_errno = errno;
        ::_exit(127);
      }
    }
    for (int k = 0; k < 3; ++k) {
      if (::dup2(moved[k], k) < 0) {
        child_errno = errno;
        ::_exit(127);
      }
    }
    // Raw calls: they change this child alone (the C library's would
    // signal the parent's threads, whose memory a vfork child shares).
    if (dir_fd >= 0 && ::fchdir(dir_fd) != 0) {
      child_errno = errno;
      ::_exit(127);
    }
    if (id && (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
               ::syscall(SYS_setresgid, id->gid, id->gid, id->gid) != 0 ||
               ::syscall(SYS_setresuid, id->uid, id->uid, id->uid) != 0)) {
      child_errno = errno;
      ::_exit(127);
    }
    int exe_fd = ::fcntl(exe, F_DUPFD, 3);
    if (exe_fd < 0) {
      child_errno = errno;
      ::_exit(127);
    }
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(exe_fd) - 1, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(exe_fd) + 1, ~0u, 0u);
    ::fcntl(exe_fd, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_execveat, exe_fd, "", cargv.data(), envp, AT_EMPTY_PATH);
    child_errno = errno;
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(null_fd);
  if (dir_fd >= 0) ::close(dir_fd);
  if (pid < 0) return fail(vyk::win32_from_errno(fork_errno));
  if (child_errno != 0) {
    ::waitpid(pid, nullptr, 0);
    return fail(exec_error(child_errno));
  }
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Cannot be watched: end it rather than leave an unreaped child.
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(vyk::win32_from_errno(e));
  }
  auto* p = new Process(pid, pidfd);
  if (!reaper().watch(p)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    p->release();
    return fail(ERROR_GEN_FAILURE);
  }
  pi->hProcess = publish(p);
  pi->hThread = share_handle(p);
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);
  ::SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace vyk::win

BOOL CreateProcessW(PCWSTR application, PWSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags, LPVOID environment,
                    PCWSTR current_directory, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  using namespace vyk::win;
  if (!pi || (!application && !command_line)) return fail(ERROR_INVALID_PARAMETER);
  if (flags & ~CREATE_NO_WINDOW) return fail(ERROR_INVALID_PARAMETER);
  if (environment || current_directory) return fail(ERROR_NOT_SUPPORTED);
  std::vector<std::u16string> argv =
      command_line ? split_command_line(command_line) : std::vector<std::u16string>{application};
  std::u16string program = application ? std::u16string(application) : argv[0];
  if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
  HANDLE file = create_file(program.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  BOOL ok = create_process_from_file(file, argv, inherit, si, pi);
  DWORD e = ::GetLastError();
  CloseHandle(file);
  ::SetLastError(e);
  return ok;
}

BOOL CreateProcessAsUserW(HANDLE token, PCWSTR application, PWSTR command_line,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags,
                          LPVOID environment, PCWSTR current_directory, LPSTARTUPINFOW si,
                          LPPROCESS_INFORMATION pi) {
  using namespace vyk::win;
  TokenIdentity id;
  if (!token_identity(token, &id)) return fail(ERROR_INVALID_HANDLE);
  if (::geteuid() != 0) return fail(ERROR_PRIVILEGE_NOT_HELD_PROCESS);
  if (!pi || (!application && !command_line)) return fail(ERROR_INVALID_PARAMETER);
  if (flags & ~(CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT))
    return fail(ERROR_INVALID_PARAMETER);
  if (environment && !(flags & CREATE_UNICODE_ENVIRONMENT)) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> env;
  if (environment)
    for (const char16_t* e = static_cast<const char16_t*>(environment); *e;
         e += std::char_traits<char16_t>::length(e) + 1)
      env.push_back(vyk::u8(e));
  std::string dir;
  if (current_directory) {
    DWORD e = 0;
    dir = host_file_path(current_directory, &e);
    if (e) return fail(e);
  }
  std::vector<std::u16string> argv =
      command_line ? split_command_line(command_line) : std::vector<std::u16string>{application};
  std::u16string program = application ? std::u16string(application) : argv[0];
  if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
  HANDLE file = create_file(program.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  ChildSetting setting;
  setting.identity = &id;
  setting.environment = environment ? &env : nullptr;
  setting.host_directory = current_directory ? &dir : nullptr;
  BOOL ok = create_process_from_file(file, argv, inherit, si, pi, setting);
  DWORD e = ::GetLastError();
  CloseHandle(file);
  ::SetLastError(e);
  return ok;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) {
  vyk::win::ObjectRef holder;
  vyk::win::Process* p = vyk::win::process_of(process, holder);
  if (!p) return FALSE;
  if (!code) return vyk::win::fail(ERROR_INVALID_PARAMETER);
  *code = p->exit_code();
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  vyk::win::ObjectRef holder;
  vyk::win::Process* p = vyk::win::process_of(process, holder);
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  vyk::win::ObjectRef holder;
  vyk::win::Process* p = vyk::win::process_of(process, holder);
  if (!p) return FALSE;
  p->force_code(exit_code);
  if (::syscall(SYS_pidfd_send_signal, p->pidfd(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return vyk::win::fail(vyk::win32_from_errno(errno));
  return TRUE;
}

PWSTR* CommandLineToArgvW(PCWSTR command_line, int* count) {
  if (!command_line || !count) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (*command_line) {
    args = vyk::win::split_command_line(command_line);
  } else {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    args.push_back(n > 0 ? vyk::u16(std::string(self, static_cast<size_t>(n))) : std::u16string());
  }
  size_t bytes = (args.size() + 1) * sizeof(PWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<PWSTR*>(LocalAlloc(LMEM_ZEROINIT, bytes));
  if (!block) return nullptr;
  auto* text = reinterpret_cast<char16_t*>(block + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(char16_t));
    text += args[i].size() + 1;
  }
  *count = static_cast<int>(args.size());
  ::SetLastError(ERROR_SUCCESS);
  return block;
}
