// The file monitor's side of the engine it hosts: the helpers it lends the
// engine driver (EngineHelpers) and the scan step that runs one scan of a
// file through its FileAccessOps. The engine's registration, use counting
// and the verdict attributes live with the provider object.
#pragma once
#include "drivers/common/engine.h"

namespace vyk::vykmonf {

// The nine helpers, then 40 zero bytes.
void FillEngineHelpers(drivers::EngineHelpers* helpers);

// Kernel stack a helper needs left before the engine may descend further.
constexpr ULONG_PTR kScanStackReserve = 6144;

// A verdict as the scan step starts it: nothing found (kind 1, accuracy -1),
// both strings empty over the record's own buffers.
void ResetScanVerdict(drivers::VerdictRecord* verdict);
// Points the strings at the record's own buffers (after a copy).
void RepointVerdict(drivers::VerdictRecord* verdict);

// One scan: the verdict (or null for the type only) is reset and the type
// code set to -1; a file whose size is 0 or cannot be had is not handed to
// the engine. The engine's answer, else STATUS_SUCCESS for an empty file or
// the size query's failure.
LONG ScanStep(const drivers::EngineInterface* engine, const drivers::FileAccessOps* ops,
              PVOID context, drivers::VerdictRecord* verdict, LONG* type_code,
              const char16_t* base_name, drivers::ScanOptions* options);

// The characters after the last backslash (the whole name when it has none
// at position 1 or later); name must be NUL-terminated past its length.
const char16_t* BaseName(const UNICODE_STRING& name);

}  // namespace vyk::vykmonf
