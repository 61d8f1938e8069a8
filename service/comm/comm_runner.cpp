// The session's life: creation, change of parameters, destruction, the saved
// state, the request runner with its reaction to failures.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_signon.h"
#include "service/comm/comm_transport.h"
#include "service/comm/pgp.h"

namespace {

constexpr int64_t kSignOnLifetime = 43200;  // seconds: the runner renews after 12 hours
constexpr int64_t kVerifyRetryAge = 3600;   // seconds: a failed check re-signs on after an hour

const char* text_or_empty(const char* t) { return t ? t : ""; }

bool dotted_ipv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Copies what never changes the sign-on.
void copy_scalars(CommSession* s, const CommSessionParams& p) {
  s->log_fn = p.log_fn;
  s->upload_rate = p.upload_rate;
  s->upload_seconds = p.upload_seconds;
  s->dump_fn = p.dump_fn;
  s->dump_arg = p.dump_arg;
  s->plain_http = p.plain_http;
  s->relaxed_certs = p.relaxed_certs;
  s->list_time_budget = p.list_time_budget;
}

void diagnostics_sink(void* arg, const char* text, size_t length) {
  static_cast<CommSession*>(arg)->diagnostics.append(text, length);
}

}  // namespace

void comm_flush_diagnostics(CommSession* s) {
  if (!s->diagnostics.empty()) comm_log(s, 6, "%s", s->diagnostics.c_str());
  s->diagnostics.clear();
}

bool comm_install_work_key(CommSession* s, const uint8_t* key, size_t length,
                           std::string* diagnostic) {
  const char* error = nullptr;
  if (pgp_install_work_key(s->ring1, key, length, &error) == 0) return true;
  *diagnostic = error ? error : "";
  return false;
}

int64_t comm_now(const CommSession* s) {
  return s->clock ? s->clock(s->clock_arg) : static_cast<int64_t>(time(nullptr));
}

CommResult CommSessionCreate(const CommSessionParams* p, CommSession** out) {
  *out = nullptr;
  if (!p || !p->primary_host || !p->client_id) return COMM_E_SYSTEM;
  TransportSession* t = comm_transport()->open();
  if (!t) return COMM_E_TRANSPORT;
  auto* s = new (std::nothrow) CommSession;
  if (!s) {
    comm_transport()->close(t);
    return COMM_E_MEMORY;
  }
  s->transport = t;
  s->primary_host = p->primary_host;
  s->backup_host = text_or_empty(p->backup_host);
  s->current_host = s->primary_host;
  s->client_id = p->client_id;
  s->update_name = p->update_name ? p->update_name : "default";
  s->proxy = text_or_empty(p->proxy);
  s->proxy_credentials = text_or_empty(p->proxy_credentials);
  s->update_base_url =
      p->update_base_url ? std::string(p->update_base_url) : "http://" + s->primary_host + "/1/b/";
  s->credential_fn = p->credential_fn;
  s->credential_arg = p->credential_arg;
  s->log_arg = p->log_arg;
  copy_scalars(s, *p);
  s->cycle_methods = p->cycle_methods;
  s->revision = -1;
  s->install_work_key = comm_install_work_key;
  s->ring1 = pgp_ring_create(diagnostics_sink, s);
  s->ring2 = pgp_ring_create(diagnostics_sink, s);
  if (!s->ring1 || !s->ring2) {
    CommSessionDestroy(s);
    return COMM_E_MEMORY;
  }
  if (CommResult e = comm_methods_ensure_defaults(s)) {
    CommSessionDestroy(s);
    return e;
  }
  const char* error = nullptr;
  if (pgp_set_master_key(s->ring1, p->master_key, p->master_key_length, &error) != 0 ||
      pgp_set_master_key(s->ring2, p->master_key, p->master_key_length, &error) != 0) {
    comm_log(s, 3, "Cannot set master key: %s", error ? error : "");
    comm_flush_diagnostics(s);
    CommSessionDestroy(s);
    return COMM_E_SYSTEM;
  }
  s->diagnostics.clear();
  *out = s;
  return COMM_OK;
}

