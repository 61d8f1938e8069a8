// Around the main window, in process over the stand-in service: the
// interface password and the unlock dialog, the tray menu and icon, the
// desktop toolbar, hot keys, condition prompts, the update flow and the
// status page, the proxy watcher, device paths, version resources and
// signers, the composed appearances of the feature pages and the level
// control.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "gui/frame/composer.h"
#include "gui/frame/device_paths.h"
#include "gui/frame/helpers.h"
#include "gui/frame/message_info.h"
#include "gui/frame/password.h"
#include "gui/frame/registry_watcher.h"
#include "gui/frame/update_facade.h"
#include "gui/frame/volume_ctrl.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/home/status_pages.h"
#include "gui/shell/conditions.h"
#include "gui/shell/key_trigger.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/tray.h"
#include "gui/tests/main_run_fixture.h"
#include "platform/win/identity/trust.h"

namespace {

using vyk::gui_test::Answer;
using vyk::gui_test::Click;
using vyk::gui_test::MainRunTest;
using vyk::gui_test::SpinFor;
using vyk::gui_test::SpinUntil;

constexpr int64_t kHour = 3600000, kDay = 24 * kHour, kWeek = 7 * kDay;

std::string Hex(const QByteArray& b) { return b.toHex().toStdString(); }
QByteArray Latin1Bytes(const QString& digestText) { return digestText.toLatin1(); }

// ---- the digest form ----

TEST(PasswordDigestTest, IsTheSha1OfTheLatin1BytesCutAtTheFirstZeroByte) {
  QStringList passwords = {QString(), QStringLiteral("secret"), QString::fromUtf8("Grüße 42"),
                           QStringLiteral("a b\tc")};
  // Passwords whose digest has a zero byte first, and one further in.
  QString zeroFirst, zeroInside;
  for (int i = 0; zeroFirst.isEmpty() || zeroInside.isEmpty(); ++i) {
    const QString p = QStringLiteral("p%1").arg(i);
    const QByteArray d = QCryptographicHash::hash(p.toLatin1(), QCryptographicHash::Sha1);
    if (d[0] == 0 && zeroFirst.isEmpty())
      zeroFirst = p;
    else if (d[0] != 0 && d.indexOf('\0') > 0 && zeroInside.isEmpty())
      zeroInside = p;
  }
  passwords << zeroFirst << zeroInside;
  std::string args;
  for (const QString& p : passwords) args += " '" + Hex(p.toLatin1()) + "'";
  int status = -1;
  const std::string out = vyk::test::run_command(
      "python3 -c 'import hashlib,sys\nfor a in sys.argv[1:]: "
      "print(hashlib.sha1(bytes.fromhex(a)).digest()."
      "split(b\"\\0\")[0].hex())'" +
          args,
      &status);
  ASSERT_EQ(status, 0) << out;
  QStringList want = QString::fromStdString(out).split(QLatin1Char('\n'));
  if (!want.isEmpty() && want.back().isEmpty()) want.pop_back();
  ASSERT_EQ(want.size(), passwords.size()) << out;
  for (int i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE(passwords[i].toStdString());
    EXPECT_EQ(Hex(Latin1Bytes(gui::passwordDigestText(passwords[i]))), want[i].toStdString());
  }
  EXPECT_TRUE(gui::passwordDigestText(zeroFirst).isEmpty());
  EXPECT_LT(gui::passwordDigestText(zeroInside).size(), 20);
  // What a new password may be.
  EXPECT_TRUE(gui::isStorablePassword(QString::fromUtf8("Grüße 42")));
  EXPECT_TRUE(gui::isStorablePassword(zeroInside));
  EXPECT_FALSE(gui::isStorablePassword(zeroFirst));
  EXPECT_FALSE(gui::isStorablePassword(QString::fromUtf8("€uro")));
  // '?' stands for what Latin-1 cannot hold, so "€" would match "?".
  EXPECT_EQ(gui::passwordDigestText(QString::fromUtf8("€")),
            gui::passwordDigestText(QStringLiteral("?")));
}

class AroundTest : public MainRunTest {
 protected:
  void TearDown() override {
    gui::setNowMsForTests(-1);
    MainRunTest::TearDown();
  }
  gui::MainDialogAction* actions() { return app()->mainDialogAction(); }
  void SetFeature(uint32_t id, const std::string& v) { host_->setFeature(id, v); }
  // The call log's lines for one method.
  std::vector<std::string> CallsOf(const std::vector<std::string>& calls, const char* method) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.find(std::string("\"method\":\"") + method + "\"") != std::string::npos)
        out.push_back(c);
    return out;
  }
  static void Type(QWidget* w, const char* name, const QString& text) {
    auto* e = w->findChild<QLineEdit*>(QLatin1String(name));
    ASSERT_NE(e, nullptr) << name;
    e->setText(text);
  }
  static QPushButton* Ok(QWidget* w) {
    return w->findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"))
        ->button(QDialogButtonBox::Ok);
  }
  static QPushButton* Cancel(QWidget* w) {
    return w->findChild<QDialogButtonBox*>(QStringLiteral("ButtonBox"))
        ->button(QDialogButtonBox::Cancel);
  }
};

// ---- the lockdown password and the unlock dialog ----

