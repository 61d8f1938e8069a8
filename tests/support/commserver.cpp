#include "tests/support/commserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/base/utf.h"
#include "platform/win/registry/regstore.h"
#include "tests/support/run.h"

namespace vyk::test {

namespace {

std::string source_dir() {
  const char* env = std::getenv("VYK_SOURCE_DIR");
  return env ? env : VYK_SOURCE_DIR_PATH;
}

bool parse(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(text);
  return Json::parseFromStream(b, in, out, &errs);
}

// One POST on a fresh connection; the reply's body, empty on failure.
std::string post(int port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t at = 0;
    while (at < req.size()) {
      const ssize_t n = ::send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace

std::string CommServer::Start(const std::filesystem::path& state, const std::string& backup,
                              int max_seconds, const std::vector<std::string>& extra) {
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  state_ = state;
  const std::filesystem::path ready = state / "ready.json";
  std::filesystem::remove(ready, ec);
  std::vector<std::string> argv = {
      "python3",       source_dir() + "/peers/commserver/commserver.py",
      "--state",       state.string(),
      "--ready",       ready.string(),
      "--max-seconds", std::to_string(max_seconds)};
  if (!backup.empty()) {
    argv.push_back("--backup-address");
    argv.push_back(backup);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  const std::string log = (state / "commserver.log").string();
  pid_ = ::fork();
  if (pid_ < 0) return "fork failed";
  if (pid_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp("python3", args.data());
    ::_exit(127);
  }
  const bool up = wait_for(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return std::filesystem::exists(ready);
      },
      60000);
  if (pid_ < 0) return "the stand-in ended at start: " + read_all(log);
  if (!up || !parse(read_all(ready), &ready_)) {
    Kill();
    return "the stand-in did not get ready: " + read_all(log);
  }
  return {};
}

void CommServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  // The agent that GnuPG started for the stand-in's keys outlives it.
  const std::filesystem::path home = state_ / "gnupg";
  std::error_code ec;
  if (std::filesystem::exists(home, ec))
    sh("gpgconf --homedir '" + home.string() + "' --kill gpg-agent >/dev/null 2>&1");
}

Json::Value CommServer::Control(const Json::Value& request) const {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  const std::string reply = post(control_port(), Json::writeString(w, request));
  Json::Value out;
  if (!parse(reply, &out)) {
    ADD_FAILURE() << "no answer from the stand-in's control to " << Json::writeString(w, request);
    return Json::Value(Json::objectValue);
  }
  if (out.isMember("error")) ADD_FAILURE() << "the stand-in refused: " << out["error"].asString();
  return out;
}

void CommServer::Route(Json::Value route) const {
  route["op"] = "route";
  Control(route);
}

Json::Value CommServer::Log(int since) const {
  Json::Value req;
  req["op"] = "log";
  req["since"] = since;
  return Control(req)["log"];
}

void CommServer::Clear(bool log) const {
  Json::Value req;
  req["op"] = "clear";
  req["log"] = log;
  Control(req);
}

Json::Value update_list(const CommServer& server, const std::string& channel,
                        const std::vector<int>& full,
                        const std::vector<std::pair<int, int>>& patches, const std::string& key) {
  Json::Value l;
  l["op"] = "update_list";
  l["channel"] = channel;
  l["full"] = Json::arrayValue;
  l["patches"] = Json::arrayValue;
  for (int f : full) l["full"].append(f);
  for (auto [a, b] : patches) {
    Json::Value p;
    p.append(a);
    p.append(b);
    l["patches"].append(p);
  }
  l["list_key"] = key;
  return server.Control(l)["files"];
}

void update_fault(const CommServer& server, const std::string& channel, const std::string& fault,
                  const std::string& file, int at) {
  Json::Value f;
  f["op"] = "update_fault";
  f["channel"] = channel;
  f["fault"] = fault.empty() ? Json::Value() : Json::Value(fault);
  if (!file.empty()) f["file"] = file;
  if (at) f["at"] = at;
  server.Control(f);
}

std::vector<std::string> update_ranges(const CommServer& server, const std::string& channel,
                                       const std::string& file) {
  std::vector<std::string> out;
  for (const auto& e : server.Log()) {
    if (e["path"].asString() != "/1/b/" + channel + "/" + file) continue;
    std::string range;
    for (const auto& h : e["headers"])
      if (h.asString().rfind("Range: ", 0) == 0) range = h.asString().substr(7);
    out.push_back(range);
  }
  return out;
}

std::vector<std::string> comm_server_connect_lines(const CommServer& server,
                                                   const std::vector<std::string>& hosts) {
  std::vector<std::string> lines;
  for (const std::string& h : hosts) {
    lines.push_back(h + ":443:127.0.0.1:" + std::to_string(server.https_port()));
    lines.push_back(h + ":80:127.0.0.1:" + std::to_string(server.http_port()));
  }
  return lines;
}

void set_connect_to(const std::filesystem::path& root, const std::vector<std::string>& lines) {
  uint32_t err = 0;
  auto store = vyk::reg::Store::open(root / "registry.db", &err);
  ASSERT_TRUE(store) << "registry of " << root << ": " << err;
  vyk::reg::KeyId key = 0;
  ASSERT_EQ(store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                              vyk::reg::View::k64, &key),
            0u);
  std::vector<std::u16string> items;
  for (const std::string& l : lines) items.push_back(vyk::u16(l));
  ASSERT_EQ(store->set_value(key, u"ConnectTo", REG_MULTI_SZ, vyk::reg::multi_sz_data(items)), 0u);
}

void CommServer::Install(const std::filesystem::path& root, const std::vector<std::string>& hosts,
                         bool ca) const {
  set_connect_to(root, comm_server_connect_lines(*this, hosts));
  if (!ca) return;
  std::error_code ec;
  std::filesystem::create_directories(root / "security", ec);
  std::ofstream out(root / "security" / "roots.pem", std::ios::binary | std::ios::app);
  out << read_all(ca_file());
  ASSERT_TRUE(out.good()) << "cannot append the CA to " << root / "security" / "roots.pem";
}

}  // namespace vyk::test
