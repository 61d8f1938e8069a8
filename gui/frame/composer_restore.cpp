// The composed looks of the restore overview and restore providers pages.
#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"

namespace gui {

namespace {

QString OnOffStyle(bool on) {
  const char* top = on ? "rgba(83, 181, 42, 255)" : "rgba(193, 64, 76, 255)";
  const char* bottom = on ? "rgba(183, 223, 108, 255)" : "rgba(244, 114, 104, 255)";
  const char* border = on ? "rgb(70, 150, 40)" : "rgb(170, 60, 60)";
  return QStringLiteral(
             "QPushButton { color: white; font-weight: bold; border: 1px solid %3; border-radius: 4px; padding: 0 "
             "14px; background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:1 %2); }"
             "QPushButton:disabled { border: 1px solid rgb(201, 205, 208); color: rgb(201, 205, 208); "
             "background-color: rgb(240, 240, 240); }")
      .arg(QLatin1String(top), QLatin1String(bottom), QLatin1String(border));
}

}  // namespace

void ComposerControlState::registerRestorePages() {
  using C = ComposerControlState;
  const struct {
    int type;
    const char* name;
    Callback cb;
  } kBindings[] = {
      {9, "DescriptionTurnRestoreLabel", &C::restoreLocked},
      {9, "DescFullRestoreLabel", &C::restoreLocked},
      {9, "DescFileRecoveryLabel", &C::restoreLocked},
      {9, "TurnRestorePushButton", &C::restoreTurnButton},
      {9, "FullRestorePushButton", &C::restoreFullButton},
      {9, "FileRecoveryPushButton", &C::restoreLocked},
      {11, "AboutProviderPushButton", &C::restoreAboutButton},
      {11, "ConfigureProviderPushButton", &C::restoreConfigureButton},
      {11, "ProvidersListWidget", &C::plain},
  };
  for (const auto& b : kBindings) registerControl(b.type, QLatin1String(b.name), b.cb);
}

void ComposerControlState::restoreLocked(ControlAppearance& a) { lockRule(a); }

void ComposerControlState::restoreTurnButton(ControlAppearance& a) {
  bool on = state_->isRecoveryMonitorOn();
  a.text = on ? tr("Turn Off") : tr("Turn On");
  a.styleSheet = OnOffStyle(on);
  lockRule(a);
}

void ComposerControlState::restoreFullButton(ControlAppearance& a) {
  lockRule(a);
  if (a.reason == 0 && state_->isFullRestoreRunning()) a.reason = 3;
}

void ComposerControlState::restoreAboutButton(ControlAppearance& a) {
  if (state_->restoreProviders().empty()) a.reason = 8;
}

void ComposerControlState::restoreConfigureButton(ControlAppearance& a) {
  lockRule(a);
  if (a.reason == 0 && state_->restoreProviders().empty()) a.reason = 8;
}

}  // namespace gui
