#include "platform/com/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vyk::com {

namespace {

bool has_values(FrameKind k) {
  return k == FrameKind::Call || k == FrameKind::Reply || k == FrameKind::Event;
}

}  // namespace

HRESULT encode_frame(const Frame& f, std::vector<uint8_t>* out) {
  Encoder e;
  e.u32(0);  // length, patched below
  e.u32(kProtocolVersion);
  e.u32(static_cast<uint32_t>(f.kind));
  e.u32(f.seq);
  switch (f.kind) {
    case FrameKind::Create:
      e.text(f.name);
      e.guid(f.iid);
      e.u32(f.tid);
      break;
    case FrameKind::Call:
      e.u32(f.id);
      e.text(f.name);
      e.u32(f.tid);
      break;
    case FrameKind::Reply:
      e.hr(f.hr);
      break;
    case FrameKind::Event:
      e.u32(f.sink);
      e.u32(f.id);
      break;
    case FrameKind::Advise:
      e.u32(f.sink);
      e.guid(f.iid);
      break;
    case FrameKind::Unadvise:
      e.u32(f.id);
      break;
  }
  if (has_values(f.kind)) {
    if (f.values.size() > kMaxValues) return DISP_E_BADPARAMCOUNT;
    e.u32(static_cast<uint32_t>(f.values.size()));
    for (const auto& v : f.values) {
      HRESULT hr = e.value(*v.get());
      if (FAILED(hr)) return hr;
    }
  }
  e.patch_u32(0, static_cast<uint32_t>(e.size() - 4));
  *out = e.take();
  return S_OK;
}

HRESULT decode_frame(const uint8_t* body, size_t size, Frame* out, uint32_t* seq_out) {
  if (seq_out) *seq_out = 0;
  Decoder d(body, size);
  uint32_t version, kind;
  Frame f;
  if (!d.u32(&version) || version != kProtocolVersion || !d.u32(&kind) || kind < 1 || kind > 6 ||
      !d.u32(&f.seq))
    return RPC_E_INVALID_DATA;
  if (seq_out) *seq_out = f.seq;
  f.kind = static_cast<FrameKind>(kind);
  bool ok = true;
  switch (f.kind) {
    case FrameKind::Create:
      ok = d.text(&f.name, kMaxNameLength) && d.guid(&f.iid) && d.u32(&f.tid);
      break;
    case FrameKind::Call:
      ok = d.u32(&f.id) && d.text(&f.name, kMaxNameLength) && d.u32(&f.tid);
      break;
    case FrameKind::Reply:
      ok = d.hr(&f.hr);
      break;
    case FrameKind::Event:
      ok = d.u32(&f.sink) && d.u32(&f.id);
      break;
    case FrameKind::Advise:
      ok = d.u32(&f.sink) && d.guid(&f.iid);
      break;
    case FrameKind::Unadvise:
      ok = d.u32(&f.id);
      break;
  }
  if (!ok) return RPC_E_INVALID_DATA;
  if (has_values(f.kind)) {
    uint32_t n;
    if (!d.u32(&n) || n > kMaxValues || size_t{n} * 4 > d.remaining()) return RPC_E_INVALID_DATA;
    f.values.resize(n);
    for (auto& v : f.values) {
      HRESULT hr = d.value(v.get());
      if (FAILED(hr)) return hr;
    }
  }
  if (!d.at_end()) return RPC_E_INVALID_DATA;
  *out = std::move(f);
  return S_OK;
}

namespace {

// The buffer grows by doubling up to what a frame needs, so a peer that
// announces a large frame and sends little costs little.
size_t grown(size_t have, size_t need) {
  return std::min(need, std::max(have * 2, size_t{64 * 1024}));
}

// 1: all read; 0: end of stream before any byte; -1: error or cut short.
int read_exact(int fd, std::vector<uint8_t>* out, size_t n) {
  out->clear();
  while (out->size() < n) {
    const size_t got = out->size();
    out->resize(grown(got, n));
    ssize_t r = ::recv(fd, out->data() + got, out->size() - got, 0);
    out->resize(got + static_cast<size_t>(std::max<ssize_t>(r, 0)));
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return (r == 0 && got == 0) ? 0 : -1;
  }
  return 1;
}

}  // namespace

ReadResult read_frame(int fd, size_t max_body, std::vector<uint8_t>* body) {
  std::vector<uint8_t> head;
  int r = read_exact(fd, &head, 4);
  if (r == 0) return ReadResult::Closed;
  if (r < 0) return ReadResult::Error;
  size_t n = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  if (n > max_body) return ReadResult::TooLarge;
  if (n == 0) {
    body->clear();
    return ReadResult::Ok;
  }
  if (read_exact(fd, body, n) != 1) return ReadResult::Error;
  return ReadResult::Ok;
}

ssize_t FrameReader::receive(uint8_t* p, size_t n, bool mid_frame) {
  for (;;) {
    if (stall_ms_ > 0 && mid_frame) {
      pollfd pf{fd_, POLLIN, 0};
      int ready = ::poll(&pf, 1, stall_ms_);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return -2;
    }
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int FrameReader::fill(size_t n) {
  if (end_ - pos_ >= n) return 1;
  if (pos_ > 0) {  // keep what is buffered at the front
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n) {
    ssize_t r = receive(buf_.data() + end_, buf_.size() - end_, end_ > 0);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      continue;
    }
    if (r == -2) return -2;
    return (r == 0 && end_ == 0) ? 0 : -1;
  }
  return 1;
}

ReadResult FrameReader::read(size_t max_body, std::vector<uint8_t>* body, const Admit& admit) {
  int r = fill(4);
  if (r == 0) return ReadResult::Closed;
  if (r == -2) return ReadResult::Stalled;
  if (r < 0) return ReadResult::Error;
  const uint8_t* h = buf_.data() + pos_;
  size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  if (n > max_body) return ReadResult::TooLarge;
  if (n <= kSmallBody) {
    r = fill(4 + n);
    if (r == -2) return ReadResult::Stalled;
    if (r != 1) return ReadResult::Error;
    body->assign(buf_.begin() + static_cast<long>(pos_ + 4),
                 buf_.begin() + static_cast<long>(pos_ + 4 + n));
    pos_ += 4 + n;
    return ReadResult::Ok;
  }
  if (admit && !admit(n)) return ReadResult::Error;
  // The part already buffered, then the rest straight from the socket:
  // the body grows with what arrives, not with what was announced.
  const size_t have = std::min(end_ - pos_ - 4, n);
  body->clear();
  body->shrink_to_fit();
  body->resize(std::max(have, kInitial));
  std::memcpy(body->data(), buf_.data() + pos_ + 4, have);
  pos_ += 4 + have;
  if (pos_ == end_) pos_ = end_ = 0;
  size_t got = have;
  while (got < n) {
    if (got == body->size()) body->resize(grown(body->size(), n));
    ssize_t k = receive(body->data() + got, std::min(body->size(), n) - got, true);
    if (k == -2) return ReadResult::Stalled;
    if (k <= 0) return ReadResult::Error;
    got += static_cast<size_t>(k);
  }
  body->resize(n);
  return ReadResult::Ok;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace vyk::com
