// The communication session: one per owner, the state every operation on
// the server reads and changes. The owner runs one operation at a time on a
// session; `lock` guards only the connection methods and the saved state.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/comm/comm_methods.h"
#include "service/comm/comm_result.h"

struct TransportSession;
struct PgpKeyRing;
struct CommSession;

using CommCredentialFn = CommResult (*)(const char* user_name, const char* client_id, uint32_t arg,
                                        char** out);
using CommDumpFn = void (*)(const char* text, void* arg);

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

// What the owner gives CommSessionCreate and CommChangeSessionParams; every
// string is copied.
struct CommSessionParams {
  const char* primary_host;       // required
  const char* backup_host;        // or null
  const char* proxy;              // host:port for VYKPROXY, or null
  const char* proxy_credentials;  // user/password, or null
  const char* client_id;          // required
  CommCredentialFn credential_fn;
  uint32_t credential_arg;
  const uint8_t* master_key;
  uint32_t master_key_length;
  const char* update_name;  // null: "default"
  CommLogFn log_fn;
  void* log_arg;
  int32_t upload_rate;  // bytes per second; 0 no throttle
  int32_t upload_seconds;
  CommDumpFn dump_fn;
  void* dump_arg;
  int32_t plain_http;           // sign-on, post and chunk URLs over http://
  const char* update_base_url;  // null: http://<primary>/1/b/
  int32_t relaxed_certs;
  int32_t list_time_budget;  // seconds; 0 none
  int32_t cycle_methods;
};

struct CommListState {
  std::string name;
  uint64_t seqno = 0;
  std::string last_modified;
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
  std::string credential;  // comm_credential_store's buffer
  bool signed_on = false;
  CommCredentialFn credential_fn = nullptr;
  uint32_t credential_arg = 0;
  int64_t sign_on_time = 0;  // seconds since 1970
  // Installs a work key certified by the master key into key ring 1; false
  // with *diagnostic when it is refused (comm_install_work_key; tests may
  // put their own).
  bool (*install_work_key)(CommSession* s, const uint8_t* key, size_t length,
                           std::string* diagnostic) = nullptr;
  // Ring 1: the master key and the work key of the last sign-on; ring 2:
  // the master key and the special update key.
  PgpKeyRing* ring1 = nullptr;
  PgpKeyRing* ring2 = nullptr;
  std::string diagnostics;  // what the verifier said since the last flush

  // List state.
  std::vector<CommListState> lists;
  std::vector<std::string> groups;  // in server order
  std::string groups_modified, revlist_modified;
  int32_t revision = -1;

  std::string update_name, update_base_url;
  bool special_key_installed = false;  // in ring 2
  uint32_t special_key_time = 0;       // its install time, seconds since 1970
  int64_t server_time_offset = 0;      // ms: server time minus local time

  CommDumpFn dump_fn = nullptr;
  void* dump_arg = nullptr;
  int32_t upload_rate = 0, upload_seconds = 0;
  uint32_t chunk_busy_until = 0;
  int32_t list_time_budget = 0;

  // The clock of the sign-on's age, seconds since 1970 (tests set it).
  int64_t (*clock)(void* arg) = nullptr;
  void* clock_arg = nullptr;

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

// The credential, kept protected in memory (CryptProtectMemory, else
// SystemFunction040, bound once per process; unprotected when neither is
// there) in a buffer of whole protection blocks.
CommResult comm_credential_store(CommSession* s, const char* text);
// The credential in the clear for the moment of its use; *out is the
// caller's to wipe (comm_wipe).
bool comm_credential_reveal(const CommSession* s, std::string* out);
// Whether a protection pair was found; the next use binds them again (tests
// that hide the modules).
bool comm_memory_protected();
void comm_reset_memory_protection();
// Overwrites the string's bytes with zeros, then empties it.
void comm_wipe(std::string* text);

// A server operation run by comm_run.
using CommOperation = CommResult (*)(CommSession* s, void* data);

// Creates a session (not signed on; the current host is the primary; the
// default methods). The owner destroys it with CommSessionDestroy.
CommResult CommSessionCreate(const CommSessionParams* params, CommSession** out);
void CommSessionDestroy(CommSession* s);
// Applies new parameters; only while no operation runs on the session.
CommResult CommChangeSessionParams(CommSession* s, const CommSessionParams* params);
// The saved state (groups, Last-Modified texts, list states, OTHER
// methods) in a heap buffer the caller frees; and back. A malformed blob
// resets the state and is no error.
CommResult CommSessionSave(CommSession* s, uint8_t** bytes, uint32_t* length);
CommResult CommSessionRestore(CommSession* s, const uint8_t* bytes, uint32_t length);
// A null-terminated heap array of the session's group names ("#-" cut
// off); the names stay the session's, the caller frees the array.
CommResult CommGetClientGroups(CommSession* s, char*** out);

// Runs op signed on: renews a sign-on older than 12 hours, repeats once
// after a failed check on a sign-on older than an hour, marks the method
// that worked and reacts to failures (cycle_connection). With force the
// operation runs even when the sign-on failed.
CommResult comm_run(CommSession* s, CommOperation op, void* data, int force);
// The failure reaction: the next connection method, or the other server.
CommResult cycle_connection(CommSession* s);
CommResult switch_servers(CommSession* s);
// Seconds since 1970 by the session's clock.
int64_t comm_now(const CommSession* s);
// The verifier's work-key installation into ring 1.
bool comm_install_work_key(CommSession* s, const uint8_t* key, size_t length,
                           std::string* diagnostic);
// The verifier's diagnostics to the log (level 6, as plain text), emptied.
void comm_flush_diagnostics(CommSession* s);

// The library's start and end, once per process: the transport's user
// agent, built from the client token (null for the library's own), and its
// thread-local slot for error texts.
CommResult CommInitialize(const char* client_token);
void CommShutdown();
