// Shell links (.lnk files, MS-SHLLINK) as the shell's link object writes
// them for a local target: the header with the target's attributes, times
// and size, and the link information with the volume and the local base
// path. Nothing else (no item id list, no relative path), which every
// reader resolves through the base path.
#pragma once
#include <string>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"

namespace vyk::win {

// The link object's CLSID, {00021401-0000-0000-C000-000000000046}.
inline constexpr char kShellLinkClsid[] = "{00021401-0000-0000-C000-000000000046}";

class ShellLink {
 public:
  // IShellLinkW::SetPath: an absolute drive path.
  HRESULT SetPath(const std::u16string& target);
  // IPersistFile::Save: writes the link file whole (a file of that name is
  // replaced). E_INVALIDARG without a drive path; the file error otherwise.
  HRESULT Save(const std::u16string& link_file) const;

 private:
  std::u16string target_;
};

}  // namespace vyk::win
