// The main window of the main run: a
// fixed 702 x 552 window with a tab strip, a page area, a state picture,
// a line of links and a bottom bar. It only presents; every action goes
// to the main window actions or the global actions.
#pragma once
#include <QCursor>
#include <QDialog>
#include <map>

#include "gui/frame/shaped_dialog.h"
#include "gui/shell/tab_control.h"
#include "ui_main_dialog.h"

class ControlState;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace gui {

class Application;
class ApplicationMessageModel;
class IBasePage;
class MainDialogAction;

class CMainDialog : public MDialog, public ITabControlModel, public Ui_MainDialog {
  Q_OBJECT
 public:
  explicit CMainDialog(QWidget* parent);
  ~CMainDialog() override;

  QString tabTitle(int tabId) override;
  QString childTitle(int childId) override;
  bool isTabShown(int tabId, const QString& tabObjectName) override;

  void scheduleRunOnce();
  void shutdown();
  void activatePage(int pageType, int low, int high);
  void showPage(int pageType);
  void updatePage(int pageType);
  void refreshMessagePages();
  void updateWindow();
  void retranslate();
  IBasePage* pageFor(int pageType);
  IBasePage* currentPage() const { return current_; }
  IBasePage* createdPage(int pageType) const;
  TabControl* tabControl() const { return tabs_; }

 public slots:
  void runOnce();
  void handleLinkLinksLabel(const QString& link);
  void handleLinkReportProblemLabel(const QString& link);
  void handleLinkLockInterfaceLabel(const QString& link);
  void handleActivateChildTab(int pageType);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void buildLinks();
  void applyWindowState();

  Application* app_ = nullptr;
  ControlState* state_ = nullptr;
  ApplicationMessageModel* message_model_ = nullptr;
  MainDialogAction* actions_ = nullptr;
  QString spare_;
  TabControl* tabs_ = nullptr;
  std::map<int, IBasePage*> pages_;
  IBasePage* current_ = nullptr;
  QCursor saved_cursor_;
  bool drag_cursor_ = false;
  bool dragging_ = false;
  int drag_x_ = 0, drag_y_ = 0;
};

}  // namespace gui
