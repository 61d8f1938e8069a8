#include "service/comm/comm_session.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "service/comm/comm_transport.h"

void comm_vlog(CommSession* s, int level, const char* fmt, va_list ap) {
  if (s && s->log_fn) {
    s->log_fn(level, s->log_arg, fmt, ap);
    return;
  }
  vprintf(fmt, ap);
  putchar('\n');
}

void comm_log(CommSession* s, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  comm_vlog(s, level, fmt, ap);
  va_end(ap);
}

bool comm_credential_reveal(const CommSession* s, std::string* out) {
  *out = s->credential;
  return !out->empty();
}

void comm_wipe(std::string* text) {
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

CommResult CommInitialize(const char* client_token) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  comm_set_transport(comm_http_transport());
  char agent[100];
  comm_user_agent(client_token, agent);
  const CommTransportOps* ops = comm_transport();
  ops->set_user_agent(agent);
  return ops->start();
}

void CommShutdown() {
  const CommTransportOps* ops = comm_transport();
  ops->thread_end();
  ops->end();
}