void CommSessionDestroy(CommSession* s) {
  if (!s) return;
  comm_methods_free(&s->methods);
  comm_transport()->close(s->transport);
  s->transport = nullptr;
  comm_wipe(&s->credential);
  pgp_ring_free(s->ring1);
  pgp_ring_free(s->ring2);
  delete s;
}

CommResult CommChangeSessionParams(CommSession* s, const CommSessionParams* p) {
  bool drop = false;
  auto replace = [&](std::string* field, const char* value, bool keep_on_null) {
    if (!value) {
      if (keep_on_null || field->empty()) return;
      field->clear();
      drop = true;
      return;
    }
    if (*field != value) {
      *field = value;
      drop = true;
    }
  };
  replace(&s->primary_host, p->primary_host, true);
  replace(&s->backup_host, p->backup_host, false);
  replace(&s->proxy, p->proxy, false);
  replace(&s->proxy_credentials, p->proxy_credentials, false);
  replace(&s->client_id, p->client_id, true);
  s->current_host = s->primary_host;
  if (p->update_base_url) s->update_base_url = p->update_base_url;
  if (p->update_name) s->update_name = p->update_name;
  if (s->update_name.empty()) s->update_name = "default";
  if (p->credential_fn != s->credential_fn || p->credential_arg != s->credential_arg) {
    s->credential_fn = p->credential_fn;
    s->credential_arg = p->credential_arg;
    drop = true;
  }
  if (drop) s->signed_on = false;
  copy_scalars(s, *p);
  if (p->cycle_methods != s->cycle_methods) {
    const CommResult e =
        p->cycle_methods ? comm_methods_ensure_defaults(s) : comm_methods_rebuild(s);
    if (e) return e;
    s->cycle_methods = p->cycle_methods;
  }
  comm_transport()->close(s->transport);
  s->transport = comm_transport()->open();
  return s->transport ? COMM_OK : COMM_E_TRANSPORT;
}

// ---- saved state ----

CommResult CommSessionSave(CommSession* s, uint8_t** bytes, uint32_t* length) {
  *bytes = nullptr;
  *length = 0;
  std::lock_guard<std::mutex> hold(s->lock);
  CommSavedState state{};
  state.version = kCommStateVersion;
  CommResult r = COMM_OK;
  comm_saved_group** gtail = &state.groups;
  for (const std::string& g : s->groups) {
    auto* node = static_cast<comm_saved_group*>(calloc(1, sizeof(comm_saved_group)));
    if (!node || !(node->name = strdup(g.c_str()))) {
      free(node);
      r = COMM_E_MEMORY;
      break;
    }
    *gtail = node;
    gtail = &node->next;
  }
  comm_saved_list** ltail = &state.lists;
  for (const CommListState& l : s->lists) {
    if (r) break;
    auto* node = static_cast<comm_saved_list*>(calloc(1, sizeof(comm_saved_list)));
    if (!node || !(node->name = strdup(l.name.c_str())) ||
        !(node->last_modified = strdup(l.last_modified.c_str()))) {
      if (node) free(node->name);
      free(node);
      r = COMM_E_MEMORY;
      break;
    }
    node->seqno = l.seqno;
    *ltail = node;
    ltail = &node->next;
  }
  if (!r && (!(state.groups_modified = strdup(s->groups_modified.c_str())) ||
             !(state.revlist_modified = strdup(s->revlist_modified.c_str()))))
    r = COMM_E_MEMORY;
  if (!r) r = comm_methods_save(s, &state.methods);
  if (!r) r = CommEncode(xdr_vyk_session_state, &state, bytes, length) ? COMM_E_MEMORY : COMM_OK;
  CommFree(xdr_vyk_session_state, &state);
  return r;
}

namespace {

void reset_state(CommSession* s) {
  comm_methods_free(&s->methods);
  s->groups.clear();
  s->lists.clear();
  s->groups_modified.clear();
  s->revlist_modified.clear();
}

}  // namespace

