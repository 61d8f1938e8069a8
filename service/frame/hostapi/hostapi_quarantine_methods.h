// The quarantine methods of IHostAPIVYK (listing, cleaning, restoring and
// quarantining detection messages, at once or through the monitoring
// handler's queue), registered by the server object with the others.
#pragma once
#include <span>

#include "service/frame/hostapi/hostapi_host_methods.h"

std::span<const HostMethod> QuarantineMethods();
