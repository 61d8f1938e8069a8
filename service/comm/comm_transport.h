// The transport under the communication session: one HTTP exchange per call,
// through a table of operations. The one transport there is speaks HTTP and
// HTTPS through libcurl and behaves as WinHTTP does for the library: one
// kept connection per scheme, the session's current connection method, Basic
// credentials, deflated request bodies, gzip and deflate replies inflated by
// the library, If-Modified-Since and Range, no redirect followed, and WinHTTP's
// error numbers in the result codes (COMM_E_TRANSPORT + error - 12000).
//
// A session runs one request at a time; error texts are per thread.
#pragma once
#include <cstdint>
#include <cstdio>

#include "service/comm/comm_result.h"

struct CommSession;
struct TransportSession;

// A reply's header lines in the order the server sent them, each
// zero-terminated; freed with comm_headers_free.
struct comm_header {
  comm_header* next;
  char* line;
};
void comm_headers_free(comm_header* list);
// The rest of the first line that begins with prefix, or null.
const char* comm_header_find(const comm_header* list, const char* prefix);
// "Last-Modified: " value, and the "Location:" value (one character after
// the colon); null when absent.
const char* comm_header_last_modified(const comm_header* list);
const char* comm_header_location(const comm_header* list);

// (received bytes, Content-Length or 0 when unknown, argument); nonzero ends
// the request with COMM_E_ABORTED.
using CommProgressFn = int (*)(uint64_t received, uint64_t total, void* arg);
// The exchange slot's body producer (fills exactly length bytes) and reply
// consumer (a nonzero answer becomes the result).
using CommBodyProducer = CommResult (*)(uint8_t* body, uint32_t length, void* arg);
using CommReplyConsumer = CommResult (*)(const uint8_t* reply, uint32_t length, CommResult status,
                                         void* arg);

// Request flags. Basic credentials of the sign-on go only with requests that
// ask for them, and over plain HTTP only under the session's plain-HTTP flag.
constexpr uint32_t kTransportCredentials = 1;

// A reply body larger than this (or the caller's limit) ends the request with
// COMM_E_FORMAT, and nothing of it is kept.
constexpr uint64_t kCommBodyLimit = uint64_t{16} << 20;

struct CommTransportOps {
  CommResult (*set_user_agent)(const char* agent);  // 0: at most 199 characters kept
  void (*end)();                                    // 1
  CommResult (*start)();                            // 2: the thread-local slot of error texts
  void (*thread_end)();                             // 3: this thread's error text freed
  TransportSession* (*open)();                      // 4: null on failure
  void (*close)(TransportSession* t);               // 5
  // 6: GET to a heap buffer (one spare zero byte after the body), kept on
  // 0, COMM_E_CHUNK_NOT_NEEDED, COMM_E_REDIRECT and COMM_E_PARTIAL, else
  // freed and nulled (the header list too). limit 0 means kCommBodyLimit.
  CommResult (*get_to_memory)(CommSession* s, const char* url, char** body, uint32_t* length,
                              comm_header** headers, const char* if_modified_since,
                              uint32_t range_start, uint32_t flags, uint64_t limit);
  // 7: GET into an open stream; the header list is freed on failure.
  CommResult (*get_to_file)(CommSession* s, const char* url, FILE* out, comm_header** headers);
  // 8: POST (an empty body goes as GET); the reply to a heap buffer when
  // reply is given, else discarded.
  CommResult (*post)(CommSession* s, const char* url, const void* body, uint32_t length,
                     char** reply, uint32_t* reply_length, uint32_t flags);
  // 9: GET the URL; on 0 or COMM_E_CHUNK_NOT_NEEDED the consumer gets the
  // reply; on 0 the producer fills a body of body_length bytes that is
  // POSTed to the same URL.
  CommResult (*exchange)(CommSession* s, const char* url, uint32_t body_length,
                         CommBodyProducer producer, CommReplyConsumer consumer, void* arg,
                         uint32_t flags);
  const char* (*error_text)(uint32_t n);  // 10: in this thread's 256-byte buffer
  void (*set_progress)(CommSession* s, CommProgressFn fn, void* arg);  // 11
  CommResult (*grab_user_proxy)(CommSession* s);                       // 12: under the session lock
};

// The libcurl transport's table.
const CommTransportOps* comm_http_transport();
// The transport the library uses (CommInitialize selects it; the HTTP one
// until then).
const CommTransportOps* comm_transport();
void comm_set_transport(const CommTransportOps* ops);

// The user agent built from a client token: "<token> (Windows; rv: 12910)",
// "ROZUDEV/1.0 (Windows; rv: 12910)" for none.
void comm_user_agent(const char* token, char out[100]);
