// The loadable driver's own translation unit. Everything it holds comes from
// the vyksystem_driver library, linked whole; the host finds DriverEntry.
#include "drivers/vyksystem/start.h"
