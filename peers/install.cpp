#include "peers/install.h"

#include <unistd.h>

#include "platform/base/utf.h"
#include "platform/win/registry/regstore.h"

namespace fs = std::filesystem;

namespace vyk::peers {

fs::path module_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path().parent_path() / "lib";
}

bool install_peers(const fs::path& root, const fs::path& modules, bool test_control,
                   std::string* error) {
  uint32_t err = 0;
  auto store = vyk::reg::Store::open(root / "registry.db", &err);
  if (!store) {
    *error = "cannot open " + (root / "registry.db").string() + " (" + std::to_string(err) + ")";
    return false;
  }
  for (const char* name : {"vykmon", "vykavd"}) {
    vyk::reg::KeyId k = 0;
    const std::u16string key = u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + vyk::u16(name);
    if (store->create_key(key, vyk::reg::View::k64, &k) != 0) {
      *error = "cannot create the service key of " + std::string(name);
      return false;
    }
    store->set_value(k, u"Type", REG_DWORD, vyk::reg::dword_data(1));
    store->set_value(k, u"Start", REG_DWORD, vyk::reg::dword_data(0));
    store->set_value(k, u"Group", REG_SZ, vyk::reg::sz_data(u"Base"));
    store->set_value(
        k, u"VykModule", REG_SZ,
        vyk::reg::sz_data(vyk::u16((modules / (std::string(name) + "_standin.so")).string())));
  }
  vyk::reg::KeyId m = 0;
  if (store->create_key(u"HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                        vyk::reg::View::k64, &m) != 0) {
    *error = "cannot create the machine key";
    return false;
  }
  if (test_control)
    store->set_value(m, u"PeerTestControl", REG_DWORD, vyk::reg::dword_data(1));
  else
    store->delete_value(m, u"PeerTestControl");
  store->flush();
  return true;
}

}  // namespace vyk::peers
