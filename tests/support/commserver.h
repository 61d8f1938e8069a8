// The management server's stand-in (peers/commserver/commserver.py) for
// tests: started in a state folder, controlled over its loopback control
// port, and killed by its pid when the object ends.
#pragma once
#include <sys/types.h>

#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vyk::test {

class CommServer {
 public:
  CommServer() = default;
  CommServer(const CommServer&) = delete;
  CommServer& operator=(const CommServer&) = delete;
  ~CommServer() { Kill(); }

  // Starts the program with its state in state (made when missing) and
  // waits for its ready file. Empty, or why it did not start. extra is
  // added to its command line.
  std::string Start(const std::filesystem::path& state, const std::string& backup = "127.0.0.2",
                    int max_seconds = 600, const std::vector<std::string>& extra = {});
  // Kills the program by its pid and reaps it, and stops the gpg-agent of
  // its key home; nothing when none runs.
  void Kill();

  pid_t pid() const { return pid_; }
  int http_port() const { return ready_["http_port"].asInt(); }
  int https_port() const { return ready_["https_port"].asInt(); }
  int proxy_port() const { return ready_["proxy_port"].asInt(); }
  int control_port() const { return ready_["control_port"].asInt(); }
  std::string ca_file() const { return ready_["ca_file"].asString(); }
  const Json::Value& ready() const { return ready_; }

  // One control request; the reply object. A refused request is a test
  // failure (and the reply holds "error").
  Json::Value Control(const Json::Value& request) const;
  // {"op": "route"} with the given fields.
  void Route(Json::Value route) const;
  // The request log from index since on.
  Json::Value Log(int since = 0) const;
  void Clear(bool log = false) const;

  // In the machine at root: "ConnectTo" maps host:443 to the HTTPS
  // listener and host:80 to the HTTP one for each host (replacing what was
  // there), and, with ca, the stand-in's CA is appended to the root store.
  void Install(const std::filesystem::path& root, const std::vector<std::string>& hosts,
               bool ca = true) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path state_;
  Json::Value ready_;
};

// The stand-in's update channels (updates.py). full: the revisions whose
// full image the list offers; patches: its (from, to) patches; key: "work"
// or "special". The files made, by name ({path, size, sha256}).
Json::Value update_list(const CommServer& server, const std::string& channel,
                        const std::vector<int>& full,
                        const std::vector<std::pair<int, int>>& patches,
                        const std::string& key = "work");
// One fault of the channel ("" clears it); file and at where it takes them.
void update_fault(const CommServer& server, const std::string& channel, const std::string& fault,
                  const std::string& file = "", int at = 0);
// The Range headers of the requests for a file of the channel, in order
// ("" for a request without one).
std::vector<std::string> update_ranges(const CommServer& server, const std::string& channel,
                                       const std::string& file);

// What to give a test's hosts: the machine's ConnectTo lines to reach the
// stand-in (helper of Install, for tests that write other lines too).
std::vector<std::string> comm_server_connect_lines(const CommServer& server,
                                                   const std::vector<std::string>& hosts);
// Replaces the machine's "ConnectTo" with lines.
void set_connect_to(const std::filesystem::path& root, const std::vector<std::string>& lines);

}  // namespace vyk::test
