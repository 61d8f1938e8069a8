#include "service/comm/comm_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/net.h"
#include "service/comm/comm_session.h"

namespace {

// ---- WinHTTP's numbers, as far as the library uses them ----

constexpr uint32_t kTimeout = 2;            // ERROR_WINHTTP_TIMEOUT - 12000
constexpr uint32_t kInternalError = 4;      // ERROR_WINHTTP_INTERNAL_ERROR
constexpr uint32_t kNameNotResolved = 7;    // ERROR_WINHTTP_NAME_NOT_RESOLVED
constexpr uint32_t kCannotConnect = 29;     // ERROR_WINHTTP_CANNOT_CONNECT
constexpr uint32_t kConnectionError = 30;   // ERROR_WINHTTP_CONNECTION_ERROR
constexpr uint32_t kCertDateInvalid = 37;   // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
constexpr uint32_t kCertCnInvalid = 38;     // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
constexpr uint32_t kInvalidCa = 45;         // ERROR_WINHTTP_SECURE_INVALID_CA
constexpr uint32_t kInvalidResponse = 152;  // ERROR_WINHTTP_INVALID_SERVER_RESPONSE
constexpr uint32_t kSecureFailure = 175;    // ERROR_WINHTTP_SECURE_FAILURE

// WINHTTP_CALLBACK_STATUS_FLAG_* of a secure failure, for the log.
constexpr long kFlagInvalidCa = 0x8;
constexpr long kFlagCnInvalid = 0x10;
constexpr long kFlagDateInvalid = 0x20;
constexpr long kFlagChannelError = 0x80000000L;

constexpr size_t kWindow = 4096;  // inflate output window

// ---- global state ----

char g_agent[200] = "ROZUDEV/1.0 (Windows; rv: 12910)";
pthread_key_t g_text_key;
std::atomic<bool> g_text_key_made{false};
std::atomic<const CommTransportOps*> g_ops{nullptr};

}  // namespace

struct TransportSession {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool connected[2] = {};  // the scheme has been used (index 0 http, 1 https)
  bool kept[2] = {};       // ... and has served one request successfully
  CommProgressFn progress = nullptr;
  void* progress_arg = nullptr;
};

namespace {

enum class Sink { memory, stream, discard };

// One call, on the stack.
struct TransportRequest {
  CommSession* session = nullptr;
  const char* url = nullptr;
  int scheme = 0;  // 0 http, 1 https
  std::string host;
  long port = 0;
  std::string path;  // with the query
  bool literal_ipv4 = false;

  comm_header* headers = nullptr;
  comm_header** headers_tail = &headers;
  bool want_headers = false;
  long status = 0;  // of the last status line seen
  int64_t content_length = -1;
  std::string content_encoding;

  // Body sink.
  Sink sink = Sink::discard;
  char* body = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  uint64_t limit = kCommBodyLimit;
  FILE* stream = nullptr;

  const uint8_t* request_body = nullptr;
  size_t request_length = 0;
  std::vector<uint8_t> compressed;

  uint32_t flags = 0;
  const char* if_modified_since = nullptr;
  uint32_t range_start = 0;

  CommProgressFn progress = nullptr;
  void* progress_arg = nullptr;
  uint64_t reported = 0;
  uint64_t received = 0;

  // Inflater, started with the first body bytes.
  z_stream zs{};
  int inflating = 0;  // 0 not started, 1 running, 2 ended
  bool body_seen_end = false;

