#include "gui/pages/protection/tools_page.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"
#include "gui/pages/protection/file_manager_page.h"
#include "gui/pages/protection/real_disk_page.h"

namespace gui {

QString blueButtonStyle() {
  return QStringLiteral(
      "QPushButton { color: white; border-radius: 4px; border-width: 2px; border-style: solid; "
      "border-color: qlineargradient(spread:pad, x1:0, y1:1, x2:0, y2:0, stop:0 rgba(133, 162, "
      "176, 255), "
      "stop:1 rgba(202, 224, 248, 255)); padding: 0 10px; "
      "background-color: qlineargradient(spread:pad, x1:0, y1:1, x2:0, y2:0, stop:0 rgba(26, 104, "
      "150, 255), "
      "stop:1 rgba(44, 110, 160, 255)); }"
      "QPushButton:hover { background-color: qlineargradient(spread:pad, x1:0, y1:1, x2:0, y2:0, "
      "stop:0 rgba(26, 104, 150, 255), stop:0.5 rgba(44, 110, 160, 255), stop:1 rgba(26, 104, 150, "
      "255)); }"
      "QPushButton:pressed { background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, "
      "stop:0 rgba(26, 104, 150, 255), stop:1 rgba(44, 110, 160, 255)); }"
      "QPushButton:disabled { color: rgb(201, 205, 208); border: 1px solid rgb(201, 205, 208); "
      "background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255, 255, "
      "255, 255), "
      "stop:1 rgba(230, 232, 234, 255)); }");
}

QString blueButtonFlashStyle() {
  return QStringLiteral(
      "QPushButton { color: white; border-radius: 4px; border-width: 2px; border-style: solid; "
      "border-color: qlineargradient(spread:pad, x1:0, y1:1, x2:0, y2:0, stop:0 rgba(133, 162, "
      "176, 255), "
      "stop:1 rgba(202, 224, 248, 255)); padding: 0 10px; "
      "background-color: qlineargradient(spread:pad, x1:0, y1:1, x2:0, y2:0, stop:0 rgba(26, 104, "
      "150, 255), "
      "stop:0.5 rgba(44, 110, 160, 255), stop:1 rgba(26, 104, 150, 255)); }");
}

// ---- the tools' base ----

BaseToolPage::BaseToolPage(QWidget* parent) : QWidget(parent) { appliers_.set(16, nullptr); }

void BaseToolPage::setContext(int pageType, PageContext* context) {
  context_ = context;
  state_ = context ? context->controlState() : nullptr;
  action_ = context ? context->pageActions() : nullptr;
  appliers_.set(pageType, context);
  connectControls();
}

namespace {

// Padded, so that the three titles never run into each other; the tab
// picture stretches to a title that needs a wider or a two-line tab.
const char kActiveTab[] =
    "QPushButton{border-image: url(:/main/images/tools_tab_active.png) 0 0 0 0 stretch stretch; "
    "padding: 0 10px;}";
const char kInactiveTab[] =
    "QPushButton{border-image: url(:/main/images/tools_tab_inactive.png) 0 0 0 0 stretch stretch; "
    "padding: 0 10px;}";

}  // namespace

// ---- the page ----

ToolsPage::ToolsPage(QWidget* parent) : QFrame(parent) { setupUi(this); }

ToolsPage::~ToolsPage() {
  for (QPushButton* b : {FileManagerButton, VirtualDiskButton, AccessRealDiskButton})
    b->disconnect(this);
}

void ToolsPage::connectControls() {
  auto* fileManager = new FileManagerPage(PageHolderWidget);
  tools_[0] = fileManager;
  tools_[1] = createVirtualDiskPage(PageHolderWidget);
  tools_[2] = new RealDiskPage(PageHolderWidget);
  if (main_actions_) main_actions_->setFileSavingProgressReceiver(fileManager);
  for (BaseToolPage* t : tools_) {
    PageHolderWidget->layout()->addWidget(t);
    t->hide();
    t->setContext(page_type_, context_);
  }
  activateTool(0);
  connect(FileManagerButton, &QPushButton::clicked, this, &ToolsPage::activateToolFileManger);
  connect(VirtualDiskButton, &QPushButton::clicked, this, &ToolsPage::activateToolVirtualDisk);
  connect(AccessRealDiskButton, &QPushButton::clicked, this,
          &ToolsPage::activateToolAccessRealDisk);
}

void ToolsPage::updateControls() {
  updateLockBackground();
  for (BaseToolPage* t : tools_)
    if (t) t->updateControls();
  if (!state_ || !state_->composer()) return;
  QPushButton* buttons[2] = {VirtualDiskButton, AccessRealDiskButton};
  for (int i = 0; i < 2; ++i) {
    ControlAppearance a = state_->composer()->compose(page_type_, buttons[i]->objectName());
    if (!a.visible && current_ == i + 1) activateTool(0);
    buttons[i]->setVisible(a.visible);
    buttons[i]->setEnabled(a.reason == 0);
  }
}

void ToolsPage::retranslate() {
  retranslateUi(this);
  for (BaseToolPage* t : tools_)
    if (t) t->retranslate();
  for (QPushButton* b : {FileManagerButton, VirtualDiskButton, AccessRealDiskButton})
    b->setFont(QFont());
}

void ToolsPage::showItem(int low, int) {
  activateTool(low & 0xFF);
  if (BaseToolPage* t = tool(current_)) t->showSubItem((low >> 8) & 0xFF);
}

void ToolsPage::activateTool(int index) {
  if (index >= 0 && index <= 2 && tools_[0]) {
    if (current_ == 0) {
      for (int i = 0; i < 3; ++i) tools_[i]->setVisible(i == index);
      current_ = index;
    } else if (current_ != index) {
      tools_[current_]->hide();
      current_ = index;
      tools_[index]->show();
    }
  }
  QPushButton* buttons[3] = {FileManagerButton, VirtualDiskButton, AccessRealDiskButton};
  for (int i = 0; i < 3; ++i)
    buttons[i]->setStyleSheet(QLatin1String(i == current_ ? kActiveTab : kInactiveTab));
}

}  // namespace gui
