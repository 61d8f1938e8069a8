// The main window's tools page (type 7): a strip of three tab buttons over
// the three tools of Virtual Mode (0 file manager, 1 virtual disk, 2 access
// to the real disk), exactly one of them shown. BaseToolPage is the tools'
// common base: the page context and the appliers of composed appearances.
#pragma once
#include <QFrame>
#include <QString>
#include <QWidget>

#include "gui/frame/pages.h"
#include "ui_tools_page.h"

class ControlState;
class QAbstractButton;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace gui {

class PageActions;
class PageContext;

// The blue push button of the tools and its flash look (the hover
// gradient as its normal background).
QString blueButtonStyle();
QString blueButtonFlashStyle();

class BaseToolPage : public QWidget {
  Q_OBJECT
 public:
  explicit BaseToolPage(QWidget* parent);

  // Stores the context (not owned), then runs connectControls.
  void setContext(int pageType, PageContext* context);
  virtual void showSubItem(int subItem) { (void)subItem; }
  virtual void connectControls() = 0;
  virtual void updateControls() = 0;
  virtual void retranslate() = 0;

  int pageType() const { return appliers_.pageType(); }

 protected:
  void applyLabelState(QLabel* c) { appliers_.applyLabelState(c); }
  void applyButtonState(QAbstractButton* c) { appliers_.applyButtonState(c); }
  void applyCheckBoxState(QCheckBox* c) { appliers_.applyCheckBoxState(c); }
  void applyFeatureLabelState(QLabel* c) { appliers_.applyFeatureLabelState(c); }
  void applyWidgetState(QWidget* c) { appliers_.applyWidgetState(c); }
  void addToolTip(QWidget* c) { appliers_.addToolTip(c); }
  void removeToolTip(QWidget* c) { appliers_.removeToolTip(c); }
  ControlState* state() const { return state_; }
  PageActions* action() const { return action_; }
  PageContext* context() const { return context_; }

 private:
  // The pages' appliers, keyed by the host page's type.
  struct Appliers : IBasePage {
    void connectControls() override {}
    void updateControls() override {}
    void retranslate() override {}
    QWidget* widget() override { return nullptr; }
    void set(int type, PageContext* context) {
      page_type_ = type;
      setContext(context);
    }
  };
  Appliers appliers_;
  PageContext* context_ = nullptr;
  ControlState* state_ = nullptr;
  PageActions* action_ = nullptr;
};

// The virtual disk tool (index 1), defined with its page.
BaseToolPage* createVirtualDiskPage(QWidget* parent);

class ToolsPage : public QFrame, public IBasePage, public Ui_ToolsPage {
  Q_OBJECT
 public:
  explicit ToolsPage(QWidget* parent);
  ~ToolsPage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }
  void showItem(int low, int high) override;

  void activateTool(int index);
  int currentTool() const { return current_; }
  // 0 file manager, 1 virtual disk, 2 access real disk; null before
  // connectControls.
  BaseToolPage* tool(int index) const { return index >= 0 && index < 3 ? tools_[index] : nullptr; }

 public slots:
  void activateToolFileManger() { activateTool(0); }
  void activateToolVirtualDisk() { activateTool(1); }
  void activateToolAccessRealDisk() { activateTool(2); }

 private:
  BaseToolPage* tools_[3] = {nullptr, nullptr, nullptr};
  int current_ = 0;
};

}  // namespace gui
