// Filter attachment, PnP, power, flush, create and pass-through of every
// device, and the per-device record's set-up.
#pragma once
#include "drivers/vyksystem/volume_state.h"

namespace vyksystem {

NTSTATUS MC_AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);
// Attaches the whole-disk filter once; g_Driver.WholeDiskFilter afterwards.
NTSTATUS MC_AttachBootDevice(PDRIVER_OBJECT driver);
NTSTATUS MC_DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_DispatchPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_DispatchFlush(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_DispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_PassThrough(PDEVICE_OBJECT device, PIRP irp);
// Sends the request down and waits for it; the caller completes it.
NTSTATUS MC_ForwardAndWait(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_DeviceUsage(PDEVICE_OBJECT device, PIRP irp);
// Letter, geometry and system-volume recognition once the volume is online.
void MC_VolumeOnlineComplete(VolumeState* volume);
// True for the devices the driver creates for itself (control, direct
// volume, virtual partition), false for filters.
bool MC_IsControlDevice(PDEVICE_OBJECT device);
// Direct-volume and virtual-partition devices: they queue to their worker.
bool MC_IsQueuedDevice(PDEVICE_OBJECT device);
// Volume filters (kinds 4 and 6) and the whole-disk filter (kind 5).
bool MC_IsFilter(const VolumeState* state);
// Sets up a fresh extension: kind, device, events, locks and list heads.
void MC_InitVolumeState(PDEVICE_OBJECT device, ULONG kind);
// Frees the extension's buffers (names, saved sector) before the device goes.
void MC_FreeVolumeState(VolumeState* state);

}  // namespace vyksystem
