#include "service/comm/comm_methods.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"

namespace {

constexpr size_t kRottenLimit = 10;

void push_front(conn_queue* q, conn_method* m) {
  m->next = q->head;
  q->head = m;
  if (!q->tail) q->tail = m;
}

void push_back(conn_queue* q, conn_method* m) {
  m->next = nullptr;
  if (q->tail)
    q->tail->next = m;
  else
    q->head = m;
  q->tail = m;
}

conn_method* pop_front(conn_queue* q) {
  conn_method* m = q->head;
  if (!m) return nullptr;
  q->head = m->next;
  if (!q->head) q->tail = nullptr;
  m->next = nullptr;
  return m;
}

// Unlinks m from q; false when q does not hold it.
bool unlink(conn_queue* q, conn_method* m) {
  conn_method* prev = nullptr;
  for (conn_method* it = q->head; it; prev = it, it = it->next) {
    if (it != m) continue;
    (prev ? prev->next : q->head) = it->next;
    if (q->tail == it) q->tail = prev;
    it->next = nullptr;
    return true;
  }
  return false;
}

void append_all(conn_queue* to, conn_queue* from) {
  if (!from->head) return;
  if (to->tail)
    to->tail->next = from->head;
  else
    to->head = from->head;
  to->tail = from->tail;
  *from = {};
}

size_t count(const conn_queue& q) {
  size_t n = 0;
  for (const conn_method* m = q.head; m; m = m->next) ++n;
  return n;
}

void free_queue(conn_queue* q) {
  while (conn_method* m = pop_front(q)) delete m;
}

bool default_kind(int32_t kind) { return kind == VYKPROXY || kind == DIRECT || kind == ADMIN; }

// The configured proxy is used without credentials and has that text.
bool plain_proxy_is(const CommSession* s, const std::string& text) {
  return !s->proxy.empty() && s->proxy_credentials.empty() && !text.empty() && s->proxy == text;
}

// Whether picking `next` after `retired` failed would only repeat it.
bool equivalent(const CommSession* s, const conn_method* next, const conn_method* retired) {
  const bool no_proxy = s->proxy.empty();
  switch (next->kind) {
    case VYKPROXY:
      return retired->kind == VYKPROXY || (retired->kind == DIRECT && no_proxy) ||
             (retired->kind == OTHER && plain_proxy_is(s, retired->proxy));
    case DIRECT:
      return retired->kind == DIRECT || (retired->kind == VYKPROXY && no_proxy);
    case ADMIN:
      return retired->kind == ADMIN;
    case OTHER:
      return (retired->kind == VYKPROXY && plain_proxy_is(s, next->proxy)) ||
             (retired->kind == OTHER && !next->proxy.empty() && !retired->proxy.empty() &&
              retired->proxy == next->proxy);
  }
  return false;
}

// Head of LIVE, else head of DEAD, becomes current; false when both are empty.
bool pick(CommSession* s) {
  CommMethods& m = s->methods;
  const char* from = "LIVE";
  conn_method* next = m.live.head;
  if (!next) {
    next = m.dead.head;
    from = "DEAD";
  }
  if (!next) return false;
  m.current = next;
  comm_log(s, 6, "Setting new connection method to %s from %s", conn_method_name(next).c_str(),
           from);
  return true;
}

}  // namespace

std::string conn_method_name(const conn_method* m) {
  switch (m->kind) {
    case VYKPROXY:
      return "VYKPROXY";
    case DIRECT:
      return "DIRECT";
    case ADMIN:
      return "ADMIN";
    case OTHER:
      return "OTHER: (" + m->proxy + ")";
  }
  return "UNKNOWN_ERRATIC";
}

CommResult comm_methods_ensure_defaults(CommSession* s) {
  CommMethods& m = s->methods;
  conn_method* found[3] = {};
  conn_queue* holder[3] = {};
  for (int32_t kind : {VYKPROXY, DIRECT, ADMIN}) {
    for (conn_queue* q : {&m.live, &m.zombie, &m.dead, &m.rotten}) {
      for (conn_method* it = q->head; it && !found[kind]; it = it->next)
        if (it->kind == kind) found[kind] = it;
      if (found[kind]) {
        holder[kind] = q;
        break;
      }
    }
  }
  // What is missing is made before anything moves, so a failure changes nothing.
  conn_method* made[3] = {};
  for (int32_t kind : {VYKPROXY, DIRECT, ADMIN}) {
    if (found[kind]) continue;
    made[kind] = new (std::nothrow) conn_method;
    if (!made[kind]) {
      for (conn_method* x : made) delete x;
      return COMM_E_MEMORY;
    }
    made[kind]->kind = kind;
  }
  for (int32_t kind : {ADMIN, DIRECT, VYKPROXY}) {
    if (found[kind]) unlink(holder[kind], found[kind]);
    push_front(&m.live, found[kind] ? found[kind] : made[kind]);
  }
  m.current = m.live.head;
  return COMM_OK;
}

CommResult comm_methods_rebuild(CommSession* s) {
  comm_methods_free(&s->methods);
  return comm_methods_ensure_defaults(s);
}

