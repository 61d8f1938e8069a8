// Two small modal questions: the end-of-session question, ended through a
// local event loop so that a newer question can take it over, and the
// question before an item leaves the quarantine.
#pragma once
#include <QDialog>
#include <QEventLoop>
#include "ui_confirm_quarantine_dialog.h"
#include "ui_confirmation_dialog.h"

class QCheckBox;
class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace gui {

// The loops of the main window actions, told apart by their class.
class MEventLoop : public QEventLoop {
  Q_OBJECT
 public:
  using QEventLoop::QEventLoop;
};

// The icon-and-text row of the message forms: "HorizontalLayout" holding
// "IconWidget" (its layout "IconWidgetVerticalLayout", "IconLabel" at the
// top left) and "WidgetText" (its layout named by the form,
// "DesriptionLabel" word-wrapped), the text stretched.
struct IconTextRow {
  QHBoxLayout* layout;
  QWidget* iconWidget;
  QVBoxLayout* iconLayout;
  QLabel* icon;
  QWidget* textWidget;
  QVBoxLayout* textLayout;
  QLabel* description;
};
IconTextRow makeIconTextRow(QDialog* dialog, const char* textLayoutName);

class ConfirmationDialog : public QDialog, public Ui_ConfirmationDialog {
  Q_OBJECT
 public:
  explicit ConfirmationDialog(QWidget* parent);
  void setMode(int mode);
  int mode() const { return mode_; }
  void setEventLoop(MEventLoop* loop) { loop_ = loop; }
  // 1 information, 2 warning, 3 critical, 4 question; others clear it.
  void setIcon(int kind);
  void setDialogSize(int width, int height);
  // The result of each button in the current mode.
  int resultOf(int button) const;

  // The same two for any dialog of this layout.
  static void setIcon(QLabel* label, int kind);
  static void setDialogSize(QDialog* dialog, int width, int height);

 private slots:
  void handleClickConfAction1PushButton();
  void handleClickConfAction2PushButton();
  void handleClickConfAction3PushButton();

 private:
  void end(int button);
  int mode_ = 0;
  MEventLoop* loop_ = nullptr;
};

class ConfirmQuarantineDialog : public QDialog, public Ui_ConfirmQuarantineDialog {
  Q_OBJECT
 public:
  explicit ConfirmQuarantineDialog(QWidget* parent);
  bool isExclusionChecked() const { return exclusion_; }

 private slots:
  void handleExclusionCheckBoxStateChanged(int state);

 private:
  bool exclusion_ = false;
};

}  // namespace gui
