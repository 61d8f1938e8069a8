// The core service and the management server's stand-in on a booted
// machine, for the suites that exchange with it: the stand-in reached
// through "ConnectTo" with its CA in the machine's root store (the backup
// server is 127.0.0.2), its queue, its request log, and fetches on demand.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/service_machine.h"
#include "tests/support/commserver.h"
#include "tests/support/run.h"

namespace e2e {

using vyk::test::CommServer;

inline constexpr char kHost[] = "comm.karvesto.net";
inline constexpr char kBackup[] = "127.0.0.2";

inline std::string Hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// XDR pieces for the bodies the tests queue.
inline std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
inline std::string Be64(int64_t v) {
  return Be32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32)) +
         Be32(static_cast<uint32_t>(v));
}
inline std::string XdrString(const std::string& t) {
  return Be32(static_cast<uint32_t>(t.size())) + t + std::string((4 - t.size() % 4) % 4, '\0');
}

// A user message (command 300) for place 1.
inline std::string UserMessage(int64_t id, const std::string& content) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return Be64(id) + XdrString("approved") + XdrString(content) + Be64(now - 60000) +
         Be64(now + 86400000) + Be32(1) + Be64(86400000) + Be32(1) + Be32(1);
}

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CommMachineBase : public ServiceMachine {
 protected:
  // Boots a machine of that prefix with the service program given and the
  // stand-in reached as the product's servers.
  static void StartWithServer(const std::string& prefix, const std::string& program = "vykmon") {
    server_ = new CommServer;
    Start(prefix, {}, false, program, [] { setup_error_ = Prepare(); });
  }
  // The stand-in, the machine's way to it and its version numbers.
  static std::string Prepare() {
    {
      std::string why = server_->Start(top_ / "commserver", kBackup, 1800);
      if (!why.empty()) return why;
      // The machine's version numbers, which the configuration report carries.
      const std::string version = "'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion'";
      int st = 0;
      for (const char* v : {" CurrentMajorVersionNumber DWORD 10",
                            " CurrentMinorVersionNumber DWORD 0", " CurrentBuildNumber SZ 19045"}) {
        Reg("set " + version + v, &st);
        if (st != 0) return std::string("cannot set the version numbers");
      }
      std::vector<std::string> lines = vyk::test::comm_server_connect_lines(*server_, {kHost});
      lines.push_back(std::string(kBackup) + ":443:" + kBackup + ":" +
                      std::to_string(server_->https_port()));
      lines.push_back(std::string(kBackup) + ":80:" + kBackup + ":" +
                      std::to_string(server_->http_port()));
      vyk::test::set_connect_to(dir_, lines);
      std::ofstream out(dir_ / "security" / "roots.pem", std::ios::binary | std::ios::app);
      out << vyk::test::read_all(server_->ca_file());
      return out.good() ? std::string() : std::string("cannot write the root store");
    }
  }
  static void TearDownTestSuite() {
    Stop();
    delete server_;
    server_ = nullptr;
  }

  static std::string ClientId() {
    static std::string id;
    if (id.empty()) {
      std::smatch m;
      const std::string out = HostApi("GetClientID");
      if (std::regex_search(out, m, std::regex("[0-9A-Fa-f]{32}"))) id = m.str();
    }
    return id;
  }
  static void Control(const Json::Value& request) { server_->Control(request); }
  static void Tamper(const char* mode) {
    Json::Value t;
    t["op"] = "tamper";
    if (mode) t["mode"] = mode;
    Control(t);
  }
  static void Queue(const std::string& body, int command = 300, const std::string& group = "",
                    int64_t expiration = 0) {
    Json::Value q;
    q["op"] = "queue";
    if (group.empty())
      q["client"] = ClientId();
    else
      q["group"] = group;
    q["message"]["command"] = command;
    q["message"]["body_hex"] = Hex(body);
    if (expiration) q["message"]["expiration"] = static_cast<Json::Int64>(expiration);
    Control(q);
  }
  // Log entries of the stand-in whose path holds part.
  static std::vector<Json::Value> Requests(const std::string& part, int since = 0) {
    std::vector<Json::Value> out;
    for (const auto& e : server_->Log(since))
      if (e["path"].asString().find(part) != std::string::npos) out.push_back(e);
    return out;
  }
  static int LogSize() { return static_cast<int>(server_->Log().size()); }
  static int Count(const std::string& text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static bool WaitLog(const std::string& text, int count = 1, int ms = 120000) {
    return vyk::test::wait_for([&] { return Count(text) >= count; }, ms);
  }
  // The time of the service's last successful (0xFFFF0002) or failed
  // (0xFFFF0003) fetch, as GetProductState reads them.
  static int64_t Time(int32_t id) {
    const std::string out = HostApi("GetProductState 'i4[]:" + std::to_string(id) + "'");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("bstr:\"?(-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }
  static int64_t LastSuccessful() { return Time(-65534); }
  static int64_t LastFailed() { return Time(-65533); }
  // One fetch on demand; true once it ended (one of the two times moved).
  static bool SendAndReceive() {
    const int64_t ok = LastSuccessful(), failed = LastFailed();
    if (HostApi("SendAndReceive").rfind("hr 0x00000000", 0) != 0) return false;
    return vyk::test::wait_for([&] { return LastSuccessful() != ok || LastFailed() != failed; },
                               180000);
  }
  static std::string Messages(int place = 1) {
    return HostApi("GetMessageList 'i4[]:" + std::to_string(place) + "' i8:0");
  }
  static std::string StopTheService() {
    std::string out = vyk::test::run_command(Tool("vyk-sc") + " stop VYKMONBL 2>&1");
    vyk::test::wait_for(
        [&] {
          return vyk::test::run_command(Tool("vyk-sc") + " query VYKMONBL 2>&1").find("STOPPED") !=
                 std::string::npos;
        },
        60000);
    return out;
  }
  static std::string StartTheService() {
    return vyk::test::run_command(Tool("vyk-sc") + " start VYKMONBL 2>&1");
  }
  static std::string Restart() { return StopTheService() + StartTheService(); }

  void TearDown() override {
    if (const char* keep = getenv("VYK_KEEP_COMM_LOG")) std::ofstream(keep) << Log();
  }

  static inline CommServer* server_ = nullptr;
};

}  // namespace e2e
