#include "peers/common/peer_device.h"

#include <cstring>
#include <new>

#include "platform/base/utf.h"

namespace vyk::peers {

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = NT_SUCCESS(st) ? info : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS connect_channel(ChannelWriter& channel, const void* in, ULONG n) {
  if (n != 8) return STATUS_INVALID_PARAMETER;
  uint64_t address = 0;
  std::memcpy(&address, in, 8);
  return channel.connect(address);
}

namespace {

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
  const auto* hooks = static_cast<const PeerHooks*>(device->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      return hooks->control(irp);
    case IRP_MJ_SHUTDOWN:
      hooks->server->stop();
      hooks->channel->disconnect();
      return complete(irp, STATUS_SUCCESS);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace

NTSTATUS create_peer_device(PDRIVER_OBJECT driver, const std::string& name, const PeerHooks& hooks,
                            ControlServer::Handler command, PDEVICE_OBJECT* device) {
  for (auto& f : driver->MajorFunction) f = dispatch;
  const std::u16string device_name = u"\\Device\\" + vyk::u16(name);
  const std::u16string link_name = u"\\DosDevices\\" + vyk::u16(name);
  UNICODE_STRING dev, link;
  RtlInitUnicodeString(&dev, device_name.c_str());
  RtlInitUnicodeString(&link, link_name.c_str());
  NTSTATUS st = IoCreateDevice(driver, sizeof(PeerHooks), &dev, FILE_DEVICE_UNKNOWN,
                               FILE_DEVICE_SECURE_OPEN, FALSE, device);
  if (!NT_SUCCESS(st)) return st;
  new ((*device)->DeviceExtension) PeerHooks(hooks);
  (*device)->Flags |= DO_BUFFERED_IO;
  (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
  st = IoCreateSymbolicLink(&link, &dev);
  if (!NT_SUCCESS(st)) return st;
  IoRegisterShutdownNotification(*device);
  if (ControlServer::enabled() && !hooks.server->start(name, std::move(command)))
    DbgPrint("%s: the test control socket cannot be made\n", name.c_str());
  return STATUS_SUCCESS;
}

}  // namespace vyk::peers
