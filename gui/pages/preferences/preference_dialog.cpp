#include "gui/pages/preferences/preference_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/languages.h"
#include "gui/frame/message_info.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"
#include "gui/frame/password.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/preferences/shortcut_key_dlg.h"

namespace gui {

namespace {

// The automatic update entries, by position, in seconds.
const int kIntervals[] = {0, 3600, 86400, 604800, 2678400};

QString T(const char* text) { return QCoreApplication::translate("PreferenceDialog", text); }

template <typename W>
W* make(QWidget* parent, const char* name) {
  W* w = new W(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

QGroupBox* group(QWidget* tab, QVBoxLayout* column, const char* name) {
  auto* box = make<QGroupBox>(tab, name);
  column->addWidget(box);
  return box;
}

}  // namespace

void PreferenceForm::setupUi(QDialog* dialog) {
  dialog->setObjectName(QStringLiteral("PreferenceDialog"));
  dialog->resize(520, 440);
  auto* outer = new QVBoxLayout(dialog);
  PreferenceTabWidget = make<QTabWidget>(dialog, "PreferenceTabWidget");
  outer->addWidget(PreferenceTabWidget);

  // User Interface
  UserInterfaceTab = make<QWidget>(PreferenceTabWidget, "UserInterfaceTab");
  auto* ui = new QVBoxLayout(UserInterfaceTab);
  IntegrationsGroupBox = group(UserInterfaceTab, ui, "IntegrationsGroupBox");
  auto* g = new QGridLayout(IntegrationsGroupBox);
  ShowTrayIconCheckBox = make<QCheckBox>(IntegrationsGroupBox, "ShowTrayIconCheckBox");
  ShowHintsTrayCheckBox = make<QCheckBox>(IntegrationsGroupBox, "ShowHintsTrayCheckBox");
  ShowDesktopToolbarCheckBox = make<QCheckBox>(IntegrationsGroupBox, "ShowDesktopToolbarCheckBox");
  g->addWidget(ShowTrayIconCheckBox, 0, 0, 1, 2);
  g->addWidget(ShowHintsTrayCheckBox, 1, 0, 1, 2);
  g->addWidget(ShowDesktopToolbarCheckBox, 2, 0, 1, 2);
  TransparencyDescLabel = make<QLabel>(IntegrationsGroupBox, "TransparencyDescLabel");
  TransparencySlider = make<QSlider>(IntegrationsGroupBox, "TransparencySlider");
  TransparencySlider->setOrientation(Qt::Horizontal);
  TransparencySlider->setRange(0, 100);
  g->addWidget(TransparencyDescLabel, 3, 0);
  g->addWidget(TransparencySlider, 3, 1);
  HotKeyLabel = make<QLabel>(IntegrationsGroupBox, "HotKeyLabel");
  HotKeyLineEdit = make<QLineEdit>(IntegrationsGroupBox, "HotKeyLineEdit");
  HotKeyLineEdit->setReadOnly(true);
  g->addWidget(HotKeyLabel, 4, 0);
  g->addWidget(HotKeyLineEdit, 4, 1);
  AssignHotKeyLabel = make<QLabel>(IntegrationsGroupBox, "AssignHotKeyLabel");
  AssignHotKeysPushButton = make<QPushButton>(IntegrationsGroupBox, "AssignHotKeysPushButton");
  g->addWidget(AssignHotKeyLabel, 5, 0);
  g->addWidget(AssignHotKeysPushButton, 5, 1);
  SkinGroupBox = group(UserInterfaceTab, ui, "SkinGroupBox");
  auto* s = new QGridLayout(SkinGroupBox);
  SkinLabel = make<QLabel>(SkinGroupBox, "SkinLabel");
  SkinNameComboBox = make<QComboBox>(SkinGroupBox, "SkinNameComboBox");
  SkinNameComboBox->addItem(QString());
  LanguageLabel = make<QLabel>(SkinGroupBox, "LanguageLabel");
  LanguageComboBox = make<QComboBox>(SkinGroupBox, "LanguageComboBox");
  s->addWidget(SkinLabel, 0, 0);
  s->addWidget(SkinNameComboBox, 0, 1);
  s->addWidget(LanguageLabel, 1, 0);
  s->addWidget(LanguageComboBox, 1, 1);
  ResetGroupBox = group(UserInterfaceTab, ui, "ResetGroupBox");
  auto* r = new QHBoxLayout(ResetGroupBox);
  ResetDescriptionLabel = make<QLabel>(ResetGroupBox, "ResetDescriptionLabel");
  ResetDescriptionLabel->setWordWrap(true);
  ResetPushButton = make<QPushButton>(ResetGroupBox, "ResetPushButton");
  r->addWidget(ResetDescriptionLabel, 1);
  r->addWidget(ResetPushButton);
  ui->addStretch(1);
  PreferenceTabWidget->addTab(UserInterfaceTab, QString());

  // Administration
  AdministrationTab = make<QWidget>(PreferenceTabWidget, "AdministrationTab");
  auto* ad = new QVBoxLayout(AdministrationTab);
  PasswordsGroupBox = group(AdministrationTab, ad, "PasswordsGroupBox");
  auto* p = new QHBoxLayout(PasswordsGroupBox);
  PasswordEnabledCheckBox = make<QCheckBox>(PasswordsGroupBox, "PasswordEnabledCheckBox");
  ChangePasswordPushButton = make<QPushButton>(PasswordsGroupBox, "ChangePasswordPushButton");
  p->addWidget(PasswordEnabledCheckBox, 1);
  p->addWidget(ChangePasswordPushButton);
  OptionsGroupBox = group(AdministrationTab, ad, "OptionsGroupBox");
  auto* o = new QVBoxLayout(OptionsGroupBox);
  SessLockNoPwdCheckBox = make<QCheckBox>(OptionsGroupBox, "SessLockNoPwdCheckBox");
  FileMngrNoPwdCheckBox = make<QCheckBox>(OptionsGroupBox, "FileMngrNoPwdCheckBox");
  o->addWidget(SessLockNoPwdCheckBox);
  o->addWidget(FileMngrNoPwdCheckBox);
  NotifyGroupBox = group(AdministrationTab, ad, "NotifyGroupBox");
  auto* n = new QVBoxLayout(NotifyGroupBox);
  VirusGuardNotifyRadioButton = make<QRadioButton>(NotifyGroupBox, "VirusGuardNotifyRadioButton");
  VirtualModeNotifyRadioButton = make<QRadioButton>(NotifyGroupBox, "VirtualModeNotifyRadioButton");
  n->addWidget(VirusGuardNotifyRadioButton);
  n->addWidget(VirtualModeNotifyRadioButton);
  ad->addStretch(1);
  PreferenceTabWidget->addTab(AdministrationTab, QString());

  // Communication
  CommunicationTab = make<QWidget>(PreferenceTabWidget, "CommunicationTab");
  auto* co = new QVBoxLayout(CommunicationTab);
  RemoteControlGroupBox = group(CommunicationTab, co, "RemoteControlGroupBox");
  auto* rc = new QHBoxLayout(RemoteControlGroupBox);
  RemoteControlCheckBox = make<QCheckBox>(RemoteControlGroupBox, "RemoteControlCheckBox");
  ZentrovaLabel = make<QLabel>(RemoteControlGroupBox, "ZentrovaLabel");
  ZentrovaLabel->setTextFormat(Qt::RichText);
  rc->addWidget(RemoteControlCheckBox, 1);
  rc->addWidget(ZentrovaLabel);
  UpdatesGroupBox = group(CommunicationTab, co, "UpdatesGroupBox");
  auto* u = new QGridLayout(UpdatesGroupBox);
  AutoUpdatesDescLabel = make<QLabel>(UpdatesGroupBox, "AutoUpdatesDescLabel");
  AutoUpdatesComboBox = make<QComboBox>(UpdatesGroupBox, "AutoUpdatesComboBox");
  CheckUpdatesNowPushButton = make<QPushButton>(UpdatesGroupBox, "CheckUpdatesNowPushButton");
  u->addWidget(AutoUpdatesDescLabel, 0, 0);
  u->addWidget(AutoUpdatesComboBox, 0, 1);
  u->addWidget(CheckUpdatesNowPushButton, 0, 2);
  LSCLabel = make<QLabel>(UpdatesGroupBox, "LSCLabel");
  SuccessSeverContactLabel = make<QLabel>(UpdatesGroupBox, "SuccessSeverContactLabel");
  LFCLabel = make<QLabel>(UpdatesGroupBox, "LFCLabel");
  FailSeverContactLabel = make<QLabel>(UpdatesGroupBox, "FailSeverContactLabel");
  u->addWidget(LSCLabel, 1, 0);
  u->addWidget(SuccessSeverContactLabel, 1, 1, 1, 2);
  u->addWidget(LFCLabel, 2, 0);
  u->addWidget(FailSeverContactLabel, 2, 1, 1, 2);
  ProxySettingsGroupBox = group(CommunicationTab, co, "ProxySettingsGroupBox");
  auto* px = new QGridLayout(ProxySettingsGroupBox);
  AutoDetectProxyCheckBox = make<QCheckBox>(ProxySettingsGroupBox, "AutoDetectProxyCheckBox");
  px->addWidget(AutoDetectProxyCheckBox, 0, 0, 1, 4);
  ProxyHostLabel = make<QLabel>(ProxySettingsGroupBox, "ProxyHostLabel");
  ProxyHostLineEdit = make<QLineEdit>(ProxySettingsGroupBox, "ProxyHostLineEdit");
  ProxyPortLabel = make<QLabel>(ProxySettingsGroupBox, "ProxyPortLabel");
  ProxyPortLineEdit = make<QLineEdit>(ProxySettingsGroupBox, "ProxyPortLineEdit");
  ProxyPortLineEdit->setMaximumWidth(70);
  px->addWidget(ProxyHostLabel, 1, 0);
  px->addWidget(ProxyHostLineEdit, 1, 1);
  px->addWidget(ProxyPortLabel, 1, 2);
  px->addWidget(ProxyPortLineEdit, 1, 3);
  EnableProxyAuthCheckBox = make<QCheckBox>(ProxySettingsGroupBox, "EnableProxyAuthCheckBox");
  px->addWidget(EnableProxyAuthCheckBox, 2, 0, 1, 4);
  ProxyUserLabel = make<QLabel>(ProxySettingsGroupBox, "ProxyUserLabel");
  ProxyUserLineEdit = make<QLineEdit>(ProxySettingsGroupBox, "ProxyUserLineEdit");
  ProxyPwdLabel = make<QLabel>(ProxySettingsGroupBox, "ProxyPwdLabel");
  ProxyPwdLineEdit = make<QLineEdit>(ProxySettingsGroupBox, "ProxyPwdLineEdit");
  ProxyPwdLineEdit->setEchoMode(QLineEdit::Password);
  px->addWidget(ProxyUserLabel, 3, 0);
  px->addWidget(ProxyUserLineEdit, 3, 1);
  px->addWidget(ProxyPwdLabel, 3, 2);
  px->addWidget(ProxyPwdLineEdit, 3, 3);
  co->addStretch(1);
  PreferenceTabWidget->addTab(CommunicationTab, QString());

  // Advanced
  AdvancedTab = make<QWidget>(PreferenceTabWidget, "AdvancedTab");
  auto* av = new QVBoxLayout(AdvancedTab);
  ProductSupportGroupBox = group(AdvancedTab, av, "ProductSupportGroupBox");
  auto* ps = new QGridLayout(ProductSupportGroupBox);
  DescClientIdLabel = make<QLabel>(ProductSupportGroupBox, "DescClientIdLabel");
  ClientIdLineEdit = make<QLineEdit>(ProductSupportGroupBox, "ClientIdLineEdit");
  ClientIdLineEdit->setReadOnly(true);
  ReportProblemLabel = make<QLabel>(ProductSupportGroupBox, "ReportProblemLabel");
  ReportProblemLabel->setTextFormat(Qt::RichText);
  ps->addWidget(DescClientIdLabel, 0, 0);
  ps->addWidget(ClientIdLineEdit, 0, 1);
  ps->addWidget(ReportProblemLabel, 1, 0, 1, 2);
  ProductSelfProtGroupBox = group(AdvancedTab, av, "ProductSelfProtGroupBox");
  auto* sp = new QVBoxLayout(ProductSelfProtGroupBox);
  SelfProtectCheckBox = make<QCheckBox>(ProductSelfProtGroupBox, "SelfProtectCheckBox");
  DisableVirtCheckBox = make<QCheckBox>(ProductSelfProtGroupBox, "DisableVirtCheckBox");
  sp->addWidget(SelfProtectCheckBox);
  sp->addWidget(DisableVirtCheckBox);
  av->addStretch(1);
  PreferenceTabWidget->addTab(AdvancedTab, QString());

  ButtonBox = make<QDialogButtonBox>(dialog, "ButtonBox");
  ButtonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  outer->addWidget(ButtonBox);
  QObject::connect(ButtonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(ButtonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  retranslateUi(dialog);
}

void PreferenceForm::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(T("Preferences"));
  PreferenceTabWidget->setTabText(0, T("User Interface"));
  PreferenceTabWidget->setTabText(1, T("Administration"));
  PreferenceTabWidget->setTabText(2, T("Communication"));
  PreferenceTabWidget->setTabText(3, T("Advanced"));
  IntegrationsGroupBox->setTitle(T("Integrations"));
  ShowTrayIconCheckBox->setText(T("Show tray icon"));
  ShowHintsTrayCheckBox->setText(T("Do not show hints in tray icon     "));
  ShowDesktopToolbarCheckBox->setText(T("Show desktop toolbar"));
  TransparencyDescLabel->setText(T("Desktop toolbar transparency"));
  HotKeyLabel->setText(T("Hot Key to open interface"));
  AssignHotKeyLabel->setText(T("Assign key sequence for the Hot Key"));
  AssignHotKeysPushButton->setText(T("Assign"));
  SkinLabel->setText(T("Skin"));
  SkinNameComboBox->setItemText(0, T("Default"));
  LanguageLabel->setText(T("Language"));
  ResetDescriptionLabel->setText(
      T("Your product allows for hiding some common warnings and notifications. Press the Reset "
        "button to make all the hidden messages visible again."));
  ResetPushButton->setText(T("Reset"));
  PasswordsGroupBox->setTitle(T("Passwords"));
  PasswordEnabledCheckBox->setText(T("Enable password protection"));
  ChangePasswordPushButton->setText(T("Change password ..."));
  OptionsGroupBox->setTitle(T("Options"));
  SessLockNoPwdCheckBox->setText(T("Allow users to start Virtual Mode without a password"));
  FileMngrNoPwdCheckBox->setText(T("Allow all users to use File Manager without a password"));
  NotifyGroupBox->setTitle(T("Notify user about protected status when "));
  VirusGuardNotifyRadioButton->setText(T("Virus Guard (Real-time Protection) is active "));
  VirtualModeNotifyRadioButton->setText(T("Virtual Mode is active "));
  RemoteControlGroupBox->setTitle(T("Remote Control"));
  RemoteControlCheckBox->setText(T("Allow remote control"));
  UpdatesGroupBox->setTitle(T("Updates"));
  AutoUpdatesDescLabel->setText(T("Automatic updates"));
  CheckUpdatesNowPushButton->setText(T("Verify Connection"));
  LSCLabel->setText(T("Last successful update:"));
  LFCLabel->setText(T("Last update attempt:"));
  SuccessSeverContactLabel->setToolTip(T("Last Server contact"));
  FailSeverContactLabel->setToolTip(T("Last Server contact"));
  ProxySettingsGroupBox->setTitle(T("Proxy Settings"));
  AutoDetectProxyCheckBox->setText(T("Automatically detect proxy settings"));
  ProxyHostLabel->setText(T("Proxy Host"));
  ProxyPortLabel->setText(T("Proxy port"));
  EnableProxyAuthCheckBox->setText(T("Enable proxy authentication"));
  ProxyUserLabel->setText(T("Username"));
  ProxyPwdLabel->setText(T("Password"));
  ProductSupportGroupBox->setTitle(T("Product Support"));
  DescClientIdLabel->setText(T("Installation ID"));
  ReportProblemLabel->setText(T("<a href=\"reportproblem\">Send Feedback</a>"));
  ProductSelfProtGroupBox->setTitle(T("Product Self Protection"));
  SelfProtectCheckBox->setText(T("Enable Self Protection"));
  DisableVirtCheckBox->setText(T("Do not start in Windows Safe Mode"));
}

// ---- the dialog ----

QString PreferenceDialog::Tr(const char* text) {
  return QCoreApplication::translate("gui::PreferenceDialog", text);
}

PreferenceDialog::PreferenceDialog(PageContext* context, QWidget* parent)
    : QDialog(parent), context_(context) {
  setupUi(this);
  ButtonBox->button(QDialogButtonBox::Ok)->setText(Tr("Ok"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(Tr("Cancel"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  if (context_) {
    mediator_ = context_->hostApi();
    state_ = context_->controlState();
    settings_ = context_->settings();
    actions_ = context_->pageActions();
  }
  fillUpdateIntervals();
  languages_ = availableLanguages();
  for (const LanguageRecord& l : languages_) LanguageComboBox->addItem(languageDisplayName(l));
  ProxyPortLineEdit->setValidator(new QIntValidator(1, 65535, ProxyPortLineEdit));
  loaded_.passwordProtectionWhenOpened = state_ && state_->isPasswordProtectionOn();
  refresh();
  connect(AssignHotKeysPushButton, &QPushButton::clicked, this,
          &PreferenceDialog::handleClickAssignHotKeysButton);
  connect(ResetPushButton, &QPushButton::clicked, this, &PreferenceDialog::handleClickResetButton);
  connect(CheckUpdatesNowPushButton, &QPushButton::clicked, this,
          &PreferenceDialog::handleClickUpdateButton);
  connect(AutoDetectProxyCheckBox, &QCheckBox::stateChanged, this,
          &PreferenceDialog::handleStateAutoDetectProxy);
  connect(EnableProxyAuthCheckBox, &QCheckBox::stateChanged, this,
          &PreferenceDialog::enableProxyAuth);
  connect(PasswordEnabledCheckBox, &QCheckBox::clicked, this,
          &PreferenceDialog::handleClickPasswordEnabled);
  connect(ChangePasswordPushButton, &QPushButton::clicked, this,
          &PreferenceDialog::handleClickChangePassword);
  connect(ZentrovaLabel, &QLabel::linkActivated, this, &PreferenceDialog::handleLinkActivatedLabel);
  connect(ReportProblemLabel, &QLabel::linkActivated, this,
          &PreferenceDialog::handleLinkActivatedLabel);
}

PreferenceDialog::~PreferenceDialog() {
  for (QObject* o : std::initializer_list<QObject*>{
           AssignHotKeysPushButton, ResetPushButton, CheckUpdatesNowPushButton,
           AutoDetectProxyCheckBox, EnableProxyAuthCheckBox, PasswordEnabledCheckBox,
           ChangePasswordPushButton, ZentrovaLabel, ReportProblemLabel, ButtonBox})
    o->disconnect(this);
}

void PreferenceDialog::fillUpdateIntervals() {
  const int at = AutoUpdatesComboBox->currentIndex();
  AutoUpdatesComboBox->clear();
  for (const char* t : {"Never", "Hourly", "Daily", "Weekly", "Monthly"})
    AutoUpdatesComboBox->addItem(Tr(t));
  if (at >= 0) AutoUpdatesComboBox->setCurrentIndex(at);
}

void PreferenceDialog::refresh() {
  ready_ = false;
  load();
  applyToControls();
  updateContactTimes();
  ready_ = true;
}

void PreferenceDialog::load() {
  const bool whenOpened = loaded_.passwordProtectionWhenOpened;
  loaded_ = PreferenceValues{};
  loaded_.passwordProtectionWhenOpened = whenOpened;
  unlocked_ = state_ && state_->isUnlocked();
  if (settings_) {
    loaded_.showTrayIcon = settings_->showTrayIcon();
    loaded_.dontShowHints = settings_->dontShowMessagePopup();
    loaded_.showDesktopToolbar = settings_->showDesktopToolbar();
    loaded_.transparency = settings_->transparencyToolbar();
    loaded_.skinName = QString::fromStdU16String(settings_->skinName());
    loaded_.language = static_cast<unsigned short>(settings_->extLangFiles().langId);
    loaded_.hotKey = settings_->shortcutKeys();
  }
  if (state_) {
    loaded_.passwordProtection = state_->isPasswordProtectionOn();
    loaded_.virtualModeWithoutPassword = state_->isVirtualModeWithoutPassword();
    loaded_.fileManagerWithoutPassword = state_->isFileManagerWithoutPassword();
    loaded_.notifyVirtualMode = state_->isNotifyVirtualMode();
    loaded_.remoteControl = state_->isRemoteControlAllowed();
    loaded_.updateInterval = state_->autoUpdateInterval() / 1000;
    loaded_.autoDetectProxy = state_->isAutoDetectProxyOn();
    state_->proxyServer(loaded_.proxyHost, loaded_.proxyPort);
    state_->proxyCredentials(loaded_.proxyUser, loaded_.proxyPassword);
    loaded_.selfProtection = state_->isSelfProtectionOn();
    loaded_.noVirtualModeInSafeMode = state_->isNoVirtualModeInSafeMode();
    client_id_ = state_->clientId();
  }
  hot_key_ = loaded_.hotKey;
}

void PreferenceDialog::applyToControls() {
  const PreferenceValues& v = loaded_;
  const bool u = unlocked_;
  ShowTrayIconCheckBox->setChecked(v.showTrayIcon);
  ShowHintsTrayCheckBox->setChecked(v.dontShowHints);
  ShowDesktopToolbarCheckBox->setChecked(v.showDesktopToolbar);
  updateHotKeyControls();
  TransparencySlider->setValue(v.transparency);
  for (size_t i = 0; i < languages_.size(); ++i)
    if (languages_[i].langId == v.language) LanguageComboBox->setCurrentIndex(static_cast<int>(i));
  const int skin =
      SkinNameComboBox->findText(v.skinName, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (skin >= 0) SkinNameComboBox->setCurrentIndex(skin);
  for (QWidget* w : std::initializer_list<QWidget*>{
           ShowTrayIconCheckBox, ShowHintsTrayCheckBox, ShowDesktopToolbarCheckBox,
           TransparencySlider, HotKeyLineEdit, AssignHotKeysPushButton, SkinNameComboBox,
           LanguageComboBox, ResetPushButton, TransparencyDescLabel, HotKeyLabel, AssignHotKeyLabel,
           SkinLabel, LanguageLabel, ResetDescriptionLabel})
    w->setEnabled(u);

  PasswordEnabledCheckBox->setChecked(v.passwordProtection);
  PasswordEnabledCheckBox->setEnabled(true);
  ChangePasswordPushButton->setEnabled(v.passwordProtection);
  SessLockNoPwdCheckBox->setChecked(v.virtualModeWithoutPassword);
  FileMngrNoPwdCheckBox->setChecked(v.fileManagerWithoutPassword);
  (v.notifyVirtualMode ? VirtualModeNotifyRadioButton : VirusGuardNotifyRadioButton)
      ->setChecked(true);
  for (QWidget* w : std::initializer_list<QWidget*>{
           SessLockNoPwdCheckBox, FileMngrNoPwdCheckBox, VirtualModeNotifyRadioButton,
           VirusGuardNotifyRadioButton, RemoteControlCheckBox, AutoUpdatesComboBox,
           AutoUpdatesDescLabel, AutoDetectProxyCheckBox, EnableProxyAuthCheckBox,
           SelfProtectCheckBox, DisableVirtCheckBox})
    w->setEnabled(u);

  RemoteControlCheckBox->setChecked(v.remoteControl);
  AutoUpdatesComboBox->setCurrentIndex(
      findNearestIndex(static_cast<int>(v.updateInterval), kIntervals, 5));

  ProxyHostLineEdit->setText(v.proxyHost);
  ProxyPortLineEdit->setText(QString::number(v.proxyPort));
  AutoDetectProxyCheckBox->setChecked(v.autoDetectProxy);
  for (QWidget* w : std::initializer_list<QWidget*>{ProxyHostLabel, ProxyHostLineEdit,
                                                    ProxyPortLabel, ProxyPortLineEdit})
    w->setEnabled(!v.autoDetectProxy && u);
  const bool auth = !v.proxyUser.isEmpty() || !v.proxyPassword.isEmpty();
  EnableProxyAuthCheckBox->setChecked(auth);
  if (auth) {
    ProxyUserLineEdit->setText(v.proxyUser);
    ProxyPwdLineEdit->setText(v.proxyPassword);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{ProxyUserLabel, ProxyUserLineEdit,
                                                    ProxyPwdLabel, ProxyPwdLineEdit})
    w->setEnabled(auth && u);

  updateZentrovaLabel();
  ClientIdLineEdit->setText(client_id_);
  SelfProtectCheckBox->setChecked(v.selfProtection);
  DisableVirtCheckBox->setChecked(v.noVirtualModeInSafeMode);
}

void PreferenceDialog::updateContactTimes() {
  const int64_t a = state_ ? state_->lastSuccessfulContact() : 0;
  const int64_t b = state_ ? state_->lastFailedContact() : 0;
  if (contact_shown_ && a == last_success_ && b == last_failure_) return;
  auto text = [](int64_t ms) {
    if (ms <= 0) return Tr("N/A");
    return formatDateTime(QDateTime::fromSecsSinceEpoch(ms / 1000));
  };
  SuccessSeverContactLabel->setText(text(a));
  FailSeverContactLabel->setText(b > 0 ? text(std::max(a, b)) : Tr("N/A"));
  last_success_ = a;
  last_failure_ = b;
  contact_shown_ = true;
  verify_sent_ = false;
}

void PreferenceDialog::updateZentrovaLabel() {
  const QString text = Tr("%1 Zentrova").arg(QStringLiteral("Karvesto"));
  ZentrovaLabel->setText(unlocked_
                             ? QStringLiteral("<a href=\"zentrova\">%1</a>").arg(text)
                             : QStringLiteral("<font color=\"gray\"><u>%1</u></font>").arg(text));
}

void PreferenceDialog::updateHotKeyControls() {
  if (hot_key_ != 0) {
    AssignHotKeysPushButton->setText(Tr("Revoke assignment"));
    AssignHotKeyLabel->setText(Tr("Revoke assigned key sequence"));
  } else {
    AssignHotKeysPushButton->setText(Tr("Assign"));
    AssignHotKeyLabel->setText(Tr("Assign key sequence for the Hot Key"));
  }
  const QString text = QKeySequence(hot_key_).toString(QKeySequence::NativeText);
  HotKeyLineEdit->setText(hot_key_ == 0 || text.isEmpty() ? Tr("Set key sequence") : text);
}

// ---- slots ----

void PreferenceDialog::handleClickAssignHotKeysButton() {
  if (hot_key_ != 0) {
    hot_key_ = 0;
    updateHotKeyControls();
    return;
  }
  auto* capture = new ShortcutKeyDlg(context_, this);
  capture->start();
}

void PreferenceDialog::setNewShortcutKey(QKeySequence& sequence) {
  hot_key_ = sequence.isEmpty() ? 0 : sequence[0].toCombined() & ~int(Qt::KeypadModifier);
  updateHotKeyControls();
}

void PreferenceDialog::handleClickResetButton() {
  if (settings_) {
    settings_->setDontShowSessionLockWarningDialog(false);
    settings_->setDontShowProtectionWarningDialog(false);
    settings_->setDontShowConfirmSaveFilesQueue(false);
    settings_->setDontShowConfirmContinueSaveFilesQueue(false);
  }
  if (actions_) actions_->resetHiddenMessages();
  if (IMessageInfo* popup = context_ ? context_->messageInfo() : nullptr)
    popup->resetUpdateResultTime();
  if (settings_) settings_->setToolbarPosition(0, 0, 0, 0);
  if (actions_) actions_->placeDeskToolBar();
}

void PreferenceDialog::handleClickUpdateButton() {
  if (!ready_ || verify_sent_) return;
  if (mediator_) mediator_->sendAndReceive();
  verify_sent_ = true;
}

void PreferenceDialog::handleStateAutoDetectProxy(int state) {
  if (!ready_) return;
  for (QWidget* w : std::initializer_list<QWidget*>{ProxyHostLabel, ProxyHostLineEdit,
                                                    ProxyPortLabel, ProxyPortLineEdit})
    w->setEnabled(state != Qt::Checked && unlocked_);
}

void PreferenceDialog::enableProxyAuth(int state) {
  if (!ready_) return;
  for (QWidget* w : std::initializer_list<QWidget*>{ProxyUserLabel, ProxyUserLineEdit,
                                                    ProxyPwdLabel, ProxyPwdLineEdit})
    w->setEnabled(state == Qt::Checked && unlocked_);
}

void PreferenceDialog::handleClickPasswordEnabled() {
  if (!ready_) return;
  if (PasswordEnabledCheckBox->isChecked()) {
    Password dialog(this);
    if (execModal(&dialog) == QDialog::Accepted) {
      if (mediator_) mediator_->setPasswordProtection(true);
      protection_written_ = 1;
    } else {
      PasswordEnabledCheckBox->setChecked(false);
    }
  } else {
    UnlockDialog dialog(this);
    dialog.setDescription(Tr("You must enter a valid password to deactivate password protection"));
    if (execModal(&dialog) == QDialog::Accepted) {
      if (mediator_) {
        mediator_->setPasswordProtection(false);
        mediator_->setInterfacePassword(u"");
      }
      protection_written_ = 0;
      if (state_ && !state_->isUnlocked()) state_->setUnlocked(true);
    } else {
      PasswordEnabledCheckBox->setChecked(true);
    }
  }
  ChangePasswordPushButton->setEnabled(PasswordEnabledCheckBox->isChecked());
}

void PreferenceDialog::handleClickChangePassword() {
  if (!ready_) return;
  Password dialog(this);
  execModal(&dialog);
}

void PreferenceDialog::handleLinkActivatedLabel(const QString& link) {
  if (link == QLatin1String("reportproblem"))
    openUrl(webLink(QStringLiteral("report-problem")));
  else if (link == QLatin1String("zentrova"))
    openUrl(webLink(QStringLiteral("mc-main")));
}

// ---- Ok and Cancel ----

void PreferenceDialog::accept() {
  const PreferenceValues& v = loaded_;
  if (settings_) {
    if (ShowTrayIconCheckBox->isChecked() != v.showTrayIcon) {
      settings_->setShowTrayIcon(ShowTrayIconCheckBox->isChecked());
      if (actions_) actions_->updateTrayIcon();
    }
    if (ShowHintsTrayCheckBox->isChecked() != v.dontShowHints)
      settings_->setDontShowMessagePopup(ShowHintsTrayCheckBox->isChecked());
    if (ShowDesktopToolbarCheckBox->isChecked() != v.showDesktopToolbar) {
      settings_->setShowDesktopToolbar(ShowDesktopToolbarCheckBox->isChecked());
      if (actions_) actions_->updateDeskToolBar();
    }
    if (TransparencySlider->value() != v.transparency) {
      const int t = TransparencySlider->value();
      settings_->setTransparencyToolbar(t);
      if (actions_) actions_->setDeskToolBarOpacity(t);
      if (IMessageInfo* popup = context_ ? context_->messageInfo() : nullptr)
        popup->setMaximumOpacity(t);
    }
    if (hot_key_ != v.hotKey) {
      if (actions_) actions_->disconnectHotKey();
      settings_->setShortcutKeys(hot_key_);
      if (actions_) actions_->connectHotKey();
    }
    if (SkinNameComboBox->currentText() != v.skinName)
      settings_->setSkinName(SkinNameComboBox->currentText().toStdU16String());
    const int lang = LanguageComboBox->currentIndex();
    if (lang >= 0 && static_cast<size_t>(lang) < languages_.size() &&
        languages_[lang].langId != v.language) {
      settings_->setExtLangFiles(languages_[lang]);
      if (actions_) actions_->applyLanguage();
    }
  }
  if (mediator_) {
    if (SessLockNoPwdCheckBox->isChecked() != v.virtualModeWithoutPassword)
      mediator_->setVirtualModeWithoutPassword(SessLockNoPwdCheckBox->isChecked());
    if (FileMngrNoPwdCheckBox->isChecked() != v.fileManagerWithoutPassword)
      mediator_->setFileManagerWithoutPassword(FileMngrNoPwdCheckBox->isChecked());
    if (VirtualModeNotifyRadioButton->isChecked() != v.notifyVirtualMode)
      mediator_->setNotifyVirtualMode(VirtualModeNotifyRadioButton->isChecked());
    if (RemoteControlCheckBox->isChecked() != v.remoteControl)
      mediator_->setRemoteControlAllowed(RemoteControlCheckBox->isChecked());
    const int at = AutoUpdatesComboBox->currentIndex();
    if (at >= 0 && at < 5 && kIntervals[at] != v.updateInterval)
      mediator_->setAutoUpdateInterval(static_cast<int64_t>(kIntervals[at]) * 1000);
    if (AutoDetectProxyCheckBox->isChecked() != v.autoDetectProxy)
      mediator_->setAutoDetectProxy(AutoDetectProxyCheckBox->isChecked());
    const QString host = ProxyHostLineEdit->text();
    bool ok = false;
    int port = ProxyPortLineEdit->text().toInt(&ok, 10);
    if (!ok) port = 0;
    if (host != v.proxyHost || port != v.proxyPort)
      mediator_->setProxyServer(host.toStdU16String(), port);
    const bool auth = EnableProxyAuthCheckBox->isChecked();
    const QString user = auth ? ProxyUserLineEdit->text() : QString();
    const QString password = auth ? ProxyPwdLineEdit->text() : QString();
    if (user != v.proxyUser || password != v.proxyPassword)
      mediator_->setProxyCredentials(user.toStdU16String(), password.toStdU16String());
    if (SelfProtectCheckBox->isChecked() != v.selfProtection)
      mediator_->setSelfProtection(SelfProtectCheckBox->isChecked());
    if (DisableVirtCheckBox->isChecked() != v.noVirtualModeInSafeMode)
      mediator_->setNoVirtualModeInSafeMode(DisableVirtCheckBox->isChecked());
  }
  QDialog::accept();
}

void PreferenceDialog::reject() {
  const bool onNow = protection_written_ == -1 ? (state_ && state_->isPasswordProtectionOn())
                                               : protection_written_ == 1;
  if (onNow && !loaded_.passwordProtectionWhenOpened && mediator_) {
    mediator_->setPasswordProtection(false);
    mediator_->setInterfacePassword(u"");
  }
  QDialog::reject();
}

void PreferenceDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    retranslateUi(this);
    ButtonBox->button(QDialogButtonBox::Ok)->setText(Tr("Ok"));
    ButtonBox->button(QDialogButtonBox::Cancel)->setText(Tr("Cancel"));
    fillUpdateIntervals();
    updateHotKeyControls();
    updateZentrovaLabel();
    contact_shown_ = false;
    updateContactTimes();
  }
  QDialog::changeEvent(event);
}

}  // namespace gui
