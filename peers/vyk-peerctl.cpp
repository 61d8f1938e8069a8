// vyk-peerctl install [--test-control]: installs the stand-in drivers into
// the machine at VYK_ROOT (they load at its next boot).
// vyk-peerctl PEER COMMAND [ARG...]: test control of a stand-in driver of
// the machine at VYK_ROOT (root or the admin group). PEER is vykmon or
// vykavd. Commands:
//   dump state|requests|section|data    (section: the raw bytes)
//   emit HEX...          queue messages into the channel (vykmon)
//   emit-bad cycle|outside|length|short  a malformed chain (vykmon)
//   report TID PID START IMAGE OBJECT   judge an operation (vykmon)
//   verdicts [OBJECT NAME TYPE ACCURACY]...  (vykmon)
//   processes [PID START PATH FLAGS]...      (vykmon)
//   notice TEXT | notice raw HEX        (vykavd, while enabled)
//   fail-next CODE       the next request with this control code fails
//   refuse-version 1|0   (vykmon)
#include <cstdio>
#include <string>
#include <vector>

#include "peers/control_client.h"
#include "peers/install.h"
#include "platform/base/machine.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "install") {
    const bool control = argc == 3 && std::string(argv[2]) == "--test-control";
    if (argc > 3 || (argc == 3 && !control)) {
      std::fprintf(stderr, "usage: vyk-peerctl install [--test-control]\n");
      return 2;
    }
    std::string error;
    if (!vyk::peers::install_peers(vyk::machine_root(), vyk::peers::module_folder(), control,
                                   &error)) {
      std::fprintf(stderr, "vyk-peerctl: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: vyk-peerctl vykmon|vykavd COMMAND [ARG...]\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string reply;
  const bool ok = vyk::peers::peer_control(argv[1], args, &reply);
  std::fwrite(reply.data(), 1, reply.size(), ok ? stdout : stderr);
  if (!ok && (reply.empty() || reply.back() != '\n')) std::fputc('\n', stderr);
  return ok ? 0 : 1;
}
