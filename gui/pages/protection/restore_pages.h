// The main window's restore pages: the overview (real-time restore
// analysis, the full restore wizard, file recovery) and the restore
// providers with their About and Configure commands. They keep no state:
// the composer gives every control its look, the main window actions do
// the work.
#pragma once
#include <QFrame>
#include <QListWidget>

#include "gui/frame/pages.h"

class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace gui {

// A list whose close event is accepted.
class MListWidget : public QListWidget {
  Q_OBJECT
 public:
  explicit MListWidget(QWidget* parent) : QListWidget(parent) {}

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace gui

#include "ui_restore_settings_page.h"

#include "ui_restore_page.h"

namespace gui {

class RestorePage : public QFrame, public IBasePage, public Ui_RestorePage {
  Q_OBJECT
 public:
  explicit RestorePage(QWidget* parent);
  ~RestorePage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }

 private slots:
  void handleClickTurnRestorePushButton();
  void handleClickFullRestorePushButton();
  void handleClickFileRecoveryPushButton();
};

class RestoreSettingsPage : public QFrame, public IBasePage, public Ui_RestoreSettingsPage {
  Q_OBJECT
 public:
  explicit RestoreSettingsPage(QWidget* parent);
  ~RestoreSettingsPage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }

 private slots:
  void handleClickAboutProviderPushButton();
  void handleClickConfigureProviderPushButton();
};

}  // namespace gui
