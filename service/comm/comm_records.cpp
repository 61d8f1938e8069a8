#include "service/comm/comm_records.h"

namespace {

bool_t xdr_int32(XDR* xdrs, int32_t* v) { return xdr_int(xdrs, v); }
bool_t xdr_block16(XDR* xdrs, char* block) { return xdr_opaque(xdrs, block, 16); }
bool_t xdr_block320(XDR* xdrs, char* block) { return xdr_opaque(xdrs, block, 320); }

bool_t block16s(XDR* xdrs, value* p) {
  for (char*& block : p->block16)
    if (!comm_xdr_optional(xdrs, &block, 16, CommCodec(xdr_block16))) return FALSE;
  return TRUE;
}

bool_t words(XDR* xdrs, value* p, int first, int count) {
  for (int i = first; i < first + count; ++i)
    if (!xdr_opaque(xdrs, p->word4[i], 4)) return FALSE;
  return TRUE;
}

}  // namespace

bool_t xdr_feature_value(XDR* xdrs, feature_value* p) {
  return xdr_int(xdrs, &p->id) && comm_xdr_string(xdrs, &p->value, 1024);
}

bool_t xdr_feature_list(XDR* xdrs, feature_list* p) {
  return comm_xdr_array_of(xdrs, p, 1024, 8, xdr_feature_value);
}

bool_t xdr_ping_body(XDR* xdrs, ping_body* p) { return comm_xdr_string(xdrs, &p->text, 1024); }

bool_t xdr_client_config(XDR* xdrs, client_config* p) {
  return xdr_int(xdrs, &p->os_major) && xdr_int(xdrs, &p->os_minor) &&
         xdr_int(xdrs, &p->os_build) && comm_xdr_string(xdrs, &p->service_pack, 128) &&
         comm_xdr_string(xdrs, &p->language, 64) && comm_xdr_string(xdrs, &p->product_name, 256) &&
         comm_xdr_string(xdrs, &p->version, 32) && comm_xdr_string(xdrs, &p->computer_name, 128) &&
         xdr_int(xdrs, &p->hardware) && xdr_int(xdrs, &p->processors) && xdr_int(xdrs, &p->flags) &&
         comm_xdr_string(xdrs, &p->address, 40);
}

bool_t xdr_command_result(XDR* xdrs, command_result* p) {
  return xdr_vyk_int(xdrs, &p->code) && xdr_int(xdrs, &p->status) &&
         comm_xdr_string(xdrs, &p->text, 1024);
}

bool_t xdr_refresh_list(XDR* xdrs, refresh_list* p) {
  return comm_xdr_array_of(xdrs, p, 64, 4, xdr_vyk_int);
}

bool_t xdr_job_status(XDR* xdrs, job_status* p) {
  return xdr_int64_t(xdrs, &p->message_id) && xdr_int64_t(xdrs, &p->arrival) &&
         xdr_int(xdrs, &p->job_id) && xdr_int(xdrs, &p->status_word) &&
         xdr_int64_t(xdrs, &p->last_run) && xdr_int64_t(xdrs, &p->next_run);
}

bool_t xdr_job_status_list(XDR* xdrs, job_status_list* p) {
  return comm_xdr_array_of(xdrs, p, 800, 40, xdr_job_status);
}

bool_t xdr_execution_result(XDR* xdrs, execution_result* p) {
  return xdr_int64_t(xdrs, &p->message_id) && xdr_int(xdrs, &p->succeeded) &&
         comm_xdr_string(xdrs, &p->status, 128) && comm_xdr_string(xdrs, &p->details, 16384);
}

bool_t xdr_user_message(XDR* xdrs, user_message* p) {
  return xdr_int64_t(xdrs, &p->message_id) && comm_xdr_string(xdrs, &p->status, 16) &&
         comm_xdr_string(xdrs, &p->content, 16384) && xdr_int64_t(xdrs, &p->activated) &&
         xdr_int64_t(xdrs, &p->inactivated) && xdr_int(xdrs, &p->priority) &&
         xdr_int64_t(xdrs, &p->duration) && comm_xdr_array_of(xdrs, &p->places, 16, 4, xdr_int32);
}