  CommResult failure = COMM_OK;  // set by a callback that stops the transfer
  bool header_done = false;
};

void log_line(CommSession* s, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_line(CommSession* s, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  comm_vlog(s, level, fmt, ap);
  va_end(ap);
}

// ---- error texts (slot 10) ----

char* text_buffer() {
  static thread_local char fallback[256];
  if (!g_text_key_made.load()) return fallback;
  auto* buf = static_cast<char*>(pthread_getspecific(g_text_key));
  if (!buf) {
    buf = static_cast<char*>(malloc(256));
    if (!buf) return nullptr;
    pthread_setspecific(g_text_key, buf);
  }
  return buf;
}

const char* winhttp_error_name(uint32_t n) {
  switch (n) {
    case 1:
      return "WINHTTP_OUT_OF_HANDLES";
    case 2:
      return "WINHTTP_TIMEOUT";
    case 4:
      return "WINHTTP_INTERNAL_ERROR";
    case 5:
      return "WINHTTP_INVALID_URL";
    case 6:
      return "WINHTTP_UNRECOGNIZED_SCHEME";
    case 7:
      return "WINHTTP_NAME_NOT_RESOLVED";
    case 9:
      return "WINHTTP_INVALID_OPTION";
    case 11:
      return "WINHTTP_OPTION_NOT_SETTABLE";
    case 12:
      return "WINHTTP_SHUTDOWN";
    case 15:
      return "WINHTTP_LOGIN_FAILURE";
    case 17:
      return "WINHTTP_OPERATION_CANCELLED";
    case 18:
      return "WINHTTP_INCORRECT_HANDLE_TYPE";
    case 19:
      return "WINHTTP_INCORRECT_HANDLE_STATE";
    case 29:
      return "WINHTTP_CANNOT_CONNECT";
    case 30:
      return "WINHTTP_CONNECTION_ERROR";
    case 32:
      return "WINHTTP_RESEND_REQUEST";
    case 37:
      return "WINHTTP_SECURE_CERT_DATE_INVALID";
    case 38:
      return "WINHTTP_SECURE_CERT_CN_INVALID";
    case 44:
      return "WINHTTP_CLIENT_AUTH_CERT_NEEDED";
    case 45:
      return "WINHTTP_SECURE_INVALID_CA";
    case 57:
      return "WINHTTP_SECURE_CERT_REV_FAILED";
    case 100:
      return "WINHTTP_CANNOT_CALL_BEFORE_OPEN";
    case 101:
      return "WINHTTP_CANNOT_CALL_BEFORE_SEND";
    case 102:
      return "WINHTTP_CANNOT_CALL_AFTER_SEND";
    case 103:
      return "WINHTTP_CANNOT_CALL_AFTER_OPEN";
    case 150:
      return "WINHTTP_HEADER_NOT_FOUND";
    case 152:
      return "WINHTTP_INVALID_SERVER_RESPONSE";
    case 154:
      return "WINHTTP_INVALID_QUERY_REQUEST";
    case 155:
      return "WINHTTP_HEADER_ALREADY_EXISTS";
    case 156:
      return "WINHTTP_REDIRECT_FAILED";
    case 157:
      return "WINHTTP_SECURE_CHANNEL_ERROR";
    case 166:
      return "WINHTTP_BAD_AUTO_PROXY_SCRIPT";
    case 167:
      return "WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT";
    case 169:
      return "WINHTTP_SECURE_INVALID_CERT";
    case 170:
      return "WINHTTP_SECURE_CERT_REVOKED";
    case 172:
      return "WINHTTP_NOT_INITIALIZED";
    case 175:
      return "WINHTTP_SECURE_FAILURE";
    case 178:
      return "WINHTTP_AUTO_PROXY_SERVICE_ERROR";
    case 179:
      return "WINHTTP_SECURE_CERT_WRONG_USAGE";
    case 180:
      return "WINHTTP_AUTODETECTION_FAILED";
    case 181:
      return "WINHTTP_HEADER_COUNT_EXCEEDED";
    case 182:
      return "WINHTTP_HEADER_SIZE_OVERFLOW";
    case 183:
      return "WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW";
  }
  return nullptr;
}

const char* error_text(uint32_t n) {
  char* buf = text_buffer();
  if (!buf) return "Memory error";
  if (const char* name = winhttp_error_name(n)) {
    snprintf(buf, 256, "%s", name);
  } else if (n >= 187) {
    snprintf(buf, 256, "HTTP Status Error: %d", static_cast<int>(n <= 204 ? n + 213 : n + 295));
  } else {
    snprintf(buf, 256, "Unknown WinHTTP error: %d", static_cast<int>(n));
  }
  return buf;
}

// ---- libcurl's failures as WinHTTP's (the one table of them) ----

// A curl failure of a transfer as the library's code. verify is the TLS
// peer verification result and detail curl's text of the failure; *secure
// gets the WinHTTP secure-failure flags.
CommResult map_curl_error(CURLcode code, long verify, const char* detail, long* secure) {
  *secure = 0;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return CommTransportError(kNameNotResolved);
    case CURLE_COULDNT_CONNECT:
      return CommTransportError(kCannotConnect);
    case CURLE_OPERATION_TIMEDOUT:
      return CommTransportError(kTimeout);
    case CURLE_SSL_CONNECT_ERROR:
      *secure = kFlagChannelError;
      return CommTransportError(kSecureFailure);
    case CURLE_PEER_FAILED_VERIFICATION:
      if (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID) {
        *secure = kFlagDateInvalid;
        return CommTransportError(kCertDateInvalid);
      }
      // curl checks the name itself once the chain verified.
      if (verify == X509_V_OK || verify == X509_V_ERR_HOSTNAME_MISMATCH ||
          verify == X509_V_ERR_IP_ADDRESS_MISMATCH || strstr(detail, "target host name")) {
        *secure = kFlagCnInvalid;
        return CommTransportError(kCertCnInvalid);
      }
      *secure = kFlagInvalidCa;
      return CommTransportError(kInvalidCa);
    case CURLE_SSL_CACERT_BADFILE:
      *secure = kFlagInvalidCa;
      return CommTransportError(kInvalidCa);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return CommTransportError(kConnectionError);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return CommTransportError(kInvalidResponse);
    case CURLE_OUT_OF_MEMORY:
      return COMM_E_MEMORY;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return COMM_E_FORMAT;
    case CURLE_ABORTED_BY_CALLBACK:
      return COMM_E_ABORTED;
    default:
      return CommTransportError(kInternalError);
  }
}

// The final status as the library's code (before the completeness rule).
CommResult map_status(long status) {
  switch (status) {
    case 302:
      return COMM_E_REDIRECT;
    case 304:
      return COMM_E_NOT_MODIFIED;
    case 401:
    case 407:
      return COMM_E_AUTH;
    case 403:
      return COMM_E_CHUNK_NOT_NEEDED;
    case 404:
      return COMM_E_NOT_FOUND;
    case 410:
      return COMM_E_GONE;
  }
  if (status >= 200 && status <= 399) return COMM_OK;
  if (status >= 400 && status <= 417)
    return COMM_E_TRANSPORT + static_cast<CommResult>(status - 213);
  if (status >= 500 && status <= 505)
    return COMM_E_TRANSPORT + static_cast<CommResult>(status - 295);
  return COMM_E_TRANSPORT;
}

// ---- the URL ----

bool dotted_ipv4(const std::string& host) {
  int groups = 0, digits = 0;
  for (char c : host) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.') {
      if (!digits || ++groups > 3) return false;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0;
}

bool valid_utf8(const char* s) {
  try {
    (void)vyk::u16(s);
    return true;
  } catch (...) {
    return false;
  }
}

bool crack_url(TransportRequest* r) {
  if (!valid_utf8(r->url)) {
    printf("Failed to decode multibyte\n");
    return false;
  }
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, r->url, 0) == CURLUE_OK;
  char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  if (ok) {
    curl_url_get(u, CURLUPART_QUERY, &query, 0);
    if (strcmp(scheme, "http") == 0) {
      r->scheme = 0;
    } else if (strcmp(scheme, "https") == 0) {
      r->scheme = 1;
    } else {
      ok = false;
    }
    r->host = host;
    r->port = strtol(port, nullptr, 10);
    r->path = path;
    if (query) r->path += std::string("?") + query;
    r->literal_ipv4 = dotted_ipv4(r->host);
  } else {
    printf("Error %u in WinHttpCrackUrl.\n", 12005u);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_free(query);
  curl_url_cleanup(u);
  return ok;
}

// ---- body sinks ----

CommResult sink_write(TransportRequest* r, const char* data, size_t n) {
  switch (r->sink) {
    case Sink::discard:
      return COMM_OK;
    case Sink::stream:
      if (fwrite(data, 1, n, r->stream) != n) {
        printf("error writing file\n");
        return COMM_E_SYSTEM;
      }
      return COMM_OK;
    case Sink::memory:
      break;
  }
  if (r->length + n > r->limit) {
    log_line(r->session, 3, "reply body of %s is above its limit of %llu bytes", r->url,
             static_cast<unsigned long long>(r->limit));
    return COMM_E_FORMAT;
  }
  if (r->length + n + 1 > r->capacity) {
    size_t cap = r->capacity ? r->capacity : 4096;
    while (r->length + n + 1 > cap) cap *= 2;
    if (cap > r->limit + 1) cap = r->limit + 1;
    char* grown = static_cast<char*>(realloc(r->body, cap));
    if (!grown) return COMM_E_MEMORY;
    r->body = grown;
    r->capacity = cap;
  }
  memcpy(r->body + r->length, data, n);
  r->length += n;
  r->body[r->length] = 0;
  return COMM_OK;
}

CommResult start_inflater(TransportRequest* r) {
  int bits = 0;
  if (r->content_encoding.find("gzip") != std::string::npos) {
    log_line(r->session, 7, "gzip detected");
    bits = 47;
  } else if (r->content_encoding.find("deflate") != std::string::npos) {
    log_line(r->session, 7, "deflate detected");
    bits = -15;
  } else {
    return COMM_OK;
  }
  if (inflateInit2(&r->zs, bits) != Z_OK) return COMM_E_FORMAT;
  r->inflating = 1;
  return COMM_OK;
}

CommResult inflate_chunk(TransportRequest* r, const char* data, size_t n) {
  log_line(r->session, 7, "handling one compressed chunk ... %ld\n", static_cast<long>(n));
  r->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  r->zs.avail_in = static_cast<uInt>(n);
  char window[kWindow];
  while (r->zs.avail_in > 0 && r->inflating == 1) {
    r->zs.next_out = reinterpret_cast<Bytef*>(window);
    r->zs.avail_out = kWindow;
    const int z = inflate(&r->zs, Z_NO_FLUSH);
    if (z == Z_NEED_DICT || z == Z_DATA_ERROR || z == Z_STREAM_ERROR) {
      log_line(r->session, 3, "decompression error");
      return COMM_E_FORMAT;
    }
    if (z == Z_MEM_ERROR) return COMM_E_MEMORY;
    const size_t out = kWindow - r->zs.avail_out;
    if (out)
      if (CommResult e = sink_write(r, window, out)) return e;
    if (z == Z_STREAM_END) {
      r->body_seen_end = true;
      r->inflating = 2;
    } else if (z == Z_BUF_ERROR && out == 0) {
      break;
    }
  }
  return COMM_OK;
}

// ---- libcurl callbacks ----

size_t on_header(char* data, size_t size, size_t n, void* arg) {
  auto* r = static_cast<TransportRequest*>(arg);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new reply (after an interim one): only its own lines count.
    comm_headers_free(r->headers);
    r->headers = nullptr;
    r->headers_tail = &r->headers;
    r->content_length = -1;
    r->content_encoding.clear();
    const size_t sp = line.find(' ');
    r->status = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
  } else if (line.empty()) {
    r->header_done = r->status >= 200;
    return len;
  } else if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
    r->content_length = strtoll(line.c_str() + 15, nullptr, 10);
  } else if (strncasecmp(line.c_str(), "Content-Encoding:", 17) == 0) {
    r->content_encoding = line.substr(17);
  }
  log_line(r->session, 7, "%s", line.c_str());
  auto* node = static_cast<comm_header*>(calloc(1, sizeof(comm_header)));
  char* copy = node ? strdup(line.c_str()) : nullptr;
  if (!copy) {
    free(node);
    r->failure = COMM_E_MEMORY;
    return 0;
  }
  node->line = copy;
  *r->headers_tail = node;
  r->headers_tail = &node->next;
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* arg) {
  auto* r = static_cast<TransportRequest*>(arg);
  const size_t len = size * n;
  if (r->inflating == 0 && r->received == 0) {
    if (r->sink == Sink::memory && r->content_length > 0 &&
        static_cast<uint64_t>(r->content_length) > r->limit) {
      log_line(r->session, 3, "reply body of %s is above its limit of %llu bytes", r->url,
               static_cast<unsigned long long>(r->limit));
      r->failure = COMM_E_FORMAT;
      return 0;
    }
    if (CommResult e = start_inflater(r)) {
      r->failure = e;
      return 0;
    }
    // A body of known length is received in one buffer, never copied on.
    if (r->sink == Sink::memory && !r->inflating && r->content_length > 0 &&
        static_cast<uint64_t>(r->content_length) + 1 > r->capacity) {
      if (char* whole =
              static_cast<char*>(realloc(r->body, static_cast<size_t>(r->content_length) + 1))) {
        r->body = whole;
        r->capacity = static_cast<size_t>(r->content_length) + 1;
      }
    }
  }
  r->received += len;
  CommResult e = r->inflating ? (r->inflating == 1 ? inflate_chunk(r, data, len) : COMM_OK)
                              : sink_write(r, data, len);
  if (e) {
    r->failure = e;
    return 0;
  }
  return len;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* r = static_cast<TransportRequest*>(arg);
  const TransportOptions& o = r->session->transport_options;
  if (o.abort_check && o.abort_check(o.abort_arg)) return 1;
  if (r->progress && r->received > r->reported) {
    r->reported = r->received;
    const uint64_t total = r->content_length > 0 ? static_cast<uint64_t>(r->content_length) : 0;
    if (r->progress(r->received, total, r->progress_arg)) return 1;
  }
  return 0;
}

