// The core monitoring driver (vykmon.sys) as the monitoring and scan engine
// drivers see it: its six exports, imported by ordinal, the provider
// interface a monitoring driver registers with it, and the event frames and
// attributes they exchange.
//
// A driver that imports the exports compiles drivers/common/monitor_imports.cpp
// and lists VYK_MON_IMPORT_ENTRIES in its VykImportTable (ldr.h).
#pragma once
#include "platform/kernel/ntddk.h"

namespace vyk::drivers {

// The high 32 bits of a provider's event word.
constexpr ULONG EVENT_SOURCE_FILE = 2;
constexpr ULONG EVENT_SOURCE_NETWORK = 4;
constexpr ULONG64 MakeEventWord(ULONG source, ULONG class_mask) {
  return static_cast<ULONG64>(source) << 32 | class_mask;
}

// Built on the reporter's stack; valid only during MON_ReportEvent. The
// provider's body follows it directly in memory.
struct MonitorEventFrame {
  ULONG event_class;  // one class bit
  ULONG source;       // EVENT_SOURCE_*
  PVOID body;
};

enum AttributeValueType : ULONG {
  ATTRIBUTE_NONE = 0,
  ATTRIBUTE_UINT32 = 1,
  ATTRIBUTE_WSTRING = 6,  // value: PUNICODE_STRING
  ATTRIBUTE_UINT64 = 7,
  ATTRIBUTE_ADDRESS = 9,
  ATTRIBUTE_ID = 11,      // a process or thread id
  ATTRIBUTE_DIGEST = 12,  // value: pointer to the digest's bytes
};
struct AttributeValue {
  ULONG type;  // AttributeValueType; ATTRIBUTE_NONE: no answer
  ULONG64 value;
};

// Attributes the core driver asks of every event (EventAttributeId).
enum EventAttributeId : ULONG {
  ATTRIBUTE_TIME = 2,
  ATTRIBUTE_PROCESS_ID = 3,
  ATTRIBUTE_THREAD_ID = 4,
  ATTRIBUTE_DESIRED_ACCESS = 5,
  ATTRIBUTE_DISPOSITION = 33,
  ATTRIBUTE_CREATE_OPTIONS = 34,
  ATTRIBUTE_NAME = 35,
  ATTRIBUTE_CONTENT_MD5 = 36,
  ATTRIBUTE_DIGEST_RECORD = 37,
  ATTRIBUTE_FILE_SIZE = 38,
  ATTRIBUTE_DESTINATION = 39,
  ATTRIBUTE_FILE_ATTRIBUTES = 40,
  ATTRIBUTE_VERDICT_KIND = 41,
  ATTRIBUTE_VERDICT_ACCURACY = 42,
  ATTRIBUTE_DETECTION_NAME = 43,
  ATTRIBUTE_DETECTED_OBJECT = 44,
  ATTRIBUTE_VERDICT_KIND_B = 45,
  ATTRIBUTE_VERDICT_ACCURACY_B = 46,
  ATTRIBUTE_DETECTION_NAME_B = 47,
  ATTRIBUTE_DETECTED_OBJECT_B = 48,
  ATTRIBUTE_EXECUTABLE_MD5 = 49,
  ATTRIBUTE_WRITABLE_MD5 = 50,
  ATTRIBUTE_READ_ONLY_MD5 = 51,
  ATTRIBUTE_TYPE_CODE = 52,
  ATTRIBUTE_MODIFIED = 53,
  ATTRIBUTE_DEVICE_TYPE = 54,
  ATTRIBUTE_DEVICE_CHARACTERISTICS = 55,
  // Network events: each a pointer to a NetAddress; the core driver takes
  // what the id stands for (address, port) from it.
  ATTRIBUTE_LOCAL_ADDRESS = 58,
  ATTRIBUTE_REMOTE_ADDRESS = 59,
  ATTRIBUTE_LOCAL_PORT = 62,
  ATTRIBUTE_REMOTE_PORT = 63,
  ATTRIBUTE_LOCAL_ENDPOINT = 64,
};

// The network provider's endpoint (attributes 58-64).
struct NetAddress {
  UCHAR address[16];  // IPv4 in the first 4 bytes; network order
  USHORT port;        // host order
  USHORT family;      // 2 IPv4, 23 IPv6, 0 until known
};
static_assert(sizeof(NetAddress) == 20);
constexpr USHORT NET_FAMILY_IPV4 = 2;
constexpr USHORT NET_FAMILY_IPV6 = 23;

// What a monitoring driver registers. Its object begins with this interface;
// the core driver may call any slot from registration to unregistration.
class MonitorProvider {
 public:
  // Events are reported while enabled is nonzero and the class bit is in
  // the mask word's low 32 bits.
  virtual NTSTATUS SetEventMask(LONG enabled, ULONG64 mask_word) = 0;
  virtual void GetAttribute(MonitorEventFrame* frame, ULONG id, AttributeValue* result) = 0;
  virtual NTSTATUS Reserved() = 0;
  virtual PVOID GetParameterAddress(MonitorEventFrame* frame, LONG kind) = 0;
  virtual NTSTATUS Request(LONG code, ULONG_PTR a, ULONG_PTR b) = 0;
  virtual NTSTATUS ThreadNotify(HANDLE thread_id, LONG kind, BOOLEAN created) = 0;
  // Tears the object down; with bit 0 it is also given back.
  virtual PVOID Destroy(LONG flags) = 0;