TEST_F(AroundTest, TheLockLinkStoresTheDigestAndOnlyThenSwitchesProtectionOn) {
  SetFeature(20001, "0");
  Refresh();
  const QString password = QString::fromUtf8("Grüße 42");
  bool seen = false;
  Answer([&](QWidget* w) {
    seen = true;
    EXPECT_EQ(w->objectName().toStdString(), "PasswordDialog");
    EXPECT_EQ(w->windowTitle().toStdString(), "Set lockdown password for Ozv");
    EXPECT_EQ(w->size(), QSize(340, 265));
    EXPECT_FALSE(w->findChild<QLineEdit*>(QStringLiteral("CurrentPasswordLineEdit"))->isEnabled());
    EXPECT_FALSE(Ok(w)->isEnabled());
    Type(w, "NewPasswordLineEdit", password);
    EXPECT_FALSE(Ok(w)->isEnabled());  // the repeat is still empty
    Type(w, "RepeatNewPasswordLineEdit", password + QLatin1Char('x'));
    EXPECT_FALSE(Ok(w)->isEnabled());
    Type(w, "RepeatNewPasswordLineEdit", password);
    EXPECT_TRUE(Ok(w)->isEnabled());
    Ok(w)->click();
  });
  NewCalls();
  actions()->switchInterfaceLock();
  ASSERT_TRUE(seen);
  std::vector<std::string> changes = CallsOf(NewCalls(), "ChangeProductState");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_NE(changes[0].find("\"value\":[-65532]"), std::string::npos) << changes[0];
  EXPECT_NE(changes[1].find(R"({"vt":8195,"value":[20001]},{"vt":8200,"value":["1"]})"),
            std::string::npos)
      << changes[1];
  EXPECT_EQ(QString::fromStdString(host_->feature(0xFFFF0004)), gui::passwordDigestText(password));
  EXPECT_EQ(host_->feature(20001), "1");

  // A store that fails keeps the dialog open with the error; protection
  // stays as it was.
  SetFeature(20001, "0");
  Refresh();
  host_->failNext("ChangeProductState", static_cast<HRESULT>(0x80004005), 1);
  QString boxText;
  bool stillOpen = false;
  Answer([&](QWidget* w) {
    Type(w, "NewPasswordLineEdit", QStringLiteral("other"));
    Type(w, "RepeatNewPasswordLineEdit", QStringLiteral("other"));
    Answer([&](QWidget* box) {
      boxText = static_cast<QMessageBox*>(box)->text();
      Click(box, QStringLiteral("Ok"));
    });
    Ok(w)->click();
    stillOpen = w->isVisible();
    Cancel(w)->click();
  });
  actions()->switchInterfaceLock();
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(boxText.toStdString(), "The password could not be stored. Please try again.");
  EXPECT_EQ(host_->feature(20001), "0");
  EXPECT_EQ(CallsOf(NewCalls(), "ChangeProductState").size(), 1u);  // the failed store only

  // A password that would share its digest is refused before any store.
  for (const QString& bad : {QString::fromUtf8("€uro")}) {
    Answer([&](QWidget* w) {
      Type(w, "NewPasswordLineEdit", bad);
      Type(w, "RepeatNewPasswordLineEdit", bad);
      Answer([&](QWidget* box) {
        boxText = static_cast<QMessageBox*>(box)->text();
        Click(box, QStringLiteral("Ok"));
      });
      Ok(w)->click();
      stillOpen = w->isVisible();
      Cancel(w)->click();
    });
    actions()->switchInterfaceLock();
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(boxText.startsWith(QStringLiteral("This password cannot be used.")))
        << boxText.toStdString();
    EXPECT_TRUE(CallsOf(NewCalls(), "ChangeProductState").empty());
  }
}

