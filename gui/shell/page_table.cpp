#include "gui/shell/page_table.h"

#include "gui/frame/pages.h"
#include "gui/pages/antimalware/network_protect_page.h"
#include "gui/pages/antimalware/virus_guard_pages.h"
#include "gui/pages/home/home_page.h"
#include "gui/pages/home/status_pages.h"
#include "gui/pages/messages/messages_pages.h"
#include "gui/pages/protection/restore_pages.h"
#include "gui/pages/protection/tools_page.h"
#include "gui/pages/protection/virtual_pages.h"

namespace gui {

namespace {

template <class Page>
IBasePage* Make(QWidget* parent) {
  return new Page(parent);
}

struct Entry {
  int type;
  IBasePage* (*make)(QWidget* parent);
};

// Types without a row have no page yet.
constexpr Entry kPages[] = {
    {0, Make<HomePage>},
    {1, Make<MessagesPage>},
    {2, Make<VirusGuardPage>},
    {3, Make<NetworkProtectPage>},
    {4, Make<VirusGuardMessagesPage>},
    {5, Make<VirusGuardSettingsPage>},
    {6, Make<VirtualSystemPage>},
    {7, Make<ToolsPage>},
    {8, Make<VirtualSettingsPage>},
    {9, Make<RestorePage>},
    {10, Make<RestoreMessagesPage>},
    {11, Make<RestoreSettingsPage>},
    {12, Make<StatusPage>},
    {13, Make<AboutPage>},
};

}  // namespace

IBasePage* createPage(int pageType, QWidget* parent, PageContext* context) {
  for (const Entry& e : kPages) {
    if (e.type != pageType) continue;
    IBasePage* page = e.make(parent);
    page->setPageType(pageType);
    page->setContext(context);
    page->connectControls();
    page->widget()->hide();
    return page;
  }
  return nullptr;
}

}  // namespace gui
