// The digest algorithms over a FileAccessOps table, and its two contexts.
#include "drivers/vykmonf/digests.h"

#include <openssl/evp.h>

#include <cstring>

#include "drivers/common/monitor.h"
#include "drivers/vykmonf/file_monitor.h"

namespace vyk::vykmonf {
namespace {

NTSTATUS NotImplemented(PVOID) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS FilterRead(PVOID context, ULONG64 offset, PVOID buffer, ULONG length) {
  auto* c = static_cast<FilterContext*>(context);
  ULONG got = 0;
  if (!c->alignment) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    const NTSTATUS st = FltReadFile(c->instance, c->file, &at, length, buffer,
                                    4 /* do not update the byte offset */, &got, nullptr, nullptr);
    return st == STATUS_END_OF_FILE ? STATUS_SUCCESS : st;
  }
  // Unbuffered opens read whole sectors.
  const ULONG a = c->alignment;
  const ULONG lead = static_cast<ULONG>(offset % a);
  const ULONG span = a < length + lead ? a * ((length + lead) / a + 1) : a;
  auto* bounce =
      static_cast<UCHAR*>(FltAllocatePoolAlignedWithTag(c->instance, PagedPool, span, kTagAligned));
  if (!bounce) return STATUS_INSUFFICIENT_RESOURCES;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset - lead);
  NTSTATUS st = FltReadFile(c->instance, c->file, &at, span, bounce, 4, &got, nullptr, nullptr);
  if (st == STATUS_END_OF_FILE) st = STATUS_SUCCESS;
  if (NT_SUCCESS(st)) std::memcpy(buffer, bounce + lead, length);
  FltFreePoolAlignedWithTag(c->instance, bounce, kTagAligned);
  return st;
}

NTSTATUS FilterSize(PVOID context, ULONG64* size) {
  *size = static_cast<FilterContext*>(context)->size;
  return STATUS_SUCCESS;
}

// Contexts of this driver are always synchronous handles.
NTSTATUS HandleRead(PVOID context, ULONG64 offset, PVOID buffer, ULONG length) {
  auto* c = static_cast<HandleContext*>(context);
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  NTSTATUS st = ZwReadFile(c->handle, nullptr, nullptr, nullptr, &io, buffer, length, &at, nullptr);
  if (st == STATUS_PENDING && !c->synchronous) {
    ZwWaitForSingleObject(c->handle, FALSE, nullptr);
    st = io.Status;
  }
  return st == STATUS_END_OF_FILE ? STATUS_SUCCESS : st;
}

NTSTATUS HandleSize(PVOID context, ULONG64* size) {
  auto* c = static_cast<HandleContext*>(context);
  FILE_STANDARD_INFORMATION s{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = ZwQueryInformationFile(c->handle, &io, &s, sizeof s, FileStandardInformation);
  if (NT_SUCCESS(st)) *size = static_cast<ULONG64>(s.EndOfFile.QuadPart);
  return st;
}

// A paged buffer of MON_Allocate, given back at scope end.
class Buffer {
 public:
  explicit Buffer(ULONG64 size)
      : p_(static_cast<UCHAR*>(MON_Allocate(size, MON_POOL_PAGED, kTagPaged, MON_BLOCK_BUFFER))) {}
  ~Buffer() {
    if (p_) MON_Release(p_, 0, 1);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  UCHAR* get() const { return p_; }

 private:
  UCHAR* p_;
};

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* p, size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_, p, n) == 1;
    fed_ = true;
  }
  bool Final(UCHAR out[16]) {
    unsigned n = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_, out, &n) == 1 && n == 16;
    return ok_;
  }
  bool fed() const { return fed_; }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
  bool fed_ = false;
};

ULONG Word32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
USHORT Word16(const UCHAR* p) {
  USHORT v;
  std::memcpy(&v, p, 2);
  return v;
}

constexpr ULONG kWhole = 0x18000;
constexpr ULONG kPart = 0x8000;
constexpr ULONG kHead = 0x8000;
constexpr ULONG kPieceRead = 0x100000;

struct Section {
  ULONG virtual_address;
  ULONG raw_size;
  ULONG raw_pointer;
  ULONG characteristics;
};