TEST_F(AroundTest, TheCurrentPasswordIsCheckedWhileProtectionIsOn) {
  SetFeature(20001, "1");
  SetFeature(0xFFFF0004, gui::passwordDigestText(QStringLiteral("right")).toStdString());
  Refresh();
  const struct {
    const char* current;
    bool accepted;
  } cases[] = {{"wrong", false}, {"", false}, {"right", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    bool open = false;
    QString boxText;
    Answer([&](QWidget* w) {
      EXPECT_TRUE(w->findChild<QLineEdit*>(QStringLiteral("CurrentPasswordLineEdit"))->isEnabled());
      Type(w, "CurrentPasswordLineEdit", QLatin1String(c.current));
      Type(w, "NewPasswordLineEdit", QStringLiteral("next"));
      Type(w, "RepeatNewPasswordLineEdit", QStringLiteral("next"));
      if (!c.accepted)
        Answer([&](QWidget* box) {
          boxText = static_cast<QMessageBox*>(box)->text();
          Click(box, QStringLiteral("Ok"));
        });
      Ok(w)->click();
      open = w->isVisible();
      if (open) Cancel(w)->click();
    });
    gui::Password dialog(nullptr);
    const int rc = gui::execModal(&dialog);
    EXPECT_EQ(rc, c.accepted ? 1 : 0);
    EXPECT_EQ(open, !c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(boxText.toStdString(), "Invalid password!");
    }
  }
  EXPECT_EQ(QString::fromStdString(host_->feature(0xFFFF0004)),
            gui::passwordDigestText(QStringLiteral("next")));
}

TEST_F(AroundTest, TheUnlockDialogAcceptsOnlyTheStoredDigest) {
  const struct {
    const char* stored;
    const char* typed;  // UTF-8
    bool accepted;
  } cases[] = {
      {"right", "right", true},
      {"right", "wrong", false},
      {"?", "€", false},  // '?' would stand for the euro sign
      {"Grüße", "Grüße", true},
  };
  SetFeature(20001, "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    SetFeature(0xFFFF0004, gui::passwordDigestText(QString::fromUtf8(c.stored)).toStdString());
    bool open = false, okBefore = true;
    QString title, boxText;
    Answer([&](QWidget* w) {
      title = w->windowTitle();
      okBefore = Ok(w)->isEnabled();
      Type(w, "PasswordLineEdit", QString::fromUtf8(c.typed));
      if (!c.accepted)
        Answer([&](QWidget* box) {
          boxText = static_cast<QMessageBox*>(box)->text();
          Click(box, QStringLiteral("Ok"));
        });
      Ok(w)->click();
      open = w->isVisible();
      if (open) {
        // The typed text stays for another try.
        EXPECT_EQ(w->findChild<QLineEdit*>(QStringLiteral("PasswordLineEdit"))->text(),
                  QString::fromUtf8(c.typed));
        Cancel(w)->click();
      }
    });
    gui::UnlockDialog dialog(nullptr);
    EXPECT_EQ(gui::execModal(&dialog), c.accepted ? 1 : 0);
    EXPECT_EQ(title.toStdString(), "Unlock Ozv interface");
    EXPECT_FALSE(okBefore);
    EXPECT_EQ(open, !c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(boxText.toStdString(), "Invalid password!");
    }
  }
  // The lock link unlocks a locked interface through it.
  SetFeature(0xFFFF0004, gui::passwordDigestText(QStringLiteral("right")).toStdString());
  Refresh();
  app()->controlState()->setUnlocked(false);
  Answer([&](QWidget* w) {
    Type(w, "PasswordLineEdit", QStringLiteral("right"));
    Ok(w)->click();
  });
  actions()->switchInterfaceLock();
  EXPECT_TRUE(app()->controlState()->isUnlocked());
}

// ---- the tray menu ----

TEST_F(AroundTest, TheTrayMenuFollowsTheStateWhenItOpens) {
  gui::MainMenu* menu = global()->mainMenu();
  ASSERT_NE(menu, nullptr);
  auto item = [&](const char* name) { return menu->findChild<QAction*>(QLatin1String(name)); };
  const char* const kItems[] = {"OpenProductAction",
                                "ChangePreferencesAction",
                                "SwitchRtVirusProtectAction",
                                "StartFullScanAction",
                                "ViewLogAction",
                                "SwitchVirtualModeAction",
                                "SaveFileToRealDiskAction",
                                "CheckForUpdatesAction",
                                "EnablePasswordProtectAction",
                                "ShowDesktopToolbarAction",
                                "ExitFromApplicationAction"};
  auto visible = [&] {
    std::string v;
    for (const char* n : kItems) v += item(n)->isVisible() ? '1' : '0';
    return v;
  };
  auto open = [&](bool shift) {
    menu->popupMenu({0, shift, 20, 20});
    menu->menu()->hide();
  };
  QWidget modal;
  const struct {
    const char* name;
    std::map<uint32_t, std::string> features;
    bool locked, modal, shift;
    int shortcut;
    const char* visible;   // the eleven items
    const char* enabled;   // the eleven items (a hidden action reads as disabled)
    const char* texts[4];  // items 1, 3, 6, 9
  } cases[] = {
      {"plain",
       {{20201, "0"}, {20102, "0"}, {20001, "0"}},
       false,
       false,
       false,
       0,
       "11111111110",
       "11111101110",
       {"Open Karvesto Bastionel 2011", "Turn ON Real-time Protection", "Start Virtual Mode",
        "Enable password protection"}},
      {"shift",
       {},
       false,
       false,
       true,
       0,
       "11111111111",
       "11111101111",
       {nullptr, nullptr, nullptr, nullptr}},
      {"modal window",
       {},
       false,
       true,
       false,
       0,
       "10000000000",
       nullptr,
       {nullptr, nullptr, nullptr, nullptr}},
      {"modal window and shift",
       {},
       false,
       true,
       true,
       0,
       "10000000001",
       nullptr,
       {nullptr, nullptr, nullptr, nullptr}},
      {"locked in a session",
       {{20201, "1"}, {20102, "1"}, {20001, "1"}},
       true,
       false,
       false,
       0,
       "11111111110",
       "11001000100",
       {nullptr, "Turn OFF Real-time Protection", "Stop Virtual Mode", "Unlock the interface"}},
      {"locked, saving and Virtual Mode open to all",
       {{20002, "1"}, {20003, "1"}},
       true,
       false,
       false,
       0,
       "11111111110",
       "11001110100",
       {nullptr, nullptr, nullptr, nullptr}},
      {"unlocked with a password and a hot key",
       {{20001, "1"}, {20100, "1"}, {20102, "0"}},
       false,
       false,
       false,
       (Qt::CTRL | Qt::ALT | Qt::Key_K).toCombined(),
       "11111111110",
       "11111111110",
       {"Open Karvesto Bastionel 2011             Ctrl+Alt+K", nullptr, "Stop Virtual Mode",
        "Lock the interface"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [id, v] : c.features) SetFeature(id, v);
    Refresh();
    app()->controlState()->setUnlocked(!c.locked);
    settings_->setShortcutKeys(c.shortcut);
    if (c.modal) app()->pushModalWindow(true, &modal);
    open(c.shift);
    if (c.modal) app()->pushModalWindow(false, nullptr);
    EXPECT_EQ(visible(), c.visible);
    if (c.enabled) {
      std::string e;
      for (const char* n : kItems) e += item(n)->isEnabled() ? '1' : '0';
      EXPECT_EQ(e, c.enabled);
    }
    const char* const textItems[] = {"OpenProductAction", "SwitchRtVirusProtectAction",
                                     "SwitchVirtualModeAction", "EnablePasswordProtectAction"};
    for (int i = 0; i < 4; ++i)
      if (c.texts[i]) {
        EXPECT_EQ(item(textItems[i])->text().toStdString(), c.texts[i]);
      }
  }
  EXPECT_EQ(item("ExitFromApplicationAction")->text().toStdString(), "&Exit the program");
  EXPECT_EQ(menu->menu()->defaultAction(), item("OpenProductAction"));
  EXPECT_TRUE(item("ShowDesktopToolbarAction")->isCheckable());
  settings_->setShortcutKeys(0);
}

TEST_F(AroundTest, TrayClicksOpenTheMenuLaterAtOnceOrNotAtAll) {
  gui::SystemTryIcon* tray = app()->trayIcon();
  ASSERT_NE(tray, nullptr);
  QMenu* menu = global()->mainMenu()->menu();
  auto settle = [&] {
    menu->hide();
    SpinUntil([&] { return !tray->isMenuOpen(); }, 2000);
  };
  // A left click: the menu 600 ms later.
  QElapsedTimer t;
  t.start();
  tray->handleActivated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(tray->isClickPending());
  EXPECT_FALSE(menu->isVisible());
  ASSERT_TRUE(SpinUntil([&] { return menu->isVisible(); }, 30000));
  EXPECT_GE(t.elapsed(), 550);
  // A left click while the menu is open starts nothing.
  tray->handleActivated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(tray->isClickPending());
  settle();
  // A right click: at once.
  tray->handleActivated(QSystemTrayIcon::Context);
  EXPECT_TRUE(menu->isVisible());
  settle();
  // A double click: the main window and no menu; the next single click
  // is swallowed, the one after arms again.
  app()->mainDialog()->hide();
  tray->handleActivated(QSystemTrayIcon::Trigger);
  tray->handleActivated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(tray->isClickPending());
  EXPECT_TRUE(app()->mainDialog()->isVisible());
  SpinFor(800);
  EXPECT_FALSE(menu->isVisible());
  tray->handleActivated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(tray->isClickPending());
  tray->handleActivated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(tray->isClickPending());
  ASSERT_TRUE(SpinUntil([&] { return menu->isVisible(); }, 30000));
  settle();
  // The composed state reaches the icon.
  SetFeature(20006, "0");
  SetFeature(20201, "0");
  Refresh();
  actions()->updateTrayState();
  EXPECT_NE(tray->trayIcon()->toolTip().indexOf(QStringLiteral("Virus Guard: Disabled")), -1);
}

TEST(TrayIconTest, AFailedShowIsRetriedEvery4000MsOnlyForItsFourErrors) {
  gui::SystemTryIcon retried, given_up;
  QElapsedTimer clock;
  std::vector<qint64> retries;
  int refusals = 0;
  retried.setShowErrorSource([&] { return retries.push_back(clock.elapsed()), 1460; });
  given_up.setShowErrorSource([&] { return ++refusals, 5; });
  clock.start();
  retried.showIcon(true);
  given_up.showIcon(true);
  ASSERT_TRUE(SpinUntil([&] { return retries.size() >= 2; }, 30000));
  EXPECT_GE(retries[1] - retries[0], 3990);
  EXPECT_LT(retries[1] - retries[0], 6000);
  EXPECT_EQ(refusals, 1);
  EXPECT_FALSE(retried.trayIcon()->isVisible());
  const size_t before = retries.size();
  retried.showIcon(false);  // hiding asks nothing
  EXPECT_EQ(retries.size(), before);
}

// ---- the desktop toolbar ----

TEST_F(AroundTest, TheToolbarKeepsToTheScreenAndStoresWhereItWasDragged) {
  gui::DeskToolBar* bar = app()->deskToolBar();
  ASSERT_NE(bar, nullptr);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QPoint topRight(area.right() - 114 - 19, 10);
  int x = -1, y = -1, vx = -1, vy = -1;
  settings_->setToolbarPosition(0, 0, 0, 0);
  settings_->setTransparencyToolbar(50);
  bar->applySettings();
  EXPECT_EQ(bar->pos(), topRight);
  settings_->toolbarPosition(x, y, vx, vy);
  EXPECT_EQ(QPoint(x, y), topRight);
  EXPECT_NEAR(bar->windowOpacity(), 0.5, 0.01);
  EXPECT_EQ(bar->size(), QSize(114, 22));
  // Its bottom-right corner off the screen: back to the top right.
  settings_->setToolbarPosition(area.right() - 50, 40, area.right() - 50, 40);
  bar->applySettings();
  EXPECT_EQ(bar->pos(), topRight);
  // A drag stores the new place and opens no menu.
  const QPoint start = bar->mapToGlobal(QPoint(5, 5));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(start), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bar, &press);
  EXPECT_TRUE(bar->isClickPending());
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(start - QPoint(100, -50)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bar, &move);
  EXPECT_FALSE(bar->isClickPending());
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(start - QPoint(100, -50)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(bar, &release);
  settings_->toolbarPosition(x, y, vx, vy);
  EXPECT_EQ(QPoint(x, y), topRight - QPoint(100, -50));
  // The state's icon and tool tip.
  bar->setTrayState(
      {QStringLiteral("tip"), QStringLiteral(":/main/images/shield_karvesto_red_16.png")});
  EXPECT_EQ(bar->toolTip().toStdString(), "tip");
  EXPECT_FALSE(bar->stateLabel()->pixmap().isNull());
}

// ---- hot keys ----

TEST(HotKeyTest, TheFirstKeyMapsToWindowsModifiersAndVirtualKeys) {
  const struct {
    QKeySequence keys;
    bool ok;
    unsigned mods;
    int vk;
  } cases[] = {
      {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K), true, 3, 'K'},
      {QKeySequence(Qt::Key_F5), true, 0, 0x74},
      {QKeySequence(Qt::SHIFT | Qt::META | Qt::Key_Home), true, 12, 0x24},
      {QKeySequence(Qt::Key_F24), true, 0, 0x87},
      {QKeySequence(Qt::Key_F25), false, 0, 0},
      {QKeySequence(Qt::Key_Menu), false, 0, 0},
      {QKeySequence(Qt::Key_Enter), true, 0, 0x0D},
      {QKeySequence(), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.toString().toStdString());
    unsigned mods = 99;
    int vk = -1;
    EXPECT_EQ(gui::hotKeyOf(c.keys, &mods, &vk), c.ok);
    if (c.ok) {
      EXPECT_EQ(mods, c.mods);
      EXPECT_EQ(vk, c.vk);
    }
  }
  // Without an X server nothing is grabbed and nothing fails.
  gui::KeyTrigger trigger(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K));
  EXPECT_EQ(trigger.hotKeyId(), 0);
  // The manager keeps a trigger while someone listens.
  QObject listener;
  gui::ShortcutManager* m = gui::ShortcutManager::instance();
  m->connectShortcut(QKeySequence(Qt::Key_F7), &listener, SLOT(deleteLater()));
  ASSERT_NE(m->trigger(QKeySequence(Qt::Key_F7)), nullptr);
  EXPECT_TRUE(m->trigger(QKeySequence(Qt::Key_F7))->hasReceivers());
  m->disconnectShortcut(QKeySequence(Qt::Key_F7), &listener, SLOT(deleteLater()));
  EXPECT_EQ(m->trigger(QKeySequence(Qt::Key_F7)), nullptr);
  gui::ShortcutManager::release();
}

