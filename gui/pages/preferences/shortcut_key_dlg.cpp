#include "gui/pages/preferences/shortcut_key_dlg.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/frame/page_actions.h"
#include "gui/frame/page_context.h"

namespace gui {

namespace {

constexpr int kModifierMask =
    Qt::MetaModifier | Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;

bool isModifierKey(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Menu:
    case Qt::Key_AltGr:
      return true;
    default:
      return false;
  }
}

bool isListedKey(int key) {
  return key == 0x1000000 || key == 0x1000001 || (key >= 0x1000003 && key <= 0x1000009) ||
         key == 0x100000B || (key >= 0x1000010 && key <= 0x1000017) ||
         (key >= 0x1000020 && key <= 0x1000026) || (key >= 0x1000030 && key <= 0x1000047);
}

QString TrSetKeys() { return QCoreApplication::translate("gui::ShortcutKeyDlg", "Set Keys"); }

}  // namespace

int keyCombination(int key, Qt::KeyboardModifiers modifiers) {
  if (key == 0x1FFFFFF || isModifierKey(key)) key = 0;
  return key | static_cast<int>(modifiers & ~Qt::KeypadModifier);
}

bool isValidHotKey(int combination) {
  const int mods = combination & kModifierMask;
  int held = 0;
  for (int bit : {int(Qt::MetaModifier), int(Qt::ShiftModifier), int(Qt::ControlModifier),
                  int(Qt::AltModifier)})
    if (mods & bit) ++held;
  const int key = combination & 0x1FFFFFF;
  return held >= 2 && ((key >= 32 && key <= 127) || isListedKey(key));
}

void ShortcutKeyForm::setupUi(QDialog* dialog) {
  dialog->setObjectName(QStringLiteral("ShortcutKeyDlg"));
  dialog->setFixedSize(270, 90);
  dialog->setWindowModality(Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(15, 6, 15, 6);
  HelpDescLabel = new QLabel(dialog);
  HelpDescLabel->setObjectName(QStringLiteral("HelpDescLabel"));
  HelpDescLabel->setWordWrap(true);
  HelpDescLabel->setFixedWidth(240);
  HelpDescLabel->setMinimumHeight(30);
  layout->addWidget(HelpDescLabel);
  auto* row = new QHBoxLayout();
  ShortcutPreview = new QLineEdit(dialog);
  ShortcutPreview->setObjectName(QStringLiteral("ShortcutPreview"));
  ShortcutPreview->setReadOnly(true);
  ShortcutPreview->setFixedHeight(24);
  ShortcutPreview->setFocusPolicy(Qt::NoFocus);
  row->addWidget(ShortcutPreview, 1);
  CancelPushButton = new QPushButton(dialog);
  CancelPushButton->setObjectName(QStringLiteral("CancelPushButton"));
  CancelPushButton->setFocusPolicy(Qt::NoFocus);
  row->addWidget(CancelPushButton);
  layout->addLayout(row);
  retranslateUi(dialog);
}

void ShortcutKeyForm::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(QCoreApplication::translate("ShortcutKeyDlg", "Shortcut key"));
  HelpDescLabel->setText(
      QCoreApplication::translate("ShortcutKeyDlg",
                                  "Please press two modifiers from Alt, Ctrl, Shift, and then "
                                  "press the key for product activation."));
  CancelPushButton->setText(QCoreApplication::translate("ShortcutKeyDlg", "Cancel"));
}

ShortcutKeyDlg::ShortcutKeyDlg(PageContext* context, QWidget* receiver)
    : QDialog(receiver), context_(context), receiver_(receiver) {
  setupUi(this);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  ShortcutPreview->setText(TrSetKeys());
  close_timer_.setParent(this);
  connect(&close_timer_, &QTimer::timeout, this, &ShortcutKeyDlg::handleTimer);
  connect(CancelPushButton, &QPushButton::clicked, this, &ShortcutKeyDlg::handleClickCancelButton);
}

// Deleted with its parent before its timer ran, it still gives the keys back.
ShortcutKeyDlg::~ShortcutKeyDlg() {
  close_timer_.stop();
  if (keys_off_)
    if (PageActions* actions = context_ ? context_->pageActions() : nullptr)
      actions->setHelpKeysEnabled(true);
}

void ShortcutKeyDlg::start() {
  if (PageActions* actions = context_ ? context_->pageActions() : nullptr) {
    actions->setHelpKeysEnabled(false);
    keys_off_ = true;
  }
  if (receiver_)
    connect(this, SIGNAL(newShortcutKey(QKeySequence&)), receiver_,
            SLOT(setNewShortcutKey(QKeySequence&)));
  show();
  grabKeyboard();
}

void ShortcutKeyDlg::showCombination(int combination) {
  const QString text = QKeySequence(combination).toString(QKeySequence::NativeText);
  ShortcutPreview->setText(text.isEmpty() ? TrSetKeys() : text);
}

void ShortcutKeyDlg::keyPressEvent(QKeyEvent* event) {
  const int combination = keyCombination(event->key(), event->modifiers());
  showCombination(combination);
  if (done_ || finished_ || !isValidHotKey(combination)) return;
  done_ = true;
  QKeySequence sequence(combination);
  emit newShortcutKey(sequence);
  finish();
}

void ShortcutKeyDlg::keyReleaseEvent(QKeyEvent*) {
  if (!finished_) ShortcutPreview->setText(TrSetKeys());
}

// Esc and the window's close end the capture as Cancel does.
void ShortcutKeyDlg::closeEvent(QCloseEvent* event) {
  if (!finished_) {
    event->ignore();
    finish();
    return;
  }
  QDialog::closeEvent(event);
}

void ShortcutKeyDlg::handleClickCancelButton() { finish(); }

void ShortcutKeyDlg::finish() {
  if (finished_) return;
  finished_ = true;
  hide();
  releaseKeyboard();
  if (receiver_)
    disconnect(this, SIGNAL(newShortcutKey(QKeySequence&)), receiver_,
               SLOT(setNewShortcutKey(QKeySequence&)));
  close_timer_.start(500);
}

void ShortcutKeyDlg::handleTimer() {
  close_timer_.stop();
  if (PageActions* actions = context_ ? context_->pageActions() : nullptr)
    actions->setHelpKeysEnabled(true);
  keys_off_ = false;
  deleteLater();
}

}  // namespace gui
