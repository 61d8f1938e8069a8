// The Preferences dialog: the interface's own settings (tray icon, hints,
// desktop toolbar and its transparency, hot key, skin, language, the reset
// of hidden prompts) and the product settings the service keeps (password
// protection, Virtual Mode and File Manager without a password, the
// notice, remote control, automatic updates, proxy, self protection, Safe
// Mode). "Ok" writes only what changed; the password dialogs write at
// once, and "Cancel" takes back only a protection switched on here.
#pragma once
#include <QDialog>
#include <QKeySequence>
#include <QString>
#include <cstdint>
#include <vector>

#include "gui/frame/settings.h"

class ControlState;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;
class QWidget;

namespace gui {

class HostApiMediator;
class PageActions;
class PageContext;

struct PreferenceValues {
  bool showTrayIcon = false;
  bool dontShowHints = false;
  bool showDesktopToolbar = false;
  int transparency = 100;
  QString skinName;
  unsigned short language = 1033;
  bool passwordProtectionWhenOpened = false;
  bool passwordProtection = false;
  bool virtualModeWithoutPassword = false;
  bool fileManagerWithoutPassword = false;
  bool notifyVirtualMode = false;
  bool remoteControl = false;
  int64_t updateInterval = 0;  // seconds
  bool autoDetectProxy = false;
  QString proxyHost;
  int proxyPort = 0;
  QString proxyUser;
  QString proxyPassword;
  int hotKey = 0;
  bool selfProtection = false;
  bool noVirtualModeInSafeMode = false;
};

struct PreferenceForm {
  QTabWidget* PreferenceTabWidget;
  QWidget *UserInterfaceTab, *AdministrationTab, *CommunicationTab, *AdvancedTab;
  QGroupBox *IntegrationsGroupBox, *SkinGroupBox, *ResetGroupBox, *PasswordsGroupBox,
      *OptionsGroupBox, *NotifyGroupBox, *RemoteControlGroupBox, *UpdatesGroupBox,
      *ProxySettingsGroupBox, *ProductSupportGroupBox, *ProductSelfProtGroupBox;
  QCheckBox *ShowTrayIconCheckBox, *ShowHintsTrayCheckBox, *ShowDesktopToolbarCheckBox;
  QLabel *TransparencyDescLabel, *HotKeyLabel, *AssignHotKeyLabel, *SkinLabel, *LanguageLabel,
      *ResetDescriptionLabel;
  QSlider* TransparencySlider;
  QLineEdit* HotKeyLineEdit;
  QPushButton *AssignHotKeysPushButton, *ResetPushButton;
  QComboBox *SkinNameComboBox, *LanguageComboBox;
  QCheckBox* PasswordEnabledCheckBox;
  QPushButton* ChangePasswordPushButton;
  QCheckBox *SessLockNoPwdCheckBox, *FileMngrNoPwdCheckBox;
  QRadioButton *VirusGuardNotifyRadioButton, *VirtualModeNotifyRadioButton;
  QCheckBox* RemoteControlCheckBox;
  QLabel* ZentrovaLabel;
  QLabel* AutoUpdatesDescLabel;
  QComboBox* AutoUpdatesComboBox;
  QPushButton* CheckUpdatesNowPushButton;
  QLabel *LSCLabel, *SuccessSeverContactLabel, *LFCLabel, *FailSeverContactLabel;
  QCheckBox* AutoDetectProxyCheckBox;
  QLabel *ProxyHostLabel, *ProxyPortLabel, *ProxyUserLabel, *ProxyPwdLabel;
  QLineEdit *ProxyHostLineEdit, *ProxyPortLineEdit, *ProxyUserLineEdit, *ProxyPwdLineEdit;
  QCheckBox* EnableProxyAuthCheckBox;
  QLabel* DescClientIdLabel;
  QLineEdit* ClientIdLineEdit;
  QLabel* ReportProblemLabel;
  QCheckBox *SelfProtectCheckBox, *DisableVirtCheckBox;
  QDialogButtonBox* ButtonBox;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class PreferenceDialog : public QDialog, public PreferenceForm {
  Q_OBJECT
 public:
  PreferenceDialog(PageContext* context, QWidget* parent);
  ~PreferenceDialog() override;

  // Reads every tab again from the settings and the service's state.
  void refresh();
  void accept() override;
  void reject() override;

  const PreferenceValues& loadedValues() const { return loaded_; }
  int currentHotKey() const { return hot_key_; }

 public slots:
  void handleClickAssignHotKeysButton();
  void handleClickResetButton();
  void handleClickUpdateButton();
  void handleStateAutoDetectProxy(int state);
  void enableProxyAuth(int state);
  void handleClickPasswordEnabled();
  void handleClickChangePassword();
  void setNewShortcutKey(QKeySequence& sequence);
  void handleLinkActivatedLabel(const QString& link);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void load();
  void applyToControls();
  void updateContactTimes();
  void updateHotKeyControls();
  void updateZentrovaLabel();
  void fillUpdateIntervals();
  static QString Tr(const char* text);

  PageContext* context_;
  HostApiMediator* mediator_ = nullptr;
  ControlState* state_ = nullptr;
  Settings* settings_ = nullptr;
  PageActions* actions_ = nullptr;
  PreferenceValues loaded_;
  bool unlocked_ = false;
  QString client_id_;
  bool ready_ = false;
  bool verify_sent_ = false;
  int hot_key_ = 0;
  std::vector<LanguageRecord> languages_;
  int64_t last_success_ = 0, last_failure_ = 0;
  bool contact_shown_ = false;
  // What this dialog last wrote of the protection switch (-1 nothing): the
  // state cache learns it only at the next configuration event.
  int protection_written_ = -1;
};

}  // namespace gui