// ---- condition prompts ----

struct FakeMessages : gui::IConditionMessages {
  std::map<int64_t, gui::MessageRecord> list;
  int64_t commit = -1;
  const std::map<int64_t, gui::MessageRecord>& conditionMessages() override { return list; }
  int64_t filesCommitMessageId() override { return commit; }
  void addSecurity(int64_t id, int64_t arrival, bool locked, bool critical, int32_t failure = 0) {
    gui::MessageRecord m;
    m.id = id;
    m.valid = true;
    m.kind = 1;
    m.arrival = arrival;
    m.details.detectionType = 2;
    m.details.hasQuarantineResult = true;
    m.details.locked = locked;
    m.details.critical = critical;
    m.details.failure.code = failure;
    list[id] = m;
  }
};

TEST_F(AroundTest, ConditionPromptsAsTheirEdgeCasesSay) {
  constexpr int64_t T = 1800000000000LL;
  struct Env {
    FakeMessages messages;
    std::unique_ptr<gui::ManagerConditions> manager;
    gui::ManagerConditions& m() { return *manager; }
    QString current() const {
      return manager->current() ? manager->current()->objectName() : QStringLiteral("none");
    }
  };
  const struct Case {
    const char* name;
    std::function<void(Env&)> run;
  } cases[] = {
      {"the first of two active prompts shows; hiding it shows the second at once",
       [this](Env& e) {
         e.messages.commit = 7;
         e.messages.addSecurity(1, T - 10, true, false);
         e.m().check(4);
         EXPECT_EQ(e.current().toStdString(), "CondFileQueueOverflow");
         EXPECT_EQ(ConditionPrompt(e.m().currentPrompt()).actionText, u"Save files now");
         e.m().secondaryAction();
         EXPECT_EQ(e.current().toStdString(), "ConditionRestartSystem");
       }},
      {"a hidden file-queue prompt stays hidden for an hour",
       [this](Env& e) {
         e.messages.commit = 7;
         e.m().check(4);
         e.m().secondaryAction();
         EXPECT_EQ(e.current().toStdString(), "none");
         gui::setNowMsForTests(T + kHour - 1000);
         e.m().check(0);
         EXPECT_EQ(e.current().toStdString(), "none");
         gui::setNowMsForTests(T + kHour);
         e.m().check(3);  // any event: evaluated as its expiry event 0
         EXPECT_EQ(e.current().toStdString(), "CondFileQueueOverflow");
       }},
      {"a hidden restart prompt comes back for a new message, not an old one",
       [this](Env& e) {
         e.messages.addSecurity(1, T - 10, true, false);
         e.m().check(2);
         e.m().secondaryAction();
         gui::setNowMsForTests(T + 1000);
         e.m().check(1);
         EXPECT_EQ(e.current().toStdString(), "none");
         e.messages.addSecurity(2, T + 500, true, false, 2);  // file not found: does not count
         e.m().check(1);
         EXPECT_EQ(e.current().toStdString(), "none");
         e.messages.addSecurity(3, T + 600, true, false);
         e.m().check(1);
         EXPECT_EQ(e.current().toStdString(), "ConditionRestartSystem");
         EXPECT_FALSE(e.m().current()->isHidden());
       }},
      {"turning the clock back keeps a prompt hidden",
       [this](Env& e) {
         e.messages.commit = 7;
         e.m().check(4);
         e.m().secondaryAction();
         gui::setNowMsForTests(T - 10 * kHour);
         e.m().check(0);
         EXPECT_EQ(e.current().toStdString(), "none");
       }},
      {"definitions are old from exactly seven days; the timer looks once an hour",
       [this](Env& e) {
         SetFeature(0xFFFF0009, std::to_string(T - kWeek + 1));
         Refresh();
         e.m().check(4);
         EXPECT_EQ(e.current().toStdString(), "none");
         SetFeature(0xFFFF0009, std::to_string(T - kWeek));
         Refresh();
         gui::setNowMsForTests(T + kHour - 1000);
         e.m().check(3);  // within the hour: not evaluated
         EXPECT_EQ(e.current().toStdString(), "none");
         gui::setNowMsForTests(T + kHour);
         e.m().check(3);
         EXPECT_EQ(e.current().toStdString(), "ConditionUpdateAvDefinitions");
       }},
      {"the cache warning keeps its flag after Virtual Mode stops; detail without a message does "
       "nothing",
       [this](Env& e) {
         SetFeature(20102, "1");
         Refresh();
         gui::MessageRecord m;
         m.valid = true;
         m.kind = 4;
         m.content =
             u"Virtual Mode is nearing its capacity to track changes in files and documents. "
             u"Please save your "
             u"current work and restart your computer. If this warning occurs too frequently, "
             u"please consider "
             u"increasing the percentage of free disk space allowed for the Virtual Mode (Virtual "
             u"Mode > Settings > "
             u"Advanced section).";
         e.messages.list[5] = m;
         e.m().check(5);
         EXPECT_EQ(e.current().toStdString(), "CondVirtualCacheOverflow");
         SetFeature(20102, "0");
         Refresh();
         e.messages.list.clear();
         e.m().check(4);
         EXPECT_EQ(e.current().toStdString(), "CondVirtualCacheOverflow");
         auto* cache = static_cast<gui::CondVirtualCacheOverflow*>(e.m().condition(0));
         EXPECT_EQ(cache->messageId(), 5);
         gui::CondVirtualCacheOverflow fresh(nullptr);
         fresh.secondaryAction();  // no id: nothing, and nothing hidden
         EXPECT_FALSE(fresh.isHidden());
       }},
      {"a critical detection asks for a full restore; snapshots ask for recovery",
       [this](Env& e) {
         e.messages.addSecurity(1, T, false, true);
         SetFeature(0xFFFF0021, "1");
         SetFeature(0xFFFF0009, std::to_string(T));
         Refresh();
         e.m().check(2);
         EXPECT_EQ(e.current().toStdString(), "ConditionStartFullRestore");
         e.m().secondaryAction();
         EXPECT_EQ(e.current().toStdString(), "ConditionRecovery");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* g :
         {"CondVirtualCacheOverflow", "CondFileQueueOverflow", "ConditionRestartSystem",
          "ConditionUpdateAvDefinitions", "ConditionStartFullRestore", "ConditionRecovery"})
      settings_->setPostponeState(QLatin1String(g), false, 0);
    for (uint32_t id : {20102u, 20100u, 0xFFFF0021u}) SetFeature(id, "0");
    SetFeature(0xFFFF0009, std::to_string(T));
    Refresh();
    gui::setNowMsForTests(T);
    Env e;
    e.manager = std::make_unique<gui::ManagerConditions>();
    e.manager->setMessageSource(&e.messages);
    e.manager->init();
    c.run(e);
  }
  // The hidden state lives under the condition's group.
  for (uint32_t id : {20102u, 20100u, 0xFFFF0021u}) SetFeature(id, "0");
  SetFeature(0xFFFF0009, std::to_string(T));
  Refresh();
  gui::setNowMsForTests(T + 5000);
  FakeMessages messages;
  messages.commit = 3;
  gui::ManagerConditions manager;
  manager.setMessageSource(&messages);
  manager.init();
  manager.check(4);
  manager.secondaryAction();
  int status = -1;
  const std::string out = vyk::test::run_command(
      "python3 -c 'import "
      "configparser,sys\nc=configparser.ConfigParser(interpolation=None)\nc.optionxform=str\n"
      "c.read(sys.argv[1])\ng=c[\"CondFileQueueOverflow\"]\nprint(g[\"IsPostpone\"], "
      "g[\"StartTime\"])' '" +
          settings_->hostFilePath().toStdString() + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "true " + std::to_string(T + 5000) + "\n");
  // A new manager reads it back.
  gui::ManagerConditions again;
  again.setMessageSource(&messages);
  again.init();
  again.check(4);
  EXPECT_EQ(again.current(), nullptr);
}

// ---- the update flow and the status page ----

struct PopupRecorder : gui::IMessageInfo {
  std::vector<gui::PopupRecord> added;
  void addPopup(const gui::PopupRecord& r) override { added.push_back(r); }
  void showNewMessages(const std::vector<int64_t>&) override {}
  void processQueue() override {}
  void setMaximumOpacity(int) override {}
  void resetUpdateResultTime() override {}
};

TEST_F(AroundTest, TheUpdateFlowWritesItsStartFollowsProgressAndTellsTheEnd) {
  constexpr int64_t T = 1800000000000LL;
  gui::setNowMsForTests(T);
  gui::UpdateFacade* facade = app()->updateFacade();
  ASSERT_NE(facade, nullptr);
  PopupRecorder popups;
  facade->setPopupTarget(&popups);
  // Before any version is known.
  EXPECT_FALSE(facade->hasVersionInfo());
  EXPECT_TRUE(facade->areDefinitionsOutdated());
  EXPECT_TRUE(facade->fullVersionText().isEmpty());
  app()->mainDialog()->activatePage(12, -1, -1);
  auto* page = app()->mainDialog()->findChild<gui::StatusPage*>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(facade->progressReceiver(), page);
  EXPECT_EQ(page->VirusDefVersionLabel->text().toStdString(), "N/A");
  EXPECT_TRUE(page->UpdateStatusGroupBox->isHidden());

  NewCalls();
  facade->startUpdate();
  facade->startUpdate();  // while updating: nothing
  std::vector<std::string> calls = NewCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find(R"("value":[-65511]},{"vt":8200,"value":[")" + std::to_string(T) + "\"]"),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[1].find("\"DownloadUpdates\""), std::string::npos) << calls[1];
  EXPECT_TRUE(facade->isUpdating());
  EXPECT_FALSE(page->UpdateStatusGroupBox->isHidden());
  EXPECT_NE(page->VirusDefActionLabel->text().indexOf(QStringLiteral("updating...")), -1);
  facade->handleProgress(1, 0, 0, {}, 99, {});
  EXPECT_FALSE(page->UpdateStatusGroupBox->isHidden());
  EXPECT_EQ(page->UpdateProgressBar->value(), 99);
  // The user's update succeeds: a kind 1 pop-up, the group hidden.
  SetFeature(7, "12");
  SetFeature(6, "3.2");
  SetFeature(0xFFFF0009, std::to_string(T - kWeek));
  SetFeature(0xFFFF001E, "77");
  facade->handleProgress(1, 0, 0, {}, 100, QStringLiteral("Product was successfully updated"));
  EXPECT_TRUE(page->UpdateStatusGroupBox->isHidden());
  ASSERT_EQ(popups.added.size(), 1u);
  EXPECT_EQ(popups.added[0].kind, 1);
  EXPECT_TRUE(popups.added[0].flag);
  EXPECT_EQ(popups.added[0].time, T);
  EXPECT_EQ(facade->fullVersionText().toStdString(), "3.2.12.77");
  EXPECT_NE(page->VirusDefVersionLabel->text().toStdString(), "N/A");
  // Definitions dated exactly seven days ago are outdated.
  EXPECT_TRUE(facade->areDefinitionsOutdated());
  gui::setNowMsForTests(T - 1000);
  EXPECT_FALSE(facade->areDefinitionsOutdated());
  gui::setNowMsForTests(T);

  // An update the service started: noticed at its third event.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(host_->fireProgress({1, 0, 0, u"", 40 + i, u""}), S_OK);
    if (i < 3) {
      SpinFor(300);
      EXPECT_FALSE(facade->isUpdating()) << i;
    }
  }
  EXPECT_TRUE(SpinUntil([&] { return facade->isUpdating(); }, 30000));
  // It fails twice in a row: one pop-up of kind 3. A scheduled success
  // raises none.
  popups.added.clear();
  for (const char* end : {"Failed to update product", "Failed to update product",
                          "Product was successfully updated"}) {
    facade->handleProgress(1, 0, 0, {}, 0, {});
    facade->handleProgress(1, 0, 0, {}, 100, QLatin1String(end));
  }
  ASSERT_EQ(popups.added.size(), 1u);
  EXPECT_EQ(popups.added[0].kind, 3);
  EXPECT_FALSE(popups.added[0].flag);
  // Before a scan: while the manual start is newer than the last success
  // the user is told to wait, else asked; both name the scan twice.
  for (const char* started : {"9999999999999", "0"}) {
    SCOPED_TRACE(started);
    SetFeature(0xFFFF0019, started);
    QString text;
    Answer([&](QWidget* box) {
      text = static_cast<QMessageBox*>(box)->text();
      Click(box, started[0] == '0' ? QStringLiteral("No") : QStringLiteral("Ok"));
    });
    NewCalls();
    facade->checkDefinitionsBeforeScan(nullptr, 2);
    EXPECT_EQ(text.count(QStringLiteral("Restore Wizard")), 2) << text.toStdString();
    EXPECT_EQ(text.contains(QStringLiteral("Would you like to update")), started[0] == '0')
        << text.toStdString();
    EXPECT_TRUE(CallsOf(NewCalls(), "DownloadUpdates").empty());
  }
  facade->setPopupTarget(nullptr);
}

