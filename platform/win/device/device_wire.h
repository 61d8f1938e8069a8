// The device protocol between the device client (device.h) and the kernel
// host, over SOCK_SEQPACKET sockets: one message per request or reply.
//
// A client connects to VYK_ROOT/run/kernel.sock and sends kOpen with the NT
// name; the reply carries the status and, on success, one end of a new
// socket pair (SCM_RIGHTS) that *is* the handle: requests on it go to the
// opened file, closing it closes the handle (pending requests are cancelled
// first). The host checks access with the credentials of the connection
// (SO_PEERCRED) at open time, as Windows checks at open.
//
// Buffers up to kInlineMax travel inside the messages. Larger ones stay in
// the caller's memory: the request names their addresses and the host reads
// and writes them with process_vm_readv/writev, using the sender's pid from
// the message's SCM_CREDENTIALS (checked by the kernel, not taken from the
// request). Descriptors a request names travel as SCM_RIGHTS.
//
// A request that the driver pends gets a kPending reply at once and its
// final reply later; the others get only the final reply.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vyk::devwire {

constexpr uint32_t kMagic = 0x3144594Bu;  // "KYD1"
constexpr uint32_t kInlineMax = 60 * 1024;
constexpr uint32_t kMaxName = 1024;  // UTF-16 units

enum Op : uint32_t {
  kOpen = 1,      // code = desired access, flags = share, in = name (UTF-16); on kernel.sock
  kControl = 2,   // code = control code
  kRead = 3,      // offset
  kWrite = 4,     // offset
  kCancel = 5,    // offset = seq to cancel, 0 = every request of the handle
  kStatus = 6,    // on kernel.sock: the host's status text
  kShutdown = 7,  // on kernel.sock: run the shutdown path and exit (admin only)
  kPing = 8,      // on kernel.sock
  kInternalControl = 9,
  kFsControl = 10,
  kFormat = 11,  // on kernel.sock: in = FormatRequest (admin only)
};

// A handle lent with a request: the driver resolves its value to the object
// behind the descriptor sent with it (SCM_RIGHTS, in the records' order).
struct LentRecord {
  uint64_t handle;
  uint32_t kind;  // 1 event, 2 section, 3 file
  uint32_t reserved;
  uint64_t offset;  // event: its slot's offset in the descriptor's memory
};
static_assert(sizeof(LentRecord) == 24);
constexpr uint32_t kMaxLent = 8;

enum ReplyKind : uint32_t { kFinal = 1, kPending = 2 };

// Flags of a request.
constexpr uint32_t kInRemote = 1;   // input at in_address, not inline
constexpr uint32_t kOutRemote = 2;  // output at out_address, not inline

struct Request {
  uint32_t magic;
  uint32_t op;
  uint64_t seq;  // chosen by the client, unique per handle
  uint32_t code;
  uint32_t flags;
  uint64_t offset;
  uint32_t in_length;
  uint32_t out_length;
  uint64_t in_address;
  uint64_t out_address;
  uint32_t share;  // kOpen: share mode; other requests: the sending thread's id
  uint32_t lent;   // LentRecords after the inline input, one descriptor each
  // inline input follows, then the lent records
};
static_assert(sizeof(Request) == 64);
static_assert(offsetof(Request, in_address) == 40);

struct Reply {
  uint32_t magic;
  uint32_t kind;
  uint64_t seq;
  int32_t status;  // NTSTATUS
  uint32_t flags;  // kOutRemote when the output was written to out_address
  uint64_t information;
  // inline output follows (information bytes at most)
};
static_assert(sizeof(Reply) == 32);

// Formats the volume at a drive letter: the host locks and dismounts its
// file system, writes the new one and mounts it again at the letter.
struct FormatRequest {
  uint32_t letter;        // 'A'..'Z'
  uint32_t quick;         // nonzero: no full pass over the sectors
  uint32_t cluster_size;  // bytes; 0 = the formatter's choice
  uint32_t reserved;
  char16_t file_system[16];  // "NTFS" or "FAT32", NUL-terminated
  char16_t label[34];        // NUL-terminated
};
static_assert(sizeof(FormatRequest) == 116);

}  // namespace vyk::devwire
