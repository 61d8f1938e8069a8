// Software tracing of a monitoring driver: one control GUID, numbered trace
// points guarded by a flag bit and a level, no message texts. On systems
// after version 5 the driver registers a classic provider
// (EtwRegisterClassicProvider) and writes through WmiTraceMessage, both
// looked up by name; before, it registers with WMI and writes event nodes.
#pragma once
#include <atomic>
#include <cstring>

#include "platform/kernel/ntddk.h"
#include "platform/kernel/wmi.h"

namespace vyk::drivers {

class DriverTracing {
 public:
  explicit DriverTracing(const GUID& guid) : guid_(guid) {}

  void Start() {
    message_ = reinterpret_cast<TraceMessage_t*>(Routine(u"WmiTraceMessage"));
    query_ = reinterpret_cast<QueryTrace_t*>(Routine(u"WmiQueryTraceInformation"));
    auto* version = reinterpret_cast<GetVersion_t*>(Routine(u"PsGetVersion"));
    ULONG major = 0;
    if (version) version(&major, nullptr, nullptr, nullptr);
    if (message_ && major > 5) {
      EtwRegisterClassicProvider(&guid_, 0, Control, this, &etw_);
    } else {
      wmi_ = NT_SUCCESS(
          IoWMIRegistrationControl(&control_, WMIREG_ACTION_REGISTER | WMIREG_FLAG_CALLBACK));
    }
  }

  void Stop() {
    if (etw_) EtwUnregister(etw_);
    if (wmi_) IoWMIRegistrationControl(&control_, WMIREG_ACTION_DEREGISTER);
    etw_ = 0;
    wmi_ = false;
    enabled_ = false;
  }

  void Trace(USHORT point, ULONG flag, UCHAR level, ULONG value) {
    if (!enabled_ || !(flags_ & flag) || level_ < level) return;
    if (message_) {
      message_(logger_, 0, &guid_, point, &value, sizeof value, nullptr);
      return;
    }
    struct {
      WNODE_HEADER header;
      USHORT point;
      ULONG value;
    } node{};
    node.header.BufferSize = sizeof node;
    node.header.Guid = guid_;
    node.point = point;
    node.value = value;
    IoWMIWriteEvent(&node);
  }

 private:
  using TraceMessage_t = NTSTATUS(TRACEHANDLE, ULONG, LPCGUID, USHORT, ...);
  using QueryTrace_t = NTSTATUS(TRACE_INFORMATION_CLASS, PVOID, ULONG, PULONG, PVOID);
  using GetVersion_t = BOOLEAN(PULONG, PULONG, PULONG, PUNICODE_STRING);

  static PVOID Routine(const char16_t* name) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, name);
    return MmGetSystemRoutineAddress(&u);
  }

  static void Control(LPCGUID, UCHAR code, PVOID enable_context, PVOID self) {
    auto* t = static_cast<DriverTracing*>(self);
    if (code != EVENT_CONTROL_CODE_ENABLE_PROVIDER || !enable_context) {
      t->enabled_ = false;
      return;
    }
    std::memcpy(&t->logger_, enable_context, sizeof t->logger_);
    if (t->query_) {
      t->query_(TraceEnableFlagsClass, &t->flags_, sizeof t->flags_, nullptr, &t->logger_);
      t->query_(TraceEnableLevelClass, &t->level_, sizeof t->level_, nullptr, &t->logger_);
    }
    t->enabled_ = true;
  }

  GUID guid_;
  TraceMessage_t* message_ = nullptr;
  QueryTrace_t* query_ = nullptr;
  REGHANDLE etw_ = 0;  // registered through EtwRegisterClassicProvider
  bool wmi_ = false;   // registered through IoWMIRegistrationControl
  std::atomic<bool> enabled_{false};
  TRACEHANDLE logger_ = 0;
  ULONG flags_ = 0;
  UCHAR level_ = 0;
  DEVICE_OBJECT control_{};  // what the WMI registration names
};

}  // namespace vyk::drivers
