#include "client/agent/restoreutility/utility_main.h"

#include <QApplication>

#include "client/agent/restoreutility/main_dialog.h"
#include "common/tool_messages.h"
#include "platform/win/windows.h"

namespace rcvr {

int UtilityMain(int argc, char** argv, const std::function<void(MainDialog&)>& shown) {
  setProgramMessageTable(recoveryMessageTable());
  const uint32_t language = loadInterfaceLanguage();
  std::u16string title = loadMessage(1, language);
  if (size_t at = title.find(u"%s"); at != std::u16string::npos) title.replace(at, 2, u"Karvesto");
  // One window per session: a second start raises the first and ends.
  if (HWND window = FindWindowW(nullptr, reinterpret_cast<PCWSTR>(title.c_str()))) {
    BringWindowToTop(window);
    SetForegroundWindow(window);
    return 0;
  }
  QApplication app(argc, argv);
  MainDialog dialog(language, title, ConnectServiceCall());
  dialog.show();
  if (shown) shown(dialog);
  return app.exec();
}

}  // namespace rcvr