// ---- the proxy watcher ----

TEST_F(AroundTest, TheProxyWatcherSignalsOnlyANewProxyServer) {
  const std::string reg = "'" + vyk::test::bin_dir() +
                          "/vyk-reg' set 'HKCU\\Software\\Microsoft\\Windows\\"
                          "CurrentVersion\\Internet Settings' ";
  ASSERT_EQ(vyk::test::sh(reg + "ProxyServer SZ 'old:80'"), 0);
  auto* watcher = new gui::RegistryWatcher();
  std::atomic<int> changes{0};
  QObject::connect(watcher, &gui::RegistryWatcher::changeReg, [&] { ++changes; });
  watcher->startWatching();
  SpinFor(200);
  ASSERT_EQ(vyk::test::sh(reg + "ProxyServer SZ 'proxy.example:8080'"), 0);
  EXPECT_TRUE(SpinUntil([&] { return changes.load() == 1; }, 30000));
  ASSERT_EQ(vyk::test::sh(reg + "ProxyServer SZ 'proxy.example:8080'"), 0);
  ASSERT_EQ(vyk::test::sh(reg + "ProxyEnable DWORD 1"), 0);
  SpinFor(1500);
  EXPECT_EQ(changes.load(), 1);
  const auto start = std::chrono::steady_clock::now();
  delete watcher;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(gui::readProxyServer().toStdString(), "proxy.example:8080");
}

