// The main window's Virtual Mode overview page (page type 6) and its
// settings page (page type 8). Both show only what the composer makes of
// the state cache and hand every action to the main window actions.
#pragma once
#include <QFrame>

#include "gui/frame/pages.h"
#include "ui_virtual_settings_page.h"
#include "ui_virtual_system_page.h"

class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;
struct VirtualModeSettings;

namespace gui {

class VirtualSystemPage : public QFrame, public IBasePage, public Ui_VirtualSystemPage {
  Q_OBJECT
 public:
  explicit VirtualSystemPage(QWidget* parent);
  ~VirtualSystemPage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }

 private slots:
  void handleClickStartVirtualSytemPushButton();
  void handleClickedEnableBastionelCheckBox(bool checked);
  void handleLinkSavingFilesDescriptionLabel(const QString& link);
  void handleClickManageAddPartPushButton();
};

class VirtualSettingsPage : public QFrame, public IBasePage, public Ui_VirtualSettingsPage {
  Q_OBJECT
 public:
  explicit VirtualSettingsPage(QWidget* parent);
  ~VirtualSettingsPage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  QWidget* widget() override { return this; }
  // The values the controls hold now.
  VirtualModeSettings collect() const;
  // The pending-changes rule the Apply button gets after its own sheet.
  static QString pendingChangesStyle();

 private slots:
  void handleClickApplyPushButton();
  void handleClickResetPushButton();
  void handleToggledAllowProgramRunRadioButton(bool on);
  void handleToggledTrustSystemServiceRadioButton(bool on);
  void handleValueChangedPercentFreeDiskSpinBox(int value);
  void handleToggledTrustProgRadioButton(bool on);
  void handleToggledDropAllChangesButton(bool on);
  void handleToggledSaveAllChangesButton(bool on);
  void handleStateWipeAllChangesCheckBox(int state);
  void handleStateDontShowWarningExitMode(int state);
  void handleLinkShowNotTrustedProgramLabel(const QString& link);

 private:
  void updateApplyButton();
  QList<QWidget*> toolTipControls() const;

  bool filling_ = false;
  QString applyStyle_;
};

}  // namespace gui
