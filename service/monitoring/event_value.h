// The typed values of the core monitoring driver's events and answers: an
// XDR union whose discriminant is the kind, and one event parameter (an
// attribute id and a value). Codecs are XDR routines: encode, decode and
// release (XDR_FREE) alike.
//
// Decode into a zeroed value and release it with XDR_FREE after use (also
// after a failed decode). Decoding bounds every text, array and byte string
// by the bytes left of the input (of a CommDecode, or of a memory stream),
// so a forged length fails before anything is allocated.
#pragma once
#include <rpc/xdr.h>

#include <cstdint>

#include "service/comm/comm_codec.h"

enum EventValueKind : int32_t {
  kEventValueInt32 = 1,
  kEventValueInt64 = 2,
  kEventValueBytes4 = 3,
  kEventValueBytes16 = 4,
  kEventValueText = 11,   // 8-bit text
  kEventValueUnits = 12,  // UTF-16 units
  kEventValueShorts = 21,
  kEventValueInts = 22,
  kEventValueHypers = 23,
  kEventValueOpaque = 31,
};

template <class T>
struct EventArray {
  u_int len;
  T* val;
};

struct EventValue {
  int32_t kind;
  union {
    int32_t int32;
    int64_t int64;
    uint8_t bytes4[4];
    uint8_t bytes16[16];
    char* text;
    EventArray<uint16_t> units;
    EventArray<int16_t> shorts;
    EventArray<int32_t> ints;
    EventArray<int64_t> hypers;
    comm_bytes opaque;
  };
};

struct EventParam {
  int32_t attribute;
  EventValue value;
};

// The kind word at the head of an event record.
bool_t xdr_vyk_event_kind(XDR* xdrs, int32_t* kind);
// The kind, then its value; false, after the kind, for a kind not above.
bool_t xdr_vyk_event_value(XDR* xdrs, EventValue* value);
// The attribute id, then the value.
bool_t xdr_vyk_event_param(XDR* xdrs, EventParam* param);