// ---- one request ----

TransportSession* open_session() {
  auto* t = new (std::nothrow) TransportSession;
  if (!t) return nullptr;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) {
    if (t->easy) curl_easy_cleanup(t->easy);
    if (t->multi) curl_multi_cleanup(t->multi);
    delete t;
    return nullptr;
  }
  return t;
}

void close_session(TransportSession* t) {
  if (!t) return;
  curl_easy_cleanup(t->easy);
  curl_multi_cleanup(t->multi);
  delete t;
}

void discard_session(CommSession* s) {
  close_session(s->transport);
  s->transport = nullptr;
}

// "host:port" of a proxy text, resolved through the host map when it names
// a host; empty when it cannot be reached.
std::string proxy_target(const std::string& text, const std::vector<std::string>& map) {
  std::string t = text;
  if (t.compare(0, 7, "http://") == 0) t = t.substr(7);
  while (!t.empty() && t.back() == '/') t.pop_back();
  const size_t colon = t.rfind(':');
  const std::string host = colon == std::string::npos ? t : t.substr(0, colon);
  const long port = colon == std::string::npos ? 80 : strtol(t.c_str() + colon + 1, nullptr, 10);
  if (host.empty()) return {};
  if (dotted_ipv4(host)) return host + ":" + std::to_string(port);
  for (const std::string& line : map) {
    if (!vyk::win::host_mapped({line}, host, port)) continue;
    const size_t c2 = line.find(':', line.find(':') + 1);
    const size_t c3 = line.find(':', c2 + 1);
    const std::string addr = line.substr(c2 + 1, c3 - c2 - 1);
    const std::string p = line.substr(c3 + 1);
    return (addr.empty() ? host : addr) + ":" + (p.empty() ? std::to_string(port) : p);
  }
  return {};
}

