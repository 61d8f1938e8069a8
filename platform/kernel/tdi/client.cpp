// The kernel-mode TDI client.
#include "platform/kernel/tdi/client.h"

#include <cstring>
#include <vector>

namespace vyk::tdi {
namespace {

NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<Endpoint::Request*>(context);
  r->iosb = irp->IoStatus;
  KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    file_ = o.file_;
    top_ = o.top_;
    o.handle_ = nullptr;
    o.file_ = nullptr;
    o.top_ = nullptr;
  }
  return *this;
}

NTSTATUS Endpoint::Open(std::u16string_view device, const char* ea_name, const void* value,
                        USHORT value_length) {
  Close();
  const UCHAR name_length = static_cast<UCHAR>(std::strlen(ea_name));
  std::vector<char> ea(offsetof(FILE_FULL_EA_INFORMATION, EaName) + name_length + 1 + value_length);
  auto* e = reinterpret_cast<PFILE_FULL_EA_INFORMATION>(ea.data());
  e->EaNameLength = name_length;
  e->EaValueLength = value_length;
  std::memcpy(e->EaName, ea_name, name_length + 1);
  std::memcpy(EaValue(e), value, value_length);
  std::u16string name(device);
  UNICODE_STRING u{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   name.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &u, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st = ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, ea.data(),
                             static_cast<ULONG>(ea.size()));
  if (!NT_SUCCESS(st)) return st;
  PFILE_OBJECT file = nullptr;
  st = ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode,
                                 reinterpret_cast<PVOID*>(&file), nullptr);
  if (!NT_SUCCESS(st)) {
    ZwClose(h);
    return st;
  }
  handle_ = h;
  file_ = file;
  top_ = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}

NTSTATUS Endpoint::OpenAddress(std::u16string_view device, const SockAddress& local) {
  TransportAddressBuffer ta;
  const ULONG n = MakeTransportAddress(local, &ta);
  return Open(device, TdiTransportAddress, &ta, static_cast<USHORT>(n));
}

NTSTATUS Endpoint::OpenConnection(std::u16string_view device, CONNECTION_CONTEXT context) {
  return Open(device, TdiConnectionContext, &context, sizeof context);
}

void Endpoint::Close() {
  if (handle_) ZwClose(handle_);
  if (file_) ObDereferenceObject(file_);
  handle_ = nullptr;
  file_ = nullptr;
  top_ = nullptr;
}

PDEVICE_OBJECT Endpoint::transport() const {
  PDEVICE_OBJECT d = file_ ? file_->DeviceObject : nullptr;
  return d;
}

Endpoint::Request* Endpoint::Build(UCHAR minor, PVOID buffer, ULONG length, CCHAR stack_size) {
  if (!file_) return nullptr;
  auto* r = new Request;
  KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  r->irp = IoAllocateIrp(stack_size ? stack_size : top_->StackSize, FALSE);
  if (!r->irp) {
    delete r;
    return nullptr;
  }
  if (buffer && length) {
    if (!IoAllocateMdl(buffer, length, FALSE, FALSE, r->irp)) {
      IoFreeIrp(r->irp);
      delete r;
      return nullptr;
    }
    MmBuildMdlForNonPagedPool(r->irp->MdlAddress);
  }
  r->irp->Tail.Overlay.Thread = PsGetCurrentThread();
  r->irp->Tail.Overlay.OriginalFileObject = file_;
  r->irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->MinorFunction = minor;
  next->FileObject = file_;
  next->DeviceObject = top_;
  IoSetCompletionRoutine(r->irp, Done, r, TRUE, TRUE, TRUE);
  return r;
}

NTSTATUS Endpoint::Start(Request* r) { return IoCallDriver(top_, r->irp); }

NTSTATUS Endpoint::Wait(Request* r) {
  KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, nullptr);
  return r->iosb.Status;
}

void Endpoint::Free(Request* r) {
  if (!r) return;
  if (r->irp) {
    if (r->irp->MdlAddress) IoFreeMdl(r->irp->MdlAddress);
    r->irp->MdlAddress = nullptr;
    IoFreeIrp(r->irp);
  }
  delete r;
}

