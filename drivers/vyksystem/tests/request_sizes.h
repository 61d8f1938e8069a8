// The private requests whose output has a size of its own, with that size:
// the table both the in-process and the over-the-socket tests go through.
#pragma once
#include "drivers/vyksystem/vyksystem_interface.h"

namespace vyksystem::test {

struct RequestSize {
  ULONG code;
  ULONG needed;  // bytes of output (and of input, where one is read)
};

inline constexpr RequestSize kRequestSizes[] = {
    {IOCTL_VYKSYSTEM_GET_STATUS, 512},
    {IOCTL_VYKSYSTEM_ENABLE_PROTECTION, 12},
    {IOCTL_VYKSYSTEM_READ_RUN_PARAMETER, 512},
    {IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER, 512},
    {IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, 12},
    {IOCTL_VYKSYSTEM_SET_VP_READ_ONLY, 12},
    {IOCTL_VYKSYSTEM_READ_SECTORS, 516},
    {IOCTL_VYKSYSTEM_WRITE_SECTORS, 516},
    {IOCTL_VYKSYSTEM_SP_MOUNT, 536},
    {IOCTL_VYKSYSTEM_SP_DISMOUNT, 12},
    {IOCTL_VYKSYSTEM_SP_QUERY, 8},
    {IOCTL_VYKSYSTEM_VP_MOUNT, 536},
    {IOCTL_VYKSYSTEM_VP_DISMOUNT, 12},
    {IOCTL_VYKSYSTEM_VP_QUERY, 8},
    {IOCTL_VYKSYSTEM_RESCAN_EXCLUDED_FILES, 12},
    {IOCTL_VYKSYSTEM_EPSP_START, 536},
    {IOCTL_VYKSYSTEM_EPSP_LIST, 14015},
    {IOCTL_VYKSYSTEM_EPSP_STOP, 536},
};

}  // namespace vyksystem::test