// ---- device paths, version resources and signers ----

TEST_F(AroundTest, NativePathsBecomeDrivePathsOverTheMachinesDriveTable) {
  ASSERT_TRUE(DefineDosDeviceW(vyk::win::DDD_RAW_TARGET_PATH, u"UNC", u"\\Device\\Mup"));
  gui::DevicePathResolver::release();
  gui::DevicePathResolver* r = gui::DevicePathResolver::instance();
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\Device\\HarddiskVolume1\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},
      {"\\device\\harddiskvolume1\\x", "C:\\x"},
      {"\\Device\\HarddiskVolume1", "\\Device\\HarddiskVolume1"},
      {"\\Device\\HarddiskVolume17\\x", "\\Device\\HarddiskVolume17\\x"},
      {"\\Device\\Mup\\server\\share\\f.txt", "\\\\server\\share\\f.txt"},
      {"\\Device\\HarddiskVolume1\\again", "C:\\again"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r->toDosPath(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
  // The drive letter comes before other names of the same volume, and the
  // recent list holds each entry once, the last used first.
  ASSERT_FALSE(r->deviceTable().empty());
  EXPECT_EQ(r->deviceTable().front().dosName.toStdString(), "C:");
  ASSERT_EQ(r->recentEntries().size(), 2u);
  EXPECT_EQ(r->recentEntries().front().dosName.toStdString(), "C:");
  gui::DevicePathResolver::release();
}

TEST_F(AroundTest, ATrustListedProgramGivesItsSignerAndAPeFileItsProductName) {
  namespace fs = std::filesystem;
  const fs::path folder = root_ / "mnt" / "C" / "Tools";
  fs::create_directories(folder);
  // A PE file with a version resource, written by Python.
  const char kScript[] = R"PY(
import struct, sys
def node(key, value=b"", text=False, children=b""):
    k = (key + "\0").encode("utf-16-le")
    head = 6 + len(k)
    pad = (4 - head % 4) % 4
    body = k + b"\0" * pad + value
    body += b"\0" * ((4 - (6 + len(body)) % 4) % 4) + children
    vlen = len(value) // 2 if text else len(value)
    return struct.pack("<HHH", 6 + len(body), vlen, 1 if text else 0) + body
def string(k, v):
    n = node(k, (v + "\0").encode("utf-16-le"), True)
    return n + b"\0" * ((4 - len(n) % 4) % 4)
table = node("040904b0", children=string("CompanyName", "Karvesto Ltd.") + string("ProductName", sys.argv[2]))
sfi = node("StringFileInfo", children=table)
var = node("Translation", struct.pack("<HH", 0x0409, 0x04b0))
vfi = node("VarFileInfo", children=var)
fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, 0, 0, 0, 0, 0x3F, 0, 4, 1, 0, 0, 0)
sfi += b"\0" * ((4 - len(sfi) % 4) % 4)
info = node("VS_VERSION_INFO", fixed, False, sfi + vfi)
# .rsrc at RVA 0x1000, file offset 0x200: type 16 -> id 1 -> language 0x409 -> data.
def directory(entries):
    return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(entries)) + b"".join(struct.pack("<II", i, o) for i, o in entries)
