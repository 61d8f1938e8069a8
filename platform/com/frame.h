// Frames of the automation RPC over a stream socket.
//
// On the wire a frame is a 4-byte big-endian length of its body, then the
// body in XDR: protocol version, kind, sequence number, then by kind:
//   Create    class (ProgID or braced CLSID text), interface IID, the
//             creating thread's id
//   Call      method id, method name (empty: by id), calling thread's id,
//             the [in] and [in,out] values in parameter order
//   Reply     HRESULT, the [out] and [in,out] values in parameter order
//   Event     sink id, dispid, the arguments in declaration order
//   Advise    the client's sink id (its own choice, unique on the
//             connection), event interface IID; the Reply carries the cookie
//   Unadvise  cookie
// A Reply answers the request with the same sequence number; Events carry
// sequence 0. Bodies larger than the receiver's limit are refused and the
// connection is closed, since the stream cannot be resynchronised.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/com/codec.h"

namespace vyk::com {

constexpr uint32_t kProtocolVersion = 1;
constexpr size_t kDefaultMaxFrame = 16u << 20;
constexpr size_t kMaxNameLength = 256;
// Arguments of one call or event; more is a malformed frame.
constexpr uint32_t kMaxValues = 64;

enum class FrameKind : uint32_t {
  Create = 1,
  Call = 2,
  Reply = 3,
  Event = 4,
  Advise = 5,
  Unadvise = 6,
};

struct Frame {
  FrameKind kind = FrameKind::Reply;
  uint32_t seq = 0;
  std::string name;   // Create: class; Call: method name
  GUID iid{};         // Create: interface; Advise: event interface
  uint32_t tid = 0;   // Create, Call: the client's thread
  uint32_t id = 0;    // Call: method id; Event: dispid; Unadvise: cookie
  uint32_t sink = 0;  // Event, Advise: the client's sink
  HRESULT hr = S_OK;  // Reply
  std::vector<Variant> values;
};

// Length prefix and body. DISP_E_BADVARTYPE (or another codec error) when a
// value cannot travel; `out` is then unspecified.
HRESULT encode_frame(const Frame& f, std::vector<uint8_t>* out);

// Decodes one body (without its length prefix). RPC_E_INVALID_DATA for a
// malformed body, trailing bytes included; `*seq_out`, when given, receives
// the sequence number if the body got that far (else 0), so a receiver can
// answer the request that it could not read.
HRESULT decode_frame(const uint8_t* body, size_t size, Frame* out, uint32_t* seq_out = nullptr);

// ---- stream I/O (blocking; EINTR retried; no SIGPIPE) ----

enum class ReadResult { Ok, Closed, TooLarge, Error, Stalled };
// Reads one frame's body. Closed: end of stream before the first byte of a
// frame; Error: anything else (a frame cut short included). Memory follows
// the bytes that arrived, never the length the peer announced.
ReadResult read_frame(int fd, size_t max_body, std::vector<uint8_t>* body);

// The same with a read buffer, so a stream of small frames costs one
// system call per batch rather than two per frame. One reader per stream.
// With stall_ms > 0, a peer that sends nothing for that long in the middle
// of a frame gives Stalled (waiting between frames has no limit).
//
// A frame larger than the buffer is received straight into `body`, which
// grows as its bytes arrive; `admit`, when given, is asked first with the
// body's length and may wait. Its false ends the read with Error, before
// any of the body was taken.
class FrameReader {
 public:
  static constexpr size_t kInitial = 64 * 1024;
  // Bodies up to this length go through the buffer and are never admitted.
  static constexpr size_t kSmallBody = kInitial - 4;
  using Admit = std::function<bool(size_t body_size)>;

  explicit FrameReader(int fd, int stall_ms = 0) : fd_(fd), stall_ms_(stall_ms), buf_(kInitial) {}
  ReadResult read(size_t max_body, std::vector<uint8_t>* body, const Admit& admit = {});
  // Bytes read from the socket and not yet returned as a frame.
  bool buffered() const { return end_ > pos_; }

 private:
  // 1: n bytes at buf_[pos_]; 0: end of stream with nothing buffered; -1:
  // error; -2: stalled.
  int fill(size_t n);
  // One receive into p; mid_frame applies the stall limit. As recv, or -2
  // when stalled.
  ssize_t receive(uint8_t* p, size_t n, bool mid_frame);

  int fd_;
  int stall_ms_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};
bool write_all(int fd, const uint8_t* data, size_t size);

}  // namespace vyk::com
