#include "tests/support/com.h"

#include <algorithm>
#include <chrono>

namespace vyk::test {

using vyk::com::Variant;

void RecordingSink::OnEvent(vyk::com::DISPID id, std::span<const VARIANT> args) {
  std::vector<Variant> copy;
  for (const auto& a : args) copy.emplace_back(a);
  std::lock_guard lock(mu_);
  events_.push_back({id, std::move(copy)});
  cv_.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<vyk::com::DISPID> RecordingSink::ids() {
  std::vector<vyk::com::DISPID> out;
  for (const auto& e : events()) out.push_back(e.id);
  return out;
}

bool RecordingSink::wait_count(vyk::com::DISPID id, size_t count, int ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const Event& e) { return e.id == id; })) >= count;
  });
}

Variant i4_array(const std::vector<LONG>& v) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(v.size()));
  for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i)
    SafeArrayPutElement(psa, &i, &v[static_cast<size_t>(i)]);
  return Variant::array(psa);
}

Variant bstr_array(const std::vector<std::u16string>& v) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(v.size()));
  for (LONG i = 0; i < static_cast<LONG>(v.size()); ++i) {
    Variant b = Variant::bstr(v[static_cast<size_t>(i)]);
    SafeArrayPutElement(psa, &i, b->bstrVal);
  }
  return Variant::array(psa);
}

std::vector<LONG> i4s(const VARIANT& v) {
  std::vector<LONG> out;
  if (v.vt != (VT_ARRAY | VT_I4) || !v.parray) return out;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    LONG x = 0;
    SafeArrayGetElement(v.parray, &i, &x);
    out.push_back(x);
  }
  return out;
}

std::vector<std::u16string> texts(const VARIANT& v) {
  std::vector<std::u16string> out;
  if ((v.vt != (VT_ARRAY | VT_BSTR) && v.vt != (VT_ARRAY | VT_VARIANT)) || !v.parray) return out;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    if (v.vt == (VT_ARRAY | VT_VARIANT)) {
      Variant e;
      SafeArrayGetElement(v.parray, &i, e.get());
      out.emplace_back(e->vt == VT_BSTR && e->bstrVal
                           ? std::u16string(e->bstrVal, SysStringLen(e->bstrVal))
                           : u"");
    } else {
      BSTR b = nullptr;
      SafeArrayGetElement(v.parray, &i, &b);
      out.emplace_back(b ? std::u16string(b, SysStringLen(b)) : u"");
      SysFreeString(b);
    }
  }
  return out;
}

}  // namespace vyk::test
