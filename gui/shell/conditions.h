// The condition prompts: situations that need the user and that the home
// page shows in place of its normal state. Each condition re-evaluates on
// the main window actions' events; the first that holds is the prompt.
// Hiding one postpones it for a period kept in the settings.
#pragma once
#include <QObject>
#include <QString>
#include <cstdint>
#include <map>

#include "gui/frame/service_records.h"

class ControlState;
struct ConditionPrompt;

namespace gui {

class Application;
class MainDialogAction;
class Settings;

// What the conditions read of the message model.
class IConditionMessages {
 public:
  virtual const std::map<int64_t, MessageRecord>& conditionMessages() = 0;
  // The first undeleted files-commit message, -1 for none.
  virtual int64_t filesCommitMessageId() = 0;
  virtual ~IConditionMessages() = default;
};

class BaseCondition : public QObject {
  Q_OBJECT
 public:
  explicit BaseCondition(const char* objectName, QObject* parent);
  void initContext(Application* app, IConditionMessages* messages);

  virtual void reset();
  virtual void check(int event) = 0;
  virtual QString actionText() const = 0;
  virtual QString secondaryText() const = 0;
  virtual bool isApplicable() const { return true; }
  virtual void doAction() = 0;
  virtual void secondaryAction() { hide(); }

  bool isActive() const { return active_; }
  bool isHidden() const { return hidden_; }
  int64_t hideTime() const { return hide_time_; }

 protected:
  void hide();
  // While hidden: false as long as the period runs (or the clock went
  // back); else shows the prompt again and gives the expiry event.
  bool expire(int64_t period, int expiryEvent, int* event);
  void persist();
  bool virtualModeActive() const;

  Application* app_ = nullptr;
  Settings* settings_ = nullptr;
  MainDialogAction* main_actions_ = nullptr;
  ControlState* state_ = nullptr;
  IConditionMessages* messages_ = nullptr;
  bool active_ = false;
  bool hidden_ = false;
  int64_t hide_time_ = 0;
};

class CondVirtualCacheOverflow : public BaseCondition {
  Q_OBJECT
 public:
  explicit CondVirtualCacheOverflow(QObject* parent)
      : BaseCondition("CondVirtualCacheOverflow", parent) {}
  void check(int event) override;
  QString actionText() const override;
  QString secondaryText() const override;
  void doAction() override;
  void secondaryAction() override;
  int64_t messageId() const { return message_id_; }

 private:
  int64_t message_id_ = -1;
};

class CondFileQueueOverflow : public BaseCondition {
  Q_OBJECT
 public:
  explicit CondFileQueueOverflow(QObject* parent)
      : BaseCondition("CondFileQueueOverflow", parent) {}
  void check(int event) override;
  QString actionText() const override;
  QString secondaryText() const override;
  void doAction() override;
};

class CondRestartSystem : public BaseCondition {
  Q_OBJECT
 public:
  explicit CondRestartSystem(QObject* parent) : BaseCondition("ConditionRestartSystem", parent) {}
  void check(int event) override;
  QString actionText() const override;
  QString secondaryText() const override;
  void doAction() override;

 private:
  void evaluate();
};

class CondUpdateAvDefinitions : public BaseCondition {
  Q_OBJECT
 public:
  explicit CondUpdateAvDefinitions(QObject* parent)
      : BaseCondition("ConditionUpdateAvDefinitions", parent) {}
  void check(int event) override;
  QString actionText() const override;
  QString secondaryText() const override;
  void doAction() override;

 private:
  int64_t last_evaluation_ = 0;
};

class CondStartFullRestore : public BaseCondition {
  Q_OBJECT
 public:
  explicit CondStartFullRestore(QObject* parent)
      : BaseCondition("ConditionStartFullRestore", parent) {}
  void check(int event) override;
  QString actionText() const override;
  QString secondaryText() const override;
  void doAction() override;

 private:
  void evaluate();
  int64_t last_evaluation_ = 0;
};

class CondRecovery : public BaseCondition {
  Q_OBJECT
 public:
  explicit CondRecovery(QObject* parent) : BaseCondition("ConditionRecovery", parent) {}
  void check(int event) override;
  QString actionText() const override;
  QString secondaryText() const override;
  void doAction() override;
};

class ManagerConditions : public QObject {
  Q_OBJECT
 public:
  explicit ManagerConditions(QObject* parent = nullptr);
  // The message model's part; null reads as no messages.
  void setMessageSource(IConditionMessages* messages) { messages_ = messages; }
  void init();
  void check(int event);
  void doAction();
  void secondaryAction();
  void resetAll();
  ConditionPrompt currentPrompt() const;
  BaseCondition* current() const { return current_; }
  BaseCondition* condition(int index) const { return conditions_[index]; }

 private:
  void select();

  IConditionMessages* messages_ = nullptr;
  BaseCondition* current_ = nullptr;
  BaseCondition* conditions_[6];
};

}  // namespace gui
