// Start-up: the entry point, the reinitialisation routine that waits for the
// file systems, the run-parameter load and unload.
#pragma once
#include "drivers/vyksystem/volume_state.h"  // first: the kernel headers before the records

#include "drivers/vyksystem/run_parameter.h"

// Entry point: the kernel host loads the module and calls it by this name.
// Always answers STATUS_SUCCESS; a failed step stops start-up and only the
// error log tells why.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

namespace vyksystem {

void MC_DriverReinitialization(PDRIVER_OBJECT driver, PVOID context, ULONG count);
// Reads, deciphers and checks the run-parameter record into g_Driver.RunParams.
// A failed read is returned; a rejected record leaves the copy as it was
// and still answers success.
NTSTATUS MC_LoadRunParameter();
// Deletes what DriverEntry made (the lookaside list, the shutdown
// notification, the control devices) and the whole-disk filter.
void MC_Unload(PDRIVER_OBJECT driver);

}  // namespace vyksystem
