#include "gui/frame/composer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/settings.h"

namespace gui {
namespace {

const char* const kPageNames[] = {"HomeOverviewPage",
                                  "HomeMessagesPage",
                                  "VirusGuardScanPage",
                                  "VirusGuardNetworkProtectPage",
                                  "VirusGuardLogPage",
                                  "VirusGuardSettingsPage",
                                  "VirtualModeOverviewPage",
                                  "VirtualModeToolsPage",
                                  "VirtualModeSettingsPage",
                                  "SystemRestoreOverviewPage",
                                  "SystemRestoreMessagePage",
                                  "SystemRestoreSettingsPage",
                                  "StausOverviewPage",
                                  "AboutPage",
                                  "MainDialog"};

QString ActiveLink(const char* key, const QString& word) {
  return QStringLiteral("<a href=\"%1\">%2</a>").arg(QLatin1String(key), word);
}
QString InactiveLink(const QString& word) {
  return QStringLiteral("<font color=\"gray\"><u>%1</u></font>").arg(word);
}

QString HolderForm(const char* firstStop) {
  return QStringLiteral(
             "QWidget#HolderStateWidget{ border-top-left-radius: 8px; border-top-right-radius: "
             "8px; "
             "background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 %1, "
             "stop:1 rgba(255, 255, "
             "255, 255)); }")
      .arg(QLatin1String(firstStop));
}

QString ShortDate(int64_t ms) {
  QDateTime t = QDateTime::fromSecsSinceEpoch(ms / 1000);
  return QLocale::system().toString(t.toLocalTime().date(), QLocale::ShortFormat);
}

}  // namespace

QString pageTypeName(int type) {
  if (type < 0 || type > 14) return {};
  return QLatin1String(kPageNames[type]);
}

QString ComposerControlState::tr(const char* text) {
  return QCoreApplication::translate("gui::ComposerControlState", text);
}

ComposerControlState::ComposerControlState(ControlState* state, Settings* settings)
    : state_(state), settings_(settings) {
  using C = ComposerControlState;
  // The about page's text and the feature pages' bindings join with their
  // pages.
  const struct {
    int type;
    const char* name;
    Callback cb;
  } kBindings[] = {
      {0, "HolderStateWidget", &C::homeHolderState},
      {0, "InfoLabel", &C::homeInfo},
      {0, "ScanPushButton", &C::homeScanButton},
      {0, "ScanAdvancedLabel", &C::homeScanAdvanced},
      {0, "StateProtectionLabel", &C::protectionState},
      {0, "ActionProtectionLabel", &C::protectionAction},
      {0, "DescProtectionLabel", &C::plain},
      {0, "StateVirtualSystemLabel", &C::virtualModeState},
      {0, "ActionVirtualSystemLabel", &C::virtualModeManage},
      {0, "DescVirtualSystemLabel", &C::plain},
      {0, "StateMessagesLabel", &C::messagesState},
      {0, "DescSystemRestoreLabel", &C::plain},
      {0, "StateSystemRestoreLabel", &C::restoreState},
      {0, "ActionSystemRestoreLabel", &C::restoreAction},
      {0, "DescMessagesLabel", &C::plain},
      {0, "ActionMessagesLabel", &C::plain},
      {12, "VirusDefVersionLabel", &C::definitionsVersion},
      {12, "VirtualModeStateLabel", &C::virtualModeState},
      {12, "SystemRestoreStatusLabel", &C::restoreState},
      {12, "SystemRestoreDescLabel", &C::plain},
      {12, "SystemRestoreActionLabel", &C::manageLink},
      {12, "ProdVersionLabel", &C::productVersionText},
      {12, "ProdUpdateDateLabel", &C::productUpdateDate},
      {12, "RealProtDescLabel", &C::plain},
      {12, "RealProtStateLabel", &C::protectionState},
      {12, "RealProtActionLabel", &C::manageLink},
      {12, "VirusDefDescLabel", &C::plain},
      {12, "VirtualModeDescLabel", &C::plain},
      {12, "VirusDefActionLabel", &C::definitionsAction},
      {12, "VirtualModeActionLabel", &C::virtualModeManage},
      {14, "PictureStateWidget", &C::pictureState},
      {14, "LockInterfaceLabel", &C::lockInterface},
      {14, "ReportProblemLabel", &C::plain},
      {14, "HomeTab", &C::plain},
      {14, "VirusGuardTab", &C::plain},
      {14, "VirtualSystemTab", &C::plain},
      {14, "SystemRestoreTab", &C::plain},
      {14, "StatusTab", &C::plain},
  };
  for (const auto& b : kBindings) registerControl(b.type, QLatin1String(b.name), b.cb);
  registerVirtualModePages();
  registerFeaturePageBindings(this, state_, settings_);
}

QString ComposerControlState::activeLink(const char* key, const QString& word) {
  return ActiveLink(key, word);
}
QString ComposerControlState::inactiveLink(const QString& word) { return InactiveLink(word); }

void ComposerControlState::registerControl(int pageType, const QString& objectName,
                                           Callback callback) {
  registerBinding(pageType, objectName,
                  [this, callback](ControlAppearance& a) { (this->*callback)(a); });
}

void ComposerControlState::registerBinding(int pageType, const QString& objectName,
                                           Binding binding) {
  bindings_.insert(pageTypeName(pageType) + objectName, std::move(binding));
}

ControlAppearance ComposerControlState::compose(int pageType, const QString& objectName) {
  ControlAppearance a;
  auto it = bindings_.constFind(pageTypeName(pageType) + objectName);
  if (it == bindings_.constEnd()) {
    a.status = 0;
    return a;
  }
  it.value()(a);
  return a;
}

bool ComposerControlState::showsLock(int pageType) const {
  if (!locked()) return false;
  return (pageType >= 0 && pageType <= 9) || pageType == 11 || pageType == 12;
}

TrayState ComposerControlState::composeTrayState() {
  TrayState t;
  bool vg = state_->isVirusGuardWorking(), vm = state_->isVirtualModeActive();
  t.toolTip = QStringLiteral(" ") + productName() + tr("\n Virus Guard: ") +
              (vg ? tr("Enabled") : tr("Disabled")) + QStringLiteral(" ") +
              tr("\n Virtual Mode: ") + (vm ? tr("Enabled") : tr("Disabled")) + QStringLiteral(" ");
  if (pending())
    t.iconPath = QStringLiteral(":/main/images/shield_karvesto_yellow_16.png");
  else if (protectedStatus())
    t.iconPath = QStringLiteral(":/main/images/shield_karvesto_green_16.png");
  else
    t.iconPath = QStringLiteral(":/main/images/shield_karvesto_red_16.png");
  return t;
}

bool ComposerControlState::locked() const { return !state_->isUnlocked(); }
bool ComposerControlState::pending() const { return state_->conditionPrompt().active; }
bool ComposerControlState::protectedStatus() const {
  int s = state_->protectionStatus();
  return s == 0 || s == 2;
}

void ComposerControlState::lockRule(ControlAppearance& a) const {
  if (locked()) a.reason = 2;
}

void ComposerControlState::linkRule(ControlAppearance& a, const char* word, const char* key) const {
  QString w = tr(word);
  a.text = a.reason != 0 ? InactiveLink(w) : ActiveLink(key, w);
  a.keepEnabled = true;
}

void ComposerControlState::plain(ControlAppearance&) {}

void ComposerControlState::homeHolderState(ControlAppearance& a) {
  if (pending())
    a.styleSheet = HolderForm("rgba(245, 245, 95, 255)");
  else if (protectedStatus())
    a.styleSheet = HolderForm("rgba(152, 216, 93, 255)");
  else
    a.styleSheet = HolderForm("rgba(250, 187, 178, 255)");
}

// The header's colours are dark enough for 4.5:1 on its gradient.
void ComposerControlState::homeInfo(ControlAppearance& a) {
  if (pending()) {
    a.text = tr("System Requires Attention ");
    a.styleSheet = QStringLiteral("QLabel#InfoLabel { color:rgb(110, 84, 0); }");
  } else if (protectedStatus()) {
    a.text = tr("System Secure");
    a.styleSheet = QStringLiteral("QLabel#InfoLabel { color:rgb(20, 100, 14); } ");
  } else {
    a.text = tr("System Not Protected");
    a.styleSheet = QStringLiteral("QLabel#InfoLabel { color:rgb(168, 30, 8) } ");
  }
}

void ComposerControlState::homeScanButton(ControlAppearance& a) {
  if (pending())
    a.text = QString::fromStdU16String(state_->conditionPrompt().actionText);
  else if (state_->isNotifyVirtualMode())
    a.text = state_->isVirtualModeActive() ? tr("Save Files") : tr("Start Virtual Mode");
  else
    a.text = state_->isVirusGuardOn() ? tr("Start Scan") : tr("Turn ON Real-time Protection");
  lockRule(a);
}

void ComposerControlState::homeScanAdvanced(ControlAppearance& a) {
  a.keepEnabled = true;
  if (pending()) {
    lockRule(a);
    QString word = QString::fromStdU16String(state_->conditionPrompt().secondaryText);
    a.text = QStringLiteral("&nbsp;") +
             (a.reason == 0 ? ActiveLink("addaction", word) : InactiveLink(word));
    return;
  }
  a.text = QStringLiteral("&nbsp;") + ActiveLink("advanced", tr("advanced"));
}

void ComposerControlState::protectionState(ControlAppearance& a) {
  // Without definitions no engine runs: the switch alone protects nothing.
  if (!state_->hasAntivirusEngine())
    a.text = tr("N/A");
  else
    a.text = state_->isVirusGuardOn() ? tr("enabled") : tr("disabled");
}

void ComposerControlState::protectionAction(ControlAppearance& a) {
  lockRule(a);
  if (a.reason == 0 && !state_->hasAntivirusEngine()) a.reason = 8;
  linkRule(a, state_->isVirusGuardOn() ? "disable" : "enable", "switchavmove");
}

void ComposerControlState::virtualModeState(ControlAppearance& a) {
  a.text = state_->isVirtualModeActive() ? tr("started") : tr("not started");
}

void ComposerControlState::virtualModeManage(ControlAppearance& a) {
  a.text = ActiveLink("virtualmode", tr("manage"));
  a.keepEnabled = true;
}

void ComposerControlState::messagesState(ControlAppearance& a) {
  a.text = QStringLiteral("%1/%2").arg(state_->unreadMessageCount()).arg(state_->messageCount());
}

void ComposerControlState::restoreState(ControlAppearance& a) {
  a.text = state_->isRecoveryMonitorOn() ? tr("enabled") : tr("disabled");
}

void ComposerControlState::restoreAction(ControlAppearance& a) {
  lockRule(a);
  linkRule(a, state_->isRecoveryMonitorOn() ? "disable" : "enable", "switchrestore");
}

void ComposerControlState::definitionsVersion(ControlAppearance& a) {
  int32_t revision = state_->updateRevision();
  int64_t time = state_->definitionsTime();
  if (revision != 0 && time != 0)
    a.text = QStringLiteral("%1.%2").arg(state_->versionText()).arg(revision) +
             QStringLiteral(" (%1)").arg(ShortDate(time));
  else
    a.text = tr("N/A");
}

void ComposerControlState::manageLink(ControlAppearance& a) {
  a.text = ActiveLink("manage", tr("manage"));
  a.keepEnabled = true;
}

void ComposerControlState::productVersionText(ControlAppearance& a) {
  a.text = state_->productVersion();
}

void ComposerControlState::productUpdateDate(ControlAppearance& a) {
  // No installer value: the product was never updated, not in 1970.
  int64_t ms = Settings::installerLastUpdate();
  a.text = ms > 0 ? ShortDate(ms) : tr("N/A");
}

void ComposerControlState::definitionsAction(ControlAppearance& a) {
  a.keepEnabled = true;
  QString word = state_->isUpdating() ? tr("updating...") : tr("update now");
  if (locked()) {
    a.reason = 2;
    a.text = InactiveLink(word);
  } else {
    a.text = ActiveLink("updatenow", word);
  }
}

void ComposerControlState::pictureState(ControlAppearance& a) {
  if (pending()) return;
  const char* picture = protectedStatus() ? "protected.png" : "not_protected.png";
  a.styleSheet =
      QStringLiteral(
          "QWidget#PictureStateWidget{ background-repeat: no-repeat; background-position: right; "
          "background-image:url(:/main/images/%1); }")
          .arg(QLatin1String(picture));
}

void ComposerControlState::lockInterface(ControlAppearance& a) {
  if (!state_->isPasswordProtectionOn())
    a.text = ActiveLink("enablepassword", tr("Enable password protection"));
  else if (state_->isUnlocked())
    a.text = ActiveLink("lockinterface", tr("Lock the interface"));
  else
    a.text = ActiveLink("unlockinterface", tr("Unlock the interface"));
}

}  // namespace gui
