#include "service/comm/comm_message.h"

#include <cstdlib>
#include <cstring>

bool_t xdr_vyk_message(XDR* xdrs, CommMessage* m) {
  return xdr_vyk_int(xdrs, &m->command) && xdr_int(xdrs, &m->priority) &&
         xdr_int64_t(xdrs, &m->timestamp) && xdr_int64_t(xdrs, &m->expiration) &&
         comm_xdr_bytes(xdrs, &m->msgid, kCommUnbounded) &&
         comm_xdr_bytes(xdrs, &m->body, kCommUnbounded);
}

CommMessage* CommMessageNew() { return static_cast<CommMessage*>(calloc(1, sizeof(CommMessage))); }

void CommMessageFree(CommMessage* message) {
  if (!message) return;
  free(message->msgid.val);
  free(message->body.val);
  free(message);
}

CommResult CommMessageBytes(const CommMessage* message, uint8_t** bytes, uint32_t* length) {
  return CommEncode(xdr_vyk_message, message, bytes, length);
}

CommResult CommMessageFromBytes(const uint8_t* bytes, uint32_t length, CommMessage** message) {
  *message = nullptr;
  CommMessage* m = CommMessageNew();
  if (!m) return COMM_E_MEMORY;
  const CommResult rc = CommDecode(xdr_vyk_message, m, bytes, length);
  if (rc != COMM_OK) {
    CommFree(xdr_vyk_message, m);
    CommMessageFree(m);
    return rc;
  }
  *message = m;
  return COMM_OK;
}

CommResult CommMessageGetCmd(const CommMessage* message, int32_t* command) {
  *command = message->command;
  return COMM_OK;
}

CommResult CommMessageGetMsgId(const CommMessage* message, const uint8_t** bytes,
                               uint32_t* length) {
  *bytes = reinterpret_cast<const uint8_t*>(message->msgid.val);
  *length = message->msgid.len;
  return COMM_OK;
}

CommResult CommMessageGetTimestamp(const CommMessage* message, int64_t* timestamp) {
  *timestamp = message->timestamp;
  return COMM_OK;
}

CommResult CommMessageGetExpiration(const CommMessage* message, int64_t* expiration) {
  *expiration = message->expiration;
  return COMM_OK;
}

CommResult CommMessageGetBody(const CommMessage* message, const uint8_t** bytes, uint32_t* length) {
  *bytes = reinterpret_cast<const uint8_t*>(message->body.val);
  *length = message->body.len;
  return COMM_OK;
}

CommResult CommMessageSetCmd(CommMessage* message, int32_t command) {
  message->command = command;
  return COMM_OK;
}

CommResult CommMessageSetPriority(CommMessage* message, int32_t priority) {
  message->priority = priority;
  return COMM_OK;
}

CommResult CommMessageSetTimestamp(CommMessage* message, int64_t timestamp) {
  message->timestamp = timestamp;
  return COMM_OK;
}

CommResult CommMessageSetExpiration(CommMessage* message, int64_t expiration) {
  message->expiration = expiration;
  return COMM_OK;
}

namespace {

CommResult replace_bytes(comm_bytes* field, const uint8_t* bytes, uint32_t length) {
  if (length != 0 && !bytes) return COMM_E_SYSTEM;
  char* copy = nullptr;
  if (length != 0) {
    copy = static_cast<char*>(malloc(length));
    if (!copy) return COMM_E_MEMORY;
    memcpy(copy, bytes, length);
  }
  free(field->val);
  field->val = copy;
  field->len = length;
  return COMM_OK;
}

}  // namespace

CommResult CommMessageSetMsgId(CommMessage* message, const uint8_t* bytes, uint32_t length) {
  return replace_bytes(&message->msgid, bytes, length);
}

CommResult CommMessageSetBody(CommMessage* message, const uint8_t* bytes, uint32_t length) {
  return replace_bytes(&message->body, bytes, length);
}
