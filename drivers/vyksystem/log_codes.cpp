#include "drivers/vyksystem/vyksystem_log_codes.h"

namespace vyksystem {

namespace {
struct CodeText {
  ULONG code;
  const char* text;
};

constexpr CodeText kTexts[] = {
    {kLogNoMemoryRegistryPath, "no memory for the registry path copy"},
    {kLogParametersUnreadable, "the \"Parameters\" value could not be read"},
    {kLogCipherSelfTestFailed, "cipher self-test failed"},
    {kLogControlDeviceFailed, "the control device could not be created"},
    {kLogNoMemorySystemVolumeName, "no memory for the system volume name"},
    {kLogNoPathBuffer, "no path buffer when starting protection"},
    {kLogCacheExtentsUnreadable, "the cache file's extents could not be read"},
    {kLogVolumeBitmapUnreadable, "the volume bitmap could not be read"},
    {kLogStartupProtectionFailed, "starting protection at start-up failed"},
    {kLogWholeDiskAttachFailed, "the whole-disk filter could not be attached"},
    {kLogVolumeSector0Unreadable, "sector 0 of the system volume could not be read at start-up"},
    {kLogSecondControlDeviceFailed, "a control device could not be created"},
    {kLogSecondControlLinkFailed, "a control device's link could not be created"},
    {kLogVolumeFilterCreateFailed, "a volume filter device could not be created"},
    {kLogVolumeFilterAttachFailed, "a volume filter could not be attached"},
    {kLogRequestProtectionFailed, "starting protection on request failed"},
    {kLogWholeDiskAttachByNameFailed, "the whole-disk device could not be attached by name"},
    {kLogNoMemorySavedSector, "no memory for a saved-sector buffer"},
    {kLogDiskSector0Unreadable, "sector 0 of the whole disk could not be read"},
    {kLogSector0WriteBackFailed, "the saved sector 0 could not be written back at shutdown"},
    {kLogCacheHolderOpenFailed, "the cache holder thread could not open the cache file"},
    {kLogWholeDiskNoLowerDevice, "the whole-disk device has no lower device"},
};
}  // namespace

const char* LogCodeText(ULONG code) {
  for (const CodeText& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return nullptr;
}

}  // namespace vyksystem
