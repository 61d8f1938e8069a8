#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/com/codec.h"
#include "platform/com/frame.h"

namespace vyk::com {
namespace {

std::vector<uint8_t> encode_value(const VARIANT& v) {
  Encoder e;
  EXPECT_EQ(e.value(v), S_OK);
  return e.take();
}

Variant i4_array(std::initializer_list<LONG> xs) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(xs.size()));
  LONG i = 0;
  for (LONG x : xs) SafeArrayPutElement(psa, &i, &x), ++i;
  return Variant::array(psa);
}

// The wire form is what other programs speak: pin it byte for byte.
TEST(Codec, WireFormIsFixed) {
  const char16_t text[] = {u'A', 0};
  Variant s;
  s->vt = VT_BSTR;
  s->bstrVal = SysAllocStringLen(text, 2);
  EXPECT_EQ(encode_value(*s.get()),
            (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0x41, 0, 0}));
  EXPECT_EQ(encode_value(*Variant::null_bstr().get()),
            (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0}));
  EXPECT_EQ(encode_value(*Variant::boolean(true).get()),
            (std::vector<uint8_t>{0, 0, 0, 11, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encode_value(*i4_array({1, -2}).get()),
            (std::vector<uint8_t>{0, 0, 0x20, 3, 0, 0, 0, 1, 0,    0,    0,    0,
                                  0, 0, 0,    2, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(Codec, RefusesValuesThatCannotTravel) {
  LONG x = 5;
  VARIANT byref;
  VariantInit(&byref);
  byref.vt = VT_I4 | VT_BYREF;
  byref.plVal = &x;
  Encoder e;
  EXPECT_EQ(e.value(byref), DISP_E_BADVARTYPE);

  VARIANT odd;
  VariantInit(&odd);
  odd.vt = 77;
  Encoder e2;
  EXPECT_EQ(e2.value(odd), DISP_E_BADVARTYPE);

  // An array whose descriptor contradicts the VARIANT's type.
  Variant arr = i4_array({1});
  arr->vt = VT_ARRAY | VT_BSTR;
  Encoder e3;
  EXPECT_EQ(e3.value(*arr.get()), DISP_E_TYPEMISMATCH);
  arr->vt = VT_ARRAY | VT_I4;
}

// Every cut of a valid frame must be refused cleanly, never read past the end.
TEST(Codec, EveryTruncationOfAFrameIsRefused) {
  Frame f;
  f.kind = FrameKind::Call;
  f.seq = 9;
  f.name = "Method";
  f.values.push_back(Variant::bstr(u"text"));
  f.values.push_back(i4_array({1, 2, 3}));
  SAFEARRAY* vars = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  LONG i = 0;
  Variant b = Variant::bstr(u"x");
  SafeArrayPutElement(vars, &i, b.get());
  f.values.push_back(Variant::array(vars));
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encode_frame(f, &bytes), S_OK);
  const uint8_t* body = bytes.data() + 4;
  size_t n = bytes.size() - 4;

  Frame back;
  ASSERT_EQ(decode_frame(body, n, &back), S_OK);
  EXPECT_EQ(back.name, "Method");
  ASSERT_EQ(back.values.size(), 3u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_TRUE(variant_equal(*back.values[k].get(), *f.values[k].get()));

  for (size_t cut = 0; cut < n; ++cut) {
    std::vector<uint8_t> part(body, body + cut);  // own buffer: ASan sees overreads
    Frame g;
    EXPECT_EQ(decode_frame(part.data(), part.size(), &g), RPC_E_INVALID_DATA) << "cut at " << cut;
  }
  std::vector<uint8_t> longer(body, body + n);
  longer.insert(longer.end(), {0, 0, 0, 0});
  EXPECT_EQ(decode_frame(longer.data(), longer.size(), &back), RPC_E_INVALID_DATA)
      << "trailing bytes";
}

// Counts that claim more than the frame holds are refused before allocating.
TEST(Codec, HostileLengthsAndDepth) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
  };
  const Case cases[] = {
      {"bstr of 2^32-1 units", {0, 0, 0, 8, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bstr present flag 2", {0, 0, 0, 8, 0, 0, 0, 2}},
      {"array of 2^32-1 I8", {0, 0, 0x20, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"array of 2^32-1 UI1", {0, 0, 0x20, 17, 0, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"array of VT_EMPTY", {0, 0, 0x20, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"byref", {0, 0, 0x40, 3, 0, 0, 0, 1}},
      {"type above 16 bits", {0, 1, 0, 3, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Decoder d(c.value.data(), c.value.size());
    VARIANT v;
    EXPECT_EQ(d.value(&v), RPC_E_INVALID_DATA) << c.what;
    EXPECT_EQ(v.vt, VT_EMPTY) << c.what;
  }

  // VARIANT arrays nested deeper than the limit.
  std::vector<uint8_t> deep;
  for (int i = 0; i <= kMaxValueDepth + 1; ++i)
    deep.insert(deep.end(), {0, 0, 0x20, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  deep.insert(deep.end(), {0, 0, 0, 0});
  Decoder d(deep.data(), deep.size());
  VARIANT v;
  EXPECT_EQ(d.value(&v), RPC_E_INVALID_DATA);
}

}  // namespace
}  // namespace vyk::com
