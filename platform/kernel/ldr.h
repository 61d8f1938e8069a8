// Driver modules: exports and imports by ordinal, loading drivers of a
// service key, and the routines a driver looks up by name.
//
// A driver module that exports functions to other drivers publishes
//   extern "C" const VYK_EXPORT_TABLE VykExportTable;
// and one that imports them publishes
//   extern "C" const VYK_IMPORT_TABLE VykImportTable;
// whose slots the kernel host's loader fills before the importer's
// DriverEntry runs, from the modules loaded before it (matched by driver
// name, ".sys" ignored, case-insensitively). An import that cannot be bound
// fails the importer's load (STATUS_DLL_NOT_FOUND for a module that is not
// loaded, STATUS_DRIVER_ORDINAL_NOT_FOUND for an ordinal it does not export)
// and the kernel log names it.
#pragma once
#include "platform/kernel/ktypes.h"

struct VYK_EXPORT {
  USHORT Ordinal;
  PVOID Address;
};
struct VYK_EXPORT_TABLE {
  ULONG Count;
  const VYK_EXPORT* Entries;
};
struct VYK_IMPORT {
  PCSTR Module;  // "vykmon.sys"
  USHORT Ordinal;
  PVOID* Slot;
};
struct VYK_IMPORT_TABLE {
  ULONG Count;
  const VYK_IMPORT* Entries;
};

// The driver of the service key ("\Registry\Machine\System\CurrentControlSet
// \Services\NAME"), through the same loader as the boot drivers: its
// DriverEntry runs before this returns. STATUS_IMAGE_ALREADY_LOADED when it is
// loaded.
NTSTATUS ZwLoadDriver(PUNICODE_STRING service_key);
// Runs the driver's unload routine and takes its module away;
// STATUS_INVALID_DEVICE_REQUEST for a driver without one (it stays).
NTSTATUS ZwUnloadDriver(PUNICODE_STRING service_key);

// The address of a kernel routine by name, or null. The names known are
// those drivers look up at run time (tracing, the version, stack expansion).
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name);

// Version 6.1, build 7601 (a 64-bit NT 6 kernel); not a checked build.
BOOLEAN PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING csd_version);
