// The preferences dialog and the hot key capture in the main run over the
// stand-in service: what Ok writes (only what changed), what Cancel takes
// back, the locked interface, and the captured keys.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>
#include <QTest>

#include "gui/frame/control_state.h"
#include "gui/frame/password.h"
#include "gui/pages/preferences/message_info.h"
#include "gui/pages/preferences/preference_dialog.h"
#include "gui/pages/preferences/shortcut_key_dlg.h"
#include "gui/shell/key_trigger.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/mod_application.h"
#include "gui/tests/main_run_fixture.h"

namespace vyk::gui_test {
namespace {

constexpr int kCtrlAltK = 0x0C00004B;

class PreferencesTest : public MainRunTest {
 protected:
  void SetUp() override {
    MainRunTest::SetUp();
    if (HasFatalFailure()) return;
    host_->setFeature(5, "0");
    app()->controlState()->refreshAll();
  }
  std::unique_ptr<gui::PreferenceDialog> Open() {
    app()->controlState()->refreshAll();
    auto d = std::make_unique<gui::PreferenceDialog>(app(), nullptr);
    NewCalls();
    return d;
  }
  // The features the calls since the last look wrote, as "ID VALUE".
  std::vector<std::string> Written() {
    std::vector<std::string> out;
    for (const std::string& l : NewCalls()) {
      if (l.find("\"ChangeProductState\"") == std::string::npos) continue;
      const size_t id = l.find("\"value\":") + 8;
      const size_t comma = l.find('}', id);
      const size_t v = l.find("\"value\":", comma) + 8;
      std::string one = l.substr(id, comma - id) + " " + l.substr(v, l.find('}', v) - v);
      std::erase_if(one, [](char c) { return c == '[' || c == ']'; });
      out.push_back(one);
    }
    return out;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const std::string& l : NewCalls()) {
      const size_t at = l.find("\"method\":\"") + 10;
      out.push_back(l.substr(at, l.find('"', at) - at));
    }
    return out;
  }
};

TEST_F(PreferencesTest, OkWritesOnlyWhatChangedAndTheNearestIntervalCounts) {
  host_->setFeature(4, "7200000");
  auto d = Open();
  EXPECT_EQ(d->AutoUpdatesComboBox->currentText(), "Hourly");
  EXPECT_EQ(d->SkinNameComboBox->currentText(), "Default");
  d->accept();
  // The interval of the entry differs from the loaded 7200 s; the skin
  // "First skin" is no entry of the box.
  EXPECT_EQ(Written(), std::vector<std::string>{"4 \"3600000\""});
  EXPECT_EQ(settings_->skinName(), u"Default");

  // A second Ok without a change writes nothing at all.
  app()->controlState()->refreshAll();
  settings_->sync();
  std::string before = vyk::test::read_all(settings_->hostFilePath().toStdString());
  d = Open();
  d->accept();
  settings_->sync();
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(vyk::test::read_all(settings_->hostFilePath().toStdString()), before);

  // Proxy, updates Daily and remote control: those three and nothing else.
  d = Open();
  d->ProxyHostLineEdit->setText("proxy.test");
  d->ProxyPortLineEdit->setText("8080");
  d->AutoUpdatesComboBox->setCurrentIndex(2);
  d->RemoteControlCheckBox->setChecked(true);
  d->TransparencySlider->setValue(40);
  d->accept();
  std::vector<std::string> w = Written();
  std::sort(w.begin(), w.end());
  EXPECT_EQ(w, (std::vector<std::string>{"2 \"proxy.test:8080\"", "4 \"86400000\"", "5 \"1\""}));
  EXPECT_EQ(settings_->transparencyToolbar(), 40);
  EXPECT_EQ(app()->trayPopup()->maximumOpacity(), 40);

  // Cancel writes nothing.
  d = Open();
  d->SelfProtectCheckBox->setChecked(!d->SelfProtectCheckBox->isChecked());
  d->reject();
  EXPECT_TRUE(Written().empty());
}

TEST_F(PreferencesTest, TheHotKeyIsRevokedOnlyByOk) {
  settings_->setShortcutKeys(kCtrlAltK);
  global()->connectHotKey();
  const QKeySequence key(kCtrlAltK);
  ASSERT_NE(gui::ShortcutManager::instance()->trigger(key), nullptr);
  for (bool ok : {false, true}) {
    auto d = Open();
    EXPECT_EQ(d->AssignHotKeysPushButton->text(), "Revoke assignment");
    EXPECT_EQ(d->HotKeyLineEdit->text(), "Ctrl+Alt+K");
    d->AssignHotKeysPushButton->click();
    EXPECT_EQ(d->AssignHotKeysPushButton->text(), "Assign");
    EXPECT_EQ(d->HotKeyLineEdit->text(), "Set key sequence");
    ok ? d->accept() : d->reject();
    EXPECT_EQ(settings_->shortcutKeys(), ok ? 0 : kCtrlAltK);
    EXPECT_EQ(gui::ShortcutManager::instance()->trigger(key) != nullptr, !ok);
  }
}

TEST_F(PreferencesTest, CancelTakesBackAProtectionSwitchedOnHere) {
  auto d = Open();
  ASSERT_FALSE(d->PasswordEnabledCheckBox->isChecked());
  Answer([](QWidget* w) {
    auto* p = qobject_cast<gui::Password*>(w);
    ASSERT_NE(p, nullptr);
    p->NewPasswordLineEdit->setText("s3cret");
    p->RepeatNewPasswordLineEdit->setText("s3cret");
    p->accept();
  });
  d->PasswordEnabledCheckBox->click();
  EXPECT_TRUE(d->PasswordEnabledCheckBox->isChecked());
  EXPECT_TRUE(d->ChangePasswordPushButton->isEnabled());
  EXPECT_EQ(host_->feature(20001), "1");
  EXPECT_FALSE(host_->feature(0xFFFF0004).empty());
  d->reject();
  EXPECT_EQ(host_->feature(20001), "0");
  EXPECT_EQ(host_->feature(0xFFFF0004), "");

  // Refused: the box goes back and nothing is written.
  d = Open();
  Answer([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
  d->PasswordEnabledCheckBox->click();
  EXPECT_FALSE(d->PasswordEnabledCheckBox->isChecked());
  EXPECT_TRUE(Written().empty());
}

TEST_F(PreferencesTest, VerifyConnectionAsksOnceUntilTheContactTimesChange) {
  auto d = Open();
  auto sends = [&] {
    std::vector<std::string> m = Methods();
    return std::count(m.begin(), m.end(), "SendAndReceive");
  };
  d->CheckUpdatesNowPushButton->click();
  d->CheckUpdatesNowPushButton->click();
  EXPECT_EQ(sends(), 1);
  EXPECT_EQ(d->SuccessSeverContactLabel->text(), "N/A");
  host_->setFeature(0xFFFF0002, "1800000000000");
  app()->controlState()->refreshAll();
  d->refresh();
  EXPECT_NE(d->SuccessSeverContactLabel->text(), "N/A");
  EXPECT_EQ(d->FailSeverContactLabel->text(), "N/A");
  d->CheckUpdatesNowPushButton->click();
  d->CheckUpdatesNowPushButton->click();
  EXPECT_EQ(sends(), 1);
}

TEST_F(PreferencesTest, ALockedInterfaceLeavesFiveControlsToUse) {
  host_->setFeature(20001, "1");
  app()->controlState()->refreshAll();
  app()->controlState()->setUnlocked(false);
  auto d = Open();
  std::vector<std::string> usable;
  for (QWidget* w : d->findChildren<QWidget*>()) {
    const bool control =
        qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
        qobject_cast<QSlider*>(w) || qobject_cast<QLineEdit*>(w) ||
        qobject_cast<QDialogButtonBox*>(w) ||
        (qobject_cast<QLabel*>(w) && static_cast<QLabel*>(w)->text().contains("<a href"));
    if (!control || !w->isEnabled() || w->objectName().isEmpty() ||
        qobject_cast<QTabBar*>(w->parent()))
      continue;
    if (auto* e = qobject_cast<QLineEdit*>(w); e && e->isReadOnly()) continue;
    if (qobject_cast<QAbstractButton*>(w) && qobject_cast<QDialogButtonBox*>(w->parent())) continue;
    usable.push_back(w->objectName().toStdString());
  }
  std::sort(usable.begin(), usable.end());
  EXPECT_EQ(usable, (std::vector<std::string>{"ButtonBox", "ChangePasswordPushButton",
                                              "CheckUpdatesNowPushButton",
                                              "PasswordEnabledCheckBox", "ReportProblemLabel"}));
  EXPECT_EQ(d->ZentrovaLabel->text(), "<font color=\"gray\"><u>Karvesto Zentrova</u></font>");
  app()->controlState()->setUnlocked(true);
  d->refresh();
  EXPECT_EQ(d->ZentrovaLabel->text(), "<a href=\"zentrova\">Karvesto Zentrova</a>");
}

TEST_F(PreferencesTest, TheOpenDialogIsRaisedAndFollowsTheService) {
  bool raised = false, followed = false;
  Answer([&](QWidget* w) {
    auto* d = qobject_cast<gui::PreferenceDialog*>(w);
    ASSERT_NE(d, nullptr);
    app()->mainDialogAction()->showPreferences();  // the open one, no second
    raised = app()->mainDialogAction()->preferenceDialog() == d;
    EXPECT_FALSE(d->RemoteControlCheckBox->isChecked());
    host_->setFeature(5, "1");
    app()->mainDialogAction()->configurationChanged();
    followed = d->RemoteControlCheckBox->isChecked();
    d->reject();
  });
  app()->mainDialogAction()->showPreferences();
  EXPECT_TRUE(raised);
  EXPECT_TRUE(followed);
  EXPECT_EQ(app()->mainDialogAction()->preferenceDialog(), nullptr);
}

TEST_F(PreferencesTest, ResetShowsHiddenPromptsAgainAndPlacesTheToolbarAnew) {
  settings_->setDontShowSessionLockWarningDialog(true);
  settings_->setDontShowProtectionWarningDialog(true);
  settings_->setToolbarPosition(100, 200, 100, 200);
  auto d = Open();
  d->ResetPushButton->click();
  EXPECT_FALSE(settings_->dontShowSessionLockWarningDialog());
  EXPECT_FALSE(settings_->dontShowProtectionWarningDialog());
  int x = 0, y = 0, vx = 0, vy = 0;
  settings_->toolbarPosition(x, y, vx, vy);
  EXPECT_NE(QPoint(x, y), QPoint(100, 200));  // the top right again, stored
  EXPECT_NE(QPoint(x, y), QPoint(0, 0));
  // Taken at once, also when the dialog is cancelled; nothing of the
  // product is written.
  d->reject();
  EXPECT_FALSE(settings_->dontShowSessionLockWarningDialog());
  EXPECT_TRUE(Written().empty());
}

TEST(HotKeyCombination, TwoModifiersAndAKeyOfTheListAreAccepted) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    bool valid;
  } cases[] = {
      {Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, true},
      {Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier, true},
      {Qt::Key_Space, Qt::AltModifier | Qt::ShiftModifier, true},
      {Qt::Key_F1, Qt::ControlModifier | Qt::AltModifier | Qt::KeypadModifier, true},
      {Qt::Key_K, Qt::ControlModifier, false},
      {Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier, false},
      {Qt::Key_Udiaeresis, Qt::ControlModifier | Qt::AltModifier, false},
      {0x1FFFFFF, Qt::ControlModifier | Qt::AltModifier, false},
      {Qt::Key_F25, Qt::ControlModifier | Qt::AltModifier, false},
  };
  for (const Case& c : cases) {
    const int combination = gui::keyCombination(c.key, c.mods);
    EXPECT_EQ(combination & Qt::KeypadModifier, 0);
    EXPECT_EQ(gui::isValidHotKey(combination), c.valid) << std::hex << c.key;
  }
  EXPECT_EQ(gui::keyCombination(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier), kCtrlAltK);
}

TEST_F(PreferencesTest, TheCaptureTakesTheFirstValidKeyAndGoesHalfASecondLater) {
  auto d = Open();
  gui::KeyReleaseEater* keys = app()->keyFilter();
  auto* capture = new gui::ShortcutKeyDlg(app(), d.get());
  QPointer<gui::ShortcutKeyDlg> alive(capture);
  int delivered = 0;
  QObject::connect(capture, &gui::ShortcutKeyDlg::newShortcutKey,
                   [&](QKeySequence&) { ++delivered; });
  capture->start();
  // The key filter exists in the program's own start (its X test looks).
  if (keys) {
    EXPECT_FALSE(keys->isEnabled());
  }
  EXPECT_EQ(capture->ShortcutPreview->text(), "Set Keys");
  QTest::keyPress(capture, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(capture->ShortcutPreview->text(), "Ctrl+K");
  EXPECT_EQ(delivered, 0);
  QTest::keyRelease(capture, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(capture->ShortcutPreview->text(), "Set Keys");
  QTest::keyPress(capture, Qt::Key_F1, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(d->HotKeyLineEdit->text(), "Ctrl+Alt+F1");
  EXPECT_EQ(d->currentHotKey(), int(Qt::ControlModifier | Qt::AltModifier) | Qt::Key_F1);
  // Later keys change nothing.
  QTest::keyPress(capture, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(d->currentHotKey(), int(Qt::ControlModifier | Qt::AltModifier) | Qt::Key_F1);
  EXPECT_FALSE(capture->isVisible());
  ASSERT_TRUE(SpinUntil([&] { return alive.isNull(); }, 3000));
  if (keys) {
    EXPECT_TRUE(keys->isEnabled());
  }
  // Nothing is stored before Ok.
  EXPECT_EQ(settings_->shortcutKeys(), 0);
  d->accept();
  EXPECT_EQ(settings_->shortcutKeys(), int(Qt::ControlModifier | Qt::AltModifier) | Qt::Key_F1);
}

TEST_F(PreferencesTest, OneKeyKeepsOneTriggerForAllItsReceivers) {
  const QKeySequence key(kCtrlAltK);
  gui::ShortcutManager* m = gui::ShortcutManager::instance();
  QObject a, b;
  m->disconnectShortcut(key, &a, SLOT(deleteLater()));  // never connected: nothing
  EXPECT_EQ(m->trigger(key), nullptr);
  m->connectShortcut(key, &a, SLOT(deleteLater()));
  gui::KeyTrigger* t = m->trigger(key);
  ASSERT_NE(t, nullptr);
  m->connectShortcut(key, &b, SLOT(deleteLater()));
  EXPECT_EQ(m->trigger(key), t);
  m->disconnectShortcut(key, &a, SLOT(deleteLater()));
  EXPECT_EQ(m->trigger(key), t);
  EXPECT_TRUE(t->hasReceivers());
  m->disconnectShortcut(key, &b, SLOT(deleteLater()));
  EXPECT_EQ(m->trigger(key), nullptr);
}

}  // namespace
}  // namespace vyk::gui_test