// The current connection method on the handle (under the session lock).
// *proxy gets what the request goes through ("" for none).
CommResult apply_method(TransportRequest* r, CURL* easy, const std::vector<std::string>& map,
                        std::string* proxy) {
  CommSession* s = r->session;
  std::lock_guard<std::mutex> hold(s->lock);
  const conn_method* m = s->methods.current;
  std::string text;
  std::string user, password;
  switch (m ? m->kind : -1) {
    case VYKPROXY:
      log_line(s, 7, "Using VYKPROXY connection method");
      text = s->proxy;
      if (!text.empty() && !s->proxy_credentials.empty()) {
        const size_t slash = s->proxy_credentials.find('/');
        user = s->proxy_credentials.substr(0, slash);
        if (slash != std::string::npos) password = s->proxy_credentials.substr(slash + 1);
      }
      break;
    case DIRECT:
      log_line(s, 7, "Using DIRECT connection method");
      break;
    case ADMIN:
      log_line(s, 7, "Using ADMIN connection method");
      text = vyk::win::machine_winhttp_proxy();
      break;
    case OTHER:
      log_line(s, 7, "Using OTHER (users's settings) connection method");
      text = m->proxy;
      break;
    default:
      log_line(s, 2, "Invalid conn_method!");
      return COMM_E_SYSTEM;
  }
  proxy->clear();
  if (!text.empty()) {
    *proxy = proxy_target(text, map);
    if (proxy->empty()) return CommTransportError(kNameNotResolved);
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
  if (!proxy->empty() && !user.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  comm_wipe(&password);
  return COMM_OK;
}

// Steps of one exchange on the session's handle; the result before the
// kept-connection rule.
CommResult exchange_once(TransportRequest* r, bool fresh) {
  CommSession* s = r->session;
  TransportSession* t = s->transport;
  CURL* easy = t->easy;
  curl_easy_reset(easy);  // options only: the connection cache stays

  const std::vector<std::string> map = vyk::win::host_map();
  std::string proxy;
  if (CommResult e = apply_method(r, easy, map, &proxy)) return e;
  // Without a proxy the name must be in the machine's host map.
  if (proxy.empty() && !r->literal_ipv4 && !vyk::win::host_mapped(map, r->host, r->port)) {
    log_line(s, 3, "host %s is not in the host map", r->host.c_str());
    return CommTransportError(kNameNotResolved);
  }

  // Through a proxy the proxy reaches the name.
  curl_slist* connect_to = nullptr;
  if (proxy.empty())
    for (const std::string& line : map) connect_to = curl_slist_append(connect_to, line.c_str());
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type:");
  char line[1100];
  if (r->range_start > 0) {
    snprintf(line, sizeof line, "Range: bytes=%lu-", static_cast<unsigned long>(r->range_start));
    headers = curl_slist_append(headers, line);
  }
  if (r->if_modified_since) {
    snprintf(line, sizeof line, "If-Modified-Since: %s", r->if_modified_since);
    headers = curl_slist_append(headers, line);
  }
  headers = curl_slist_append(headers, "Accept-Encoding: gzip, deflate");
  const bool compress_body = r->request_length >= 10;
  if (compress_body) headers = curl_slist_append(headers, "Content-Encoding: deflate");

  curl_easy_setopt(easy, CURLOPT_URL, r->url);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, g_agent);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, s->transport_options.connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, s->transport_options.idle_timeout_s);
  if (fresh) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  char errors[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);

  // Certificates: the machine's roots only.
  const std::string roots = vyk::win::root_store_path().string();
  curl_easy_setopt(easy, CURLOPT_CAINFO, roots.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (s->relaxed_certs) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (r->literal_ipv4) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // The sign-on's credentials, only where the caller asks for them and
  // never in clear text unless plain HTTP is the session's setting.
  std::string secret;
  if ((r->flags & kTransportCredentials) && (r->scheme == 1 || s->plain_http) &&
      !s->user_name.empty() && comm_credential_reveal(s, &secret)) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, s->user_name.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, secret.c_str());
  }
  comm_wipe(&secret);

  CommResult result = COMM_OK;
  if (r->request_length > 0) {
    const uint8_t* send = r->request_body;
    size_t send_len = r->request_length;
    if (compress_body) {
      uLongf bound = compressBound(static_cast<uLong>(r->request_length));
      r->compressed.resize(bound);
      const int z = compress2(r->compressed.data(), &bound, r->request_body,
                              static_cast<uLong>(r->request_length), Z_DEFAULT_COMPRESSION);
      if (z != Z_OK) {
        log_line(s, 3, "failed to compress with result code %d", z);
        result = COMM_E_SYSTEM;
      }
      send = r->compressed.data();
      send_len = bound;
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, send);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send_len));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, r);
  // Large reads, as the curl program makes them: fewer callbacks per MiB.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, r);

  CURLcode code = CURLE_OK;
  if (result == COMM_OK) {
    // The multi loop, so that the owner's stop is seen within a quarter second.
    curl_multi_add_handle(t->multi, easy);
    int running = 1;
    const TransportOptions& o = s->transport_options;
    bool aborted = false;
    while (running) {
      if (curl_multi_perform(t->multi, &running) != CURLM_OK) {
        code = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (!running) break;
      if (o.abort_check && o.abort_check(o.abort_arg)) {
        aborted = true;
        break;
      }
      curl_multi_poll(t->multi, nullptr, 0, 250, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    curl_multi_remove_handle(t->multi, easy);
    if (aborted) code = CURLE_ABORTED_BY_CALLBACK;

    char* ip = nullptr;
    in_addr addr{};
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
        inet_pton(AF_INET, ip, &addr) == 1)
      s->remote_address = addr.s_addr;
    else
      s->remote_address = 0;

    // A body that stops coming (stalled or cut) after a successful status
    // ends reading without its end: a partial reply, whose bytes are kept.
    const bool body_stopped = (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_RECV_ERROR) &&
                              r->header_done && r->status >= 200 && r->status < 300;
    if (r->failure) {
      result = r->failure;
    } else if (code == CURLE_OK || code == CURLE_PARTIAL_FILE || body_stopped ||
               ((code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR) && r->status > 0 &&
                r->status < 200)) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status == 0) status = r->status;
      long connect_code = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      if (connect_code == 407) status = 407;
      const bool ended = code == CURLE_OK && (r->inflating != 1 || r->body_seen_end);
      result = map_status(status);
      if (status == 204) {
        result = COMM_E_PARTIAL;
      } else if (result == COMM_OK &&
                 (!ended || (r->content_length > 0 &&
                             static_cast<uint64_t>(r->content_length) > r->received))) {
        result = COMM_E_PARTIAL;
      }
    } else {
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      long connect_code = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      long secure = 0;
      result = connect_code == 407 ? COMM_E_AUTH : map_curl_error(code, verify, errors, &secure);
      if (secure) log_line(s, 3, "Secure error: %ld", secure);
      log_line(s, 3, "request to %s failed: %s (%s)", r->url,
               *errors ? errors : curl_easy_strerror(code), CommResultText(result));
    }
  }
  if (r->inflating) inflateEnd(&r->zs);
  r->inflating = 0;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PASSWORD, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  return result;
}

