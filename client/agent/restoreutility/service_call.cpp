// The service's automation object, as the recovery utility calls it.
#include <memory>

#include "client/agent/restoreutility/recovery_engine.h"
#include "platform/base/guid.h"
#include "platform/com/client.h"
#include "platform/com/hostapi_table.h"

namespace rcvr {

ServiceCall ConnectServiceCall() {
  vyk::com::ConnectOptions o;
  o.class_name = hostapi::kClsid;
  o.iid = *vyk::guid_parse(std::string_view(hostapi::kIidHostApiVyk));
  std::unique_ptr<vyk::com::Client> client;
  if (FAILED(vyk::com::Client::connect(o, &client))) return nullptr;
  std::shared_ptr<vyk::com::Client> shared(std::move(client));
  return [shared](const std::u16string& id, const std::u16string& op, const std::u16string& param) {
    std::vector<vyk::com::Variant> args;
    args.push_back(vyk::com::Variant::bstr(id));
    args.push_back(vyk::com::Variant::bstr(op));
    args.push_back(vyk::com::Variant::bstr(param));
    args.push_back(vyk::com::Variant::i4(-1));
    std::vector<vyk::com::Variant> outs;
    std::span<const VARIANT> span(reinterpret_cast<const VARIANT*>(args.data()), args.size());
    // A failed call counts as no output.
    if (FAILED(shared->call("ExecuteRestoreProviderElevated", span, &outs)) || outs.empty() ||
        outs[0].vt() != VT_BSTR || !outs[0]->bstrVal)
      return std::u16string();
    return std::u16string(reinterpret_cast<const char16_t*>(outs[0]->bstrVal),
                          SysStringLen(outs[0]->bstrVal));
  };
}

}  // namespace rcvr
