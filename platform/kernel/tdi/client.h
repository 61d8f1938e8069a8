// A kernel-mode TDI client: opens address and connection objects on the
// transport devices and sends them requests, as a kernel component that
// talks TCP or UDP would. Requests go to the top of the device's stack (the
// filters first). Every call runs at PASSIVE_LEVEL and waits for its
// request, unless the caller asks for the request itself (Build/Start).
#pragma once
#include <string>
#include <string_view>

#include "platform/kernel/tdi/address.h"

namespace vyk::tdi {

class Endpoint {
 public:
  Endpoint() = default;
  ~Endpoint() { Close(); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  Endpoint(Endpoint&& o) noexcept { *this = std::move(o); }
  Endpoint& operator=(Endpoint&& o) noexcept;

  // An address object bound to local (port 0: the transport picks one).
  NTSTATUS OpenAddress(std::u16string_view device, const SockAddress& local);
  // A connection object with the client's context.
  NTSTATUS OpenConnection(std::u16string_view device, CONNECTION_CONTEXT context);
  // A handle's last close and the object's last reference.
  void Close();
  bool open() const { return file_ != nullptr; }

  // Requests on this object.
  NTSTATUS Associate(const Endpoint& address);
  NTSTATUS Disassociate();
  NTSTATUS Connect(const SockAddress& remote);
  NTSTATUS Disconnect(bool abort = false);
  NTSTATUS Send(const void* data, ULONG length, ULONG flags = 0, ULONG_PTR* sent = nullptr);
  NTSTATUS Receive(void* buffer, ULONG length, ULONG_PTR* received);
  NTSTATUS SendDatagram(const SockAddress& remote, const void* data, ULONG length);
  NTSTATUS SetEventHandler(LONG type, PVOID handler, PVOID context);
  NTSTATUS QueryAddress(SockAddress* out);

  // A request of minor function to this object, with stack_size locations
  // (0: as the top of the stack needs) and buffer described by an MDL;
  // completed into done (set, status in iosb) and never completed further:
  // free it with Free. Thread field: the calling thread.
  struct Request {
    PIRP irp = nullptr;
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    TDI_CONNECTION_INFORMATION info{};
    TransportAddressBuffer address{};
  };
  Request* Build(UCHAR minor, PVOID buffer = nullptr, ULONG length = 0, CCHAR stack_size = 0);
  // Sends it; the dispatch's status.
  NTSTATUS Start(Request* r);
  // Waits for it; its final status.
  static NTSTATUS Wait(Request* r);
  static void Free(Request* r);

  PFILE_OBJECT file() const { return file_; }
  HANDLE handle() const { return handle_; }
  PDEVICE_OBJECT top() const { return top_; }
  // The transport's own device (the bottom of the stack).
  PDEVICE_OBJECT transport() const;

 private:
  NTSTATUS Open(std::u16string_view device, const char* ea_name, const void* value,
                USHORT value_length);
  NTSTATUS Call(Request* r);

  HANDLE handle_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  PDEVICE_OBJECT top_ = nullptr;
};

}  // namespace vyk::tdi
