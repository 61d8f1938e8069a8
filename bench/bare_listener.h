// What the drive letters' opens cost without a minifilter: a bare fanotify
// listener on a mount that answers every open at once (the reference of the
// open benchmarks), and the benchmarks' round of opens.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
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
  explicit BareListener(const std::filesystem::path& mount) {
    group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group_ < 0 || fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                                    mount.c_str())) {
      std::fprintf(stderr, "bare listener: fanotify on %s failed\n", mount.c_str());
      std::exit(1);
    }
    thread_ = std::thread([this] {
      char buf[8192];
      while (!stop_) {
        pollfd p{group_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(group_, buf, sizeof buf);
        for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(m, n);
             m = FAN_EVENT_NEXT(m, n)) {
          fanotify_response r{m->fd, FAN_ALLOW};
          if (write(group_, &r, sizeof r) < 0) {
          }
          close(m->fd);
        }
      }
    });
  }
  ~BareListener() {
    stop_ = true;
    thread_.join();
    close(group_);
  }
  BareListener(const BareListener&) = delete;
  BareListener& operator=(const BareListener&) = delete;

 private:
  int group_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
