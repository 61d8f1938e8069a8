// A producer process for the channel benchmarks: a child that writes
// messages whenever its command pipe gives it a count, and the pipe's
// full reads and writes.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace bench {

inline bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
inline bool write_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    const ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A child that produces `count` messages of `size` bytes whenever it reads
// a count from its command pipe (0 ends it).
template <class Produce>
inline pid_t start_producer(int* command, Produce produce) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[1]);
    uint32_t n = 0;
    while (read_all(p[0], &n, 4) && n) produce(n);
    ::_exit(0);
  }
  ::close(p[0]);
  *command = p[1];
  return child;
}

inline void stop_producer(int command, pid_t child) {
  const uint32_t zero = 0;
  write_all(command, &zero, 4);
  ::close(command);
  ::waitpid(child, nullptr, 0);
}

}  // namespace bench