CommResult CommSessionRestore(CommSession* s, const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::mutex> hold(s->lock);
  reset_state(s);
  CommSavedState state{};
  if (CommDecode(xdr_vyk_session_state, &state, bytes, length) != COMM_OK) {
    CommFree(xdr_vyk_session_state, &state);
    comm_log(s, 4, "the saved session state is malformed: starting afresh");
    reset_state(s);
    return comm_methods_rebuild(s);
  }
  for (const comm_saved_group* g = state.groups; g; g = g->next)
    s->groups.push_back(text_or_empty(g->name));
  for (const comm_saved_list* l = state.lists; l; l = l->next)
    s->lists.push_back({text_or_empty(l->name), l->seqno, text_or_empty(l->last_modified)});
  s->groups_modified = text_or_empty(state.groups_modified);
  s->revlist_modified = text_or_empty(state.revlist_modified);
  CommResult r = state.version == kCommStateVersion ? comm_methods_restore(s, state.methods)
                                                    : comm_methods_rebuild(s);
  CommFree(xdr_vyk_session_state, &state);
  return r;
}

CommResult CommGetClientGroups(CommSession* s, char*** out) {
  *out = static_cast<char**>(calloc(s->groups.size() + 1, sizeof(char*)));
  if (!*out) return COMM_E_MEMORY;
  for (size_t i = 0; i < s->groups.size(); ++i) {
    const std::string& g = s->groups[i];
    (*out)[i] = const_cast<char*>(g.c_str()) + (g.compare(0, 2, "#-") == 0 ? 2 : 0);
  }
  return COMM_OK;
}

// ---- the runner ----

CommResult switch_servers(CommSession* s) {
  comm_log(s, 6, "Attempting to switch servers");
  if (s->current_host.empty()) return COMM_OK;
  const char* message = nullptr;
  const std::string* target = nullptr;
  if (s->current_host == s->primary_host && !s->backup_host.empty()) {
    target = &s->backup_host;
    message = "Switching to backup hostname %s";
  } else if (!s->backup_host.empty() && s->current_host == s->backup_host) {
    target = &s->primary_host;
    message = "Switching to primary hostname %s";
  } else {
    return COMM_OK;
  }
  if (s->remote_address && dotted_ipv4(*target)) {
    in_addr a{};
    inet_pton(AF_INET, target->c_str(), &a);
    if (a.s_addr == s->remote_address) return COMM_OK;  // the same server again
  }
  comm_log(s, 6, message, target->c_str());
  s->remote_address = 0;
  s->current_host = *target;
  return COMM_OK;
}

CommResult cycle_connection(CommSession* s) {
  if (!s->cycle_methods) {
    comm_log(s, 7, "don't cycle connection methods,just switch servers");
    return switch_servers(s);
  }
  comm_log(s, 7, "cycle connection methods");
  int wrapped = 0;
  if (CommResult e = rotate_connection_methods(s, &wrapped)) return e;
  comm_log(s, 7, "no more connection methods, switching servers");
  return wrapped ? switch_servers(s) : COMM_OK;
}

CommResult comm_run(CommSession* s, CommOperation op, void* data, int force) {
  bool signed_now = false;
  CommResult r;
  if (s->signed_on && comm_now(s) - s->sign_on_time <= kSignOnLifetime) {
    r = op(s, data);
  } else {
    r = comm_sign_on(s);
    signed_now = true;
    if (r == COMM_OK || force) r = op(s, data);
  }
  if (r == COMM_E_VERIFY && !signed_now && s->signed_on &&
      comm_now(s) - s->sign_on_time > kVerifyRetryAge) {
    r = comm_sign_on(s);
    if (r == COMM_OK || force) r = op(s, data);
  }
  const CommResult cls = CommResultClass(r);
  if (r == COMM_OK) {
    std::lock_guard<std::mutex> hold(s->lock);
    comm_methods_mark_success(s);
    return COMM_OK;
  }
  if (r == COMM_E_PARTIAL || cls == COMM_E_TRANSPORT || r == COMM_E_VERIFY || r == COMM_E_AUTH) {
    std::lock_guard<std::mutex> hold(s->lock);
    cycle_connection(s);
  }
  return r;
}
