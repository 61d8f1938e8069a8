// What the drive letters' opens cost without a minifilter: a bare fanotify
// listener on a mount that answers every open at once (the reference of the
// open benchmarks), and the benchmarks' round of opens. The listener runs as
// a thread of the benchmark, or as a process of its own session (as the
// kernel host runs: the opener then waits for another process to be
// scheduled, as it does for the kernel host).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class BareListener {
 public:
  enum class Where { thread, process };
  explicit BareListener(const std::filesystem::path& mount, Where where = Where::thread) {
    group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group_ < 0 || fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                                    mount.c_str())) {
      std::fprintf(stderr, "bare listener: fanotify on %s failed\n", mount.c_str());
      std::exit(1);
    }
    if (where == Where::thread) {
      thread_ = std::thread([this] { serve(-1); });
      return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || (child_ = fork()) < 0) {
      std::fprintf(stderr, "bare listener: no process\n");
      std::exit(1);
    }
    if (child_ == 0) {
      close(ends[1]);
      setsid();
      serve(ends[0]);
      _exit(0);
    }
    close(ends[0]);
    stop_pipe_ = ends[1];
  }
  ~BareListener() {
    if (child_ > 0) {
      close(stop_pipe_);  // the child ends at the pipe's hang-up
      waitpid(child_, nullptr, 0);
    } else {
      stop_ = true;
      thread_.join();
    }
    close(group_);
  }
  BareListener(const BareListener&) = delete;
  BareListener& operator=(const BareListener&) = delete;

 private:
  // Answers until stop_ or the pipe's hang-up (no allocation: it may run in
  // a forked child).
  void serve(int stop_pipe) {
    static char buf[8192];
    while (!stop_) {
      pollfd p[2] = {{group_, POLLIN, 0}, {stop_pipe, POLLIN, 0}};
      if (poll(p, stop_pipe >= 0 ? 2 : 1, 50) <= 0) continue;
      if (stop_pipe >= 0 && p[1].revents) return;
      ssize_t n = read(group_, buf, sizeof buf);
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(m, n);
           m = FAN_EVENT_NEXT(m, n)) {
        fanotify_response r{m->fd, FAN_ALLOW};
        if (write(group_, &r, sizeof r) < 0) {
        }
        close(m->fd);
      }
    }
  }

  int group_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  pid_t child_ = -1;
  int stop_pipe_ = -1;
};

// Opens, reads one byte of and closes every file, in order; seconds taken.
// A failed open or read ends the program.
inline double open_round(const std::vector<std::filesystem::path>& files) {
  const auto start = std::chrono::steady_clock::now();
  char byte;
  for (const std::filesystem::path& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, &byte, 1) != 1) {
      std::fprintf(stderr, "open or read of %s failed\n", f.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
