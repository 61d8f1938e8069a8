// What ntfs-3g's device writes travel in when the kernel host mounts a
// volume's file: ntfs-3g answers each of its requests only after every
// device write the request made reached the volume's stack, but they go
// there together, one exchange per request instead of one FUSE round trip
// per write (libvyk-ntfs-batch.so, preloaded into ntfs-3g, gathers them; the
// export applies them in order).
//
// The batch lies in a shared area (the memory file VYK_NTFS_BATCH_MEM
// names, kAreaBytes long): a Header, then `count` times a Record and its
// `length` bytes. The Header alone goes over the socket VYK_NTFS_BATCH_FD
// names; the answer is one int32, 0 or an errno. The area is not touched
// again until the answer came.
//
// Large reads of the file go the same way once they run in sequence: a
// Header with kFetchMagic asks for `bytes` bytes at `offset` into read slot
// `count` (kSlotBytes each, after the batch part of the area); the answer is
// the number of bytes placed there or -errno. Answers come in the order the
// headers went, so ntfs-3g reads ahead while it serves the kernel; a fetch
// sent after a batch sees its writes. `changes`, at kReadAt, counts the
// writes the volume got from anyone else; a slot fetched before it moved is
// not used.
#pragma once
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vyk::hosts::ntfs_batch {

inline constexpr uint32_t kMagic = 0x424b5956;       // "VYKB"
inline constexpr uint32_t kFetchMagic = 0x464b5956;  // "VYKF"
inline constexpr char kFdVariable[] = "VYK_NTFS_BATCH_FD";
inline constexpr char kDeviceVariable[] = "VYK_NTFS_BATCH_DEVICE";
inline constexpr char kMemVariable[] = "VYK_NTFS_BATCH_MEM";
// A batch holds at most this much data; the preload sends before.
inline constexpr uint64_t kMaxBytes = 8u << 20;
inline constexpr uint32_t kMaxRecords = 65536;

struct Header {
  uint32_t magic;
  uint32_t count;   // records; of a fetch, its slot
  uint64_t bytes;   // sum of the records' lengths; of a fetch, its length
  uint64_t offset;  // of a fetch
};

struct Record {
  uint64_t offset;
  uint32_t length;
  uint32_t reserved;
};

// Both sides are built apart (the preload without our flags): the layout is
// the contract.
static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) == 24);
static_assert(offsetof(Header, magic) == 0 && offsetof(Header, count) == 4 &&
              offsetof(Header, bytes) == 8 && offsetof(Header, offset) == 16);
static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) == 16);
static_assert(offsetof(Record, offset) == 0 && offsetof(Record, length) == 8 &&
              offsetof(Record, reserved) == 12);

inline constexpr uint32_t kReadSlots = 4;
inline constexpr uint32_t kSlotBytes = 512u << 10;
inline constexpr uint64_t kReadAt =
    (sizeof(Header) + kMaxRecords * sizeof(Record) + kMaxBytes + 63) / 64 * 64;
// Slot k lies at kSlotsAt + k * kSlotBytes.
inline constexpr uint64_t kSlotsAt = kReadAt + 64;
inline constexpr uint64_t kAreaBytes = kSlotsAt + uint64_t{kReadSlots} * kSlotBytes;
// The change counter is one aligned 64-bit word past the largest batch, so
// that both sides can read and add to it atomically; the slots follow it.
static_assert(kReadAt % 64 == 0 &&
              kReadAt >= sizeof(Header) + kMaxRecords * sizeof(Record) + kMaxBytes);
static_assert(kSlotsAt >= kReadAt + sizeof(uint64_t) && kSlotsAt % 64 == 0);
static_assert(kSlotBytes <= uint32_t{INT32_MAX}, "a fetch's answer is an int32 count");

// The whole of n bytes over the socket, or false (the peer gone).
inline bool send_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool recv_all(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace vyk::hosts::ntfs_batch
