#include <gtest/gtest.h>

#include <string>

#include "platform/com/variant.h"

namespace {

TEST(Bstr, NullEmptyAndEmbeddedNul) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr) << "empty is not null";
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);

  const char16_t text[] = {u'a', 0, u'b', 0};
  BSTR s = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(std::u16string(s, SysStringLen(s)), std::u16string(text, 3));
  EXPECT_EQ(s[3], 0) << "terminated after the last character";
  SysFreeString(s);

  BSTR zeroed = SysAllocStringLen(nullptr, 4);
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(zeroed[i], 0);
  SysFreeString(zeroed);
  SysFreeString(nullptr);
}

TEST(Variant, CopyIsDeepAndClearFrees) {
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_ARRAY | VT_VARIANT;
  a.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT e;
  VariantInit(&e);
  e.vt = VT_BSTR;
  e.bstrVal = SysAllocString(u"inner");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(a.parray, &i, &e), S_OK);
  VariantClear(&e);

  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(b.parray, a.parray);
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(b.parray, &i, &got), S_OK);
  EXPECT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(got.bstrVal), u"inner");
  VariantClear(&got);

  // The copy survives the original.
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  ASSERT_EQ(SafeArrayGetElement(b.parray, &i, &got), S_OK);
  EXPECT_EQ(std::u16string(got.bstrVal), u"inner");
  VariantClear(&got);
  EXPECT_EQ(VariantClear(&b), S_OK);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x77;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopy(&b, &bad), DISP_E_BADVARTYPE);

  // By-reference values are not owned: clearing leaves the target alone.
  LONG target = 5;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  EXPECT_EQ(VariantCopy(&b, &ref), S_OK);
  EXPECT_EQ(b.plVal, &target);
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(target, 5);
}

TEST(SafeArray, BoundsLocksAndElements) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_I8, 0, 3);
  ASSERT_NE(a, nullptr);
  LONG ub = 0;
  EXPECT_EQ(SafeArrayGetUBound(a, 1, &ub), S_OK);
  EXPECT_EQ(ub, 2);
  EXPECT_EQ(SafeArrayGetUBound(a, 2, &ub), DISP_E_BADINDEX);
  LONGLONG v = 1700000000000LL;
  LONG i = 2;
  EXPECT_EQ(SafeArrayPutElement(a, &i, &v), S_OK);
  for (LONG bad : {-1, 3}) {
    EXPECT_EQ(SafeArrayPutElement(a, &bad, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(a, &bad, &v), DISP_E_BADINDEX);
  }
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  EXPECT_EQ(static_cast<LONGLONG*>(data)[2], 1700000000000LL);
  EXPECT_EQ(static_cast<LONGLONG*>(data)[0], 0);
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(a), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
  EXPECT_EQ(ub, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);

  EXPECT_EQ(SafeArrayCreateVector(0x77, 0, 1), nullptr);
}

TEST(SafeArray, BstrElementsAreCopiedInAndOut) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
  BSTR s = SysAllocString(u"first");
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(a, &i, s), S_OK);
  SysFreeString(s);  // the array keeps its own copy
  BSTR replacement = SysAllocString(u"second");
  ASSERT_EQ(SafeArrayPutElement(a, &i, replacement), S_OK);  // frees "first"
  SysFreeString(replacement);
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(a, &i, &out), S_OK);
  EXPECT_EQ(std::u16string(out), u"second");
  SysFreeString(out);
  i = 1;
  ASSERT_EQ(SafeArrayGetElement(a, &i, &out), S_OK);
  EXPECT_EQ(out, nullptr) << "unset elements are null texts";
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

}  // namespace
