// Connection methods: how the transport reaches the server. A session keeps
// its methods in four queues: LIVE (in use, in preference order), ZOMBIE
// (LIVE methods that failed since the last wrap), DEAD (not yet proven, and
// new OTHER methods) and ROTTEN (DEAD methods that failed since the last
// wrap). The current method always heads LIVE or DEAD.
//
// Every function here runs under the session's lock (CommSession::lock),
// except where it says it takes the lock itself.
#pragma once
#include <cstdint>
#include <string>

#include "service/comm/comm_result.h"

struct CommSession;
struct comm_saved_method;

enum ConnMethodKind : int32_t { VYKPROXY = 0, DIRECT = 1, ADMIN = 2, OTHER = 3 };

struct conn_method {
  int32_t kind = VYKPROXY;
  std::string proxy;  // OTHER only; empty for none
  conn_method* next = nullptr;
};

struct conn_queue {
  conn_method* head = nullptr;
  conn_method* tail = nullptr;
};

struct CommMethods {
  conn_queue live, zombie, dead, rotten;
  conn_method* current = nullptr;  // heads live or dead
};

// "VYKPROXY", "DIRECT", "ADMIN", "OTHER: (<proxy>)" or "UNKNOWN_ERRATIC".
std::string conn_method_name(const conn_method* m);

// LIVE begins VYKPROXY, DIRECT, ADMIN (each taken from whichever queue held
// it, or made), followed by what LIVE held; VYKPROXY becomes current.
CommResult comm_methods_ensure_defaults(CommSession* s);
// All queues emptied, then the defaults.
CommResult comm_methods_rebuild(CommSession* s);
// Frees every method of every queue; no current method is left.
void comm_methods_free(CommMethods* m);
// After a success: a current method that heads DEAD moves to the front of
// LIVE. COMM_E_SYSTEM when it then does not head LIVE.
CommResult comm_methods_mark_success(CommSession* s);
// Retires the current method and picks the next one that is not merely a
// copy of it; *wrapped is set when every method had been tried.
CommResult rotate_connection_methods(CommSession* s, int* wrapped);
// A grabbed user proxy: pushed onto the front of DEAD as an OTHER method
// unless the configured proxy or an OTHER method already has that text.
CommResult comm_methods_add_user_proxy(CommSession* s, const std::string& proxy);

// The OTHER methods of LIVE, ZOMBIE, DEAD and ROTTEN, in that order, as a
// heap chain for the saved state (freed with the state's codec).
CommResult comm_methods_save(const CommSession* s, comm_saved_method** out);
// Saved methods appended to DEAD (an empty text is none), then the defaults.
CommResult comm_methods_restore(CommSession* s, const comm_saved_method* saved);

// Takes the session lock and asks the transport for the user's proxy
// settings (the calling thread's user).
CommResult CommGrabProxySettings(CommSession* s);