// The section table of a PE image whose first bytes are head; false when it
// is not one. dirs: the virtual addresses of directories 2, 6 and 10.
bool ParseImage(const UCHAR* head, ULONG got, ULONG64 size, Section* sections, ULONG* count,
                ULONG dirs[3]) {
  if (got < 64 || Word16(head) != 0x5A4D) return false;
  const ULONG pe = Word32(head + 0x3C);
  if (pe > got || got - pe < 264) return false;
  if (Word32(head + pe) != 0x00004550) return false;
  const ULONG n = Word16(head + pe + 6);
  const ULONG optional_size = Word16(head + pe + 20);
  const ULONG optional = pe + 24;
  const USHORT magic = Word16(head + optional);
  ULONG directories = 0;
  if (magic == 0x10B)
    directories = optional + 96;
  else if (magic == 0x20B)
    directories = optional + 112;
  else
    return false;
  if (n == 0) return false;
  const ULONG64 table = static_cast<ULONG64>(optional) + optional_size;
  if (table + 40ull * n > got) return false;
  const int indexes[3] = {2, 6, 10};
  for (int i = 0; i < 3; ++i) {
    const ULONG64 at = directories + 8ull * indexes[i];
    dirs[i] = at + 4 <= got ? Word32(head + at) : 0;
  }
  for (ULONG i = 0; i < n; ++i) {
    const UCHAR* s = head + table + 40ull * i;
    Section& x = sections[i];
    x = {Word32(s + 12), Word32(s + 16), Word32(s + 20), Word32(s + 36)};
    if (!x.raw_pointer && !x.raw_size) continue;
    const ULONG64 end = static_cast<ULONG64>(x.raw_pointer) + x.raw_size;
    if (x.raw_pointer >= size || end > size || x.raw_pointer < table) return false;
    for (ULONG j = 0; j < i; ++j) {
      const Section& y = sections[j];
      const ULONG64 y_end = static_cast<ULONG64>(y.raw_pointer) + y.raw_size;
      if (x.raw_pointer < y_end && y.raw_pointer < end) return false;
    }
  }
  *count = n;
  return true;
}

}  // namespace

const FileAccessOps kFilterOps = {FilterRead, NotImplemented, FilterSize, NotImplemented,
                                  NotImplemented};
const FileAccessOps kHandleOps = {HandleRead, NotImplemented, HandleSize, NotImplemented,
                                  NotImplemented};

NTSTATUS ContentMd5(const FileAccessOps* ops, PVOID context, UCHAR out[16]) {
  ULONG64 size = 0;
  NTSTATUS st = ops->GetSize(context, &size);
  if (!NT_SUCCESS(st)) return st;
  std::memset(out, 0, 16);
  if (size == 0) return STATUS_SUCCESS;
  Md5 md5;
  if (size <= kWhole) {
    Buffer buf(size);
    if (!buf.get()) return STATUS_INSUFFICIENT_RESOURCES;
    st = ops->Read(context, 0, buf.get(), static_cast<ULONG>(size));
    if (!NT_SUCCESS(st)) return st;
    md5.Update(buf.get(), size);
  } else {
    Buffer buf(kPart);
    if (!buf.get()) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG64 at : {ULONG64{0}, size / 2 - 0x4000, size - kPart}) {
      st = ops->Read(context, at, buf.get(), kPart);
      if (!NT_SUCCESS(st)) return st;
      md5.Update(buf.get(), kPart);
    }
  }
  return md5.Final(out) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS SectionMd5s(const FileAccessOps* ops, PVOID context, UCHAR out[3][16]) {
  std::memset(out, 0, 48);
  ULONG64 size = 0;
  NTSTATUS st = ops->GetSize(context, &size);
  if (!NT_SUCCESS(st)) return st;
  const ULONG got = static_cast<ULONG>(size < kHead ? size : kHead);
  if (got < 64) return STATUS_INVALID_PARAMETER;
  Buffer head(kHead);
  if (!head.get()) return STATUS_INVALID_PARAMETER;
  st = ops->Read(context, 0, head.get(), got);
  if (!NT_SUCCESS(st)) return st;
  // At most (0x8000 - 64) / 40 sections fit in the head.
  static constexpr ULONG kMaxSections = kHead / 40;
  Section* sections = static_cast<Section*>(
      MON_Allocate(sizeof(Section) * kMaxSections, MON_POOL_PAGED, kTagPaged, MON_BLOCK_BUFFER));
  if (!sections) return STATUS_INVALID_PARAMETER;
  ULONG count = 0;
  ULONG dirs[3] = {};
  if (!ParseImage(head.get(), got, size, sections, &count, dirs)) {
    MON_Release(sections, 0, 1);
    return STATUS_INVALID_PARAMETER;
  }
  Md5 group[3];
  st = STATUS_SUCCESS;
  for (ULONG i = 0; i < count && NT_SUCCESS(st); ++i) {
    const Section& s = sections[i];
    if (s.virtual_address == dirs[0] || s.virtual_address == dirs[1] ||
        s.virtual_address == dirs[2] || s.raw_size == 0)
      continue;
    const ULONG length = s.raw_size < kPart ? s.raw_size : kPart;
    st = ops->Read(context, s.raw_pointer, head.get(), length);
    if (!NT_SUCCESS(st)) break;
    int g = -1;
    if (s.characteristics & 0x20000000)
      g = 0;
    else if (s.characteristics & 0x80000000)
      g = 1;
    else if (s.characteristics & 0x40000000)
      g = 2;
    if (g >= 0) group[g].Update(head.get(), length);
  }
  MON_Release(sections, 0, 1);
  if (!NT_SUCCESS(st)) return st;
  for (int g = 0; g < 3; ++g)
    if (group[g].fed() && !group[g].Final(out[g])) return STATUS_INTERNAL_ERROR;
  return STATUS_SUCCESS;
}

