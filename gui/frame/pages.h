// The page interface of the main window's pages, the page factory, the
// appliers of composed appearances, and the home page.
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

class Application;
class ApplicationMessageModel;
class GlobalAction;
class MainDialogAction;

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

  // Null for a type without a page (or outside 0-13).
  static IBasePage* createPage(int pageType, QWidget* parent);
  static QString pageName(int pageType);
  int pageType() const { return page_type_; }
  void setPageType(int type) { page_type_ = type; }
  void setContext(Application* app);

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
  Application* app_ = nullptr;
  ControlState* state_ = nullptr;
  ApplicationMessageModel* message_model_ = nullptr;
  MainDialogAction* main_actions_ = nullptr;
  GlobalAction* global_actions_ = nullptr;
};

// The form "HomePage".
struct Ui_HomePage {
  QWidget* HolderStateWidget;
  QHBoxLayout* horizontalLayout;
  QLabel* InfoLabel;
  QWidget* HolderWidget;
  QVBoxLayout* verticalLayout;
  QWidget* ScanWidget;
  QGridLayout* ScanGridLayout;
  QPushButton* ScanPushButton;
  QLabel* ScanAdvancedLabel;
  QWidget* StateAppWidget;
  QGridLayout* StateAppGridLayout_2;
  QLabel *DescProtectionLabel, *StateProtectionLabel, *ActionProtectionLabel;
  QLabel *DescVirtualSystemLabel, *StateVirtualSystemLabel, *ActionVirtualSystemLabel;
  QLabel *DescMessagesLabel, *StateMessagesLabel, *ActionMessagesLabel;
  QLabel *DescSystemRestoreLabel, *StateSystemRestoreLabel, *ActionSystemRestoreLabel;
  QGroupBox* PromoGroupBox;
  QVBoxLayout* PromoVerticalLayout;
  QTextBrowser* PromoTextBrowser;
  void setupUi(QFrame* page);
  void retranslateUi(QFrame* page);
};

class HomePage : public QFrame, public IBasePage, public Ui_HomePage {
  Q_OBJECT
 public:
  explicit HomePage(QWidget* parent);
  ~HomePage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }

  struct Shown {
    int64_t id = -1;
    int64_t displayTime = 0;
    int64_t elapsed = 0;
    QString text;
  };
  const Shown& shownMessage() const { return shown_; }

 private slots:
  void handleLinkScanAdvancedLabel(const QString& link);
  void handleLinkActionProtectionLabel(const QString& link);
  void handleLinkActionVirtualSystemLabel(const QString& link);
  void handleLinkActionSystemRestoreLabel(const QString& link);
  void handleLinkActionMessagesLabel(const QString& link);
  void handleClickScanPushButton();
  void handleTimerUpdatePromo();

 private:
  QWidget* const* toolTipControls() const;
  QTimer* promo_timer_ = nullptr;
  Shown shown_;
};

}  // namespace gui
