// The communication session: one per owner, the state every operation on
// the server reads and changes. The owner runs one operation at a time on a
// session; `lock` guards only the connection methods and the saved state.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "service/comm/comm_methods.h"
#include "service/comm/comm_result.h"

struct TransportSession;

// (level, log argument, format, arguments). Levels: 0 and 2 internal bug,
// 3 error, 4 warning, 5 summary, 6 information, 7 debug.
using CommLogFn = void (*)(int level, void* arg, const char* fmt, va_list ap);

// What the owner sets for the transport beyond the session parameters.
struct TransportOptions {
  long connect_timeout_ms = 60000;
  // A transfer that moves no byte for this long ends with WINHTTP_TIMEOUT.
  long idle_timeout_s = 30;
  // Polled at least every 250 ms while a request runs; true ends the
  // request with COMM_E_ABORTED.
  bool (*abort_check)(void* arg) = nullptr;
  void* abort_arg = nullptr;
};

struct CommSession {
  CommSession() = default;
  CommSession(const CommSession&) = delete;
  CommSession& operator=(const CommSession&) = delete;

  TransportSession* transport = nullptr;
  std::string client_id, primary_host, backup_host, current_host;
  std::string proxy;              // host:port for VYKPROXY; empty for none
  std::string proxy_credentials;  // user/password; empty for none

  // Sign-on state.
  std::string user_name;
  std::string credential;
  bool signed_on = false;

  CommLogFn log_fn = nullptr;
  void* log_arg = nullptr;

  int plain_http = 0;
  int relaxed_certs = 0;
  int cycle_methods = 0;

  uint32_t remote_address = 0;  // IPv4 of the last connection, network order; 0 unknown

  CommMethods methods;  // guarded by lock
  std::mutex lock;

  TransportOptions transport_options;
};

// One line of the library's log: through the session's log function, or to
// standard output with a line feed when it has none.
void comm_log(CommSession* s, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same with an argument list.
void comm_vlog(CommSession* s, int level, const char* fmt, va_list ap);

// The credential in the clear for the moment of its use; *out is the
// caller's to wipe (comm_wipe).
bool comm_credential_reveal(const CommSession* s, std::string* out);
// Overwrites the string's bytes with zeros, then empties it.
void comm_wipe(std::string* text);

// The library's start and end, once per process: the transport's user
// agent, built from the client token (null for the library's own), and its
// thread-local slot for error texts.
CommResult CommInitialize(const char* client_token);
void CommShutdown();