// What a second attempt starts from.
void reset_reply(TransportRequest* r) {
  comm_headers_free(r->headers);
  r->headers = nullptr;
  r->headers_tail = &r->headers;
  r->status = 0;
  r->content_length = -1;
  r->content_encoding.clear();
  r->length = 0;
  if (r->body) r->body[0] = 0;
  r->received = r->reported = 0;
  r->zs = z_stream{};
  r->body_seen_end = false;
  r->failure = COMM_OK;
  r->header_done = false;
}

CommResult run_request(TransportRequest* r) {
  CommSession* s = r->session;
  if (!s->transport && !(s->transport = open_session())) return COMM_E_SYSTEM;
  if (!crack_url(r)) {
    discard_session(s);
    return COMM_E_FORMAT;
  }
  TransportSession* t = s->transport;
  r->progress = t->progress;
  r->progress_arg = t->progress_arg;
  if (!t->connected[r->scheme]) {
    t->connected[r->scheme] = true;
    t->kept[r->scheme] = false;
  }
  const bool kept = t->kept[r->scheme];
  CommResult result = exchange_once(r, false);
  if (result == COMM_OK) {
    t->kept[r->scheme] = true;
    return COMM_OK;
  }
  if (kept && result == CommTransportError(kConnectionError)) {
    // A kept-alive connection the server had closed: once more on a new one.
    t->kept[r->scheme] = false;
    reset_reply(r);
    result = exchange_once(r, true);
    if (result == COMM_OK) {
      t->kept[r->scheme] = true;
      return COMM_OK;
    }
  }
  discard_session(s);
  return result;
}

