// The scan engine driver's EngineInterface over the engine kit: definition
// sets loaded and swapped under the definitions lock, each thread's option
// word turned into the kit's options, and scans on a stack of their own
// with the engine's memory tracked per thread.
#pragma once
#include "drivers/common/engine.h"
#include "drivers/vykeng/kit.h"

namespace vyk::vykeng {

// What the driver registers with the file monitor.
drivers::EngineInterface* Interface();

// Scans run on a stack of this size (libclamav descends deep into nested
// archives; a 6-level zip needs 160 KiB, a 16-level one 512 KiB).
constexpr SIZE_T kScanStackBytes = 1 << 20;
// The type code of a file the kit scanned without telling its type.
constexpr LONG kTypeScanned = 1000;

// For tests: the tracker of the registered engine, null before Init.
class ThreadTracker;
ThreadTracker* Tracker();

}  // namespace vyk::vykeng
