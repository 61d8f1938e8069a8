// The machine's volume formatter for FormatVolume: the kernel host formats
// the volume behind the drive letter (vyk::win::format_volume).
#pragma once
#include "service/frame/core/utility.h"

// The one instance; install it with SetVolumeFormatter.
VolumeFormatter* KernelHostFormatter();
