// The composed looks of the Virtual Mode overview and settings pages.
#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"

namespace gui {

namespace {

QString ButtonStyle(const char* top, const char* bottom, const char* border) {
  return QStringLiteral(
             "QPushButton { color: white; font-weight: bold; border: 1px solid %3; border-radius: "
             "4px; padding: 0 "
             "14px; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 "
             "%1, stop:1 %2); }"
             "QPushButton:disabled { border: 1px solid rgb(201, 205, 208); color: rgb(201, 205, "
             "208); "
             "background-color: rgb(240, 240, 240); }")
      .arg(QLatin1String(top), QLatin1String(bottom), QLatin1String(border));
}

}  // namespace

QString ComposerControlState::onOffButtonStyle(bool on) {
  // Dark enough under white text for 4.5:1.
  return on ? ButtonStyle("rgba(58, 132, 30, 255)", "rgba(40, 108, 20, 255)", "rgb(30, 90, 15)")
            : ButtonStyle("rgba(193, 52, 48, 255)", "rgba(160, 34, 30, 255)", "rgb(130, 30, 30)");
}

void ComposerControlState::registerVirtualModePages() {
  using C = ComposerControlState;
  const struct {
    int type;
    const char* name;
    Callback cb;
  } kBindings[] = {
      {6, "StartVirtualSytemPushButton", &C::vmStartButton},
      {6, "StatusProtectionLabel", &C::vmStatusLabel},
      {6, "EnableBastionelCheckBox", &C::vmOnBootCheckBox},
      {6, "EnableBastionelDescLabel", &C::lockedReason},
      {6, "DescAddPartLabel", &C::lockedReason},
      {6, "ManageAddPartPushButton", &C::lockedReason},
      {6, "SavinFilesGroupBox", &C::plain},
      {6, "SavingFilesDescriptionLabel", &C::vmSavingFilesLabel},
      {8, "VirtialModeApplyPushButton", &C::lockedReason},
      {8, "VirtialModeResetPushButton", &C::lockedReason},
      {8, "AddProtGroupBox", &C::plain},
      {8, "ShowNotTrustedProgramLabel", &C::vmNotTrustedLink},
  };
  for (const auto& b : kBindings) registerControl(b.type, QLatin1String(b.name), b.cb);
}

void ComposerControlState::lockedReason(ControlAppearance& a) { lockRule(a); }

void ComposerControlState::vmStartButton(ControlAppearance& a) {
  bool on = state_->isVirtualModeActive();
  a.text = on ? tr("Stop Virtual Mode") : tr("Start Virtual Mode");
  a.styleSheet = onOffButtonStyle(on);
  if (locked() && !state_->isVirtualModeWithoutPassword()) a.reason = 2;
}

void ComposerControlState::vmStatusLabel(ControlAppearance& a) {
  if (!state_->isVirtualModeActive()) {
    a.visible = false;
    return;
  }
  bool drop = state_->virtualModeSettings().dropChanges;
  const char* sentence;
  if (!drop)
    sentence =
        "All changes to your system, including any documents you work on, will be saved at restart "
        "of your "
        "computer. To save changes immediately, use File Manager.";
  else if (state_->isSessionLock())
    sentence =
        "All changes to your system, malicious and/or unintended, will be removed at restart of "
        "your computer. To "
        "save changes, use File Manager.";
  else
    sentence =
        "All changes to your system, including any documents you work on, will be removed each "
        "time your computer "
        "is restarted unless saved via File Manager.";
  a.text = QStringLiteral("<font color=\"#cc0000\">%1</font>").arg(tr("Warning: ")) +
           QStringLiteral("<font color=\"#404040\">%1</font>").arg(tr(sentence));
}

void ComposerControlState::vmOnBootCheckBox(ControlAppearance& a) {
  a.checked = state_->isProtectionOnBoot();
  lockRule(a);
}

void ComposerControlState::vmSavingFilesLabel(ControlAppearance& a) {
  lockRule(a);
  a.keepEnabled = true;
  QString first = tr("Save \"trusted\" files and folders to the real disk using ");
  QString word = tr("File Manager");
  if (a.reason == 0)
    a.text = first + QStringLiteral("<br/>") +
             QStringLiteral("<a href=\"filemanager\">%1</a>").arg(word);
  else
    a.text = QStringLiteral("<font color=\"gray\">%1</font>").arg(first) + QStringLiteral("<br/>") +
             QStringLiteral("<font color=\"gray\"><u>%1</u></font>").arg(word);
}

void ComposerControlState::vmNotTrustedLink(ControlAppearance& a) {
  lockRule(a);
  linkRule(a, "Show not trusted programs", "shownotrusted");
}

}  // namespace gui
