// Feeds arbitrary bodies to the frame decoder, and re-encodes what it
// accepts: a decoded frame must always encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/com/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyk::com::Frame f;
  if (SUCCEEDED(vyk::com::decode_frame(data, size, &f))) {
    std::vector<uint8_t> out;
    if (FAILED(vyk::com::encode_frame(f, &out))) std::abort();
    vyk::com::Frame again;
    if (FAILED(vyk::com::decode_frame(out.data() + 4, out.size() - 4, &again))) std::abort();
  }
  return 0;
}
