// Finding and raising top-level windows, against an X server of the
// test's own (Xvfb, no window manager) with windows made through Xlib.
#include "platform/win/windows.h"

// Before Xlib, whose macros (None, Bool, Status) would change its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class XServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb missing";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    server_ = ::fork();
    if (server_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
              "640x480x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    ::unsetenv("DISPLAY");
  }
  // A shown top-level window with a title and, when given, a process id.
  Window Make(const std::string& title, long pid, bool map = true) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False),
                    XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    if (pid >= 0)
      XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    if (map) XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  // The root's children from the bottom of the stack up.
  std::vector<Window> Stack() {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n);
    std::vector<Window> out(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  }

  pid_t server_ = -1;
  Display* d_ = nullptr;
};

TEST_F(XServer, WindowsByTitleAndByProcessAndRaised) {
  const Window hidden = Make("About", 4242, false);
  const Window about = Make("About", 4242);
  const Window other = Make("About the machine", ::getpid());
  const Window cover = Make("Cover", -1);
  (void)hidden;

  EXPECT_EQ(vyk::win::x_window(FindWindowW(nullptr, u"About the machine")), other);
  EXPECT_EQ(FindWindowW(nullptr, u"About the"), nullptr);  // the whole title
  EXPECT_EQ(FindWindowW(nullptr, u"none"), nullptr);
  EXPECT_NE(FindWindowW(nullptr, u"About"), nullptr);
  // The first shown window of the process (the thread id of its first thread).
  EXPECT_EQ(vyk::win::x_window(vyk::win::first_window_of_thread(4242)), about);
  EXPECT_EQ(vyk::win::x_window(vyk::win::first_window_of_thread(static_cast<DWORD>(::getpid()))),
            other);
  EXPECT_EQ(vyk::win::first_window_of_thread(99999), nullptr);

  ASSERT_EQ(Stack().back(), cover);
  EXPECT_TRUE(SetForegroundWindow(vyk::win::hwnd_of(about)));
  XSync(d_, False);
  EXPECT_EQ(Stack().back(), about);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d_, &focus, &revert);
  EXPECT_EQ(focus, about);
  EXPECT_TRUE(BringWindowToTop(vyk::win::hwnd_of(other)));
  XSync(d_, False);
  EXPECT_EQ(Stack().back(), other);
  EXPECT_FALSE(BringWindowToTop(nullptr));
}

TEST(NoXServer, NothingIsFound) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":9999", 1);
  EXPECT_EQ(FindWindowW(nullptr, u"About"), nullptr);
  EXPECT_EQ(vyk::win::first_window_of_thread(1), nullptr);
  EXPECT_FALSE(SetForegroundWindow(reinterpret_cast<HWND>(1)));
  if (old)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

}  // namespace
