// The console control handler of a console run: SIGINT becomes Ctrl+C and
// SIGQUIT Ctrl+Break. A small thread waits on a self-pipe that the signal
// handler writes to and calls the handler there, so the handler may take
// locks and set events.
#pragma once
#include "platform/base/wintypes.h"

using PHANDLER_ROUTINE = bool (*)(DWORD event);

// add: installs `routine` (one at a time); !add removes it, restores the
// signals' default handling and joins the thread. TRUE on success.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
