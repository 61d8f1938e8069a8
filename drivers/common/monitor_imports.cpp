// The slots of the core monitoring driver's exports in an importing driver;
// the loader fills them before the driver's entry runs.
#include "drivers/common/monitor.h"

vyk::drivers::MON_RegisterProvider_t* MON_RegisterProvider = nullptr;
vyk::drivers::MON_ReportEvent_t* MON_ReportEvent = nullptr;
vyk::drivers::MON_Allocate_t* MON_Allocate = nullptr;
vyk::drivers::MON_Release_t* MON_Release = nullptr;
vyk::drivers::MON_Teardown_t* MON_Teardown = nullptr;
vyk::drivers::MON_GetThreadSettings_t* MON_GetThreadSettings = nullptr;
