// The page interface of the main window's pages and the appliers of
// composed appearances. Which type makes which page is the shell's page
// table (gui/shell/page_table.h); a page gets the program through the
// PageContext it is created with.
#pragma once
#include <QFrame>
#include <QString>
#include <QTimer>
#include <cstdint>

class ControlState;
class QCheckBox;
class QAbstractButton;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTextBrowser;
class QTextEdit;
class QVBoxLayout;

namespace gui {

class ApplicationMessageModel;
class PageActions;
class PageContext;

// The pending-changes look a settings page's Apply button (by object
// name) gets after its own style sheet.
QString pendingChangesStyle(const QString& buttonName);

class IBasePage {
 public:
  virtual void connectControls() = 0;
  virtual void updateControls() = 0;
  virtual void retranslate() = 0;
  virtual bool canLeave() { return true; }
  virtual QWidget* widget() = 0;
  virtual void showItem(int low, int high) {
    (void)low;
    (void)high;
  }
  virtual ~IBasePage() = default;

  static QString pageName(int pageType);
  int pageType() const { return page_type_; }
  void setPageType(int type) { page_type_ = type; }
  // Not owned; outlives the page. Before connectControls.
  void setContext(PageContext* context);
  PageContext* context() const { return context_; }

  void applyTextState(QTextEdit* control);
  void applyLabelState(QLabel* control);
  void applyLabelAvailability(QLabel* control);
  void applyCheckBoxState(QCheckBox* control);
  void applyButtonState(QAbstractButton* control);
  void applyActionButtonState(QAbstractButton* control, int defaultReason);
  void applyWidgetState(QWidget* control);
  void applyFeatureLabelState(QLabel* control);
  void setLockBackground(bool locked);
  void updateLockBackground();
  void addToolTip(QWidget* control);
  void removeToolTip(QWidget* control);

 protected:
  int page_type_ = -1;
  PageContext* context_ = nullptr;
  ControlState* state_ = nullptr;
  ApplicationMessageModel* message_model_ = nullptr;
  PageActions* main_actions_ = nullptr;
};

}  // namespace gui
