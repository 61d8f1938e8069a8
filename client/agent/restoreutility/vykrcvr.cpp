// vykrcvr: the user files recovery utility. One window per session: a
// second start raises the first and ends.
#include <QApplication>

#include "client/agent/restoreutility/main_dialog.h"
#include "common/tool_messages.h"
#include "platform/win/windows.h"

int main(int argc, char** argv) {
  setProgramMessageTable(recoveryMessageTable());
  const uint32_t language = loadInterfaceLanguage();
  std::u16string title = loadMessage(1, language);
  if (size_t at = title.find(u"%s"); at != std::u16string::npos) title.replace(at, 2, u"Karvesto");
  if (HWND window = FindWindowW(nullptr, reinterpret_cast<PCWSTR>(title.c_str()))) {
    BringWindowToTop(window);
    SetForegroundWindow(window);
    return 0;
  }
  QApplication app(argc, argv);
  rcvr::MainDialog dialog(language, title, rcvr::ConnectServiceCall());
  dialog.show();
  return app.exec();
}
