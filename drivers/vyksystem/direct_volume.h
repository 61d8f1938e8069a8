// The direct-volume device: a disk device showing the system volume's real
// sectors, below the virtualization. Also the pieces it shares with the
// virtual partition device: the worker queue and the disk and mount-device
// control answers.
#pragma once
#include "drivers/vyksystem/support.h"

namespace vyksystem {

inline constexpr char16_t kDirectVolumeDeviceName[] =
    u"\\Device\\D1C1729C-E0F5-434E-8F45-903721BD551F";
// Hidden mode: user mode opens "\\.\83D7190E379A8418258E9BB516CD810F".
inline constexpr char16_t kDirectVolumeHiddenLink[] =
    u"\\DosDevices\\83D7190E379A8418258E9BB516CD810F";

// ---- Worker devices (direct volume, virtual partition) ----
// Read, write, flush and device control go to the device's worker: marked
// pending and queued (STATUS_IO_DEVICE_ERROR once the device refuses new
// requests); create and close succeed; anything else is
// STATUS_DRIVER_INTERNAL_ERROR. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS MC_QueueToWorker(PDEVICE_OBJECT device, PIRP irp);
// Takes irp onto state's queue, marked pending and cancellable, when
// admit(state, irp) holds under the queue lock; *answer is then what the
// dispatch routine returns (STATUS_PENDING, or STATUS_CANCELLED for a
// request already cancelled, which is completed). False, with the request
// left to the caller, when admit refused it. Any IRQL up to DISPATCH_LEVEL.
bool MC_QueueRequest(VolumeState* state, PIRP irp,
                     bool (*admit)(const VolumeState* state, PIRP irp), NTSTATUS* answer);
// Cancel routine of every queued request: takes it off its device's queue
// and completes it STATUS_CANCELLED.
void MC_CancelQueued(PDEVICE_OBJECT device, PIRP irp);
// The oldest queued request not being cancelled, its cancel routine
// cleared; nullptr when there is none. Takes the queue lock.
PIRP MC_DequeueRequest(VolumeState* state);
// Completes every request still queued with STATUS_IO_DEVICE_ERROR (after
// the worker has ended).
void MC_FailQueuedRequests(VolumeState* state);
// Starts routine(context) as the device's worker and waits for its ready
// event; the thread object is kept referenced in state->WorkerThread.
NTSTATUS MC_StartWorker(VolumeState* state, PKSTART_ROUTINE routine, PVOID context);
// Sets the stop flag, wakes the worker (or the cache holder) and waits for
// it to end. Nothing when no thread runs.
void MC_StopWorker(VolumeState* state);
// Ends the worker threads of the direct-volume and virtual-partition devices
// and of store-file partitions at the end of shutdown; their requests fail
// from then on. Idempotent.
void MC_StopDeviceWorkers();
// One-second waits on the semaphore until the stop flag is set, draining the
// queue through handle() after each wake; requests still queued when the
// flag is seen are drained too.
void MC_WorkerLoop(VolumeState* state,
                   void (*handle)(PDEVICE_OBJECT device, VolumeState* state, PIRP irp));
// The request dispatch of a worker-served volume device (direct volume,
// virtual partition): transfers and controls to the device's own routines.
void MC_DispatchVolumeRequest(PDEVICE_OBJECT device, VolumeState* state, PIRP irp,
                              NTSTATUS (*read_write)(PDEVICE_OBJECT device, PIRP irp),
                              NTSTATUS (*device_control)(PDEVICE_OBJECT device, VolumeState* state,
                                                         PIRP irp));

// The disk and mount-device answers of a worker device from its geometry
// and names. unique_prefix: 7 ASCII bytes, followed by the letter.
struct DiskAnswerOptions {
  const char* unique_prefix;
  bool write_protected;       // IOCTL_DISK_IS_WRITABLE
  bool short_link_below_six;  // suggested link name: short (not invalid) below 6 bytes
};
NTSTATUS MC_AnswerDiskControl(VolumeState* state, PIRP irp, const DiskAnswerOptions& options);

// The dismount of a worker device: opens it by its link name (making the
// link again once), locks and dismounts its file system, refuses new
// requests, removes its letter (unless hidden) and its link, then
// stop(device) ends the worker and deletes it. Without force it fails with
// STATUS_UNSUCCESSFUL, changing nothing, while the volume cannot be locked,
// or, when open_required, cannot be opened. trace names the caller in
// failure traces.
NTSTATUS MC_DismountWorkerDevice(PDEVICE_OBJECT device, bool force, bool open_required,
                                 const char* trace, void (*stop)(PDEVICE_OBJECT device));

// Builds name into a fresh kNameBufferBytes buffer of the counted string.
NTSTATUS MC_AllocateName(PUNICODE_STRING target, const char16_t* name);

// ---- Direct-volume device ----
// Creates the device (at most one), starts its worker and, unless hidden,
// gives it the record's drive letter.
NTSTATUS SP_Mount(const MountRecord& record);
// Locks and dismounts the file system on it, removes its letter and links,
// stops the worker and deletes the device. STATUS_UNSUCCESSFUL, with
// nothing changed, while the volume cannot be locked (files open on it).
NTSTATUS SP_Dismount(PDEVICE_OBJECT device);
NTSTATUS SP_DeviceControl(PDEVICE_OBJECT device, VolumeState* state, PIRP irp);
NTSTATUS SP_ReadWrite(PDEVICE_OBJECT device, PIRP irp);

}  // namespace vyksystem