bool keeps_body(CommResult r) {
  return r == COMM_OK || r == COMM_E_CHUNK_NOT_NEEDED || r == COMM_E_REDIRECT ||
         r == COMM_E_PARTIAL;
}

// ---- the slots ----

CommResult set_user_agent(const char* agent) {
  snprintf(g_agent, sizeof g_agent, "%s", agent ? agent : "");
  return COMM_OK;
}

void end() {}

CommResult start() {
  if (g_text_key_made.load()) return COMM_OK;
  if (pthread_key_create(&g_text_key, free) != 0) return COMM_E_SYSTEM;
  g_text_key_made = true;
  return COMM_OK;
}

void thread_end() {
  if (!g_text_key_made.load()) return;
  free(pthread_getspecific(g_text_key));
  pthread_setspecific(g_text_key, nullptr);
  pthread_key_delete(g_text_key);
  g_text_key_made = false;
}

CommResult get_to_memory(CommSession* s, const char* url, char** body, uint32_t* length,
                         comm_header** headers, const char* ims, uint32_t range_start,
                         uint32_t flags, uint64_t limit) {
  *body = nullptr;
  *length = 0;
  if (headers) *headers = nullptr;
  TransportRequest r;
  r.session = s;
  r.url = url;
  r.sink = Sink::memory;
  r.limit = limit ? limit : kCommBodyLimit;
  r.if_modified_since = ims;
  r.range_start = range_start;
  r.flags = flags;
  r.capacity = 4096;
  r.body = static_cast<char*>(malloc(r.capacity));
  if (!r.body) return COMM_E_MEMORY;
  r.body[0] = 0;
  log_line(s, 6, "getting %s", url);
  const CommResult result = run_request(&r);
  if (keeps_body(result)) {
    *body = r.body;
    *length = static_cast<uint32_t>(r.length);
    if (headers)
      *headers = r.headers;
    else
      comm_headers_free(r.headers);
  } else {
    free(r.body);
    comm_headers_free(r.headers);
  }
  return result;
}

