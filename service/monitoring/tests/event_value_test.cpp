// The typed event values against an independent encoder
// (event_reference.py): every kind decodes what it wrote and encodes back to
// the same bytes; unknown kinds, short values and forged lengths fail, and a
// forged length allocates nothing beyond what the record holds.
#include "service/monitoring/event_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "service/comm/tests/alloc_probe.h"
#include "tests/support/run.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Decodes from a plain memory stream, as the engine's event reader does.
template <class T>
bool DecodeMemory(bool_t (*codec)(XDR*, T*), T* item, Bytes bytes) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()),
                XDR_DECODE);
  const bool ok = codec(&x, item) && xdr_getpos(&x) == bytes.size();
  xdr_destroy(&x);
  return ok;
}

template <class T>
Bytes Encode(bool_t (*codec)(XDR*, T*), T* item, bool* ok) {
  Bytes out(1 << 16);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()),
                XDR_ENCODE);
  *ok = codec(&x, item);
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

template <class T>
void Release(bool_t (*codec)(XDR*, T*), T* item) {
  XDR x;
  x.x_op = XDR_FREE;
  codec(&x, item);
}

TEST(EventValueTest, AgreesWithAnIndependentEncoder) {
  std::istringstream lines(vyk::test::run_command("python3 " VYK_SOURCE_DIR_PATH
                                                  "/service/monitoring/tests/event_reference.py"));
  int seen = 0;
  for (std::string codec, name, expect, hex; lines >> codec >> name >> expect >> hex; ++seen) {
    const Bytes bytes = FromHex(hex);
    bool decoded, encoded = false;
    Bytes again;
    if (codec == "value") {
      EventValue v{};
      decoded = DecodeMemory(xdr_vyk_event_value, &v, bytes);
      if (decoded) again = Encode(xdr_vyk_event_value, &v, &encoded);
      Release(xdr_vyk_event_value, &v);
      // Through CommDecode the same.
      EventValue w{};
      EXPECT_EQ(CommDecode(xdr_vyk_event_value, &w, bytes.data(),
                           static_cast<uint32_t>(bytes.size())) == COMM_OK,
                expect == "ok")
          << name;
      CommFree(xdr_vyk_event_value, &w);
    } else {
      EventParam p{};
      decoded = DecodeMemory(xdr_vyk_event_param, &p, bytes);
      if (decoded) again = Encode(xdr_vyk_event_param, &p, &encoded);
      Release(xdr_vyk_event_param, &p);
    }
    if (expect == "ok") {
      EXPECT_TRUE(decoded) << name;
      EXPECT_TRUE(encoded) << name;
      EXPECT_EQ(again, bytes) << name;
    } else {
      EXPECT_FALSE(decoded) << name;
    }
  }
  EXPECT_GE(seen, 25);
}

TEST(EventValueTest, EncodedForms) {
  const auto hex_of = [](EventValue v) {
    bool ok;
    const Bytes b = Encode(xdr_vyk_event_value, &v, &ok);
    std::string s;
    char t[3];
    for (uint8_t c : b) snprintf(t, sizeof t, "%02x", c), s += t;
    return ok ? s : "fail:" + s;
  };
  EventValue v{};
  v.kind = kEventValueBytes4;
  std::memcpy(v.bytes4, "\1\2\3\4", 4);
  EXPECT_EQ(hex_of(v),
            "00000003"
            "00000001000000020000000300000004");
  uint16_t ab[] = {u'A', u'B'};
  v = {};
  v.kind = kEventValueUnits;
  v.units = {2, ab};
  EXPECT_EQ(hex_of(v),
            "0000000c"
            "00000002"
            "00000041"
            "00000042");
  int16_t minus_one = -1;
  v = {};
  v.kind = kEventValueShorts;
  v.shorts = {1, &minus_one};
  EXPECT_EQ(hex_of(v),
            "00000015"
            "00000001"
            "ffffffff");
  v = {};
  v.kind = kEventValueText;
  v.text = nullptr;
  EXPECT_EQ(hex_of(v),
            "0000000b"
            "00000000");
  v = {};
  v.kind = 5;
  EXPECT_EQ(hex_of(v), "fail:00000005");
  v = {};
  v.kind = kEventValueInts;
  v.ints = {3, nullptr};
  EXPECT_EQ(hex_of(v).substr(0, 5), "fail:");
}

TEST(EventValueTest, AForgedLengthAllocatesNoMoreThanTheRecord) {
  // A text that claims 4 GiB, an array that claims a billion units, and an
  // opaque that claims 4 GiB, each in a record of a few bytes.
  const Bytes records[] = {
      FromHex("0000000bfffffffe41424344"),
      FromHex("0000000c3fffffff00000001"),
      FromHex("0000001ffffffff04142434445"),
  };
  for (const Bytes& r : records) {
    AllocProbe probe;
    EventValue v{};
    EXPECT_FALSE(DecodeMemory(xdr_vyk_event_value, &v, r));
    Release(xdr_vyk_event_value, &v);
    EXPECT_LE(probe.largest(), r.size());
    EventValue w{};
    EXPECT_NE(CommDecode(xdr_vyk_event_value, &w, r.data(), static_cast<uint32_t>(r.size())),
              COMM_OK);
    CommFree(xdr_vyk_event_value, &w);
    EXPECT_LE(probe.largest(), r.size());
  }
}

}  // namespace
