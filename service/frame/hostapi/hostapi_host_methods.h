// The host methods of IHostAPIVYK (uploads, injected commands, user
// policy, settings, the metric, suspicious files, updates and restore
// providers), registered by the server object with the others.
#pragma once
#include <functional>
#include <span>
#include <vector>

#include "platform/com/server.h"

class COMApiHandlerImplGeneric;

struct HostMethod {
  const char* name;
  std::function<HRESULT(std::span<VARIANT>)> body;
};
std::vector<HostMethod> HostMethods(COMApiHandlerImplGeneric& handler);
