// The debug trace, the error log and the boot-screen sink under
// VYK_ROOT/log.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/base/utf.h"
#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {

// With log_mu held.
std::FILE* open_log(std::FILE*& f, const char* name) {
  if (f) return f;
  auto& rt = Runtime::current().impl();
  std::error_code ec;
  std::filesystem::create_directories(rt.root / "log", ec);
  f = std::fopen((rt.root / "log" / name).c_str(), "ab");
  return f;
}

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

std::string local_time_text() {
  LARGE_INTEGER now, local;
  KeQuerySystemTime(&now);
  ExSystemTimeToLocalTime(&now, &local);
  TIME_FIELDS tf;
  RtlTimeToTimeFields(&local, &tf);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tf.Year, tf.Month, tf.Day,
                tf.Hour, tf.Minute, tf.Second, tf.Milliseconds);
  return buf;
}

}  // namespace

namespace vyk::kernel {

size_t error_log_record_length(const IO_ERROR_LOG_PACKET* p, size_t available) {
  size_t len = std::max<size_t>(sizeof(IO_ERROR_LOG_PACKET),
                                align8(offsetof(IO_ERROR_LOG_PACKET, DumpData) + p->DumpDataSize));
  if (p->NumberOfStrings && p->StringOffset >= offsetof(IO_ERROR_LOG_PACKET, DumpData) &&
      p->StringOffset < available) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(p);
    size_t pos = p->StringOffset;
    for (unsigned i = 0; i < p->NumberOfStrings && pos + 2 <= available; ++i) {
      while (pos + 2 <= available && (bytes[pos] | bytes[pos + 1])) pos += 2;
      pos += 2;  // the NUL
    }
    len = std::max(len, align8(pos));
  }
  return len;
}

std::vector<std::vector<uint8_t>> read_error_log(const std::filesystem::path& file) {
  std::vector<std::vector<uint8_t>> records;
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (all.size() - pos >= sizeof(IO_ERROR_LOG_PACKET)) {
    IO_ERROR_LOG_PACKET head;
    std::memcpy(&head, all.data() + pos, sizeof head);
    size_t len = std::min(
        error_log_record_length(reinterpret_cast<const IO_ERROR_LOG_PACKET*>(all.data() + pos),
                                all.size() - pos),
        all.size() - pos);
    records.emplace_back(all.begin() + static_cast<ptrdiff_t>(pos),
                         all.begin() + static_cast<ptrdiff_t>(pos + len));
    pos += len;
  }
  return records;
}

namespace detail {

void trace_write(const std::string& text) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.log_mu);
  if (std::FILE* f = open_log(rt.trace, "trace.txt")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }
}

void errorlog_write(const IO_ERROR_LOG_PACKET* packet, size_t size, const std::u16string& source) {
  auto& rt = Runtime::current().impl();
  const size_t record = error_log_record_length(packet, size);
  std::vector<uint8_t> bytes(record, 0);
  std::memcpy(bytes.data(), packet, std::min(record, size));

  char line[200];
  std::snprintf(line, sizeof line, "%s %s code %d unique %u status 0x%08X (%s)",
                local_time_text().c_str(), vyk::utf16_to_utf8(source).c_str(), packet->ErrorCode,
                packet->UniqueErrorValue, static_cast<uint32_t>(packet->FinalStatus),
                vyk::nt_status_text(packet->FinalStatus).c_str());
  std::string text = line;
  if (packet->NumberOfStrings && packet->StringOffset < record) {
    size_t pos = packet->StringOffset;
    for (unsigned i = 0; i < packet->NumberOfStrings && pos + 2 <= record; ++i) {
      std::u16string s;
      while (pos + 2 <= record && (bytes[pos] | bytes[pos + 1])) {
        s += static_cast<char16_t>(bytes[pos] | (bytes[pos + 1] << 8));
        pos += 2;
      }
      pos += 2;
      text += " \"" + vyk::utf16_to_utf8(s) + "\"";
    }
  }
  text += "\n";

  std::lock_guard<std::mutex> lock(rt.log_mu);
  if (std::FILE* f = open_log(rt.errlog_bin, "errorlog.bin")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
  }
  if (std::FILE* f = open_log(rt.errlog_txt, "errorlog.txt")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }
}

void bootscreen_write(const std::string& text) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.log_mu);
  if (std::FILE* f = open_log(rt.boot, "bootscreen.txt")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }
}

}  // namespace detail
}  // namespace vyk::kernel

// ---- Debug print ----

ULONG vDbgPrintEx(ULONG, ULONG, PCSTR format, va_list args) {
  if (Runtime::current_or_null()) trace_write(vformat_narrow(format, args));
  return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  ULONG r = vDbgPrintEx(0, 0, format, ap);
  va_end(ap);
  return r;
}