rsrc = directory([(16, 0x80000000 | 24)])
rsrc += directory([(1, 0x80000000 | 48)])
rsrc += directory([(0x409, 72)])
rsrc += struct.pack("<IIII", 0x1000 + 88, len(info), 0, 0)
rsrc += info
rsrc += b"\0" * ((0x200 - len(rsrc) % 0x200) % 0x200)
dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x102)
opt = struct.pack("<HBB", 0x10B, 1, 0) + b"\0" * (96 - 4)
dirs = b"".join(struct.pack("<II", 0x1000 if i == 2 else 0, len(rsrc) if i == 2 else 0) for i in range(16))
section = b".rsrc\0\0\0" + struct.pack("<IIIIIIHHI", len(rsrc), 0x1000, len(rsrc), 0x200, 0, 0, 0, 0, 0x40000040)
head = dos + b"PE\0\0" + coff + opt + dirs + section
head += b"\0" * (0x200 - len(head))
open(sys.argv[1], "wb").write(head + rsrc)
)PY";
  vyk::test::write_all(root_ / "mkpe.py", kScript);
  int status = -1;
  std::string out =
      vyk::test::run_command("python3 '" + (root_ / "mkpe.py").string() + "' '" +
                                 (folder / "tool.exe").string() + "' 'Vyk Test Product'",
                             &status);
  ASSERT_EQ(status, 0) << out;
  vyk::test::write_all(folder / "plain.exe", "MZ but nothing else");
  ASSERT_EQ(vyk::win::trust_program(folder / "tool.exe", u"Karvesto Ltd.", root_ / "trust.list"),
            0u);
  gui::DevicePathResolver* r = gui::DevicePathResolver::instance();
  const struct {
    const char* path;
    const char* signer;
    const char* product;
  } cases[] = {
      {"C:\\Tools\\tool.exe", "Karvesto Ltd.", "Vyk Test Product"},
      {"C:\\Tools\\plain.exe", "", ""},
      {"C:\\Tools\\missing.exe", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r->signerName(QLatin1String(c.path)).toStdString(), c.signer);
    EXPECT_EQ(r->productName(QLatin1String(c.path)).toStdString(), c.product);
  }
  gui::FileVersionInfo info(QStringLiteral("C:\\Tools\\tool.exe"));
  EXPECT_TRUE(info.isValid());
  EXPECT_EQ(info.translationCount(), 1);
  EXPECT_EQ(info.value(QStringLiteral("CompanyName")).toStdString(), "Karvesto Ltd.");
  EXPECT_TRUE(info.value(QStringLiteral("FileDescription")).isEmpty());
  EXPECT_TRUE(info.value(QString()).isEmpty());
  gui::DevicePathResolver::release();
}

TEST_F(AroundTest, WebLinksCarryTheirValuesEncoded) {
  SetFeature(20004, "http://links.example/r/");
  Refresh();
  app()->controlState()->clientId() = QStringLiteral("id&x=1");
  app()->controlState()->clientConfig().productType = 0;
  EXPECT_EQ(gui::webLink(QStringLiteral("prod3")).toStdString(),
            "http://links.example/r/prod3?cliid=id%26x%3D1&lang=en_us");
  app()->controlState()->clientConfig().productType = 0x05000000;
  EXPECT_EQ(
      gui::webLink(QStringLiteral("ipinfo/1.2.3.4&evil=1#x")).toStdString(),
      "http://links.example/r/ipinfo/1.2.3.4%26evil%3D1%23x?cliid=id%26x%3D1&lang=en_us&src=5");
  EXPECT_TRUE(gui::adminViewLink(QString()).isEmpty());
  EXPECT_EQ(gui::adminViewLink(QStringLiteral("42")).toStdString(),
            "https://console.karvesto.com/ta/view/42");
  SetFeature(20004, "");
  Refresh();
  EXPECT_TRUE(gui::webLink(QStringLiteral("help"))
                  .startsWith(QStringLiteral("http://www.karvesto.com/r/help?")));
}

// ---- the feature pages' composed appearances ----

