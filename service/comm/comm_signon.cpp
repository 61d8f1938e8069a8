#include "service/comm/comm_signon.h"

#include <sys/time.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/comm/comm_message.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_transport.h"
#include "service/comm/digests.h"

#ifndef VYK_COMM_SECRET_PREFIX
#error "VYK_COMM_SECRET_PREFIX: the build's first fixed text of the credential"
#endif
#ifndef VYK_COMM_SECRET_SUFFIX
#error "VYK_COMM_SECRET_SUFFIX: the build's second fixed text of the credential"
#endif

const char kCommSecretPrefix[13] = VYK_COMM_SECRET_PREFIX;
const char kCommSecretSuffix[13] = VYK_COMM_SECRET_SUFFIX;
static_assert(sizeof(VYK_COMM_SECRET_PREFIX) == 13 && sizeof(VYK_COMM_SECRET_SUFFIX) == 13,
              "the fixed texts have 12 characters");

namespace {

int64_t now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + 500) / 1000;
}

int64_t now_seconds_rounded() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + 500000) / 1000000;
}

// Tokens split at CR, LF, tab and space.
std::vector<std::string> tokens(const char* text, size_t n) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\t' || c == ' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool from_hex(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(hex[i])) ||
        !isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    out->push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// The host of a Location URL: after the scheme, the longest run of letters,
// digits, '.' and '-'.
std::string location_host(const char* location) {
  std::string loc = location;
  size_t at = std::string::npos;
  if (loc.compare(0, 7, "http://") == 0) at = 7;
  if (loc.compare(0, 8, "https://") == 0) at = 8;
  if (at == std::string::npos) return {};
  size_t end = at;
  while (end < loc.size() &&
         (isalnum(static_cast<unsigned char>(loc[end])) || loc[end] == '.' || loc[end] == '-'))
    ++end;
  return loc.substr(at, end - at);
}

std::string sign_on_url(const CommSession* s) {
  return std::string(s->plain_http ? "http://" : "https://") + s->current_host + "/1/a/" +
         s->client_id;
}

void forget_sign_on(CommSession* s) {
  s->signed_on = false;
  s->user_name.clear();
  comm_wipe(&s->credential);
}

}  // namespace

CommResult comm_sign_on(CommSession* s) {
  forget_sign_on(s);
  const CommTransportOps* t = comm_transport();
  char* body = nullptr;
  uint32_t length = 0;
  comm_header* headers = nullptr;
  std::string url = sign_on_url(s);
  CommResult r = t->get_to_memory(s, url.c_str(), &body, &length, &headers, nullptr, 0,
                                  kTransportCredentials, 0);
  if (r == COMM_E_REDIRECT) {
    const char* location = comm_header_location(headers);
    const std::string host = location ? location_host(location) : std::string();
    if (!host.empty()) {
      comm_log(s, 6, "redirected: %s", host.c_str());
      s->current_host = host;
      free(body);
      body = nullptr;
      comm_headers_free(headers);
      headers = nullptr;
      url = sign_on_url(s);
      r = t->get_to_memory(s, url.c_str(), &body, &length, &headers, nullptr, 0,
                           kTransportCredentials, 0);
    }
  }
  comm_headers_free(headers);
  if (r != COMM_OK) {
    if (r != COMM_E_REDIRECT) comm_log(s, 3, "failed to fetch %s", url.c_str());
    free(body);
    return r;
  }
  const std::vector<std::string> tok = tokens(body, length);
  free(body);
  if (tok.empty()) {
    comm_log(s, 3, "no username in response");
    return COMM_E_AUTH;
  }
  s->user_name = tok[0];
  r = COMM_OK;
  if (tok.size() < 2) {
    comm_log(s, 3, "no timestamp in response");
    r = COMM_E_AUTH;
  } else {
    const int64_t server = strtoll(tok[1].c_str(), nullptr, 10);
    s->server_time_offset = server ? server * 1000 - now_ms() : 0;
    if (tok.size() < 3) {
      comm_log(s, 3, "the server did not provide the work PGP key");
      r = COMM_E_AUTH;
    }
  }
  if (r == COMM_OK) {
    comm_log(s, 6, "installing work key");
    std::vector<uint8_t> key;
    if (!from_hex(tok[2], &key)) {
      r = COMM_E_FORMAT;
    } else {
      std::string diagnostic;
      const bool ok =
          s->install_work_key && s->install_work_key(s, key.data(), key.size(), &diagnostic);
      if (!ok) {
        comm_log(s, 3, "cannot install work PGP key: %s", diagnostic.c_str());
        r = COMM_E_AUTH;
      } else {
        comm_log(s, 6, "work key installed ok");
      }
      comm_flush_diagnostics(s);
    }
  }
  if (r == COMM_OK) {
    char* secret = nullptr;
    r = s->credential_fn ? s->credential_fn(s->user_name.c_str(), s->client_id.c_str(),
                                            s->credential_arg, &secret)
                         : COMM_E_SYSTEM;
    if (r != COMM_OK) {
      comm_log(s, 3, "secret_function failed");
    } else {
      r = comm_credential_store(s, secret);
      memset(secret, 0, strlen(secret));
      free(secret);
    }
  }
  if (r != COMM_OK) {
    forget_sign_on(s);
    return r;
  }
  s->sign_on_time = comm_now(s);
  s->signed_on = true;
  return COMM_OK;
}

