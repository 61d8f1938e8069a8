#include "platform/win/windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/win/sync/handle.h"

namespace {

// A connection for one call; errors of windows that vanish meanwhile are
// not fatal.
class XConnection {
 public:
  XConnection() : d_(XOpenDisplay(nullptr)) {
    if (d_) previous_ = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~XConnection() {
    if (!d_) return;
    XSync(d_, False);
    XSetErrorHandler(previous_);
    XCloseDisplay(d_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ::Display* get() const { return d_; }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

 private:
  ::Display* d_;
  XErrorHandler previous_ = nullptr;
};

// A property's items (format 32 as longs, 8 as bytes).
bool property(const XConnection& d, Window w, Atom name, Atom type,
              std::vector<unsigned char>* bytes, std::vector<unsigned long>* longs) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d.get(), w, name, 0, 1 << 20, False, type, &actual, &format, &count,
                         &after, &data) != Success ||
      actual == None) {
    if (data) XFree(data);
    return false;
  }
  if (format == 32 && longs) {
    auto* p = reinterpret_cast<unsigned long*>(data);
    longs->assign(p, p + count);
  } else if (format == 8 && bytes) {
    bytes->assign(data, data + count);
  }
  XFree(data);
  return true;
}

std::string title_of(const XConnection& d, Window w) {
  std::vector<unsigned char> b;
  if (property(d, w, d.atom("_NET_WM_NAME"), d.atom("UTF8_STRING"), &b, nullptr))
    return std::string(b.begin(), b.end());
  char* name = nullptr;
  std::string out;
  if (XFetchName(d.get(), w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

long pid_of(const XConnection& d, Window w) {
  std::vector<unsigned long> l;
  if (property(d, w, d.atom("_NET_WM_PID"), XA_CARDINAL, nullptr, &l) && !l.empty())
    return static_cast<long>(l[0]);
  return -1;
}

bool shown(const XConnection& d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d.get(), w, &a) && a.map_state == IsViewable;
}

std::vector<Window> top_level_windows(const XConnection& d) {
  std::vector<Window> out;
  const Window root = DefaultRootWindow(d.get());
  std::vector<unsigned long> clients;
  if (property(d, root, d.atom("_NET_CLIENT_LIST"), XA_WINDOW, nullptr, &clients) &&
      !clients.empty()) {
    for (unsigned long c : clients) out.push_back(c);
    return out;
  }
  auto children = [&](Window w) {
    std::vector<Window> kids;
    Window r = 0, parent = 0;
    Window* list = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d.get(), w, &r, &parent, &list, &n) && list) kids.assign(list, list + n);
    if (list) XFree(list);
    return kids;
  };
  // Top of the stack first, as Windows lists top-level windows.
  std::vector<Window> first = children(root);
  for (auto it = first.rbegin(); it != first.rend(); ++it) {
    out.push_back(*it);
    std::vector<Window> second = children(*it);
    for (auto jt = second.rbegin(); jt != second.rend(); ++jt) out.push_back(*jt);
  }
  return out;
}

BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

}  // namespace

HWND FindWindowW(PCWSTR class_name, PCWSTR window_name) {
  XConnection d;
  if (!d.get()) return nullptr;
  const std::string want = window_name ? vyk::u8(window_name) : std::string();
  const std::string want_class = class_name ? vyk::u8(class_name) : std::string();
  for (Window w : top_level_windows(d)) {
    if (window_name && title_of(d, w) != want) continue;
    if (class_name) {
      XClassHint hint{};
      if (!XGetClassHint(d.get(), w, &hint)) continue;
      const bool same = hint.res_class && want_class == hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!same) continue;
    }
    return vyk::win::hwnd_of(w);
  }
  return nullptr;
}

BOOL BringWindowToTop(HWND window) {
  XConnection d;
  if (!d.get() || !window) return fail(ERROR_INVALID_WINDOW_HANDLE);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d.get(), vyk::win::x_window(window), &a))
    return fail(ERROR_INVALID_WINDOW_HANDLE);
  XRaiseWindow(d.get(), vyk::win::x_window(window));
  return TRUE;
}

BOOL SetForegroundWindow(HWND window) {
  XConnection d;
  if (!d.get() || !window) return FALSE;
  const Window w = vyk::win::x_window(window);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d.get(), w, &a)) return FALSE;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = d.atom("_NET_ACTIVE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // from an application
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d.get(), DefaultRootWindow(d.get()), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XRaiseWindow(d.get(), w);
  if (a.map_state == IsViewable) XSetInputFocus(d.get(), w, RevertToParent, CurrentTime);
  return TRUE;
}

namespace vyk::win {

HWND first_window_of_thread(DWORD thread_id) {
  XConnection d;
  if (!d.get()) return nullptr;
  for (Window w : top_level_windows(d))
    if (pid_of(d, w) == static_cast<long>(thread_id) && shown(d, w)) return hwnd_of(w);
  return nullptr;
}

}  // namespace vyk::win
