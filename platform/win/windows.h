// Top-level windows of the desktop, as the window functions of Windows find
// and raise them, over the X server named by DISPLAY and the desktop
// conventions (EWMH): a window's title is its _NET_WM_NAME (else WM_NAME),
// its process the _NET_WM_PID its toolkit sets. A thread id here is the id
// of a process's first thread, which is the process id (platform/win/process),
// so "the windows of a thread" are those of that process.
//
// Windows are listed from the window manager's _NET_CLIENT_LIST when one
// runs, else from the root window's children (and theirs, one level down,
// for managers that reparent without the list). Without an X server every
// lookup finds nothing. All functions may be called from any thread; each
// call opens its own connection.
#pragma once
#include <cstdint>

#include "platform/base/wintypes.h"

using HWND = void*;

// The first window whose title equals window_name exactly (and whose
// WM_CLASS class equals class_name, when given); null when none does.
HWND FindWindowW(PCWSTR class_name, PCWSTR window_name);
// Raises the window and asks for it to become the active one
// (_NET_ACTIVE_WINDOW), giving it the input focus when it is shown.
BOOL SetForegroundWindow(HWND window);
// Raises the window to the top of the stack.
BOOL BringWindowToTop(HWND window);

namespace vyk::win {

// The first shown top-level window of the thread (of its process); null
// when it has none yet.
HWND first_window_of_thread(DWORD thread_id);
// The X window id behind a handle, and back.
inline unsigned long x_window(HWND w) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w));
}
inline HWND hwnd_of(unsigned long x) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(x)); }

}  // namespace vyk::win