TEST_F(AroundTest, FeaturePagesComposeAsTheirBindingsSay) {
  gui::ComposerControlState* composer = app()->controlState()->composer();
  ControlState* state = app()->controlState();
  const struct {
    const char* name;
    std::map<uint32_t, std::string> features;
    bool locked;
    uint64_t queue;
    int diskState;
    int page;
    const char* object;
    int reason;
    const char* text;  // nullptr: not looked at
    bool keepEnabled;
  } cases[] = {
      {"locked, saving open to all, Virtual Mode on, empty queue",
       {{20003, "1"}, {20102, "1"}},
       true,
       0,
       3,
       7,
       "SaveListPushButton",
       9,
       nullptr,
       false},
      {"the same: browsing stays available",
       {{20003, "1"}, {20102, "1"}},
       true,
       0,
       3,
       7,
       "BrowseFilesButton",
       0,
       nullptr,
       false},
      {"Virtual Mode off with a queue",
       {{20003, "0"}, {20102, "0"}, {20100, "0"}},
       false,
       4096,
       3,
       7,
       "SaveListPushButton",
       4,
       nullptr,
       false},
      {"Virtual Mode off: the registry browser",
       {},
       false,
       4096,
       3,
       7,
       "BrowseRegistryButton",
       4,
       nullptr,
       false},
      {"disk state 2, locked",
       {},
       true,
       0,
       2,
       7,
       "MountLabel",
       2,
       "<font color=\"gray\"><u>mount</u></font>&nbsp;/&nbsp;<font "
       "color=\"gray\"><u>remove</u></font>",
       true},
      {"disk state 3",
       {},
       false,
       0,
       3,
       7,
       "MountLabel",
       0,
       "<a href=\"create\">create</a>&nbsp;/&nbsp;<a href=\"open\">open</a>",
       true},
      {"nothing saved yet",
       {{0xFFFF0023, "-1"}},
       false,
       0,
       3,
       7,
       "StatusSaveListLabel",
       0,
       "Nothing saved yet",
       false},
      {"no quick scan", {}, false, 0, 3, 2, "QuickScanTimeLabel", 0, "No scan", false},
      {"a provider keeps About available while locked",
       {},
       true,
       0,
       3,
       11,
       "AboutProviderPushButton",
       0,
       nullptr,
       false},
      {"Virus Guard on",
       {{20201, "1"}},
       true,
       0,
       3,
       2,
       "ProtectionPushButton",
       2,
       "Turn Off",
       false},
      {"a session that drops changes",
       {{20102, "1"}, {20106, "0"}},
       false,
       0,
       3,
       6,
       "StatusProtectionLabel",
       0,
       "<font color=\"#cc0000\">Warning: </font><font color=\"#404040\">All changes to your "
       "system, malicious "
       "and/or unintended, will be removed at restart of your computer. To save changes, use File "
       "Manager.</font>",
       false},
      {"the restore wizard runs",
       {},
       false,
       0,
       3,
       10,
       "ThreatDetailsPushButton",
       0,
       nullptr,
       false},
  };
  settings_->setLastScan(-1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [id, v] : c.features) SetFeature(id, v);
    state->refreshAll();
    state->setUnlocked(!c.locked);
    state->fileSavingQueueSize() = c.queue;
    state->virtualDiskInfo().state = c.diskState;
    if (c.page == 11) state->restoreProviders() = {gui::RestoreProviderInfo{}};
    const gui::ControlAppearance a = composer->compose(c.page, QLatin1String(c.object));
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.reason, c.reason);
    if (c.text) {
      EXPECT_EQ(a.text.toStdString(), c.text);
    }
    EXPECT_EQ(a.keepEnabled, c.keepEnabled);
    if (c.page == 10) {
      EXPECT_FALSE(a.visible);
    }
  }
  // Without a client configuration the about page names the built-in
  // product, and the version the service reports, as the status page does.
  state->clientConfig() = {};
  const QString about = composer->compose(13, QStringLiteral("InfoTextEdit")).text;
  EXPECT_EQ(composer->compose(12, QStringLiteral("ProdVersionLabel")).text,
            QStringLiteral("3.2-b3"));
  EXPECT_TRUE(
      about.startsWith(QStringLiteral("<html><head></head><body>Karvesto Bastionel 2011 Version "
                                      "3.2-b3<br/><br/>")))
      << about.toStdString();
  EXPECT_TRUE(about.endsWith(QStringLiteral("</body></html>")));
}

// ---- the level control ----

TEST(VolumeCtrlTest, MouseAndKeysPickALevelFromOneToFive) {
  gui::VolumeCtrl c;
  std::vector<int> emitted;
  QObject::connect(&c, &gui::VolumeCtrl::valueChanged, [&](int v) { emitted.push_back(v); });
  c.show();
  auto release = [&](int x) {
    QMouseEvent e(QEvent::MouseButtonRelease, QPointF(x, 10), QPointF(c.mapToGlobal(QPoint(x, 10))),
                  Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&c, &e);
  };
  auto key = [&](int k) {
    QKeyEvent e(QEvent::KeyRelease, k, Qt::NoModifier);
    QApplication::sendEvent(&c, &e);
  };
  release(30);  // the third segment
  EXPECT_EQ(c.value(), 3);
  release(70);  // outside the control
  EXPECT_EQ(c.value(), 3);
  c.setValue(5);
  key(Qt::Key_Right);
  c.setValue(1);
  key(Qt::Key_Left);
  key(Qt::Key_PageUp);
  key(Qt::Key_Minus);
  c.setValue(0);
  c.setValue(6);
  EXPECT_EQ(c.value(), 1);
  EXPECT_EQ(emitted, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(c.segmentImage(0).toStdString(), ":/main/images/volumectrl/enabled1.png");
  EXPECT_EQ(c.segmentImage(1).toStdString(), ":/main/images/volumectrl/disabled2.png");
  // Hover on the fourth segment lights one to four whatever the level.
  QHoverEvent enter(QEvent::HoverEnter, QPointF(40, 10), QPointF(c.mapToGlobal(QPoint(40, 10))),
                    QPointF(-1, -1));
  QApplication::sendEvent(&c, &enter);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c.segmentImage(i).contains(QStringLiteral("hover")), i <= 3) << i;
  QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(-1, -1), QPointF(40, 10));
  QApplication::sendEvent(&c, &leave);
  // Disabled: five disabled pictures, no clicks or keys.
  c.setEnabled(false);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(c.segmentImage(i).contains(QStringLiteral("disabled"))) << i;
  release(50);
  key(Qt::Key_Right);
  EXPECT_EQ(c.value(), 1);
  EXPECT_EQ(emitted.size(), 3u);
  EXPECT_EQ(c.size(), QSize(60, 28));
  for (int i = 1; i <= 5; ++i)
    for (const char* look : {"disabled", "enabled", "hover"})
      EXPECT_FALSE(
          QPixmap(
              QStringLiteral(":/main/images/volumectrl/%1%2.png").arg(QLatin1String(look)).arg(i))
              .isNull());
}

}  // namespace
