// The engine's exported functions: C linkage under their plain names in the
// shared library libvykengine.so, so that any program binds them by name
// (dlopen/dlsym). Results are Win32 error codes unless said otherwise.
// Letters are UTF-16 units; out letters are 16-bit.
//
// The array VykEnumAdditionalPartitionStatus answers is malloc'ed: the caller
// frees it with free().
#pragma once
#include <cstdint>

#include "platform/base/wintypes.h"
#include "service/protection/engine/engine_client.h"

#define VYK_ENGINE_API extern "C" __attribute__((visibility("default")))

VYK_ENGINE_API DWORD VykEnableProtectionNow();
VYK_ENGINE_API DWORD VykEnableProtectionNowForAdditionalPartition(WCHAR letter, BYTE enable);
VYK_ENGINE_API DWORD VykEnableProtectionOnBootForAdditionalPartition(WCHAR letter, BYTE enable);
VYK_ENGINE_API DWORD VykEnumAdditionalPartitionStatus(AdditionalPartitionStatus** array,
                                                      DWORD* count);
VYK_ENGINE_API DWORD VykGetEnableInSafeMode(int* enabled);
VYK_ENGINE_API DWORD VykGetLimitedCacheMode(int* limited);
VYK_ENGINE_API DWORD VykGetProtectedDriveLetter(WCHAR* letter);
VYK_ENGINE_API DWORD VykGetShutdownAction(int* action);
VYK_ENGINE_API DWORD VykGetSystemPartition(WCHAR* buffer, DWORD size);
VYK_ENGINE_API DWORD VykInitEngine(const WCHAR* cache_path, const WCHAR* run_parameter_path);
VYK_ENGINE_API DWORD VykInstallEngine(WCHAR* buffer, DWORD size);
VYK_ENGINE_API DWORD VykIsProtected(int* state);
VYK_ENGINE_API DWORD VykNotifyCacheOverflow(HANDLE event);
VYK_ENGINE_API DWORD VykSaveProtectionInfo();
VYK_ENGINE_API DWORD VykSetEnableInSafeMode(int enable);
VYK_ENGINE_API DWORD VykSetProtectionOnBoot(int protect);
VYK_ENGINE_API DWORD VykSetShutdownAction(int action);
VYK_ENGINE_API DWORD VykSpDismount();
VYK_ENGINE_API DWORD VykSpIsMounted(WCHAR* letter, int* read_only);
VYK_ENGINE_API DWORD VykSpMount(WCHAR letter, int read_only, int hidden);
VYK_ENGINE_API DWORD VykUninstallEngine();
VYK_ENGINE_API DWORD VykVpDismount(int force);
VYK_ENGINE_API DWORD VykVpEnableAutoMount(int enable);
VYK_ENGINE_API DWORD VykVpGetEnableAutoMount();  // the stored flag itself
VYK_ENGINE_API DWORD VykVpGetImagePath(WCHAR* buffer, DWORD size);
VYK_ENGINE_API DWORD VykVpGetMountLetter(WCHAR* letter);
VYK_ENGINE_API DWORD VykVpGetReadOnly(int* read_only);
VYK_ENGINE_API DWORD VykVpIsMounted(WCHAR* letter);
VYK_ENGINE_API DWORD VykVpMount();
VYK_ENGINE_API DWORD VykVpMountEx(WCHAR letter, const WCHAR* image_path, int read_only);
VYK_ENGINE_API DWORD VykVpSaveReadOnly(int read_only);
VYK_ENGINE_API DWORD VykVpSetImagePath(const WCHAR* image_path);
VYK_ENGINE_API DWORD VykVpSetMountLetter(WCHAR letter);
VYK_ENGINE_API DWORD VykVpSetReadOnly(int read_only);

// The ordinals tools know the exports by: the position in alphabetical
// order, from 1.
struct EngineExport {
  int ordinal;
  const char* name;
};
inline constexpr EngineExport kEngineExports[] = {
    {1, "VykEnableProtectionNow"},
    {2, "VykEnableProtectionNowForAdditionalPartition"},
    {3, "VykEnableProtectionOnBootForAdditionalPartition"},
    {4, "VykEnumAdditionalPartitionStatus"},
    {5, "VykGetEnableInSafeMode"},
    {6, "VykGetLimitedCacheMode"},
    {7, "VykGetProtectedDriveLetter"},
    {8, "VykGetShutdownAction"},
    {9, "VykGetSystemPartition"},
    {10, "VykInitEngine"},
    {11, "VykInstallEngine"},
    {12, "VykIsProtected"},
    {13, "VykNotifyCacheOverflow"},
    {14, "VykSaveProtectionInfo"},
    {15, "VykSetEnableInSafeMode"},
    {16, "VykSetProtectionOnBoot"},
    {17, "VykSetShutdownAction"},
    {18, "VykSpDismount"},
    {19, "VykSpIsMounted"},
    {20, "VykSpMount"},
    {21, "VykUninstallEngine"},
    {22, "VykVpDismount"},
    {23, "VykVpEnableAutoMount"},
    {24, "VykVpGetEnableAutoMount"},
    {25, "VykVpGetImagePath"},
    {26, "VykVpGetMountLetter"},
    {27, "VykVpGetReadOnly"},
    {28, "VykVpIsMounted"},
    {29, "VykVpMount"},
    {30, "VykVpMountEx"},
    {31, "VykVpSaveReadOnly"},
    {32, "VykVpSetImagePath"},
    {33, "VykVpSetMountLetter"},
    {34, "VykVpSetReadOnly"},
};
static_assert(std::size(kEngineExports) == 34);
