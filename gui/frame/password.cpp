#include "gui/frame/password.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/control_state.h"
#include "gui/frame/globals.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/win_helpers.h"

namespace gui {
namespace {

QString Tr(const char* context, const char* text) {
  return QCoreApplication::translate(context, text);
}

void WipeBytes(QByteArray& bytes) { bytes.fill('z'); }

QByteArray Digest(const QString& password) {
  return QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Sha1);
}

QString DigestText(const QByteArray& digest) {
  QString text;
  for (char c : digest) {
    if (c == 0) break;
    text += QChar(static_cast<unsigned char>(c));
  }
  return text;
}

// One Ok button, the given title and icon, through execModal; the focus
// goes back to the field afterwards.
void InvalidBox(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon,
                const char* context, QLineEdit* focus) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.button(QMessageBox::Ok)->setText(Tr(context, "Ok"));
  adjustMessageBoxText(&box);
  execModal(&box);
  if (focus) focus->setFocus();
}

}  // namespace

QString passwordDigestText(const QString& password) {
  QByteArray digest = Digest(password);
  QString text = DigestText(digest);
  WipeBytes(digest);
  return text;
}

bool fitsLatin1(const QString& text) {
  for (QChar c : text)
    if (c.unicode() > 0xFF) return false;
  return true;
}

bool isStorablePassword(const QString& password) {
  return fitsLatin1(password) && !passwordDigestText(password).isEmpty();
}

void wipeText(QString& text) { text.fill(QChar(u'z')); }

// ---- the lockdown password dialog ----

