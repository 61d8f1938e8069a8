// Boot-screen text output. Shown text is appended to
// VYK_ROOT/log/bootscreen.txt once the display has been taken over and
// string output is enabled (InbvEnableDisplayString); the colour and region
// calls only record their state (Runtime::boot_screen()).
#pragma once
#include "platform/kernel/ktypes.h"

// TRUE unless the host says the machine has no boot video driver
// (Runtime::set_boot_video_installed).
BOOLEAN InbvIsBootDriverInstalled();
void InbvAcquireDisplayOwnership();
BOOLEAN InbvCheckDisplayOwnership();
BOOLEAN InbvResetDisplay();
void InbvSolidColorFill(ULONG left, ULONG top, ULONG right, ULONG bottom, ULONG color);
ULONG InbvSetTextColor(ULONG color);
BOOLEAN InbvEnableDisplayString(BOOLEAN enable);
void InbvSetScrollRegion(ULONG left, ULONG top, ULONG right, ULONG bottom);
// FALSE (nothing shown) while string output is disabled.
BOOLEAN InbvDisplayString(PUCHAR string);
