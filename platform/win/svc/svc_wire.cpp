#include "platform/win/svc/svc_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vyk::svcwire {

Writer::Writer(uint32_t kind, uint32_t seq) {
  u32(kind);
  u32(seq);
}

Writer& Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Writer& Writer::opt_str(const std::u16string* s) {
  buf_.push_back(s ? 1 : 0);
  if (!s) return *this;
  u32(static_cast<uint32_t>(s->size()));
  for (char16_t c : *s) {
    buf_.push_back(static_cast<uint8_t>(c));
    buf_.push_back(static_cast<uint8_t>(c >> 8));
  }
  return *this;
}

Writer& Writer::wstr(const char16_t* s) {
  if (!s) return opt_str(nullptr);
  std::u16string t(s);
  return opt_str(&t);
}

Writer& Writer::bytes(const void* p, size_t n) {
  u32(static_cast<uint32_t>(n));
  const auto* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
  return *this;
}

bool Reader::u32(uint32_t* v) {
  if (end_ - p_ < 4) return false;
  *v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
       static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
  p_ += 4;
  return true;
}

bool Reader::opt_str(std::optional<std::u16string>* s) {
  if (p_ == end_) return false;
  uint8_t present = *p_++;
  if (present > 1) return false;
  if (!present) {
    s->reset();
    return true;
  }
  uint32_t n = 0;
  if (!u32(&n)) return false;
  if (static_cast<size_t>(end_ - p_) / 2 < n) return false;
  std::u16string t(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) t[i] = static_cast<char16_t>(p_[2 * i] | p_[2 * i + 1] << 8);
  p_ += 2 * static_cast<size_t>(n);
  *s = std::move(t);
  return true;
}

bool Reader::str(std::u16string* s) {
  std::optional<std::u16string> o;
  if (!opt_str(&o)) return false;
  *s = o ? std::move(*o) : std::u16string();
  return true;
}

bool Reader::bytes(std::vector<uint8_t>* b) {
  uint32_t n = 0;
  if (!u32(&n)) return false;
  if (static_cast<size_t>(end_ - p_) < n) return false;
  b->assign(p_, p_ + n);
  p_ += n;
  return true;
}

bool send_frame(int fd, const std::vector<uint8_t>& data, const std::vector<int>& fds) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == data.size();
    if (errno != EINTR) return false;
  }
}

int recv_frame(int fd, Frame* out, int timeout_ms) {
  if (timeout_ms >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  std::vector<uint8_t> buf(kMaxFrame);
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  out->fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int d;
        std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
        out->fds.push_back(d);
      }
    }
  }
  auto drop_fds = [out] {
    for (int d : out->fds) ::close(d);
    out->fds.clear();
  };
  if (n == 0) {
    drop_fds();
    return 0;
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<size_t>(n) < sizeof(FrameHeader)) {
    drop_fds();
    return 0;
  }
  Reader r(buf.data(), static_cast<size_t>(n));
  r.u32(&out->head.kind);
  r.u32(&out->head.seq);
  out->body.assign(buf.begin() + sizeof(FrameHeader), buf.begin() + n);
  return 1;
}

}  // namespace vyk::svcwire
