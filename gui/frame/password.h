// The interface lock: the digest form of the interface password, the
// dialog that sets a new password, the unlock dialog of every password
// prompt and the prompt of the unlock run mode.
#pragma once
#include <QDialog>
#include <QString>
#include "ui_password_dialog.h"
#include "ui_unlock_dialog.h"

class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class ControlState;

namespace gui {

class PageContext;
class HostApiMediator;

// The digest text the service keeps in feature 0xFFFF0004: SHA-1 of the
// password's Latin-1 bytes, each digest byte one character, up to the
// first zero byte. A character Latin-1 cannot hold becomes '?'.
QString passwordDigestText(const QString& password);
// Whether a password keeps its own digest: every character fits Latin-1
// and the digest text is not empty. Others would share a digest with
// other passwords.
bool isStorablePassword(const QString& password);
bool fitsLatin1(const QString& text);

// Overwrites the text with 'z', keeping its length.
void wipeText(QString& text);

// Sets a new interface password. Callers switch protection on and mark
// the interface unlocked only when it was accepted.
class Password : public QDialog, public Ui_PasswordDialog {
  Q_OBJECT
 public:
  explicit Password(QWidget* parent = nullptr);
  void accept() override;
  bool currentPasswordRequired() const { return current_required_ != 0; }

 private slots:
  void handleChangedTextCurrPassword(const QString& text);
  void handleChangedTextNewPassword(const QString& text);
  void handleChangedTextRepeatNewPassword(const QString& text);

 private:
  void updateOk();
  void invalid(const QString& text, QLineEdit* focus);

  PageContext* app_ = nullptr;
  ControlState* state_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  int current_required_ = 0;
};

// Accepts only a password whose digest text equals what the service holds
// in 0xFFFF0004 at that moment.
class UnlockDialog : public QDialog, public Ui_UnlockDialog {
  Q_OBJECT
 public:
  explicit UnlockDialog(QWidget* parent = nullptr);
  void setDescription(const QString& text);
  void accept() override;

 public slots:
  void handleLink(const QString& link);
  void handleChangedPasswordLineEdit(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PageContext* app_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  bool has_text_ = false;
};

// The password prompt of the unlock run mode; true when accepted.
bool checkInterfacePassword();

}  // namespace gui