bool_t xdr_message_update(XDR* xdrs, message_update* p) {
  return xdr_int64_t(xdrs, &p->message_id) && comm_xdr_string(xdrs, &p->status, 16);
}

bool_t xdr_report_texts(XDR* xdrs, report_texts* p) {
  return comm_xdr_string(xdrs, &p->item, 1024) && comm_xdr_string(xdrs, &p->timestamp, 255) &&
         comm_xdr_string(xdrs, &p->comment, 4096);
}

bool_t xdr_message_key(XDR* xdrs, message_key* p) {
  if (xdrs->x_op == XDR_FREE) return comm_xdr_bytes(xdrs, &p->data, kCommUnbounded);
  if (!xdr_vyk_int(xdrs, &p->kind)) return FALSE;
  switch (p->kind) {
    case 1:
      return TRUE;
    case 2:
      return xdr_int64_t(xdrs, &p->value);
    case 3:
      return xdr_int64_t(xdrs, &p->value) && comm_xdr_bytes(xdrs, &p->data, kCommUnbounded);
    case 4:
      return xdr_int64_t(xdrs, &p->value) && xdr_int64_t(xdrs, &p->value2);
    case 5:
      return comm_xdr_bytes(xdrs, &p->data, kCommUnbounded);
    default:
      return FALSE;
  }
}

bool_t xdr_announce_source(XDR* xdrs, announce_source* p) {
  return xdr_int(xdrs, &p->flags) && xdr_int64_t(xdrs, &p->request_id) &&
         comm_xdr_string(xdrs, &p->metadata, 1024);
}

bool_t xdr_announce_item(XDR* xdrs, announce_item* p) {
  return xdr_int(xdrs, &p->bottom_size) && xdr_opaque(xdrs, p->bottom_checksum, 32) &&
         xdr_int(xdrs, &p->top_size) && xdr_opaque(xdrs, p->top_checksum, 32) &&
         comm_xdr_array_of(xdrs, &p->sources, 1024, 16, xdr_announce_source);
}

bool_t xdr_announce(XDR* xdrs, announce* p) {
  return comm_xdr_array_of(xdrs, p, 64, 76, xdr_announce_item);
}

bool_t xdr_value(XDR* xdrs, value* p) {
  if (xdrs->x_op == XDR_FREE) {
    // Whatever arm was (partly) decoded, only these members own memory.
    if (!block16s(xdrs, p)) return FALSE;
    return comm_xdr_optional(xdrs, &p->block320, 320, CommCodec(xdr_block320));
  }
  if (!xdr_vyk_int(xdrs, &p->kind)) return FALSE;
  switch (p->kind) {
    case 0:
      return TRUE;
    case 1:
    case 4:
      return xdr_int(xdrs, &p->number);
    case 2:
      return block16s(xdrs, p);
    case 3:
      return block16s(xdrs, p) && words(xdrs, p, 0, 2);
    case 5:
      return block16s(xdrs, p) && words(xdrs, p, 0, 3);
    case 6:
      return block16s(xdrs, p) && words(xdrs, p, 0, 1) &&
             comm_xdr_optional(xdrs, &p->block320, 320, CommCodec(xdr_block320)) &&
             words(xdrs, p, 1, 2);
    default:
      return FALSE;
  }
}

bool_t xdr_value_item(XDR* xdrs, value_item* p) {
  return xdr_int(xdrs, &p->first) && xdr_int(xdrs, &p->second) && xdr_value(xdrs, &p->data);
}

bool_t xdr_vyk_value_list(XDR* xdrs, value_list* p) {
  if (xdrs->x_op != XDR_FREE) {
    if (!xdr_vyk_int(xdrs, &p->kind)) return FALSE;
    if (p->kind < 1 || p->kind > 4) return FALSE;
  }
  return comm_xdr_array_of(xdrs, &p->items, 1024, 12, xdr_value_item);
}
