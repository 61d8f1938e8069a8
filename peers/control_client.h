// The client of the stand-ins' test control (common/control_server.h).
#pragma once
#include <string>
#include <vector>

namespace vyk::peers {

// Sends one request to VYK_ROOT/run/<peer>-control.sock. True when the
// stand-in answered ok; *reply gets the answer (or the error text, or why
// the socket could not be reached).
bool peer_control(const std::string& peer, const std::vector<std::string>& args,
                  std::string* reply);

}  // namespace vyk::peers
