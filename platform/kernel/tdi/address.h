// One IPv4 or IPv6 endpoint and its TRANSPORT_ADDRESS form, for the
// transport stand-in, its clients and the kernel host's mirror.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/kernel/tdi/tdi.h"

namespace vyk::tdi {

struct SockAddress {
  USHORT type = TDI_ADDRESS_TYPE_IP;  // TDI_ADDRESS_TYPE_IP or _IP6
  UCHAR addr[16] = {};                // network order; IPv4 in the first 4
  USHORT port = 0;                    // host order

  bool any() const {
    for (int i = 0; i < (type == TDI_ADDRESS_TYPE_IP ? 4 : 16); ++i)
      if (addr[i]) return false;
    return true;
  }
  bool same_address(const SockAddress& o) const {
    return type == o.type && std::memcmp(addr, o.addr, type == TDI_ADDRESS_TYPE_IP ? 4 : 16) == 0;
  }
  static SockAddress ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, USHORT port) {
    SockAddress s;
    s.addr[0] = a, s.addr[1] = b, s.addr[2] = c, s.addr[3] = d;
    s.port = port;
    return s;
  }
  static SockAddress ipv6_loopback(USHORT port) {
    SockAddress s;
    s.type = TDI_ADDRESS_TYPE_IP6;
    s.addr[15] = 1;
    s.port = port;
    return s;
  }
  std::string text() const;  // "127.0.0.1:80", "[::1]:80"
};

// The bytes of a one-address TRANSPORT_ADDRESS (TA_IP_ADDRESS or
// TA_IP6_ADDRESS).
union TransportAddressBuffer {
  TA_IP_ADDRESS ip;
  TA_IP6_ADDRESS ip6;
};
inline ULONG MakeTransportAddress(const SockAddress& s, TransportAddressBuffer* out) {
  std::memset(out, 0, sizeof *out);
  const USHORT port = static_cast<USHORT>(s.port >> 8 | s.port << 8);
  if (s.type == TDI_ADDRESS_TYPE_IP6) {
    out->ip6.TAAddressCount = 1;
    out->ip6.AddressLength = TDI_ADDRESS_LENGTH_IP6;
    out->ip6.AddressType = TDI_ADDRESS_TYPE_IP6;
    out->ip6.Address.sin6_port = port;
    std::memcpy(out->ip6.Address.sin6_addr, s.addr, 16);
    return sizeof out->ip6;
  }
  out->ip.TAAddressCount = 1;
  out->ip.AddressLength = TDI_ADDRESS_LENGTH_IP;
  out->ip.AddressType = TDI_ADDRESS_TYPE_IP;
  out->ip.Address.sin_port = port;
  std::memcpy(&out->ip.Address.in_addr, s.addr, 4);
  return sizeof out->ip;
}

// The first address of a TRANSPORT_ADDRESS of length bytes; false unless it
// is a whole IPv4 or IPv6 address.
inline bool ParseTransportAddress(const void* ta, LONG length, SockAddress* out) {
  if (!ta || length < static_cast<LONG>(offsetof(TRANSPORT_ADDRESS, Address) + 4)) return false;
  const auto* t = static_cast<const TRANSPORT_ADDRESS*>(ta);
  if (t->TAAddressCount < 1) return false;
  const TA_ADDRESS* a = t->Address;
  const LONG room = length - static_cast<LONG>(offsetof(TRANSPORT_ADDRESS, Address) + 4);
  SockAddress s;
  s.type = a->AddressType;
  if (a->AddressType == TDI_ADDRESS_TYPE_IP && a->AddressLength == TDI_ADDRESS_LENGTH_IP &&
      room >= TDI_ADDRESS_LENGTH_IP) {
    TDI_ADDRESS_IP ip;
    std::memcpy(&ip, a->Address, sizeof ip);
    std::memcpy(s.addr, &ip.in_addr, 4);
    s.port = static_cast<USHORT>(ip.sin_port >> 8 | ip.sin_port << 8);
  } else if (a->AddressType == TDI_ADDRESS_TYPE_IP6 && a->AddressLength == TDI_ADDRESS_LENGTH_IP6 &&
             room >= TDI_ADDRESS_LENGTH_IP6) {
    TDI_ADDRESS_IP6 ip;
    std::memcpy(&ip, a->Address, sizeof ip);
    std::memcpy(s.addr, ip.sin6_addr, 16);
    s.port = static_cast<USHORT>(ip.sin6_port >> 8 | ip.sin6_port << 8);
  } else {
    return false;
  }
  *out = s;
  return true;
}

}  // namespace vyk::tdi