ULONG DbgPrintEx(ULONG component, ULONG level, PCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  ULONG r = vDbgPrintEx(component, level, format, ap);
  va_end(ap);
  return r;
}

// ---- Boot screen ----

namespace {
template <typename F>
auto with_boot(F f) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.log_mu);
  return f(rt.boot_state, rt.boot_video);
}
}  // namespace

BOOLEAN InbvIsBootDriverInstalled() {
  return with_boot([](BootScreenState&, bool installed) -> BOOLEAN { return installed; });
}

void InbvAcquireDisplayOwnership() {
  with_boot([](BootScreenState& s, bool) { return s.owned = true; });
}

BOOLEAN InbvCheckDisplayOwnership() {
  return with_boot([](BootScreenState& s, bool) -> BOOLEAN { return s.owned; });
}

BOOLEAN InbvResetDisplay() {
  return with_boot([](BootScreenState& s, bool installed) -> BOOLEAN {
    if (!installed) return FALSE;
    s.reset = true;
    return TRUE;
  });
}

void InbvSolidColorFill(ULONG left, ULONG top, ULONG right, ULONG bottom, ULONG color) {
  with_boot([&](BootScreenState& s, bool) {
    s.fill_rect[0] = left;
    s.fill_rect[1] = top;
    s.fill_rect[2] = right;
    s.fill_rect[3] = bottom;
    s.fill_color = color;
    return 0;
  });
}

ULONG InbvSetTextColor(ULONG color) {
  return with_boot([&](BootScreenState& s, bool) {
    ULONG old = s.text_color;
    s.text_color = color;
    return old;
  });
}

BOOLEAN InbvEnableDisplayString(BOOLEAN enable) {
  return with_boot([&](BootScreenState& s, bool) -> BOOLEAN {
    bool old = s.string_enabled;
    s.string_enabled = enable != 0;
    return old;
  });
}

void InbvSetScrollRegion(ULONG left, ULONG top, ULONG right, ULONG bottom) {
  with_boot([&](BootScreenState& s, bool) {
    s.scroll_region[0] = left;
    s.scroll_region[1] = top;
    s.scroll_region[2] = right;
    s.scroll_region[3] = bottom;
    return 0;
  });
}

BOOLEAN InbvDisplayString(PUCHAR string) {
  bool shown = with_boot(
      [](BootScreenState& s, bool installed) { return installed && s.owned && s.string_enabled; });
  if (!shown || !string) return FALSE;
  bootscreen_write(reinterpret_cast<const char*>(string));
  return TRUE;
}

// ---- Software tracing (log/wpp.txt) ----

namespace {

constexpr std::u16string_view kAutologger =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\WMI\\Autologger\\VykTrace\\";

uint32_t autologger_dword(const GUID& guid, std::u16string_view name, uint32_t dflt) {
  RegistryBackend& reg = Runtime::current().registry();
  int64_t key = 0;
  bool created = false;
  RegistryBackend::Value v;
  if (!NT_SUCCESS(reg.open_key(std::u16string(kAutologger) + vyk::guid_format16(guid), false,
                               &created, &key)) ||
      !NT_SUCCESS(reg.query_value(key, name, &v)) || v.data.size() < 4)
    return dflt;
  uint32_t out;
  std::memcpy(&out, v.data.data(), 4);
  return out;
}

TRACE_ENABLE_CONTEXT context_of(TRACEHANDLE handle) {
  TRACE_ENABLE_CONTEXT c;
  std::memcpy(&c, &handle, sizeof c);
  return c;
}

// The provider of a logger handle, or null (log_mu held).
const Runtime::Impl::TraceProvider* provider_of(Runtime::Impl& rt, TRACEHANDLE logger) {
  const TRACE_ENABLE_CONTEXT c = context_of(logger);
  if (c.LoggerId == 0 || c.LoggerId > rt.trace_providers.size()) return nullptr;
  const auto& p = rt.trace_providers[c.LoggerId - 1];
  return p.registered ? &p : nullptr;
}

void write_trace_line(Runtime::Impl& rt, const std::string& line) {
  if (std::FILE* f = open_log(rt.wpp, "wpp.txt")) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
  }
}

std::string argument_text(const void* data, size_t length) {
  char buf[24];
  if (length == 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
  }
  if (length == 8) {
    uint64_t v;
    std::memcpy(&v, data, 8);
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
  }
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<const uint8_t*>(data)[i]);
    out += buf;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

