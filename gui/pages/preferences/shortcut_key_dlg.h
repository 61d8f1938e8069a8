// The small dialog that captures the global hot key: a key pressed with
// at least two of Alt, Ctrl, Shift and Meta. It grabs the keyboard, hands
// the first valid combination to its receiver and deletes itself half a
// second after it closed; meanwhile F1 and F11 reach it as keys.
#pragma once
#include <QDialog>
#include <QKeySequence>
#include <QTimer>

class QLabel;
class QLineEdit;
class QPushButton;

namespace gui {

class PageContext;

// A key code with modifier bits (QKeySequence's int form, keypad bit
// dropped) that may be the hot key.
bool isValidHotKey(int combination);
// The combination a key press gives: key 0 for a modifier key.
int keyCombination(int key, Qt::KeyboardModifiers modifiers);

struct ShortcutKeyForm {
  QLabel* HelpDescLabel;
  QLineEdit* ShortcutPreview;
  QPushButton* CancelPushButton;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class ShortcutKeyDlg : public QDialog, public ShortcutKeyForm {
  Q_OBJECT
 public:
  // receiver: the preferences dialog (also the parent); it has the slot
  // setNewShortcutKey(QKeySequence&).
  ShortcutKeyDlg(PageContext* context, QWidget* receiver);
  ~ShortcutKeyDlg() override;
  void start();
  bool isDone() const { return done_; }

 signals:
  void newShortcutKey(QKeySequence& sequence);

 public slots:
  void handleClickCancelButton();
  void handleTimer();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void finish();
  void showCombination(int combination);

  bool done_ = false;
  bool finished_ = false;
  bool keys_off_ = false;
  PageContext* context_;
  QWidget* receiver_;
  QTimer close_timer_;
};

}  // namespace gui