Password::Password(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  app_ = frameContext();
  state_ = app_ ? app_->controlState() : nullptr;
  mediator_ = app_ ? app_->hostApi() : nullptr;
  setWindowTitle(Tr("PasswordDialog", "Set lockdown password for %1").arg(productShortName()));
  ButtonBox->button(QDialogButtonBox::Ok)->setText(Tr("gui::Password", "Ok"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(Tr("gui::Password", "Cancel"));
  current_required_ = state_ && state_->isPasswordProtectionOn() ? 1 : 0;
  CurrentPasswordLineEdit->setEnabled(current_required_ != 0);
  ButtonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
  connect(CurrentPasswordLineEdit, &QLineEdit::textChanged, this,
          &Password::handleChangedTextCurrPassword);
  connect(NewPasswordLineEdit, &QLineEdit::textChanged, this,
          &Password::handleChangedTextNewPassword);
  connect(RepeatNewPasswordLineEdit, &QLineEdit::textChanged, this,
          &Password::handleChangedTextRepeatNewPassword);
}

void Password::updateOk() {
  const QString repeat = RepeatNewPasswordLineEdit->text();
  ButtonBox->button(QDialogButtonBox::Ok)
      ->setEnabled(!repeat.isEmpty() && repeat == NewPasswordLineEdit->text());
}

void Password::handleChangedTextCurrPassword(const QString&) { updateOk(); }
void Password::handleChangedTextNewPassword(const QString&) { updateOk(); }
void Password::handleChangedTextRepeatNewPassword(const QString&) { updateOk(); }

void Password::invalid(const QString& text, QLineEdit* focus) {
  InvalidBox(this, productShortName(), text, QMessageBox::Information, "gui::Password", focus);
}

void Password::accept() {
  if (current_required_) {
    QString typed = CurrentPasswordLineEdit->text();
    QString digest = passwordDigestText(typed);
    QString stored = state_ ? state_->interfacePassword() : QString();
    const bool wrong =
        (!stored.isEmpty() || !typed.isEmpty()) && (stored != digest || !fitsLatin1(typed));
    wipeText(typed);
    wipeText(digest);
    wipeText(stored);
    if (wrong) return invalid(Tr("gui::Password", "Invalid password!"), CurrentPasswordLineEdit);
  }
  QString fresh = NewPasswordLineEdit->text();
  // A password Latin-1 cannot hold, or whose digest text is empty, would
  // share its digest with other passwords.
  if (!isStorablePassword(fresh)) {
    wipeText(fresh);
    return invalid(Tr("gui::Password",
                      "This password cannot be used. Please use only Western European letters, "
                      "digits and signs, "
                      "or choose another password."),
                   NewPasswordLineEdit);
  }
  QString digest = passwordDigestText(fresh);
  wipeText(fresh);
  const bool stored = mediator_ && mediator_->setInterfacePassword(digest.toStdU16String());
  if (!stored) {
    wipeText(digest);
    return invalid(Tr("gui::Password", "The password could not be stored. Please try again."),
                   NewPasswordLineEdit);
  }
  wipeText(digest);
  for (QLineEdit* e : {CurrentPasswordLineEdit, NewPasswordLineEdit, RepeatNewPasswordLineEdit}) {
    e->clear();
    e->setText(digest);
  }
  QDialog::accept();
}

// ---- the unlock dialog ----

UnlockDialog::UnlockDialog(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  // The rows of the dialog keep off its edges; the picture above does not.
  for (QWidget* w :
       std::initializer_list<QWidget*>{DescriptionLabel, RecoveryPasswordLabel, ButtonBox})
    w->setContentsMargins(9, 0, 9, 0);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  app_ = frameContext();
  mediator_ = app_ ? app_->hostApi() : nullptr;
  auto tr = [](const char* t) { return Tr("gui::UnlockDialog", t); };
  setWindowTitle(tr("Unlock %1 interface").arg(productShortName()));
  ButtonBox->button(QDialogButtonBox::Ok)->setText(tr("Ok"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(tr("Cancel"));
  RecoveryPasswordLabel->setText(
      QStringLiteral("<a href=\"getpasswd\">%1</a>").arg(tr("\"forgot your password?\"")));
  ButtonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
  installEventFilter(this);
  connect(RecoveryPasswordLabel, &QLabel::linkActivated, this, &UnlockDialog::handleLink);
  connect(PasswordLineEdit, &QLineEdit::textChanged, this,
          &UnlockDialog::handleChangedPasswordLineEdit);
}

void UnlockDialog::setDescription(const QString& text) { DescriptionLabel->setText(text); }

void UnlockDialog::handleLink(const QString& link) {
  if (link == QLatin1String("getpasswd")) openUrl(webLink(QStringLiteral("mc-clnpwd-recover")));
}

void UnlockDialog::handleChangedPasswordLineEdit(const QString& text) {
  has_text_ = !text.isEmpty();
  ButtonBox->button(QDialogButtonBox::Ok)->setEnabled(has_text_);
}

bool UnlockDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == this) {
    if (event->type() == QEvent::WindowDeactivate)
      ButtonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    else if (event->type() == QEvent::WindowActivate)
      ButtonBox->button(QDialogButtonBox::Ok)->setEnabled(has_text_);
  }
  return QDialog::eventFilter(watched, event);
}

void UnlockDialog::accept() {
  QString typed = PasswordLineEdit->text();
  QString digest = passwordDigestText(typed);
  // A value that cannot be read counts as empty.
  QString stored =
      mediator_ ? QString::fromStdU16String(mediator_->interfacePassword()) : QString();
  // A typed character Latin-1 cannot hold would become '?' and match the
  // password with '?' in its place.
  const bool wrong =
      (!stored.isEmpty() || !typed.isEmpty()) && (stored != digest || !fitsLatin1(typed));
  if (wrong) {
    wipeText(digest);
    wipeText(stored);
    wipeText(typed);
    InvalidBox(this, productName(), Tr("gui::UnlockDialog", "Invalid password!"),
               QMessageBox::NoIcon, "gui::UnlockDialog", PasswordLineEdit);
    return;
  }
  wipeText(typed);
  wipeText(digest);
  wipeText(stored);
  PasswordLineEdit->clear();
  PasswordLineEdit->setText(typed);
  QDialog::accept();
}

bool checkInterfacePassword() {
  UnlockDialog dialog(nullptr);
  dialog.setWindowTitle(Tr("gui::Application", "Checking password"));
  dialog.setDescription(Tr("gui::Application", "You must enter a valid password to continue"));
  return execModal(&dialog) == 1;
}

}  // namespace gui
