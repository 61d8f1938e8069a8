// Stand-in of the antivirus driver, loaded by vyk-kernel as a boot driver:
// "\\.\vykavd" (administrators only) takes the compiled process list, a
// channel and the enable switch, and writes notices (UTF-16 texts, no NUL)
// into the channel while it is enabled. Test control makes the notices.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/common/driver_interface.h"
#include "peers/common/channel_writer.h"
#include "peers/common/control_server.h"
#include "peers/common/peer_device.h"
#include "peers/common/request_log.h"
#include "platform/base/utf.h"
#include "platform/kernel/ntddk.h"

namespace {

using namespace vyk::drivers;
using vyk::peers::ChannelWriter;
using vyk::peers::complete;

struct State {
  PDEVICE_OBJECT device = nullptr;
  std::mutex mu;
  std::vector<uint8_t> process_list;  // guarded by mu
  bool enabled = false;               // guarded by mu
  uint64_t notices = 0;               // guarded by mu
  vyk::peers::RequestLog log;
  ChannelWriter channel;
  vyk::peers::ControlServer control;
};
State* g = nullptr;

// The compiled group's head: {u32 total size; 256-unit name}, the name
// NUL-terminated.
bool valid_group(const uint8_t* p, ULONG n) {
  if (n < kPatternGroupHead) return false;
  uint32_t total = 0;
  std::memcpy(&total, p, 4);
  if (total != n) return false;
  for (size_t i = 0; i < 256; ++i) {
    char16_t c;
    std::memcpy(&c, p + 4 + i * 2, 2);
    if (c == 0) return i > 0;
  }
  return false;
}

NTSTATUS control(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const uint32_t code = s->Parameters.DeviceIoControl.IoControlCode;
  const ULONG n = s->Parameters.DeviceIoControl.InputBufferLength;
  const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  NTSTATUS st = STATUS_SUCCESS;
  if (g->log.take_failure(code)) {
    st = STATUS_UNSUCCESSFUL;
  } else {
    switch (code) {
      case IOCTL_VYKAVD_SET_PROCESS_LIST:
        if (!valid_group(in, n)) {
          st = STATUS_INVALID_PARAMETER;
        } else {
          std::lock_guard<std::mutex> lock(g->mu);
          g->process_list.assign(in, in + n);
        }
        break;
      case IOCTL_VYKAVD_CONNECT_CHANNEL:
        st = vyk::peers::connect_channel(g->channel, in, n);
        break;
      case IOCTL_VYKAVD_ENABLE: {
        uint32_t on = 0;
        if (n != 4) {
          st = STATUS_INVALID_PARAMETER;
          break;
        }
        std::memcpy(&on, in, 4);
        if (on > 1) {
          st = STATUS_INVALID_PARAMETER;
          break;
        }
        std::lock_guard<std::mutex> lock(g->mu);
        g->enabled = on == 1;
        break;
      }
      default:
        st = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
  }
  g->log.add(code, in, n, "status=" + std::to_string(st));
  return complete(irp, st);
}

std::string control_command(const std::vector<std::string>& a, bool* ok) {
  auto fail = [ok](const std::string& why) {
    *ok = false;
    return why;
  };
  if (a[0] == "dump" && a.size() == 2) {
    if (a[1] == "state") {
      std::lock_guard<std::mutex> lock(g->mu);
      return "enabled " + std::string(g->enabled ? "1" : "0") + "\nprocess-list " +
             std::to_string(g->process_list.size()) + " " +
             vyk::peers::hex(g->process_list.data(), g->process_list.size()) + "\nchannel " +
             (g->channel.connected() ? "connected" : "none") + "\nnotices " +
             std::to_string(g->notices) + "\n";
    }
    if (a[1] == "requests") return g->log.dump();
    if (a[1] == "section") {
      std::vector<uint8_t> s = g->channel.snapshot();
      if (s.empty()) return fail("no channel");
      return std::string(s.begin(), s.end());
    }
  }
  // notice <text> [raw hex bytes instead of the text]
  if (a[0] == "notice" && (a.size() == 2 || a.size() == 3)) {
    std::vector<uint8_t> bytes;
    if (a.size() == 3) {
      if (a[1] != "raw" || !vyk::peers::unhex(a[2], &bytes)) return fail("notice raw <hex>");
    } else {
      const std::u16string text = vyk::u16(a[1]);
      bytes.resize(text.size() * 2);
      std::memcpy(bytes.data(), text.data(), bytes.size());
    }
    {
      std::lock_guard<std::mutex> lock(g->mu);
      if (!g->enabled) return "not-enabled";
    }
    if (g->channel.write(bytes.data(), static_cast<uint32_t>(bytes.size())) !=
        ChannelWriter::Result::written)
      return fail("not written");
    std::lock_guard<std::mutex> lock(g->mu);
    ++g->notices;
    return "written";
  }
  if (a[0] == "fail-next" && a.size() == 2) {
    g->log.fail_next(static_cast<uint32_t>(std::stoul(a[1], nullptr, 16)));
    return "ok";
  }
  return fail("unknown command " + a[0]);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g = new State;
  vyk::peers::PeerHooks hooks;
  hooks.control = control;
  hooks.channel = &g->channel;
  hooks.server = &g->control;
  return vyk::peers::create_peer_device(driver, "vykavd", hooks, control_command, &g->device);
}
