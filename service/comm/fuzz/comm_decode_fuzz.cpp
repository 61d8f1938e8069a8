// Input: one byte choosing the codec, then the bytes to decode. Whatever
// decodes must free cleanly and encode again within the size it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_message.h"
#include "service/comm/comm_records.h"

namespace {

struct Codec {
  xdrproc_t proc;
  size_t size;
};

template <class T>
constexpr Codec codec_of(bool_t (*proc)(XDR*, T*)) {
  return {reinterpret_cast<xdrproc_t>(proc), sizeof(T)};
}

// The seed corpus names its codec by this order.
const Codec kCodecs[] = {
    codec_of(xdr_vyk_message),       codec_of(xdr_feature_list),
    codec_of(xdr_ping_body),         codec_of(xdr_client_config),
    codec_of(xdr_command_result),    codec_of(xdr_refresh_list),
    codec_of(xdr_job_status_list),   codec_of(xdr_execution_result),
    codec_of(xdr_user_message),      codec_of(xdr_message_update),
    codec_of(xdr_report_texts),      codec_of(xdr_message_key),
    codec_of(xdr_announce),          codec_of(xdr_vyk_value_list),
    codec_of(xdr_list_node),         codec_of(xdr_list_items),
    codec_of(xdr_list_subtree),      codec_of(xdr_list_inner),
    codec_of(xdr_list_msgref),       codec_of(xdr_vyk_staging),
    codec_of(xdr_container_head),    codec_of(xdr_container_record),
    codec_of(xdr_container_table),   codec_of(xdr_chunk_offer_req),
    codec_of(xdr_chunk_reply),       codec_of(xdr_blob_data_presence),
    codec_of(xdr_vyk_session_state),
};
constexpr size_t kCodecCount = sizeof kCodecs / sizeof kCodecs[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > UINT32_MAX) return 0;
  const Codec& codec = kCodecs[data[0] % kCodecCount];
  alignas(std::max_align_t) unsigned char record[256] = {};
  if (codec.size > sizeof record) __builtin_trap();
  const uint32_t length = static_cast<uint32_t>(size - 1);
  if (CommDecode(codec.proc, record, data + 1, length) == COMM_OK) {
    uint8_t* again = nullptr;
    uint32_t again_length = 0;
    // A decoded record keeps its bounds and never grows on the way back.
    if (CommEncodeWithHint(codec.proc, record, length + 4, &again, &again_length) != COMM_OK ||
        again_length > length)
      __builtin_trap();
    free(again);
  }
  CommFree(codec.proc, record);
  return 0;
}
