// Software tracing: classic providers and trace messages, written to the
// machine's trace sink (VYK_ROOT/log/wpp.txt, one line per message).
//
// A provider is enabled from the registry, once, when it registers:
// HKLM\SYSTEM\CurrentControlSet\Control\WMI\Autologger\VykTrace\{GUID} with
// "Enabled" (DWORD, nonzero), "EnableFlags" and "EnableLevel" (DWORDs). An
// enabled provider's callback is called with EVENT_CONTROL_CODE_ENABLE_PROVIDER
// and a pointer to its logger handle, a TRACEHANDLE whose bytes are a
// TRACE_ENABLE_CONTEXT; WmiQueryTraceInformation reads flags and level out of
// such a handle. Whether a trace point fires is the driver's decision.
#pragma once
#include "platform/base/guid.h"
#include "platform/kernel/io.h"

using LPCGUID = const GUID*;
using REGHANDLE = ULONGLONG;
using PREGHANDLE = REGHANDLE*;
using TRACEHANDLE = ULONG64;
using PTRACEHANDLE = TRACEHANDLE*;

struct TRACE_ENABLE_CONTEXT {
  USHORT LoggerId;
  UCHAR Level;
  UCHAR InternalFlag;
  ULONG EnableFlags;
};
static_assert(sizeof(TRACE_ENABLE_CONTEXT) == sizeof(TRACEHANDLE));

constexpr UCHAR EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
constexpr UCHAR EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
using ETW_CLASSIC_CALLBACK = void(LPCGUID guid, UCHAR control_code, PVOID enable_context,
                                  PVOID callback_context);
using PETW_CLASSIC_CALLBACK = ETW_CLASSIC_CALLBACK*;

NTSTATUS EtwRegisterClassicProvider(LPCGUID provider, ULONG type, PETW_CLASSIC_CALLBACK callback,
                                    PVOID context, PREGHANDLE handle);
NTSTATUS EtwUnregister(REGHANDLE handle);

// The arguments after number are pairs (PVOID data, SIZE_T length), ended by
// a null pointer. STATUS_INVALID_HANDLE for a logger no provider was given.
NTSTATUS WmiTraceMessage(TRACEHANDLE logger, ULONG flags, LPCGUID message_guid, USHORT number, ...);

enum TRACE_INFORMATION_CLASS {
  TraceIdClass = 0,
  TraceHandleClass = 1,
  TraceEnableFlagsClass = 2,
  TraceEnableLevelClass = 3,
};
// buffer points to a TRACEHANDLE; flags go out as a ULONG, the level as a UCHAR.
NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS info_class, PVOID info, ULONG length,
                                  PULONG required, PVOID buffer);

// WMI registration of a device, for drivers that trace without
// WmiTraceMessage. Accepted and recorded; this machine has no WMI that
// would enable such a provider, so IoWMIWriteEvent writes what it is given.
constexpr ULONG WMIREG_ACTION_REGISTER = 1;
constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
constexpr ULONG WMIREG_FLAG_CALLBACK = 0x80000000;
NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action);
struct WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  ULONG64 HistoricalContext;
  LARGE_INTEGER TimeStamp;
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
static_assert(sizeof(WNODE_HEADER) == 48);
// The node's bytes past its header go to the sink under its GUID.
NTSTATUS IoWMIWriteEvent(PVOID wnode_event_item);
