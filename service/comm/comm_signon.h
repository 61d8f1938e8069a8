// Sign-on and the post of one outgoing message.
#pragma once
#include <cstdint>
#include <string>

#include "service/comm/comm_result.h"

struct CommSession;
struct CommMessage;

// Signs the session on: GET /1/a/<client id> (one redirect followed), the
// user name, the server's clock and the work key of the reply, then the
// credential from the session's credential function. Run by the runner.
CommResult comm_sign_on(CommSession* s);

// The service's credential function: SHA-1 over user name, the first fixed
// text, client id and the second fixed text; the first 10 characters of the
// Base64 of digest bytes 0 to 8. *out is a 13-byte heap buffer (10
// characters and a zero) that the caller zeroes and frees.
CommResult secret_function(const char* user_name, const char* client_id, uint32_t arg, char** out);
// The two fixed texts (12 printable characters each) the server shares.
extern const char kCommSecretPrefix[13];
extern const char kCommSecretSuffix[13];

// Posts one message (the caller keeps it): one run of the request runner.
CommResult CommMessagePost(CommSession* s, const CommMessage* message);

// The dump function's text of bytes: a title, then one 77-character line
// per 16 bytes (offset, hex, characters).
std::string comm_hex_dump(const char* title, const uint8_t* bytes, size_t length);
