// The home page (type 0): the product's state at a glance, the scan
// button and the notice box.
#pragma once
#include <QElapsedTimer>
#include <QFrame>
#include <QString>
#include <QTimer>
#include <cstdint>

#include "gui/frame/pages.h"
#include "ui_home_page.h"

class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTextBrowser;
class QVBoxLayout;

namespace gui {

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
    QElapsedTimer since;  // started once the text is on the page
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
