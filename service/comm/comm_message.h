// The library's message record: what the server posts into the incoming
// lists and what the client posts to the server. The body is itself an XDR
// record chosen by the command (comm_records.h).
//
// Wire form (xdr_vyk_message): int command; int priority; hyper timestamp;
// hyper expiration; opaque<> message id; opaque<> body.
#pragma once
#include <cstdint>

#include "service/comm/comm_codec.h"

struct CommMessage {
  int32_t command;
  int32_t priority;
  int64_t timestamp;   // ms since 1970
  int64_t expiration;  // ms since 1970
  comm_bytes msgid;
  comm_bytes body;
};

bool_t xdr_vyk_message(XDR* xdrs, CommMessage* message);

// A zeroed message, or null. Owned by the caller; freed by CommMessageFree.
CommMessage* CommMessageNew();
// Frees the message id, the body and the record. Null does nothing.
void CommMessageFree(CommMessage* message);

// CommEncode with xdr_vyk_message; the caller frees *bytes with free().
CommResult CommMessageBytes(const CommMessage* message, uint8_t** bytes, uint32_t* length);
// A new message decoded from the bytes: COMM_E_MEMORY or COMM_E_FORMAT (then
// *message is null).
CommResult CommMessageFromBytes(const uint8_t* bytes, uint32_t length, CommMessage** message);

// Getters return 0; pointers stay owned by the message (null when empty).
CommResult CommMessageGetCmd(const CommMessage* message, int32_t* command);
CommResult CommMessageGetMsgId(const CommMessage* message, const uint8_t** bytes, uint32_t* length);
CommResult CommMessageGetTimestamp(const CommMessage* message, int64_t* timestamp);
CommResult CommMessageGetExpiration(const CommMessage* message, int64_t* expiration);
CommResult CommMessageGetBody(const CommMessage* message, const uint8_t** bytes, uint32_t* length);

// Setters store the value and return 0.
CommResult CommMessageSetCmd(CommMessage* message, int32_t command);
CommResult CommMessageSetPriority(CommMessage* message, int32_t priority);
CommResult CommMessageSetTimestamp(CommMessage* message, int64_t timestamp);
CommResult CommMessageSetExpiration(CommMessage* message, int64_t expiration);
// Copy the bytes into a new heap buffer and free the old one: 0, or
// COMM_E_MEMORY leaving the old value. Length 0 stores an empty value.
CommResult CommMessageSetMsgId(CommMessage* message, const uint8_t* bytes, uint32_t length);
CommResult CommMessageSetBody(CommMessage* message, const uint8_t* bytes, uint32_t length);
