// The host methods of IHostAPIVYK (uploads, injected commands, user
// policy, settings, the metric, suspicious files, updates and restore
// providers), registered by the server object with the others.
#pragma once
#include <span>

#include "platform/com/server.h"

class COMApiHandlerImplGeneric;

// The body of one automation method, a function of the method's own name:
// it runs on the calling RPC thread with the call's arguments in the
// table's order, after the server object has checked the caller; what it
// throws becomes E_FAIL there.
using MethodBody = HRESULT (*)(COMApiHandlerImplGeneric& handler, std::span<VARIANT> args);

// One entry of an area's table.
struct HostMethod {
  const char* name;
  MethodBody body;
};

std::span<const HostMethod> HostMethods();
