#include "gui/shell/conditions.h"

#include <QCoreApplication>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/settings.h"
#include "gui/frame/update_facade.h"
#include "gui/shell/application.h"
#include "gui/shell/main_dialog_action.h"

namespace gui {
namespace {

constexpr int64_t kHour = 3600000, kDay = 86400000, kWeek = 604800000;
constexpr int kSecurity = 1, kMaintenance = 4;
constexpr int32_t kNotTrusted = 1;

const char kCacheWarning[] =
    "Virtual Mode is nearing its capacity to track changes in files and documents. Please save "
    "your current work and "
    "restart your computer. If this warning occurs too frequently, please consider increasing the "
    "percentage of free "
    "disk space allowed for the Virtual Mode (Virtual Mode > Settings > Advanced section).";

const std::map<int64_t, MessageRecord>& Messages(IConditionMessages* source) {
  static const std::map<int64_t, MessageRecord> kNone;
  return source ? source->conditionMessages() : kNone;
}

bool In(int event, std::initializer_list<int> events) {
  for (int e : events)
    if (e == event) return true;
  return false;
}

// Event 3 (the condition timer) re-evaluates at most once an hour.
bool Due(int event, int64_t* last) {
  if (In(event, {2, 4})) return true;
  if (event != 3) return false;
  const int64_t since = nowMs() - *last;
  return since >= kHour;
}

}  // namespace

BaseCondition::BaseCondition(const char* objectName, QObject* parent) : QObject(parent) {
  setObjectName(QLatin1String(objectName));
}

void BaseCondition::initContext(Application* app, IConditionMessages* messages) {
  app_ = app;
  settings_ = app->settings();
  main_actions_ = app->mainDialogAction();
  state_ = app->controlState();
  messages_ = messages;
  if (settings_) {
    bool hidden = false;
    qint64 time = 0;
    settings_->postponeState(objectName(), hidden, time);
    hidden_ = hidden;
    hide_time_ = time;
  }
}

void BaseCondition::persist() {
  if (!settings_) return;
  settings_->setPostponeState(objectName(), hidden_, hide_time_);
  // A hidden prompt stays hidden after a restart of the program.
  settings_->sync();
}

void BaseCondition::reset() {
  hidden_ = false;
  persist();
}

void BaseCondition::hide() {
  hidden_ = true;
  active_ = false;
  hide_time_ = nowMs();
  persist();
}

bool BaseCondition::expire(int64_t period, int expiryEvent, int* event) {
  if (!hidden_) return true;
  const int64_t elapsed = nowMs() - hide_time_;
  if (elapsed < 0 || elapsed < period) return false;
  hidden_ = false;
  persist();
  *event = expiryEvent;
  return true;
}

bool BaseCondition::virtualModeActive() const { return state_ && state_->isVirtualModeActive(); }

// ---- 1: the Virtual Mode cache is nearly full ----

void CondVirtualCacheOverflow::check(int event) {
  if (!virtualModeActive() || !In(event, {2, 4, 5})) return;
  active_ = false;
  for (const auto& [id, m] : Messages(messages_))
    if (m.valid && m.kind == kMaintenance &&
        m.content == QString::fromLatin1(kCacheWarning).toStdU16String()) {
      active_ = true;
      message_id_ = id;
      break;
    }
}
QString CondVirtualCacheOverflow::actionText() const {
  return QCoreApplication::translate("gui::CondVirtualCacheOverflow", "Stop Virtual Mode");
}
QString CondVirtualCacheOverflow::secondaryText() const {
  return QCoreApplication::translate("gui::CondVirtualCacheOverflow", "detail");
}
void CondVirtualCacheOverflow::doAction() {
  if (main_actions_) main_actions_->switchVirtualMode();
}
void CondVirtualCacheOverflow::secondaryAction() {
  if (message_id_ != -1 && main_actions_) main_actions_->showMessage(message_id_);
}

// ---- 2: saved files wait in the queue ----

void CondFileQueueOverflow::check(int event) {
  if (!expire(kHour, 0, &event) || !In(event, {0, 2, 4})) return;
  active_ = messages_ && messages_->filesCommitMessageId() != -1;
}
QString CondFileQueueOverflow::actionText() const {
  return QCoreApplication::translate("gui::CondFileQueueOverflow", "Save files now");
}
QString CondFileQueueOverflow::secondaryText() const {
  return QCoreApplication::translate("gui::CondFileQueueOverflow", "hide");
}
void CondFileQueueOverflow::doAction() {
  if (main_actions_) main_actions_->showFileManager(true);
}

// ---- 3: a restart is needed ----

void CondRestartSystem::evaluate() {
  const bool wasHidden = hidden_;
  active_ = false;
  for (const auto& [id, m] : Messages(messages_)) {
    if (!m.valid || m.kind != kSecurity) continue;
    if (wasHidden && m.arrival <= hide_time_) continue;
    const MessageDetails& d = m.details;
    if (d.detectionType != kNotTrusted && d.hasQuarantineResult && d.locked && !d.fixed &&
        !d.critical && d.failure.code != 2 && d.failure.code != 3) {
      active_ = true;
      break;
    }
  }
  if (wasHidden && active_) reset();
}
void CondRestartSystem::check(int event) {
  expire(kHour, 4, &event);
  if (In(event, {1, 2, 4})) evaluate();
}
QString CondRestartSystem::actionText() const {
  return QCoreApplication::translate("gui::CondRestartSystem", "Restart Computer");
}
QString CondRestartSystem::secondaryText() const {
  return QCoreApplication::translate("gui::CondRestartSystem", "hide");
}
void CondRestartSystem::doAction() {
  if (main_actions_) main_actions_->restartSystem();
  evaluate();
}

// ---- 4: the definitions are a week old ----

void CondUpdateAvDefinitions::check(int event) {
  if (!expire(kWeek, 4, &event) || !Due(event, &last_evaluation_)) return;
  const int64_t now = nowMs();
  last_evaluation_ = now;
  const int64_t age = now - (state_ ? state_->definitionsTime() : 0);
  active_ = age >= kWeek;
}
QString CondUpdateAvDefinitions::actionText() const {
  return QCoreApplication::translate("gui::CondUpdateAvDefinitions", "Update Definitions database");
}
QString CondUpdateAvDefinitions::secondaryText() const {
  return QCoreApplication::translate("gui::CondUpdateAvDefinitions", "hide");
}
void CondUpdateAvDefinitions::doAction() {
  if (app_ && app_->updateFacade()) app_->updateFacade()->startUpdate();
  active_ = false;
  last_evaluation_ = nowMs();
}

// ---- 5: a full restore is advisable ----

void CondStartFullRestore::evaluate() {
  active_ = false;
  for (const auto& [id, m] : Messages(messages_))
    if (m.valid && m.kind == kSecurity && m.details.detectionType != kNotTrusted &&
        m.details.critical) {
      active_ = true;
      break;
    }
}
void CondStartFullRestore::check(int event) {
  if (!expire(kDay, 4, &event) || !Due(event, &last_evaluation_)) return;
  last_evaluation_ = nowMs();
  evaluate();
}
QString CondStartFullRestore::actionText() const {
  return QCoreApplication::translate("gui::CondStartFullRestore", "Start Full Restore");
}
QString CondStartFullRestore::secondaryText() const {
  return QCoreApplication::translate("gui::CondStartFullRestore", "hide");
}
void CondStartFullRestore::doAction() {
  if (main_actions_) main_actions_->showFullRestoreWizard();
  evaluate();
  last_evaluation_ = nowMs();
}

// ---- 6: user files can be restored from snapshots ----

void CondRecovery::check(int event) {
  if (!expire(kDay, 4, &event) || !In(event, {2, 4})) return;
  active_ = state_ && state_->undoSnapshotsAvailable();
}
QString CondRecovery::actionText() const {
  return QCoreApplication::translate("gui::CondRecovery", "Start File Recovery");
}
QString CondRecovery::secondaryText() const {
  return QCoreApplication::translate("gui::CondRecovery", "hide");
}
void CondRecovery::doAction() {
  if (main_actions_) main_actions_->startFileRecovery();
  check(4);
}

// ---- the manager ----

ManagerConditions::ManagerConditions(QObject* parent) : QObject(parent) {
  conditions_[0] = new CondVirtualCacheOverflow(this);
  conditions_[1] = new CondFileQueueOverflow(this);
  conditions_[2] = new CondRestartSystem(this);
  conditions_[3] = new CondUpdateAvDefinitions(this);
  conditions_[4] = new CondStartFullRestore(this);
  conditions_[5] = new CondRecovery(this);
}

void ManagerConditions::init() {
  for (BaseCondition* c : conditions_) c->initContext(Application::instance(), messages_);
}

void ManagerConditions::select() {
  current_ = nullptr;
  for (BaseCondition* c : conditions_)
    if (c->isActive()) {
      current_ = c;
      return;
    }
}

void ManagerConditions::check(int event) {
  for (BaseCondition* c : conditions_) c->check(event);
  select();
}

void ManagerConditions::doAction() {
  if (!current_) return;
  current_->doAction();
  select();
}

void ManagerConditions::secondaryAction() {
  if (!current_) return;
  current_->secondaryAction();
  select();
}

void ManagerConditions::resetAll() {
  for (BaseCondition* c : conditions_) c->reset();
}

ConditionPrompt ManagerConditions::currentPrompt() const {
  ConditionPrompt p;
  if (!current_) return p;
  p.active = true;
  p.actionText = current_->actionText().toStdU16String();
  p.secondaryText = current_->secondaryText().toStdU16String();
  return p;
}

}  // namespace gui
