// The virtual partition device: a disk device backed by an image file on the
// system volume, mounted on a drive letter. The image is an excluded file,
// so what is written to the partition survives a discarded session.
#pragma once
#include "drivers/vyksystem/support.h"

namespace vyksystem {

// Creates the device "\Device\OTPVolume<letter>" for the record's letter and
// image path ("\??\" path, cut at the record's field), opens the image
// (exclusively, for as long as the device runs) and gives the device its
// letter. The image's open status on failure, with the device removed.
NTSTATUS VP_Mount(const MountRecord& record);
// Locks and dismounts the file system on it, removes the letter, stops the
// worker (which closes the image) and deletes the device. Without force,
// STATUS_UNSUCCESSFUL and nothing changed when the device cannot be opened
// or its volume not locked.
NTSTATUS VP_Dismount(PDEVICE_OBJECT device, bool force);
NTSTATUS VP_ReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS VP_DeviceControl(PDEVICE_OBJECT device, VolumeState* state, PIRP irp);

}  // namespace vyksystem
