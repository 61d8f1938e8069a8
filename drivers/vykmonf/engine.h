// The antivirus engine host: the scan engine driver registers its engine
// through MONF_RegisterEngine (export ordinal 1); verdict and type
// attributes, verdicts by name, definition loads and thread notices go
// through it. Until an engine registers (EngineState::unavailable) none of
// them is answered.
#pragma once
#include "drivers/vykmonf/file_monitor.h"

namespace vyk::vykmonf {

// Takes a use of the registered engine: false while none is registered.
bool TakeEngine(FileMonitor& m);
void DropEngine(FileMonitor& m);

// Attributes 41-48 (verdict A or B) and 52 (type code) of an event of the
// later classes whose record has a file record.
void EngineAttribute(FileMonitor& m, FileEvent* event, ULONG id, AttributeValue* result);

}  // namespace vyk::vykmonf

// Export ordinal 1: an engine (non-null) registers, null unregisters.
extern "C" NTSTATUS MONF_RegisterEngine(vyk::drivers::EngineInterface* engine);
