#include "service/monitoring/event_record.h"

#include <rpc/xdr.h>

#include <cstring>
#include <exception>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/monitoring/event_value.h"

namespace {

constexpr char kWho[] = "Monitoring::EventDataCallback";

struct ValueHolder {
  EventParam p{};
  ~ValueHolder() {
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_vyk_event_param(&x, &p);
  }
};

bool Number(const EventValue& v, int64_t* out) {
  if (v.kind == kEventValueInt64)
    *out = v.int64;
  else if (v.kind == kEventValueInt32)
    *out = v.int32;
  else
    return false;
  return true;
}

bool Text(const EventValue& v, std::string* out) {
  if (v.kind == kEventValueText) {
    *out = v.text ? v.text : "";
  } else if (v.kind == kEventValueUnits) {
    *out = Utf8(std::u16string(reinterpret_cast<const char16_t*>(v.units.val), v.units.len));
  } else {
    return false;
  }
  return true;
}

bool Text(const EventValue& v, std::u16string* out) {
  if (v.kind == kEventValueText) {
    *out = vyk::u16(v.text ? v.text : "");
  } else if (v.kind == kEventValueUnits) {
    out->assign(reinterpret_cast<const char16_t*>(v.units.val), v.units.len);
  } else {
    return false;
  }
  return true;
}

bool Int32(const EventValue& v, int32_t* out) {
  if (v.kind != kEventValueInt32) return false;
  *out = v.int32;
  return true;
}

// An array of exactly the slot's words, or empty (which clears the slot).
bool Slot(const EventValue& v, FileSignature* sig, size_t slot) {
  if (v.kind != kEventValueInts) return false;
  const size_t words = FileSignature::slot_size(slot) / 4;
  if (v.ints.len == 0) {
    sig->clear_slot(slot);
    return true;
  }
  if (v.ints.len != words) return false;
  std::memcpy(sig->slot(slot), v.ints.val, words * 4);
  return true;
}

bool Flags(const EventValue& v, FileSignature* sig) {
  int32_t flags = 0;
  if (!Int32(v, &flags)) return false;
  sig->set_word(6, flags == -1 ? 1u : static_cast<uint32_t>(flags) | 0x10000u);
  return true;
}

// False: a value of a type the id does not accept.
bool Store(const EventParam& p, EventRecord* e) {
  const EventValue& v = p.value;
  int64_t n = 0;
  switch (p.attribute) {
    case 2:
      return Number(v, &n) && ((e->time = n), true);
    case 3:
      return Number(v, &n) && ((e->pid = n), true);
    case 4:
      return Number(v, &n) && ((e->thread_id = n), true);
    case 7:
      return Number(v, &n) && ((e->process_start = n), true);
    case 6:
      return Text(v, &e->path_a);
    case 35:
      return Text(v, &e->path_b);
    case 8:
      return Slot(v, &e->sig_a, 0);
    case 18:
      return Slot(v, &e->sig_a, 1);
    case 19:
      return Slot(v, &e->sig_a, 2);
    case 20:
      return Slot(v, &e->sig_a, 3);
    case 9:
      return Slot(v, &e->sig_a, 7);
    case 21:
      return Flags(v, &e->sig_a);
    case 36:
      return Slot(v, &e->sig_b, 0);
    case 49:
      return Slot(v, &e->sig_b, 1);
    case 50:
      return Slot(v, &e->sig_b, 2);
    case 51:
      return Slot(v, &e->sig_b, 3);
    case 37:
      return Slot(v, &e->sig_b, 7);
    case 52:
      return Flags(v, &e->sig_b);
    case 41:
    case 45:
      return Int32(v, &e->type);
    case 42:
    case 46:
      return Int32(v, &e->accuracy);
    case 43:
    case 47:
      return Text(v, &e->name);
    case 44:
      return Text(v, &e->object);
    case 59:
      if (v.kind != kEventValueBytes4) return false;
      std::memcpy(e->remote_ip, v.bytes4, 4);
      return true;
    case 63:
      return Int32(v, &e->remote_port);
    case 67: {
      std::string unused;
      return Text(v, &unused);
    }
    case -1:
      if (v.kind != kEventValueInts) return false;
      e->rules.insert(e->rules.end(), v.ints.val, v.ints.val + v.ints.len);
      return true;
    case -3:
      if (v.kind != kEventValueInt64) return false;
      e->has_request = true;
      e->request = v.int64;
      return true;
    default:
      return true;  // not ours
  }
}

}  // namespace

std::string Utf8(const std::u16string& text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0x80) return vyk::u8(text);
    out[i] = static_cast<char>(text[i]);
  }
  return out;
}

bool DecodeEventRecord(const void* data, size_t size, EventRecord* out) {
  if (!data || size > 0xFFFFFFFFu) return false;
  XDR x;
  xdrmem_create(&x, static_cast<char*>(const_cast<void*>(data)), static_cast<u_int>(size),
                XDR_DECODE);
  int32_t kind = 0;
  bool ok = xdr_vyk_event_kind(&x, &kind);
  if (!ok) applog_write(2, kWho, "record of %zu bytes: no event kind, skipped", size);
  while (ok && xdr_getpos(&x) < size) {
    ValueHolder v;
    if (!xdr_vyk_event_param(&x, &v.p)) {
      applog_write(2, kWho, "param %d: cannot be decoded, record of %zu bytes skipped",
                   v.p.attribute, size);
      ok = false;
      break;
    }
    try {
      if (!Store(v.p, out)) applog_write(2, kWho, "param %d: format parsing error", v.p.attribute);
    } catch (const std::exception& e) {
      applog_write(2, kWho, "param %d: %s", v.p.attribute, e.what());
    }
  }
  xdr_destroy(&x);
  return ok;
}
