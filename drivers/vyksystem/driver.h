// The routines of the vyksystem driver that its files call on each other.
// All of them take and answer NTSTATUS unless noted; "volume" arguments are
// the VolumeState of a filter device. Unless a routine says otherwise it must
// be called at PASSIVE_LEVEL: it builds its own request and waits for it.
#pragma once
#include <cstdarg>

#include "drivers/vyksystem/volume_state.h"  // first: the kernel headers before the records
#include "drivers/vyksystem/run_parameter.h"

// Entry point: the kernel host loads the module and calls it by this name.
// Always answers STATUS_SUCCESS; a failed step stops start-up and only the
// error log tells why.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

namespace vyksystem {

// ---- Start-up (start.cpp) ----
void MC_DriverReinitialization(PDRIVER_OBJECT driver, PVOID context, ULONG count);
// Reads, deciphers and checks the run-parameter record into g_Driver.RunParams.
// A failed read is returned; a rejected record leaves the copy as it was
// and still answers success.
NTSTATUS MC_LoadRunParameter();
// Deletes what DriverEntry made (the lookaside list, the shutdown
// notification, the control devices) and the whole-disk filter.
void MC_Unload(PDRIVER_OBJECT driver);

// ---- Filters, PnP, power and pass-through (filter.cpp) ----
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

// ---- Private requests on the control device ----
// Control-device device-control requests: the private request set
// (control.cpp).
NTSTATUS MC_DispatchControl(PDEVICE_OBJECT device, PIRP irp);
// Direct-volume and virtual-partition devices: read, write, flush and device
// control go to the device's worker (direct_volume.cpp).
NTSTATUS MC_QueueToWorker(PDEVICE_OBJECT device, PIRP irp);
// Ends the worker threads of the direct-volume and virtual-partition devices
// and of store-file partitions at the end of shutdown; their requests fail
// from then on. Idempotent.
void MC_StopDeviceWorkers();

// ---- Support routines (support.cpp) ----
// Synchronous read or write of count x 512 bytes at sector x 512 (count is
// taken modulo 2^24). iosb may be null.
NTSTATUS MC_AccessRequest(PDEVICE_OBJECT device, UCHAR major_function, PVOID buffer, ULONG first_sector,
                          ULONG sector_count, PIO_STATUS_BLOCK iosb);
NTSTATUS MC_SendDeviceIoControlByObject(PDEVICE_OBJECT device, ULONG code, PVOID input, ULONG input_length,
                                        PVOID output, ULONG output_length, ULONG_PTR* information = nullptr);
// The same, sent to "\Device\MountPointManager".
NTSTATUS MC_SendDeviceIoControlByName(ULONG code, PVOID input, ULONG input_length, PVOID output,
                                      ULONG output_length);
// A buffer-less user file-system control for the file object, sent to the
// device that holds it.
NTSTATUS MC_FileSystemCall(PFILE_OBJECT file_object, ULONG fs_control_code);
// Opens for read (shared read and write) and references the file object;
// on success the caller closes *handle and dereferences *file_object.
NTSTATUS MC_OpenFileObject(PCUNICODE_STRING name, PHANDLE handle, PFILE_OBJECT* file_object);
// The first 512 bytes of the file. A file shorter than 512 bytes answers
// STATUS_END_OF_FILE and leaves the buffer as it was.
NTSTATUS MC_ReadFile(PCUNICODE_STRING path, PVOID buffer512);
// Writes 512 bytes at offset 0.
NTSTATUS MC_WriteFile(PCUNICODE_STRING path, const void* data512);
// True when the path opens as a directory.
BOOLEAN MC_FileExists(PCUNICODE_STRING path);
NTSTATUS MC_CreateStoreFile(PCUNICODE_STRING path);
// Flushes the volume named by its link name ("\??\C:").
NTSTATUS MC_FlushVolume(VolumeState* volume);
// The link's target into target (its buffer and MaximumLength set by the
// caller); STATUS_BUFFER_TOO_SMALL when it does not fit.
NTSTATUS MC_QueryLinkTarget(PCUNICODE_STRING link_name, PUNICODE_STRING target);
// Upper-case name of the target device into volume->DeviceName.
NTSTATUS MC_QueryDeviceName(VolumeState* volume);
NTSTATUS MC_QueryObjectName(VolumeState* volume);
// IOCTL_STORAGE_GET_DEVICE_NUMBER on the system volume's lower device.
NTSTATUS MC_GetDeviceNumber(PULONG device_number, PULONG partition_number);
// Link from the device's LinkName to its DeviceName.
NTSTATUS MC_CreateLink(VolumeState* volume);
NTSTATUS MC_NotifyMountLetter(VolumeState* volume);
NTSTATUS MC_DeleteMountLetter(VolumeState* volume);
// The "Parameters" value of the service key (g_Driver.RegistryPath): at most
// sizeof(DriverParameters) bytes copied, the rest of *out left as it was.
// *copied (optional) gets the number of bytes copied.
NTSTATUS MC_ReadRegKeyValue(PCUNICODE_STRING value_name, DriverParameters* out, ULONG* copied = nullptr);
// Shows a line on the boot screen, taking the display over the first time.
void MC_BootScreenMessage(const char* format, ...);
// One 48-byte error-log entry for io_object (driver or device).
void MC_LogError(PVOID io_object, ULONG unique_value, ULONG code, NTSTATUS status);
NTSTATUS MC_CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// ---- Redirection, free space and shutdown (remap.cpp, freespace.cpp, shutdown.cpp) ----
NTSTATUS MC_DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MC_Shutdown(PDEVICE_OBJECT device, PIRP irp);
// Builds the excluded and free lists of the volume; runs before its
// protection state is set.
NTSTATUS MC_InitProtection(VolumeState* volume);
NTSTATUS MC_CleanCache();
NTSTATUS MC_ParseBootSector(VolumeState* volume);
NTSTATUS MC_QueryVolumeGeometry(VolumeState* volume);

// ---- Additional partitions (additional_partitions.cpp) ----
// Frees a protected additional partition's lists before its device goes.
NTSTATUS EPSP_Release(VolumeState* volume);

}  // namespace vyksystem
