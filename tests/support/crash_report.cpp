// A test program that dies of a fatal signal prints where: the faulting
// thread's frames, named by addr2line, on stderr, before it dies as it
// would have. A crash seen once in a CI log is otherwise only "SEGFAULT",
// and gtest's buffered output before it is lost: stdout is line-buffered
// here for that reason.
//
// The handler runs once, on an alternate stack (a stack overflow is a
// crash too). It formats by hand and forks addr2line; nothing else of the
// dying program is trusted.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern "C" {
int vyk_test_crash_report_anchor = 0;
}

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;

volatile sig_atomic_t g_ran = 0;
void* g_program_base = nullptr;  // where the test program itself is loaded
char g_program[4096];            // and its file

void Put(const char* s) {
  size_t left = strlen(s);
  while (left) {
    const ssize_t w = ::write(2, s, left);
    if (w <= 0) return;
    s += w;
    left -= static_cast<size_t>(w);
  }
}

char* Hex(char* p, unsigned long v) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  *p++ = '0';
  *p++ = 'x';
  while (n) *p++ = tmp[--n];
  *p = 0;
  return p;
}

char* Dec(char* p, long v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = tmp[--n];
  *p = 0;
  return p;
}

// addr2line over the frames of one object, its output straight to stderr.
void Name(const char* object, char (*offsets)[24], int count) {
  const char* argv[kMaxFrames + 8];
  int a = 0;
  argv[a++] = "addr2line";
  argv[a++] = "-C";
  argv[a++] = "-f";
  argv[a++] = "-i";
  argv[a++] = "-p";
  argv[a++] = "-e";
  argv[a++] = object;
  for (int i = 0; i < count; ++i) argv[a++] = offsets[i];
  argv[a] = nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(2, 1);
    ::execvp("addr2line", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (pid > 0)
    while (::waitpid(pid, nullptr, 0) < 0) {
    }
}

// The instruction the signal came at, when the context holds it.
void* FaultPc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

void OnCrash(int sig, siginfo_t* info, void* context) {
  if (!g_ran) {
    g_ran = 1;
    char line[160];
    char* p = line;
    p = stpcpy(p, "\n*** test program: signal ");
    p = Dec(p, sig);
    p = stpcpy(p, " (");
    p = stpcpy(p, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    p = stpcpy(p, ") at address ");
    p = Hex(p, reinterpret_cast<unsigned long>(info->si_addr));
    p = stpcpy(p, " in thread ");
    p = Dec(p, static_cast<long>(::syscall(SYS_gettid)));
    stpcpy(p, "; its frames:\n");
    Put(line);

    void* all[kMaxFrames];
    const int count_all = ::backtrace(all, kMaxFrames);
    // From the faulting instruction on: the handler's own frames and the
    // signal's trampoline say nothing.
    int from = count_all > 1 ? 1 : 0;
    const void* pc = FaultPc(context);
    for (int i = 0; i < count_all; ++i)
      if (all[i] == pc) from = i;
    void** frames = all + from;
    const int n = count_all - from;
    const bool exact = n > 0 && frames[0] == pc;
    // Frames in order, a run of one object's at a time; each return address
    // less one, so that the line named is the call's.
    static char offsets[kMaxFrames][24];
    for (int i = 0; i < n;) {
      Dl_info first{};
      if (!::dladdr(frames[i], &first) || !first.dli_fname || !*first.dli_fname) {
        ++i;
        continue;
      }
      int count = 0;
      for (; i < n; ++i) {
        Dl_info d{};
        if (!::dladdr(frames[i], &d) || d.dli_fbase != first.dli_fbase) break;
        const unsigned long at =
            reinterpret_cast<unsigned long>(frames[i]) - (i == 0 && exact ? 0 : 1);
        Hex(offsets[count++], at - reinterpret_cast<unsigned long>(d.dli_fbase));
      }
      Put("  in ");
      Put(first.dli_fname);
      Put(":\n");
      // The program's own name as dladdr gives it may be relative.
      Name(first.dli_fbase == g_program_base && g_program[0] ? g_program : first.dli_fname, offsets,
           count);
    }
    Put("*** end of frames\n");
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VYK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VYK_SANITIZER 1
#endif
#endif

// After isolate.cpp's constructor: this runs in the tests' process only.
__attribute__((constructor(102))) void ReportCrashes() {
#ifdef VYK_SANITIZER
  return;  // the sanitizer reports them itself
#endif
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&OnCrash), &self)) g_program_base = self.dli_fbase;
  const ssize_t n = ::readlink("/proc/self/exe", g_program, sizeof g_program - 1);
  g_program[n > 0 ? n : 0] = 0;
  // backtrace loads its unwinder on first use: not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  static char stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = sizeof stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnCrash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) {
    struct sigaction old {};
    // A handler someone set before us stays.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

}  // namespace