namespace {

// SHA-1 of the size and [at, at + length); the five state words, each
// little-endian.
NTSTATUS Piece(const FileAccessOps* ops, PVOID context, ULONG64 size, ULONG64 at, ULONG64 length,
               UCHAR out[20]) {
  Buffer buf(length < kPieceRead ? length : kPieceRead);
  if (!buf.get()) return STATUS_NO_MEMORY;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return STATUS_INTERNAL_ERROR;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
  UCHAR le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<UCHAR>(size >> (8 * i));
  ok = ok && EVP_DigestUpdate(ctx, le, 8) == 1;
  NTSTATUS st = STATUS_SUCCESS;
  for (ULONG64 done = 0; ok && done < length;) {
    const ULONG n = static_cast<ULONG>(length - done < kPieceRead ? length - done : kPieceRead);
    st = ops->Read(context, at + done, buf.get(), n);
    if (!NT_SUCCESS(st)) break;
    ok = EVP_DigestUpdate(ctx, buf.get(), n) == 1;
    done += n;
  }
  UCHAR digest[20];
  unsigned n = 0;
  if (NT_SUCCESS(st)) ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n == 20;
  EVP_MD_CTX_free(ctx);
  if (!NT_SUCCESS(st)) return st;
  if (!ok) return STATUS_INTERNAL_ERROR;
  for (int w = 0; w < 5; ++w)
    for (int b = 0; b < 4; ++b) out[w * 4 + b] = digest[w * 4 + 3 - b];
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ComputePieces(const FileAccessOps* ops, PVOID context, PieceDigests* record,
                       ULONG selector) {
  if (selector > 16) return STATUS_INVALID_PARAMETER;
  ULONG64 size = 0;
  NTSTATUS st = ops->GetSize(context, &size);
  if (!NT_SUCCESS(st)) return st;
  if (size == 0) {
    record->mask = kAllPieces;
    std::memset(record->digest, 0, sizeof record->digest);
    return STATUS_SUCCESS;
  }
  const ULONG64 head = size < 0x10000 ? size : 0x10000;
  ULONG64 spacing = 0;
  if (size > 0x10000) {
    spacing = (size / 15) & ~ULONG64{0xFFFF};
    if (spacing < 0x10000) spacing = 0x10000;
  }
  auto compute = [&](ULONG i) -> NTSTATUS {
    ULONG64 at = 0, length = head;
    if (i > 0) {
      at = head + spacing * (i - 1);
      const LONGLONG left = static_cast<LONGLONG>(size) - static_cast<LONGLONG>(at);
      const LONGLONG n =
          left < static_cast<LONGLONG>(spacing) ? left : static_cast<LONGLONG>(spacing);
      if (n <= 0) {
        record->mask = kAllPieces;
        return STATUS_NO_MORE_ENTRIES;  // done
      }
      length = static_cast<ULONG64>(n);
    }
    const NTSTATUS s = Piece(ops, context, size, at, length, record->digest[i]);
    if (!NT_SUCCESS(s)) return s;
    record->mask |= ULONG64{1} << i;
    if ((record->mask & 0xFFFF) == 0xFFFF) record->mask = kAllPieces;
    return STATUS_SUCCESS;
  };
  if (selector == 0) {
    for (ULONG i = 0; i < 16; ++i) {
      st = compute(i);
      if (st == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
      if (!NT_SUCCESS(st)) return st;
    }
    return STATUS_SUCCESS;
  }
  st = compute(selector - 1);
  return st == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : st;
}

}  // namespace vyk::vykmonf