void comm_methods_free(CommMethods* m) {
  free_queue(&m->live);
  free_queue(&m->zombie);
  free_queue(&m->dead);
  free_queue(&m->rotten);
  m->current = nullptr;
}

CommResult comm_methods_mark_success(CommSession* s) {
  CommMethods& m = s->methods;
  if (m.current && m.current == m.dead.head) push_front(&m.live, pop_front(&m.dead));
  if (!m.current || m.current != m.live.head) {
    comm_log(s, 3, "current connection method neither the head of live nor dead");
    return COMM_E_SYSTEM;
  }
  return COMM_OK;
}

CommResult rotate_connection_methods(CommSession* s, int* wrapped) {
  CommMethods& m = s->methods;
  *wrapped = 0;
  for (;;) {
    conn_method* retired = m.current;
    if (retired && retired == m.live.head) {
      comm_log(s, 6, "Moving connection method %s from LIVE to ZOMBIE",
               conn_method_name(retired).c_str());
      push_back(&m.zombie, pop_front(&m.live));
    } else if (retired && retired == m.dead.head) {
      comm_log(s, 6, "Moving connection method %s from DEAD to ROTTEN",
               conn_method_name(retired).c_str());
      push_back(&m.rotten, pop_front(&m.dead));
      if (count(m.rotten) > kRottenLimit) {
        conn_method* last = nullptr;
        for (conn_method* it = m.rotten.head; it; it = it->next)
          if (!default_kind(it->kind)) last = it;
        if (last) {
          comm_log(s, 6, "Removing connection method %s from ROTTEN",
                   conn_method_name(last).c_str());
          unlink(&m.rotten, last);
          if (last == retired) retired = nullptr;
          delete last;
        }
      }
    } else {
      comm_log(s, 2, "Bug: s->conn_method pointing to neigher LIVE nor DEAD");
      return COMM_E_SYSTEM;
    }
    if (!pick(s)) {
      if (*wrapped) return COMM_OK;
      comm_log(s, 6, "Rotating conn methods");
      *wrapped = 1;
      append_all(&m.live, &m.zombie);
      append_all(&m.dead, &m.rotten);
      if (!pick(s)) {
        comm_log(s, 2, "Bug: no connection methods present!");
        return COMM_E_SYSTEM;
      }
    }
    if (!retired || m.current == retired || !equivalent(s, m.current, retired)) return COMM_OK;
    comm_log(s, 6, "method same as current, skipping");
  }
}

CommResult comm_methods_add_user_proxy(CommSession* s, const std::string& proxy) {
  CommMethods& m = s->methods;
  bool known = s->proxy == proxy;
  for (const conn_queue* q : {&m.live, &m.zombie, &m.dead, &m.rotten})
    for (const conn_method* it = q->head; it && !known; it = it->next)
      known = it->kind == OTHER && it->proxy == proxy;
  if (known) {
    comm_log(s, 7, "grabbing proxy: I already have this connection method");
    return COMM_OK;
  }
  auto* method = new (std::nothrow) conn_method;
  if (!method) return COMM_E_MEMORY;
  method->kind = OTHER;
  method->proxy = proxy;
  comm_log(s, 7, "grabbing proxy: adding connection method: proxy %s", proxy.c_str());
  push_front(&m.dead, method);
  return COMM_OK;
}

CommResult comm_methods_save(const CommSession* s, comm_saved_method** out) {
  *out = nullptr;
  comm_saved_method** tail = out;
  const CommMethods& m = s->methods;
  for (const conn_queue* q : {&m.live, &m.zombie, &m.dead, &m.rotten}) {
    for (const conn_method* it = q->head; it; it = it->next) {
      if (it->kind != OTHER) continue;
      auto* node = static_cast<comm_saved_method*>(calloc(1, sizeof(comm_saved_method)));
      if (node) node->proxy = strdup(it->proxy.c_str());
      if (!node || !node->proxy) {
        free(node);
        CommSavedState state{};
        state.version = kCommStateVersion;
        state.methods = *out;
        CommFree(xdr_vyk_session_state, &state);
        *out = nullptr;
        return COMM_E_MEMORY;
      }
      node->kind = OTHER;
      *tail = node;
      tail = &node->next;
    }
  }
  return COMM_OK;
}

CommResult comm_methods_restore(CommSession* s, const comm_saved_method* saved) {
  for (const comm_saved_method* it = saved; it; it = it->next) {
    auto* method = new (std::nothrow) conn_method;
    if (!method) return COMM_E_MEMORY;
    method->kind = it->kind;
    if (it->proxy) method->proxy = it->proxy;
    push_back(&s->methods.dead, method);
  }
  return comm_methods_ensure_defaults(s);
}

CommResult CommGrabProxySettings(CommSession* s) {
  comm_log(s, 6, "Grabbing proxy settings for current user");
  const CommTransportOps* ops = comm_transport();
  if (!ops->grab_user_proxy) return COMM_OK;
  std::lock_guard<std::mutex> hold(s->lock);
  const CommResult r = ops->grab_user_proxy(s);
  comm_log(s, 7, "Sucessfully grabbed proxy settings for current user");
  return r;
}