NTSTATUS EtwRegisterClassicProvider(LPCGUID provider, ULONG, PETW_CLASSIC_CALLBACK callback,
                                    PVOID context, PREGHANDLE handle) {
  if (!provider || !handle) return STATUS_INVALID_PARAMETER;
  auto& rt = Runtime::current().impl();
  TRACE_ENABLE_CONTEXT enable{};
  {
    std::lock_guard<std::mutex> lock(rt.log_mu);
    rt.trace_providers.push_back({*provider, true});
    enable.LoggerId = static_cast<USHORT>(rt.trace_providers.size());
  }
  *handle = enable.LoggerId;
  if (autologger_dword(*provider, u"Enabled", 0) && callback) {
    enable.EnableFlags = autologger_dword(*provider, u"EnableFlags", 0);
    enable.Level = static_cast<UCHAR>(autologger_dword(*provider, u"EnableLevel", 0));
    TRACEHANDLE logger;
    std::memcpy(&logger, &enable, sizeof logger);
    callback(provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, &logger, context);
  }
  return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE handle) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.log_mu);
  if (handle == 0 || handle > rt.trace_providers.size() ||
      !rt.trace_providers[handle - 1].registered)
    return STATUS_INVALID_HANDLE;
  rt.trace_providers[handle - 1].registered = false;
  return STATUS_SUCCESS;
}

NTSTATUS WmiTraceMessage(TRACEHANDLE logger, ULONG, LPCGUID message_guid, USHORT number, ...) {
  auto& rt = Runtime::current().impl();
  std::string args;
  va_list ap;
  va_start(ap, number);
  for (;;) {
    const void* data = va_arg(ap, const void*);
    if (!data) break;
    const size_t length = va_arg(ap, size_t);
    args += " " + argument_text(data, length);
  }
  va_end(ap);
  const std::string time = local_time_text();
  std::lock_guard<std::mutex> lock(rt.log_mu);
  const auto* p = provider_of(rt, logger);
  if (!p) return STATUS_INVALID_HANDLE;
  const TRACE_ENABLE_CONTEXT c = context_of(logger);
  char head[64];
  std::snprintf(head, sizeof head, " %u flags 0x%08x level %u", number, c.EnableFlags, c.Level);
  write_trace_line(rt, time + " " + vyk::guid_format(p->guid) + " " +
                           vyk::guid_format(message_guid ? *message_guid : p->guid) + head + args);
  return STATUS_SUCCESS;
}

NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS info_class, PVOID info, ULONG length,
                                  PULONG required, PVOID buffer) {
  if (!buffer) return STATUS_INVALID_PARAMETER;
  TRACEHANDLE logger;
  std::memcpy(&logger, buffer, sizeof logger);
  const TRACE_ENABLE_CONTEXT c = context_of(logger);
  switch (info_class) {
    case TraceEnableFlagsClass:
      if (required) *required = sizeof(ULONG);
      if (length < sizeof(ULONG) || !info) return STATUS_BUFFER_TOO_SMALL;
      std::memcpy(info, &c.EnableFlags, sizeof(ULONG));
      return STATUS_SUCCESS;
    case TraceEnableLevelClass:
      if (required) *required = sizeof(UCHAR);
      if (length < sizeof(UCHAR) || !info) return STATUS_BUFFER_TOO_SMALL;
      *static_cast<UCHAR*>(info) = c.Level;
      return STATUS_SUCCESS;
    case TraceHandleClass:
      if (required) *required = sizeof(TRACEHANDLE);
      if (length < sizeof(TRACEHANDLE) || !info) return STATUS_BUFFER_TOO_SMALL;
      std::memcpy(info, &logger, sizeof logger);
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action) {
  if (!device) return STATUS_INVALID_PARAMETER;
  const ULONG what = action & ~WMIREG_FLAG_CALLBACK;
  if (what != WMIREG_ACTION_REGISTER && what != WMIREG_ACTION_DEREGISTER)
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS IoWMIWriteEvent(PVOID wnode_event_item) {
  if (!wnode_event_item) return STATUS_INVALID_PARAMETER;
  WNODE_HEADER h;
  std::memcpy(&h, wnode_event_item, sizeof h);
  if (h.BufferSize < sizeof h) return STATUS_INVALID_BUFFER_SIZE;
  auto& rt = Runtime::current().impl();
  const std::string line = local_time_text() + " " + vyk::guid_format(h.Guid) + " wnode " +
                           argument_text(static_cast<const uint8_t*>(wnode_event_item) + sizeof h,
                                         h.BufferSize - sizeof h);
  std::lock_guard<std::mutex> lock(rt.log_mu);
  write_trace_line(rt, line);
  return STATUS_SUCCESS;
}
