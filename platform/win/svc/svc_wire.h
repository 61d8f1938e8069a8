// The wire of run/scm.sock and of the channel between vyk-scm and a service
// process it started. Both are AF_UNIX SOCK_SEQPACKET: one frame per message,
// a FrameHeader followed by the body, fields little-endian in call order
// (u32; texts as a presence byte, a u32 count of UTF-16 units and the units;
// byte strings as a u32 count and the bytes). Descriptors travel as
// SCM_RIGHTS. Readers check every length: a malformed frame ends the
// connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyk::svcwire {

constexpr size_t kMaxFrame = 64 * 1024;

// Frame kinds. On scm.sock every connection is one handle: its first request
// (kOpenManager, kOpenService or kCreateService) says what it names, the
// requests after it act on that handle, and closing the connection closes
// the handle. Each request is answered by one kReply with the same seq whose
// body starts with the Win32 result.
enum Kind : uint32_t {
  kReply = 1,
  // client -> vyk-scm
  kOpenManager = 10,  // access
  kOpenService,       // name, access
  kCreateService,     // name, display?, access, type, start, errctl, path, group?,
                      // deps (count + texts), account?
  kDeleteService,     // -
  kStartService,      // argc, args...
  kControl,           // control -> has status, status (9 x u32)
  kQueryStatus,       // -> status (9 x u32: SERVICE_STATUS_PROCESS)
  kQueryConfig,       // -> type, start, errctl, path, group, tag, deps, account, display
  kChangeConfig,      // type, start, errctl, path?, group?, has deps, deps, account?, display?
  kQueryConfig2,      // level -> level-specific fields
  kChangeConfig2,     // level, level-specific fields
  kShutdown,          // (admin, manager handle) -> after every service ended
  kSessionChange,     // (admin, manager handle) event type, session id -> services notified
  kInitiateShutdown,  // (admin, manager handle) message?, time-out s, force, reboot, reason
  kAbortShutdown,     // (admin, manager handle) -
  // vyk-scm -> service process
  kSvcStart = 40,  // name, argc, args...
  kSvcControl,     // control, event type, data bytes
  // service process -> vyk-scm
  kSvcReady = 50,    // pid
  kSvcStarted,       // result (0, or why ServiceMain was not run)
  kSvcStatus,        // 7 x u32 (SERVICE_STATUS)
  kSvcControlReply,  // result; seq is the control's
};

// A private kChangeConfig2 level of the platform: the service's activation
// socket (a text, empty for none), listened on before the answer.
constexpr uint32_t kConfigActivationSocket = 0x56590001;

struct FrameHeader {
  uint32_t kind;
  uint32_t seq;
};
static_assert(sizeof(FrameHeader) == 8);
static_assert(offsetof(FrameHeader, seq) == 4);

class Writer {
 public:
  Writer(uint32_t kind, uint32_t seq);
  Writer& u32(uint32_t v);
  Writer& str(const std::u16string& s) { return opt_str(&s); }
  Writer& opt_str(const std::u16string* s);  // null travels as absent
  Writer& wstr(const char16_t* s);           // null travels as absent
  Writer& bytes(const void* p, size_t n);
  const std::vector<uint8_t>& data() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool u32(uint32_t* v);
  bool str(std::u16string* s);  // absent reads as ""
  bool opt_str(std::optional<std::u16string>* s);
  bool bytes(std::vector<uint8_t>* b);
  bool done() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct Frame {
  FrameHeader head{};
  std::vector<uint8_t> body;
  std::vector<int> fds;  // received descriptors; the receiver owns them
  Reader reader() const { return Reader(body.data(), body.size()); }
};

// Sends one frame (MSG_NOSIGNAL), with optional descriptors. errno on failure.
bool send_frame(int fd, const std::vector<uint8_t>& data, const std::vector<int>& fds = {});
// Waits up to timeout_ms (-1: no limit) for one frame. Returns 1 on a frame,
// 0 on end of stream or a malformed frame, -1 on error or time-out (errno
// ETIMEDOUT).
int recv_frame(int fd, Frame* out, int timeout_ms = -1);

}  // namespace vyk::svcwire
