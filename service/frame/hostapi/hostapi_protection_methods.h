// The methods of IHostAPIVYK that switch virtual mode and manage the
// partitions: protection status, restarts, the virtual and the real
// partition, file lists, formatting and additional partitions.
#pragma once
#include <span>

#include "service/frame/hostapi/hostapi_host_methods.h"

std::span<const HostMethod> ProtectionMethods();
// Waits for a running format to end (the handler's stop).
void WaitForFormatThread();