CommResult secret_function(const char* user_name, const char* client_id, uint32_t, char** out) {
  *out = nullptr;
  std::string text = std::string(user_name) + kCommSecretPrefix + client_id + kCommSecretSuffix;
  uint8_t digest[20];
  sha1_buffer(text.data(), text.size(), digest);
  comm_wipe(&text);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char enc[13] = {};
  for (int i = 0, o = 0; i < 9; i += 3) {
    const uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    enc[o++] = b64[(v >> 18) & 63];
    enc[o++] = b64[(v >> 12) & 63];
    enc[o++] = b64[(v >> 6) & 63];
    enc[o++] = b64[v & 63];
  }
  memset(digest, 0, sizeof digest);
  auto* buf = static_cast<char*>(calloc(13, 1));
  if (!buf) return COMM_E_MEMORY;
  memcpy(buf, enc, 10);
  memset(enc, 0, sizeof enc);
  *out = buf;
  return COMM_OK;
}

std::string comm_hex_dump(const char* title, const uint8_t* bytes, size_t length) {
  std::string out = title;
  static const char* hex = "0123456789ABCDEF";
  for (size_t at = 0; at < length; at += 16) {
    std::string line(77, ' ');
    char off[8];
    snprintf(off, sizeof off, "%06X", static_cast<unsigned>(at));
    line.replace(0, 6, off);
    const size_t n = length - at < 16 ? length - at : 16;
    for (size_t j = 0; j < n; ++j) {
      const size_t col = 8 + 3 * j + (j >= 8 ? 1 : 0);
      line[col] = hex[bytes[at + j] >> 4];
      line[col + 1] = hex[bytes[at + j] & 15];
      const uint8_t c = bytes[at + j];
      line[59 + j] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    line[58] = '|';
    line[59 + n] = '|';
    line.resize(59 + n + 1);
    line += '\n';
    out += line;
  }
  return out;
}

namespace {

CommResult post_operation(CommSession* s, void* data) {
  const auto* message = static_cast<const CommMessage*>(data);
  const std::string url = std::string(s->plain_http ? "http://" : "https://") + s->current_host +
                          "/1/p/" + s->client_id + "?ts=" + std::to_string(now_seconds_rounded());
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  CommResult r = CommMessageBytes(message, &bytes, &length);
  if (r != COMM_OK) {
    comm_log(s, 3, "failed to serialize message in CommMessageBytes");
    return r;
  }
  r = comm_transport()->post(s, url.c_str(), bytes, length, nullptr, nullptr,
                             kTransportCredentials);
  if (r != COMM_OK) {
    comm_log(s, 3, "failed to post message");
  } else if (s->dump_fn) {
    const std::string dump = comm_hex_dump("Command:\n", bytes, length);
    s->dump_fn(dump.c_str(), s->dump_arg);
  }
  free(bytes);
  return r;
}

}  // namespace

CommResult CommMessagePost(CommSession* s, const CommMessage* message) {
  return comm_run(s, post_operation, const_cast<CommMessage*>(message), 0);
}