NTSTATUS Endpoint::Call(Request* r) {
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  Start(r);
  const NTSTATUS st = Wait(r);
  return st;
}

namespace {
template <typename Record>
Record* Next(Endpoint::Request* r) {
  return TdiParameters<Record>(IoGetNextIrpStackLocation(r->irp));
}
struct Freer {
  Endpoint::Request* r;
  ~Freer() { Endpoint::Free(r); }
};
}  // namespace

NTSTATUS Endpoint::Associate(const Endpoint& address) {
  Request* r = Build(TDI_ASSOCIATE_ADDRESS);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  Next<TDI_REQUEST_KERNEL_ASSOCIATE>(r)->AddressHandle = address.handle_;
  return Call(r);
}

NTSTATUS Endpoint::Disassociate() {
  Request* r = Build(TDI_DISASSOCIATE_ADDRESS);
  Freer f{r};
  return Call(r);
}

NTSTATUS Endpoint::Connect(const SockAddress& remote) {
  Request* r = Build(TDI_CONNECT);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  r->info.RemoteAddressLength = static_cast<LONG>(MakeTransportAddress(remote, &r->address));
  r->info.RemoteAddress = &r->address;
  Next<TDI_REQUEST_KERNEL_CONNECT>(r)->RequestConnectionInformation = &r->info;
  return Call(r);
}

NTSTATUS Endpoint::Disconnect(bool abort) {
  Request* r = Build(TDI_DISCONNECT);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  Next<TDI_REQUEST_KERNEL_DISCONNECT>(r)->RequestFlags =
      abort ? TDI_DISCONNECT_ABORT : TDI_DISCONNECT_RELEASE;
  return Call(r);
}

NTSTATUS Endpoint::Send(const void* data, ULONG length, ULONG flags, ULONG_PTR* sent) {
  Request* r = Build(TDI_SEND, const_cast<void*>(data), length);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  *Next<TDI_REQUEST_KERNEL_SEND>(r) = {length, flags};
  const NTSTATUS st = Call(r);
  if (sent) *sent = r->iosb.Information;
  return st;
}

NTSTATUS Endpoint::Receive(void* buffer, ULONG length, ULONG_PTR* received) {
  Request* r = Build(TDI_RECEIVE, buffer, length);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  *Next<TDI_REQUEST_KERNEL_RECEIVE>(r) = {length, TDI_RECEIVE_NORMAL};
  const NTSTATUS st = Call(r);
  if (received) *received = r->iosb.Information;
  return st;
}

NTSTATUS Endpoint::SendDatagram(const SockAddress& remote, const void* data, ULONG length) {
  Request* r = Build(TDI_SEND_DATAGRAM, const_cast<void*>(data), length);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  r->info.RemoteAddressLength = static_cast<LONG>(MakeTransportAddress(remote, &r->address));
  r->info.RemoteAddress = &r->address;
  *Next<TDI_REQUEST_KERNEL_SENDDG>(r) = {length, &r->info};
  return Call(r);
}

NTSTATUS Endpoint::SetEventHandler(LONG type, PVOID handler, PVOID context) {
  Request* r = Build(TDI_SET_EVENT_HANDLER);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  *Next<TDI_REQUEST_KERNEL_SET_EVENT>(r) = {type, handler, context};
  return Call(r);
}

NTSTATUS Endpoint::QueryAddress(SockAddress* out) {
  struct {
    ULONG activity;
    TransportAddressBuffer ta;
  } answer{};
  Request* r = Build(TDI_QUERY_INFORMATION, &answer, sizeof answer);
  Freer f{r};
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  Next<TDI_REQUEST_KERNEL_QUERY_INFORMATION>(r)->QueryType = TDI_QUERY_ADDRESS_INFO;
  const NTSTATUS st = Call(r);
  if (!NT_SUCCESS(st)) return st;
  if (!ParseTransportAddress(&answer.ta, sizeof answer.ta, out)) return STATUS_INVALID_ADDRESS;
  return st;
}

}  // namespace vyk::tdi
