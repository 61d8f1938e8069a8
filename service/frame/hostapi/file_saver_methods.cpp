#include "service/frame/hostapi/file_saver_methods.h"

#include <cstdint>

#include "service/frame/core/file_saver.h"
#include "service/frame/hostapi/variant_arrays.h"

namespace {

HRESULT GetFMQueueStatus(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  std::vector<uint64_t> sizes;
  if (!WithFileSaver([&](FileSaver& s) { s.GetQueueStatus(&sizes); })) return E_POINTER;
  std::vector<ULONGLONG> items(sizes.begin(), sizes.end());
  return vyk::hostapi::SetArray(&p[0], vyk::hostapi::MakeArray<ULONGLONG>(VT_UI8, items))
             ? S_OK
             : E_OUTOFMEMORY;
}

HRESULT StartFMSaveOperation(COMApiHandlerImplGeneric&, std::span<VARIANT>) {
  bool started = false;
  if (!WithFileSaver([&](FileSaver& s) { started = s.StartSaveOperation(); })) return E_FAIL;
  return started ? S_OK : E_ABORT;
}

HRESULT CancelFMSaveOperation(COMApiHandlerImplGeneric&, std::span<VARIANT>) {
  return WithFileSaver([](FileSaver& s) { s.CancelSaveOperation(); }) ? S_OK : E_FAIL;
}

HRESULT IsFMSaveOperationInProgress(COMApiHandlerImplGeneric&, std::span<VARIANT> p) {
  bool running = false;
  if (!WithFileSaver([&](FileSaver& s) { running = s.IsSaveOperationInProgress(); }))
    return E_POINTER;
  VariantClear(&p[0]);
  p[0].vt = VT_BOOL;
  p[0].boolVal = running ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

constexpr HostMethod kFileSaverMethods[] = {
    {"GetFMQueueStatus", GetFMQueueStatus},
    {"StartFMSaveOperation", StartFMSaveOperation},
    {"CancelFMSaveOperation", CancelFMSaveOperation},
    {"IsFMSaveOperationInProgress", IsFMSaveOperationInProgress},
};

}  // namespace

std::span<const HostMethod> FileSaverMethods() { return kFileSaverMethods; }