CommResult get_to_file(CommSession* s, const char* url, FILE* out, comm_header** headers) {
  if (headers) *headers = nullptr;
  TransportRequest r;
  r.session = s;
  r.url = url;
  r.sink = Sink::stream;
  r.stream = out;
  log_line(s, 6, "getting %s", url);
  const CommResult result = run_request(&r);
  if (result == COMM_OK && headers)
    *headers = r.headers;
  else
    comm_headers_free(r.headers);
  return result;
}

CommResult post(CommSession* s, const char* url, const void* body, uint32_t length, char** reply,
                uint32_t* reply_length, uint32_t flags) {
  if (reply) *reply = nullptr;
  if (reply_length) *reply_length = 0;
  TransportRequest r;
  r.session = s;
  r.url = url;
  r.request_body = static_cast<const uint8_t*>(body);
  r.request_length = length;
  r.flags = flags;
  if (reply) {
    r.sink = Sink::memory;
    r.capacity = 4096;
    r.body = static_cast<char*>(malloc(r.capacity));
    if (!r.body) return COMM_E_MEMORY;
    r.body[0] = 0;
  }
  log_line(s, 6, "posting to %s", url);
  const CommResult result = run_request(&r);
  comm_headers_free(r.headers);
  if (reply && keeps_body(result)) {
    *reply = r.body;
    if (reply_length) *reply_length = static_cast<uint32_t>(r.length);
  } else {
    free(r.body);
  }
  return result;
}

