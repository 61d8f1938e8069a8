#include "gui/frame/pages.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"
#include "gui/frame/tool_tips.h"

namespace gui {

QString pendingChangesStyle(const QString& buttonName) {
  return QStringLiteral(
             "QPushButton#%1 { color: white; background-image: url(:/main/images/editing.png); "
             "background-repeat: no-repeat; background-position: left; background-color: "
             "qlineargradient(spread:pad, "
             "x1:0, y1:0, x2:0, y2:1, stop:0 rgba(26, 104, 150, 255), stop:1 rgba(240, 224, 89, "
             "255)); }"
             "QPushButton#%1:hover { background-color: qlineargradient(spread:pad, x1:0, y1:0, "
             "x2:0, y2:1, stop:0 rgba(240, 224, 89, 255), stop:1 rgba(26, 104, 150, 255)); }")
      .arg(buttonName);
}

QString IBasePage::pageName(int pageType) { return pageTypeName(pageType); }

void IBasePage::setContext(PageContext* context) {
  context_ = context;
  state_ = context ? context->controlState() : nullptr;
  message_model_ = context ? context->messageModel() : nullptr;
  main_actions_ = context ? context->pageActions() : nullptr;
}

namespace {

ControlAppearance Compose(ControlState* state, int type, QWidget* control) {
  if (!state || !state->composer()) {
    ControlAppearance a;
    a.status = 0;
    return a;
  }
  return state->composer()->compose(type, control->objectName());
}

void Availability(QWidget* w, const ControlAppearance& a) {
  setWidgetAvailability(w, a.reason, a.toolTip, a.keepEnabled);
}

}  // namespace

void IBasePage::applyTextState(QTextEdit* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.text.isEmpty()) c->setText(a.text);
}

void IBasePage::applyLabelState(QLabel* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.toolTip.isEmpty()) c->setToolTip(a.toolTip);
  c->setVisible(a.visible);
  c->setEnabled(a.reason == 0);
}

void IBasePage::applyLabelAvailability(QLabel* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  if (!a.text.isEmpty()) c->setText(a.text);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::applyCheckBoxState(QCheckBox* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  c->setCheckState(a.checked ? Qt::Checked : Qt::Unchecked);
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::applyButtonState(QAbstractButton* c) { applyActionButtonState(c, 0); }

void IBasePage::applyActionButtonState(QAbstractButton* c, int defaultReason) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (a.reason == 0) a.reason = defaultReason;
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::applyWidgetState(QWidget* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  c->setVisible(a.visible);
  c->setEnabled(a.reason == 0);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
}

void IBasePage::applyFeatureLabelState(QLabel* c) {
  ControlAppearance a = Compose(state_, page_type_, c);
  if (!a.text.isEmpty()) c->setText(a.text);
  if (!a.styleSheet.isEmpty()) c->setStyleSheet(a.styleSheet);
  c->setVisible(a.visible);
  Availability(c, a);
}

void IBasePage::setLockBackground(bool locked) {
  QWidget* w = widget();
  if (locked)
    w->setStyleSheet(
        QStringLiteral("QWidget#%1 { background-image: url(:/main/images/lock_bg.png);  "
                       "background-repeat: no-repeat;  background-position: center; }")
            .arg(w->objectName()));
  else
    w->setStyleSheet(QString());
}

void IBasePage::updateLockBackground() {
  setLockBackground(state_ && state_->composer() && state_->composer()->showsLock(page_type_));
}

void IBasePage::addToolTip(QWidget* control) { gui::addToolTip(control, main_actions_); }

void IBasePage::removeToolTip(QWidget* control) { gui::removeToolTip(control); }

}  // namespace gui
