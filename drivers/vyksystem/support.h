// The driver's small synchronous helpers. All of them take and answer
// NTSTATUS unless noted; "volume" arguments are the VolumeState of a filter
// device. Each builds its own request and event and waits for it, so it must
// be called at PASSIVE_LEVEL, and holds no lock.
#pragma once
#include <cstdarg>

#include "drivers/vyksystem/volume_state.h"  // first: the kernel headers before the records

#include "drivers/vyksystem/run_parameter.h"

namespace vyksystem {

// Synchronous read or write of count x 512 bytes at sector x 512 (count is
// taken modulo 2^24). iosb may be null.
NTSTATUS MC_AccessRequest(PDEVICE_OBJECT device, UCHAR major_function, PVOID buffer,
                          ULONG first_sector, ULONG sector_count, PIO_STATUS_BLOCK iosb);
NTSTATUS MC_SendDeviceIoControlByObject(PDEVICE_OBJECT device, ULONG code, PVOID input,
                                        ULONG input_length, PVOID output, ULONG output_length,
                                        ULONG_PTR* information = nullptr);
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
// Writes 512 bytes at offset 0 and flushes them.
NTSTATUS MC_WriteFile(PCUNICODE_STRING path, const void* data512);
// True when the path opens as a directory.
BOOLEAN MC_FileExists(PCUNICODE_STRING path);
NTSTATUS MC_CreateStoreFile(PCUNICODE_STRING path);
// Sends a flush to the device and waits for it.
NTSTATUS MC_FlushDevice(PDEVICE_OBJECT device);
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
NTSTATUS MC_ReadRegKeyValue(PCUNICODE_STRING value_name, DriverParameters* out,
                            ULONG* copied = nullptr);
// Shows a line on the boot screen, taking the display over the first time.
void MC_BootScreenMessage(const char* format, ...);
// One 48-byte error-log entry for io_object (driver or device).
void MC_LogError(PVOID io_object, ULONG unique_value, ULONG code, NTSTATUS status);
// Sets the request's status and information and completes it; any IRQL up
// to DISPATCH_LEVEL. Answers status.
NTSTATUS MC_CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

}  // namespace vyksystem