CommResult exchange(CommSession* s, const char* url, uint32_t body_length,
                    CommBodyProducer producer, CommReplyConsumer consumer, void* arg,
                    uint32_t flags) {
  char* reply = nullptr;
  uint32_t reply_length = 0;
  CommResult result = get_to_memory(s, url, &reply, &reply_length, nullptr, nullptr, 0, flags, 0);
  if (result == COMM_OK || result == COMM_E_CHUNK_NOT_NEEDED) {
    printf("accepting reply\n");
    if (CommResult c = consumer(reinterpret_cast<const uint8_t*>(reply), reply_length, result, arg))
      result = c;
    printf("accepted with status %d\n", static_cast<int>(result));
  }
  free(reply);
  if (result != COMM_OK) return result;
  std::vector<uint8_t> body(body_length);
  if (CommResult p = producer(body.data(), body_length, arg)) return p;
  return post(s, url, body.data(), body_length, nullptr, nullptr, flags);
}

void set_progress(CommSession* s, CommProgressFn fn, void* arg) {
  if (!s->transport && !(s->transport = open_session())) return;
  s->transport->progress = fn;
  s->transport->progress_arg = arg;
}

// The https entry of a "http=...;https=..." text, or the text itself when
// it names one proxy for all.
std::string user_proxy_entry(const std::string& text) {
  if (text.find('=') == std::string::npos) return text;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("; ", at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    if (item.compare(0, 6, "https=") == 0) return item.substr(6);
    at = end + 1;
  }
  return {};
}

CommResult grab_user_proxy(CommSession* s) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    log_line(s, 4, "Failed to get user's proxy settings");
    return COMM_OK;
  }
  log_line(s, 7, "grabbed proxy settings");
  std::string text;
  if (config.lpszProxy) text = user_proxy_entry(vyk::u8(config.lpszProxy));
  GlobalFree(config.lpszProxy);
  GlobalFree(config.lpszAutoConfigUrl);
  GlobalFree(config.lpszProxyBypass);
  if (text.empty()) {
    log_line(s, 7, "grabbing proxy: no proxy information available");
    return COMM_OK;
  }
  return comm_methods_add_user_proxy(s, text);
}

const CommTransportOps kHttpTransport = {
    set_user_agent, end,  start,    thread_end, open_session, close_session,   get_to_memory,
    get_to_file,    post, exchange, error_text, set_progress, grab_user_proxy,
};

}  // namespace

void comm_headers_free(comm_header* list) {
  while (list) {
    comm_header* next = list->next;
    free(list->line);
    free(list);
    list = next;
  }
}

const char* comm_header_find(const comm_header* list, const char* prefix) {
  const size_t n = strlen(prefix);
  for (; list; list = list->next)
    if (strncmp(list->line, prefix, n) == 0) return list->line + n;
  return nullptr;
}

const char* comm_header_last_modified(const comm_header* list) {
  return comm_header_find(list, "Last-Modified: ");
}

const char* comm_header_location(const comm_header* list) {
  const char* v = comm_header_find(list, "Location:");
  return v && *v ? v + 1 : v;
}

const CommTransportOps* comm_http_transport() { return &kHttpTransport; }

const CommTransportOps* comm_transport() {
  const CommTransportOps* ops = g_ops.load();
  return ops ? ops : &kHttpTransport;
}

void comm_set_transport(const CommTransportOps* ops) { g_ops = ops; }

void comm_user_agent(const char* token, char out[100]) {
  snprintf(out, 100, "%s (%s; rv: %d)", token ? token : "ROZUDEV/1.0", "Windows", 12910);
}

const char* CommResultText(CommResult code) {
  switch (CommResultClass(code)) {
    case 0:
      return "OK";
    case COMM_E_MEMORY:
      return "Memory Error";
    case COMM_E_SYSTEM:
      return "System Error";
    case COMM_E_TRANSPORT:
      return comm_transport()->error_text(code & 0xFF);
    case COMM_E_SIGN_ON:
      return "Could not sign on to server";
    case COMM_E_FORMAT:
      return "Invalid record format";
    case COMM_E_AUTH:
      return "Authentication error";
    case COMM_E_VERIFY:
      return "Cannot verify message or update";
    case COMM_E_NOT_FOUND:
      return "Object not found";
    case COMM_E_CHUNK_NOT_NEEDED:
      return "The chunk is not needed by the server";
    case COMM_E_ABORTED:
      return "Operation aborted by callback";
    case COMM_E_CHUNK_SKIPPED:
      return "Chunk skipped";
    case COMM_E_REDIRECT:
      return "Redirect received";
    case COMM_E_PARTIAL:
      return "File downloaded only partially";
    case COMM_E_UPDATE_KEY:
      return "Cannot verify update with the special update key";
  }
  return "Unknown ROZUDEV error";
}
