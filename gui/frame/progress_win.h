// The small modal window shown while a long operation of the core service
// runs. It follows the service's progress events; the event that ends the
// operation closes it and tells the operation's owner, once.
#pragma once
#include <QWidget>

#include "gui/frame/interfaces.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace gui {

class ProgressWin : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressWin(QWidget* parent = nullptr);
  ~ProgressWin() override;

  void setOperation(int kind, IProgressLastAction* receiver);
  void showCentered(QWidget* parent);
  void hideWindow();
  // True when the event ended the operation.
  bool updateProgress(int progress, const char16_t* taskName, int completion,
                      const char16_t* resultText);
  bool isShown() const { return shown_; }
  int operationKind() const { return kind_; }
  int barValue() const;
  QString description() const;

 protected:
  void changeEvent(QEvent* e) override;

 private slots:
  void handleTimer();
  void handleClickProgressCancelPushButton();

 private:
  void retranslate();
  void finish(bool failed, const QString& text);

  QLabel* description_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QTimer* animation_ = nullptr;
  QWidget* cancel_holder_ = nullptr;
  QPushButton* cancel_ = nullptr;
  IProgressLastAction* receiver_ = nullptr;
  int kind_ = 0;
  int animation_value_ = 0;
  bool shown_ = false;
  bool pushed_ = false;  // our entry on the modal-window stack
};

}  // namespace gui
