#include "peers/vykmon/native_path.h"

#include "platform/base/utf.h"
#include "platform/win/paths/paths.h"

namespace vyk::peers {

std::u16string nt_path_of_host_file(const std::u16string& host) {
  auto dos = vyk::win::from_host_path(vyk::u8(host));
  if (!dos) return {};
  auto nt = vyk::win::to_nt_path(*dos);
  return nt ? *nt : std::u16string();
}

}  // namespace vyk::peers
