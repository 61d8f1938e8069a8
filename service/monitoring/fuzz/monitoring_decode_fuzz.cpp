// Input: one byte choosing the target, then its bytes.
//   0: an event record, decoded parameter by parameter from a memory stream
//      until it ends; whatever decodes encodes again and is released.
//   1: a signature table: checked for keys of (second byte % 40 + 1) bytes,
//      then, when valid, searched with keys cut from the input.
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "service/monitoring/event_value.h"
#include "service/monitoring/signature_table.h"

namespace {

void Events(const uint8_t* data, size_t size) {
  std::vector<uint8_t> record(data, data + size);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(record.data()), static_cast<u_int>(record.size()),
                XDR_DECODE);
  int32_t kind;
  if (xdr_vyk_event_kind(&x, &kind)) {
    while (xdr_getpos(&x) < record.size()) {
      EventParam p{};
      const bool ok = xdr_vyk_event_param(&x, &p);
      if (ok) {
        std::vector<char> out(size + 64);
        XDR e;
        xdrmem_create(&e, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        if (!xdr_vyk_event_param(&e, &p)) __builtin_trap();  // it came from fewer bytes
        xdr_destroy(&e);
      }
      XDR f;
      f.x_op = XDR_FREE;
      xdr_vyk_event_param(&f, &p);
      if (!ok) break;
    }
  }
  xdr_destroy(&x);
}

void Tables(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint32_t k = data[0] % 40 + 1;
  // An exact copy, so that reads past the table's end are caught.
  std::vector<uint8_t> table(data + 1, data + size);
  if (!IsValidSignatureTable(table.data(), table.size(), k)) return;
  std::vector<uint8_t> key(k);
  for (size_t at = 0; at + k <= size; at += k) {
    std::memcpy(key.data(), data + at, k);
    FindInSignatureTable(key.data(), table.data(), 0);
    FindInSignatureTable(key.data(), table.data(), data[at] % (k + 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    Tables(data + 1, size - 1);
  else
    Events(data + 1, size - 1);
  return 0;
}
