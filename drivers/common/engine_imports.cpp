// The slot of the file monitor's export in the scan engine driver; the
// loader fills it before the driver's entry runs.
#include "drivers/common/engine_imports.h"

vyk::drivers::MONF_RegisterEngine_t* MONF_RegisterEngine = nullptr;
