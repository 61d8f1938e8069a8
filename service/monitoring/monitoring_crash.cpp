// The crash path: placeholder until the signal-safe sender is in place.
#include "service/monitoring/monitoring.h"

void InstallMonitoringCrashHandler(Monitoring&) {}