 protected:
  ~MonitorProvider() = default;
};

// The file monitor's provider object begins with five interface pointers:
// MonitorProvider, then these four in this order (FileMonitorInterface
// reaches each from the registered address). Names are upcased opened
// names ("\DEVICE\HARDDISKVOLUME1\DIR\A.TXT"), as the file monitor keeps them.
class FileDigestRecordInterface {
 public:
  // The 320-byte piece digest record of a reported event; a nonzero
  // selector (1-16) asks one piece only.
  virtual NTSTATUS GetEventDigestRecord(MonitorEventFrame* frame, PVOID out, ULONG size,
                                        ULONG selector) = 0;
  virtual NTSTATUS GetDigestRecordByName(PCUNICODE_STRING name, PVOID out, ULONG size) = 0;

 protected:
  ~FileDigestRecordInterface() = default;
};
class FileDigestInterface {
 public:
  // 16 bytes each: the content MD5 and the executable, writable and
  // read-only section group MD5s.
  virtual NTSTATUS GetContentDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) = 0;
  virtual NTSTATUS GetExecutableDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) = 0;
  virtual NTSTATUS GetWritableDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) = 0;
  virtual NTSTATUS GetReadOnlyDigestByName(PCUNICODE_STRING name, PVOID out, ULONG size) = 0;

 protected:
  ~FileDigestInterface() = default;
};
class FileScanInterface {
 public:
  virtual NTSTATUS GetVerdictByName(PCUNICODE_STRING name, LONG* kind, LONG* accuracy,
                                    PUNICODE_STRING detection_name,
                                    PUNICODE_STRING detected_object) = 0;
  virtual NTSTATUS GetTypeCodeByName(PCUNICODE_STRING name, LONG* type_code) = 0;

 protected:
  ~FileScanInterface() = default;
};
class ObjectDestroyInterface {
 public:
  virtual PVOID DestroyObject(LONG flags) = 0;

 protected:
  ~ObjectDestroyInterface() = default;
};
// Interface index (1-4) of a provider object registered by the file monitor.
template <typename Interface>
Interface* FileMonitorInterface(MonitorProvider* provider, int index) {
  return reinterpret_cast<Interface*>(reinterpret_cast<char*>(provider) + index * sizeof(void*));
}

// MON_Allocate's pool kinds and flags.
constexpr LONG MON_POOL_NONPAGED = 0;
constexpr LONG MON_POOL_PAGED = 1;
constexpr LONG MON_BLOCK_OBJECT = 1;  // at allocation; released with its size and flag 0
constexpr LONG MON_BLOCK_BUFFER = 0;  // at allocation; released with size 0 and flag 1

constexpr ULONG THREAD_SETTING_SCAN_OPTIONS = 0;

// The exports by ordinal.
constexpr USHORT MON_ORDINAL_REGISTER_PROVIDER = 1;
constexpr USHORT MON_ORDINAL_REPORT_EVENT = 2;
constexpr USHORT MON_ORDINAL_ALLOCATE = 4;
constexpr USHORT MON_ORDINAL_RELEASE = 5;
constexpr USHORT MON_ORDINAL_TEARDOWN = 10;
constexpr USHORT MON_ORDINAL_GET_THREAD_SETTINGS = 12;

// A failed registration fails the provider's start.
using MON_RegisterProvider_t = NTSTATUS(MonitorProvider* provider, ULONG64 event_word,
                                        BOOLEAN register_it);
// Nonzero: the operation is refused. Up to DISPATCH_LEVEL.
using MON_ReportEvent_t = LONG(MonitorProvider* provider, MonitorEventFrame* frame, ULONG_PTR a,
                               ULONG_PTR b);
// Null when there is no memory. Nonpaged blocks up to DISPATCH_LEVEL.
using MON_Allocate_t = PVOID(ULONG64 size, LONG pool, ULONG tag, LONG flag);
using MON_Release_t = void(PVOID block, ULONG64 size, LONG flag);
using MON_Teardown_t = void(ULONG step);
using MON_GetThreadSettings_t = NTSTATUS(HANDLE thread_id, ULONG kind, PVOID out, ULONG size);

}  // namespace vyk::drivers

// The importer's slots (monitor_imports.cpp), called as the functions.
extern vyk::drivers::MON_RegisterProvider_t* MON_RegisterProvider;
extern vyk::drivers::MON_ReportEvent_t* MON_ReportEvent;
extern vyk::drivers::MON_Allocate_t* MON_Allocate;
extern vyk::drivers::MON_Release_t* MON_Release;
extern vyk::drivers::MON_Teardown_t* MON_Teardown;
extern vyk::drivers::MON_GetThreadSettings_t* MON_GetThreadSettings;

#define VYK_MON_IMPORT_ENTRIES                                                                     \
  {"vykmon.sys", ::vyk::drivers::MON_ORDINAL_REGISTER_PROVIDER,                                    \
   reinterpret_cast<PVOID*>(&MON_RegisterProvider)},                                               \
      {"vykmon.sys", ::vyk::drivers::MON_ORDINAL_REPORT_EVENT,                                     \
       reinterpret_cast<PVOID*>(&MON_ReportEvent)},                                                \
      {"vykmon.sys", ::vyk::drivers::MON_ORDINAL_ALLOCATE,                                         \
       reinterpret_cast<PVOID*>(&MON_Allocate)},                                                   \
      {"vykmon.sys", ::vyk::drivers::MON_ORDINAL_RELEASE, reinterpret_cast<PVOID*>(&MON_Release)}, \
      {"vykmon.sys", ::vyk::drivers::MON_ORDINAL_TEARDOWN,                                         \
       reinterpret_cast<PVOID*>(&MON_Teardown)},                                                   \
  {                                                                                                \
    "vykmon.sys", ::vyk::drivers::MON_ORDINAL_GET_THREAD_SETTINGS,                                 \
        reinterpret_cast<PVOID*>(&MON_GetThreadSettings)                                           \
  }
