// The scan methods of IHostAPIVYK: the full scan's thread marks and its
// handler's mode, the quick, update and snapshot scans with their cancels,
// and the progress marker.
#pragma once
#include <cstdint>
#include <span>

#include "service/frame/hostapi/hostapi_host_methods.h"

std::span<const HostMethod> ScanMethods();

// How long StartFullScan waits for its handler (60000 ms; tests shorten it).
void SetFullScanWaitMs(uint32_t ms);
