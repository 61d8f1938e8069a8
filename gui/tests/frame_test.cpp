// The frame in process: the switches, commands between instances, the
// service connection and its events against the stand-in service, the
// error reporter, the deferred calls and the notices seam.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gui/frame/error_handler.h"
#include "gui/frame/flowing_buttons.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/lazy_callback.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/shell/application.h"
#include "gui/shell/mod_application.h"
#include "gui/shell/singleton_app.h"
#include "gui/shell/splash.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/gui_test_support.h"
#include "platform/com/hostapi_table.h"
#include "platform/win/paths/device_notice.h"
#include "tests/support/com.h"
#include "tests/support/run.h"

namespace {

using vyk::gui_test::FakeHost;
using vyk::gui_test::ProgressStep;
using vyk::gui_test::SpinFor;
using vyk::gui_test::SpinUntil;

// A fresh machine folder and runtime folder for each test.
class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-frame");
    std::filesystem::create_directories(root_ / "run");
    setenv("VYK_ROOT", root_.c_str(), 1);
    runtime_ = root_ / "xdg";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeHost& StartHost() {
    host_ = std::make_unique<FakeHost>(FakeHost::Options{});
    EXPECT_EQ(host_->start(), S_OK);
    return *host_;
  }

  std::filesystem::path root_, runtime_;
  std::unique_ptr<FakeHost> host_;
};

// ---- switches ----

struct SwitchCase {
  std::vector<const char*> args;
  gui::SwitchFlags want;
  const char* restore = "";
  const char* key = "_SingleMain";
};

gui::SwitchFlags With(std::initializer_list<bool gui::SwitchFlags::*> on) {
  gui::SwitchFlags f;
  for (auto m : on) f.*m = true;
  return f;
}

TEST(CommandLine, SwitchesAsTheTableGivesThem) {
  using F = gui::SwitchFlags;
  gui::SwitchFlags wiz = With({&F::instWiz, &F::wizardOnCommandLine});
  const SwitchCase cases[] = {
      {{}, F{}},
      {{"/fullscan"}, With({&F::fullScan}), "", "_SingleFullScanWindow"},
      {{"FULLSCAN"}, F{}},  // no leading '/'
      {{"/NOSUCH", "/sessionLock"}, With({&F::sessionLock})},
      {{"/INST_WIZ"}, wiz},
      {{"/inst_wiz=p"}, With({&F::instWizPostponed})},
      {{"/ENABLE"}, F{}},
      {{"/ENABLE", "/AV"}, With({&F::enableRequested})},
      {{"/AV", "/UPDATE", "/ENABLE"}, With({&F::enableRequested, &F::updateRequested})},
      // The fifth queued action is dropped, so AV never arrives.
      {{"/ENABLE", "/ENABLE", "/ENABLE", "/ENABLE", "/AV"}, F{}},
      {{"/RESTORE", "C:\\list.dat"}, With({&F::restore}), "C:\\list.dat", "_SingleRestoreWindow"},
      {{"/NOCHECK", "/RESTORE", "x"},
       With({&F::noCheck, &F::restore}),
       "/RESTORE",
       "_SingleRestoreWindow"},
      {{"/RESTORE"}, With({&F::restore}), "", "_SingleRestoreWindow"},
      {{"/HELP", "/FULLSCAN"}, With({&F::help, &F::fullScan}), "", "_SingleHelp"},
      {{"/DEFINE_LIST", "/QUARANTINE"},
       With({&F::defineList, &F::quarantine}),
       "",
       "_SingleDefineFileListCommit"},
      {{"/BROWSE_REGISTRY"}, With({&F::browseRegistry}), "", "_SingleBrowseRegistry"},
      {{"/QUARANTINE", "/NOCHECK"},
       With({&F::quarantine, &F::noCheck}),
       "",
       "_SingleQuarantineWindow"},
      {{"/UNLOCK", "/CHECKUNLOCK", "/INST_AUTO", "/INST_POST_UI_RUN", "/FILEUPDATE", "/NOSPLASH"},
       With({&F::unlock, &F::checkUnlock, &F::instAuto, &F::instPostUiRun, &F::fileUpdate,
             &F::noSplash})},
  };
  for (const SwitchCase& c : cases) {
    std::vector<char*> argv{const_cast<char*>("vykgui")};
    std::string trace;
    for (const char* a : c.args) {
      argv.push_back(const_cast<char*>(a));
      trace += std::string(a) + " ";
    }
    SCOPED_TRACE(trace);
    gui::Application::release();
    gui::Application* app = gui::Application::instance();
    app->parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(app->flags() == c.want);
    EXPECT_EQ(app->restoreArgument().toStdString(), c.restore);
    EXPECT_EQ(app->instanceKey().toStdString(), std::string("Karvesto Bastionel 2011") + c.key);
  }
  gui::Application::release();
}

TEST(CommandLine, CommandWordsAreExact) {
  const char* words[] = {"",
                         "WAKEUP",
                         "SESSIONLOCK",
                         "FILEUPDATE",
                         "UPDATEMAINWINDOW",
                         "UNLOCKWIZARD",
                         "UNLOCKMAINWIN",
                         "FINISHFULLSCAN",
                         "ENABLEAV",
                         "UPDATEAV"};
  for (int code = 1; code <= 9; ++code)
    EXPECT_EQ(gui::commandCode(QString::fromLatin1(words[code])), code);
  EXPECT_EQ(gui::commandCode(QStringLiteral("wakeup")), 0);
  EXPECT_EQ(gui::commandCode(QString()), 0);
  EXPECT_EQ(gui::commandCode(QStringLiteral("WAKEUP ")), 0);
}

// ---- single instance ----

struct CodeRecorder : gui::IActivate {
  std::vector<int> codes;
  void activate(int code) override { codes.push_back(code); }
};

// Sends from another thread while this one runs the loop, as a second
// process would.
bool SendWhileSpinning(const QString& key, const QString& text) {
  std::atomic<int> result{-1};
  std::thread t([&] { result = gui::sendInstanceMessage(key, text, 5000) ? 1 : 0; });
  SpinUntil([&] { return result.load() >= 0; });
  t.join();
  return result.load() == 1;
}

TEST_F(FrameTest, CommandsReachTheListenersOfAListeningInstance) {
  const QString key = gui::mainWindowKey();
  gui::SingletonApp app(key);
  // Created but not listening: not found.
  EXPECT_FALSE(gui::isInstanceRunning(key));
  EXPECT_FALSE(gui::sendInstanceMessage(key, QStringLiteral("WAKEUP"), 1000));

  QStringList received;
  QObject::connect(&app, &gui::SingletonApp::messageReceived,
                   [&](const QString& m) { received << m; });
  app.startListening(true);
  app.startListening(true);  // no second connection
  EXPECT_TRUE(gui::isInstanceRunning(key));
  EXPECT_FALSE(gui::isInstanceRunning(gui::fullScanWindowKey()));

  // Without listeners the command is only signalled.
  EXPECT_TRUE(SendWhileSpinning(key, QStringLiteral("WAKEUP")));
  CodeRecorder a, b;
  app.addListener(&a);
  app.addListener(nullptr);
  app.addListener(&b);
  EXPECT_TRUE(SendWhileSpinning(key, QStringLiteral("SESSIONLOCK")));
  EXPECT_TRUE(SendWhileSpinning(key, QStringLiteral("wakeup")));
  EXPECT_TRUE(SendWhileSpinning(key, QString()));
  app.removeListener(&a);
  EXPECT_TRUE(SendWhileSpinning(key, QStringLiteral("UPDATEAV")));
  EXPECT_EQ(received, (QStringList{"WAKEUP", "SESSIONLOCK", "wakeup", "", "UPDATEAV"}));
  EXPECT_EQ(a.codes, (std::vector<int>{2, 0, 0}));
  EXPECT_EQ(b.codes, (std::vector<int>{2, 0, 0, 9}));

  // A word that does not fit is not sent.
  EXPECT_FALSE(gui::sendInstanceMessage(key, QString(64, QLatin1Char('A')), 1000));
  EXPECT_TRUE(SendWhileSpinning(key, QString(63, QLatin1Char('A'))));
  EXPECT_EQ(received.size(), 6);
}

TEST_F(FrameTest, TheInstanceFolderIsPrivate) {
  std::string folder = gui::instance_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.rfind(runtime_.string(), 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a runtime folder: a folder of our own in /tmp, refused when it
  // is not private.
  setenv("XDG_RUNTIME_DIR", "", 1);
  std::string fallback = "/tmp/vykgui-" + std::to_string(::getuid());
  std::filesystem::create_directories(fallback);
  ::chmod(fallback.c_str(), 0777);
  EXPECT_EQ(gui::instance_folder(), "");
  ::chmod(fallback.c_str(), 0700);
  EXPECT_EQ(gui::instance_folder().rfind(fallback, 0), 0u);
}

// ---- connection and events ----

struct Listener : gui::ICallBackConfig, gui::ICallBackMessage, gui::ICallBackProgress {
  std::vector<int64_t> config_ms;
  int new_messages = 0, unavailable = 0;
  std::vector<ProgressStep> progress_events;
  QElapsedTimer clock;
  Listener() { clock.start(); }
  void configurationChanged() override { config_ms.push_back(clock.elapsed()); }
  void newMessagesAvailable() override { ++new_messages; }
  void messagesUnavailable() override { ++unavailable; }
  void progress(int p, int n, int c, const char16_t* name, int completion,
                const char16_t* item) override {
    progress_events.push_back({p, n, c, name, completion, item});
  }
};

// The application's wiring of a mediator with events.
struct Connection {
  gui::HostApiMediator mediator{true};
  gui::HostApiCBHandler handler;
  Connection() { mediator.bindCallbackHandler(&handler); }
  ~Connection() { mediator.bindCallbackHandler(nullptr); }
};

TEST_F(FrameTest, NoServiceLeavesTheMediatorUnconnected) {
  int apartments = gui::comApartmentCount();
  {
    gui::HostApiMediator m(true);
    EXPECT_FALSE(m.isConnected());
    EXPECT_EQ(m.invoke("SendAndReceive", {}), E_FAIL);
  }
  EXPECT_EQ(gui::comApartmentCount(), apartments);
}

TEST_F(FrameTest, BurstsOfConfigurationEventsAreMergedProgressIsNot) {
  FakeHost& host = StartHost();
  Connection c;
  ASSERT_TRUE(c.mediator.isConnected());
  ASSERT_TRUE(SpinUntil([&] { return host.sinkCount() == 1; }));
  Listener l;
  c.mediator.addConfigListener(&l);
  c.mediator.addMessageListener(&l);
  c.mediator.addProgressListener(&l);

  // Ten in a burst: the first at once, one more 200 ms after the last. A
  // loaded machine may deliver the burst late, never the trailing call
  // early: the times are judged from the burst's own end and between the
  // two calls, not from the first send.
  l.clock.restart();
  for (int i = 0; i < 10; ++i) host.fire(hostapi::DISPID_CONFIGURATION_CHANGED);
  const int64_t sent_ms = l.clock.elapsed();
  ASSERT_TRUE(SpinUntil([&] { return l.config_ms.size() >= 2; }));
  SpinFor(600);  // and nothing more
  ASSERT_EQ(l.config_ms.size(), 2u);
  EXPECT_GE(l.config_ms[1], sent_ms + 200);
  EXPECT_GE(l.config_ms[1] - l.config_ms[0], 150) << "the first call waited for the interval";

  // Progress: every event, in order, texts intact (the service's strings
  // are gone long before delivery).
  std::vector<ProgressStep> sent;
  for (int i = 0; i < 20; ++i)
    sent.push_back({4, 20, i, u"Mounting of Virtual Disk " + std::u16string(1, char16_t(u'a' + i)),
                    i * 5, std::u16string(300, char16_t(u'A' + i % 26)) + u"\u00e9\u4e2d"});
  for (const auto& s : sent) host.fireProgress(s);
  ASSERT_TRUE(SpinUntil([&] { return l.progress_events.size() == sent.size(); }));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(l.progress_events[i].current, sent[i].current);
    EXPECT_EQ(l.progress_events[i].name, sent[i].name);
    EXPECT_EQ(l.progress_events[i].item, sent[i].item);
    EXPECT_EQ(l.progress_events[i].completion, sent[i].completion);
  }

  // Messages: merged per kind.
  host.fire(hostapi::DISPID_NEW_MESSAGES_AVAILABLE);
  host.fire(hostapi::DISPID_NEW_MESSAGES_AVAILABLE);
  host.fire(hostapi::DISPID_MESSAGES_UNAVAILABLE);
  SpinFor(500);
  EXPECT_EQ(l.new_messages, 2);
  EXPECT_EQ(l.unavailable, 1);

  // With the switch off events are taken and not passed on, nor replayed.
  c.mediator.setConfigEventsEnabled(false);
  host.fire(hostapi::DISPID_CONFIGURATION_CHANGED);
  SpinFor(300);
  c.mediator.setConfigEventsEnabled(true);
  SpinFor(300);
  EXPECT_EQ(l.config_ms.size(), 2u);

  // A listener removed while its event waits does not get it.
  c.handler.queueEvent(1, {});
  c.mediator.removeConfigListener(&l);
  SpinFor(300);
  EXPECT_EQ(l.config_ms.size(), 2u);
}

TEST_F(FrameTest, ServiceShutdownEndsTheLoopAlsoUnderAModalDialog) {
  FakeHost& host = StartHost();
  int apartments = gui::comApartmentCount();
  auto c = std::make_unique<Connection>();
  ASSERT_TRUE(c->mediator.isConnected());
  ASSERT_TRUE(SpinUntil([&] { return host.sinkCount() == 1; }));

  QDialog dialog;
  bool dialog_ran = false;
  QTimer::singleShot(100, [&] {
    dialog_ran = true;
    gui::execModal(&dialog);  // nested loop
  });
  QTimer::singleShot(400, [&] { host.stop(true); });
  QTimer guard;
  guard.setSingleShot(true);
  bool timed_out = false;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    timed_out = true;
    dialog.reject();
    QCoreApplication::exit(99);
  });
  guard.start(10000);
  int rc = QCoreApplication::exec();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(dialog_ran);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(c->mediator.isConnected());
  EXPECT_FALSE(gui::Application::instance()->hasModalWindow());
  // The destructor's disconnect after the shutdown's leaves the counts.
  c.reset();
  EXPECT_EQ(gui::comApartmentCount(), apartments);
}

// Closes every message box that opens, counting them.
struct BoxCloser {
  int boxes = 0;
  QStringList texts;
  QTimer timer;
  BoxCloser() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ++boxes;
        texts << box->text();
        box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
      }
    });
    timer.start(20);
  }
};

TEST_F(FrameTest, TheErrorReporterShowsTheFirstWin32FailureOnceAndEndsTheMode) {
  FakeHost& host = StartHost();
  Connection c;
  ASSERT_TRUE(c.mediator.isConnected());
  gui::ErrorHandler errors(gui::Application::instance());
  c.mediator.setErrorCallback(&errors);

  // E_FAIL: nothing shown, the mode goes on.
  host.failNext("SendAndReceive", E_FAIL, 1);
  BoxCloser closer;
  EXPECT_EQ(c.mediator.invoke("SendAndReceive", {}), E_FAIL);
  SpinFor(100);
  EXPECT_EQ(closer.boxes, 0);
  EXPECT_FALSE(errors.isErrorReported());

  // Two access-denied failures: one box, one end of the loop.
  host.failNext("*", static_cast<HRESULT>(0x80070005), 2);
  int loops_ended = 0;
  QTimer::singleShot(0, [&] {
    c.mediator.invoke("SendAndReceive", {});
    c.mediator.invoke("DropServerState", {});
  });
  QTimer guard;  // ends with the test, unlike a single shot
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(3000);
  loops_ended = QCoreApplication::exec() == 0 ? 1 : 0;
  EXPECT_EQ(loops_ended, 1);
  EXPECT_EQ(closer.boxes, 1);
  EXPECT_EQ(closer.texts, QStringList{"Access is denied."});
  EXPECT_TRUE(errors.isErrorReported());
}

TEST_F(FrameTest, TheStandInKeepsFeaturesLogsCallsAndInjectsFailures) {
  std::string log = (root_ / "calls.jsonl").string();
  host_ = std::make_unique<FakeHost>(FakeHost::Options{"", "", log});
  ASSERT_EQ(host_->start(), S_OK);
  gui::HostApiMediator m(false);
  ASSERT_TRUE(m.isConnected());
  using vyk::com::Variant;
  // 20201 is a switch: "7" is dropped, "1" is kept.
  Variant ids, values;
  ASSERT_TRUE(gui::makeInt32Array({20201, 20203}, ids.get()));
  ASSERT_TRUE(gui::makeTextArray({u"1", u"x\"y"}, values.get()));
  EXPECT_EQ(m.invoke("ChangeProductState", {ids, values}), S_OK);
  EXPECT_EQ(host_->feature(20201), "1");
  std::vector<Variant> outs;
  Variant ask;
  ASSERT_TRUE(gui::makeInt32Array({20201, 4}, ask.get()));
  ASSERT_EQ(m.invoke("GetProductState", {ask}, &outs), S_OK);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(vyk::test::texts(*outs[1].get()), (std::vector<std::u16string>{u"1", u"3600000"}));

  EXPECT_EQ(host_->control("fail GetClientID 0x80004005 2"), "ok");
  EXPECT_EQ(m.invoke("GetClientID", {}), E_FAIL);
  EXPECT_EQ(m.invoke("GetClientID", {}), E_FAIL);
  EXPECT_EQ(m.invoke("GetClientID", {}), S_OK);
  EXPECT_EQ(host_->control("no such thing"), "error: unknown command");

  std::string lines = vyk::test::read_all(log);
  EXPECT_NE(
      lines.find(R"({"method":"ChangeProductState","args":[{"vt":8195,"value":[20201,20203]},)"
                 R"({"vt":8200,"value":["1","x\"y"]}]})"),
      std::string::npos)
      << lines;
  EXPECT_EQ(vyk::test::count_of(lines, "\n"), 5);

  Variant big;
  ASSERT_TRUE(gui::makeInt64Array({-1, 1LL << 40}, big.get()));
  EXPECT_EQ(big.vt(), VT_ARRAY | VT_I8);
}

TEST(LabelAccessibility, VisibleLabelsReadAsPlainText) {
  gui::installLabelAccessibility();
  QLabel label("<b>Virtual</b> Mode");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&label);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::StaticText);
  label.show();
  EXPECT_EQ(a->text(QAccessible::Name), "Virtual Mode");
  gui::removeLabelAccessibility();
}

// ---- settings ----

TEST_F(FrameTest, AFreshProfileGivesTheDefaults) {
  gui::Settings s(nullptr);
  EXPECT_TRUE(s.isFirstRun());
  EXPECT_TRUE(s.showTrayIcon());
  EXPECT_TRUE(s.showDesktopToolbar());
  EXPECT_EQ(s.transparencyToolbar(), 100);
  EXPECT_EQ(s.sensitivityMode(), -1);
  EXPECT_EQ(s.levelForProvenDetectionRtAnalysisMode(), 3);
  EXPECT_EQ(s.skinName(), u"First skin");
  EXPECT_EQ(s.customExtsStr(), u".html,.asp");
  EXPECT_TRUE(s.allScan());
  EXPECT_FALSE(s.scanSelectedDisks());
  for (qint64 t : {s.lastScan(), s.lastFullScan(), s.lastUpdate(), s.showSuspiciousFilesDialog()})
    EXPECT_EQ(t, -1);
  EXPECT_EQ(s.baseMsgDisplayedInfo().dateTime, -1);
  EXPECT_EQ(s.securityMsgDisplayedInfo().msgId, -1);
  EXPECT_EQ(s.extLangFiles(), gui::LanguageRecord{});
  EXPECT_EQ(s.currentFile(7), u"");
  EXPECT_TRUE(s.localFileList().empty());
  bool postponed = true;
  qint64 since = 0;
  s.postponeState("Cond", postponed, since);
  EXPECT_FALSE(postponed);
  EXPECT_EQ(since, -1);
  int x = 1, y = 1;
  s.mainWindowPosition(x, y);
  EXPECT_EQ(x + y, 0);

  // A shorter list over a longer one: the count is the new one.
  s.setLocalFileList({{u"a", true, 1}, {u"b", false, 2}, {u"c", true, 2}});
  s.setLocalFileList({{u"z", false, 1}});
  EXPECT_EQ(s.localFileList(), (std::vector<gui::FileListEntry>{{u"z", false, 1}}));
  s.setPartitionBindState("E:", true);
  EXPECT_FALSE(s.partitionBindState("E:"));

  // The file lives in the user's own folder, closed to others.
  auto host = s.hostFilePath().toStdString();
  EXPECT_NE(host.find("/mnt/C/Users/"), std::string::npos) << host;
  EXPECT_NE(host.find("/AppData/Roaming/Karvesto/vykgui.ini"), std::string::npos) << host;
  EXPECT_TRUE(s.iniFilePath().endsWith("\\AppData\\Roaming\\Karvesto\\vykgui.ini"));
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(host).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Resources, PicturesAndStyleSheetAreCompiledIn) {
  for (const char* path :
       {":/main/../../config/vyk_main.ico", ":/main/images/splash_logo.png", ":/qss/mainstyle.qss"})
    EXPECT_TRUE(QFile::exists(gui::resourcePath(QString::fromLatin1(path)))) << path;
  EXPECT_EQ(gui::resourcePath(":/main/../../config/vyk_main.ico"), ":/config/vyk_main.ico");
  EXPECT_EQ(gui::resourcePath(":/a/./b/../c"), ":/a/c");
  EXPECT_FALSE(QIcon(gui::resourcePath(":/main/../../config/vyk_main.ico")).isNull());
  gui::CSplashWindow splash;
  EXPECT_EQ(splash.windowTitle(), "Splash window");
  EXPECT_FALSE(splash.splashScreen()->pixmap().isNull());
}

// ---- deferred calls and small helpers ----

struct Counter : QObject {
  std::vector<int64_t> at;
  QElapsedTimer clock;
  void hit() { at.push_back(clock.elapsed()); }
};

TEST(DeferredCalls, MergingAndPostponing) {
  Counter owner;
  gui::LazyCallBackHandler<Counter> lazy(&owner, &Counter::hit, 200);
  owner.clock.start();
  lazy.request();
  SpinFor(50);
  lazy.request();
  SpinFor(50);
  lazy.request();
  SpinFor(700);
  ASSERT_EQ(owner.at.size(), 2u);
  EXPECT_LT(owner.at[0], 20);
  EXPECT_GE(owner.at[1], 290);
  EXPECT_LT(owner.at[1], 450);

  Counter other;
  gui::PostponeHandler<Counter> postpone(&other, &Counter::hit, 500);
  other.clock.start();
  postpone.request();
  SpinFor(400);
  postpone.request();
  SpinFor(800);
  ASSERT_EQ(other.at.size(), 1u);
  EXPECT_GE(other.at[0], 880);

  gui::Stopwatch w;
  EXPECT_EQ(w.elapsedMs(), 0);
  w.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  w.stop();
  w.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_GE(w.elapsedMs(), 195);
  w.reset();
  EXPECT_EQ(w.elapsedMs(), 0);
}

struct Notices : gui::ISystemNotices {
  QStringList seen;
  void onSettingChange() override { seen << "setting"; }
  void onSessionLock() override { seen << "lock"; }
  void onConsoleConnect(unsigned) override { seen << "console"; }
  void onVolumeArrival(const QString& l) override { seen << "arrival " + l; }
  void onVolumeRemoval(const QString& l) override { seen << "removal " + l; }
};

TEST(NativeNotices, ReachTheSystemActionsInTheirWindowsForms) {
  Notices n;
  gui::Application* app = gui::Application::instance();
  app->setSystemNotices(&n);
  qintptr r = -5;
  auto post = [&](unsigned msg, uintptr_t w, unsigned type = 0, unsigned mask = 0) {
    gui::NativeNotice notice{msg, w, type, mask};
    return gui::postNativeNotice(notice, &r);
  };
  EXPECT_TRUE(post(gui::WM_DEVICECHANGE, gui::DBT_DEVICEARRIVAL, gui::DBT_DEVTYP_VOLUME, 0b10100));
  EXPECT_TRUE(
      post(gui::WM_DEVICECHANGE, gui::DBT_DEVICEREMOVECOMPLETE, gui::DBT_DEVTYP_VOLUME, 1u << 25));
  EXPECT_TRUE(post(gui::WM_DEVICECHANGE, gui::DBT_DEVICEARRIVAL, 3, 1));  // not a volume
  EXPECT_TRUE(post(gui::WM_POWERBROADCAST, gui::PBT_APMSUSPEND));
  EXPECT_TRUE(post(gui::WM_POWERBROADCAST, 7));
  EXPECT_TRUE(post(gui::WM_WTSSESSION_CHANGE, gui::WTS_SESSION_LOCK));
  EXPECT_TRUE(post(gui::WM_SETTINGCHANGE, 0));
  EXPECT_TRUE(post(799, 0));
  EXPECT_EQ(r, 1);
  EXPECT_FALSE(post(1234, 0));
  EXPECT_EQ(n.seen, (QStringList{"arrival C", "removal Z", "lock", "lock", "setting"}));
  // Nobody refuses the end of the session.
  r = -5;
  EXPECT_TRUE(post(gui::WM_QUERYENDSESSION, 0));
  EXPECT_EQ(r, 1);
  app->setSystemNotices(nullptr);
}

// A service's drive arrival reaches the open interface through the
// machine's broadcast; another user may read the broadcasts, not add to them.
TEST(NativeNotices, DeviceChangeBroadcastReachesTheInterfaceAndCannotBeForged) {
  const char* app_root = getenv("VYK_GUI_APP_ROOT");
  ASSERT_TRUE(app_root && *app_root);
  const std::string root = app_root;
  const char* before = getenv("VYK_ROOT");
  const std::string saved = before ? before : "";
  setenv("VYK_ROOT", root.c_str(), 1);
  Notices n;
  gui::Application* app = gui::Application::instance();
  app->setSystemNotices(&n);
  auto wait_seen = [&](const QStringList& want) {
    return vyk::test::wait_for([&] {
      QCoreApplication::processEvents();
      return n.seen == want;
    });
  };
  vyk::win::DeviceChangeNotice arrival{gui::DBT_DEVICEARRIVAL, gui::DBT_DEVTYP_VOLUME,
                                       1u << ('V' - 'A')};
  ASSERT_TRUE(vyk::win::broadcast_device_change(arrival));
  EXPECT_TRUE(wait_seen({"arrival V"}));

  const std::string folder = vyk::win::device_notice_folder().string();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string nobody = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  EXPECT_EQ(vyk::test::sh(nobody + "ls '" + folder + "' | grep -c . >/dev/null"), 0)
      << "others may read";
  EXPECT_NE(vyk::test::sh(nobody + "sh -c 'echo devicechange 8000 2 1 > \"" + folder +
                          "/99999999999999999999.1\"' 2>/dev/null"),
            0);
  // A notice that is not the machine owner's, or that others may rewrite,
  // is skipped; the next real one still arrives.
  auto forge = [&](const char* text, bool others_own) {
    char name[64];
    std::snprintf(name, sizeof name, "%020lld.00000001",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
    const std::string tmp = folder + "/.forged";
    vyk::test::write_all(tmp, text);
    if (others_own)
      ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
    else
      ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
    ASSERT_EQ(::rename(tmp.c_str(), (folder + "/" + name).c_str()), 0);
  };
  forge("devicechange 8000 2 2\n", true);
  forge("devicechange 8000 2 4\n", false);
  vyk::win::DeviceChangeNotice removal{gui::DBT_DEVICEREMOVECOMPLETE, gui::DBT_DEVTYP_VOLUME,
                                       1u << ('V' - 'A')};
  ASSERT_TRUE(vyk::win::broadcast_device_change(removal));
  EXPECT_TRUE(wait_seen({"arrival V", "removal V"})) << n.seen.join(",").toStdString();
  app->setSystemNotices(nullptr);
  if (before)
    setenv("VYK_ROOT", saved.c_str(), 1);
  else
    unsetenv("VYK_ROOT");
}

struct Refuser : gui::IEndSession {
  bool answer = false;
  int asked = 0;
  bool queryEndSession() override {
    ++asked;
    return answer;
  }
};

TEST(NativeNotices, TheEndOfTheSessionCanBeRefused) {
  gui::Application* app = gui::Application::instance();
  Refuser r;
  app->setEndSession(&r);
  qintptr result = -1;
  gui::NativeNotice n{gui::WM_QUERYENDSESSION, 0, 0, 0};
  EXPECT_TRUE(gui::postNativeNotice(n, &result));
  EXPECT_EQ(result, 0);
  r.answer = true;
  EXPECT_TRUE(gui::postNativeNotice(n, &result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(r.asked, 2);
  EXPECT_TRUE(static_cast<gui::QModApplication*>(qApp)->endOfSession());
  app->setEndSession(nullptr);
}

TEST(Activation, TheActiveFlagFollowsActivationAfter150Ms) {
  gui::Application* app = gui::Application::instance();
  QEvent activate(QEvent::ApplicationActivate), deactivate(QEvent::ApplicationDeactivate);
  QCoreApplication::sendEvent(qApp, &deactivate);
  EXPECT_FALSE(app->isActive());
  QCoreApplication::sendEvent(qApp, &activate);
  SpinFor(50);
  QCoreApplication::sendEvent(qApp, &deactivate);
  SpinFor(250);
  EXPECT_FALSE(app->isActive());  // the deactivation within 150 ms wins
  QCoreApplication::sendEvent(qApp, &activate);
  SpinFor(100);
  EXPECT_FALSE(app->isActive());
  SpinFor(150);
  EXPECT_TRUE(app->isActive());
}

struct Help : gui::IActivateHelp {
  int help = 0, full = 0;
  void showHelp() override { ++help; }
  void toggleFullScreen() override { ++full; }
};

TEST(KeyFilter, F1AndF11GoToTheTargetWhenThereIsOne) {
  gui::KeyReleaseEater eater;
  QObject target;
  QKeyEvent f1(QEvent::KeyRelease, Qt::Key_F1, Qt::NoModifier);
  QKeyEvent f11(QEvent::KeyRelease, Qt::Key_F11, Qt::NoModifier);
  QKeyEvent f2(QEvent::KeyRelease, Qt::Key_F2, Qt::NoModifier);
  EXPECT_FALSE(eater.eventFilter(&target, &f1));  // no target: passes on
  Help h;
  eater.setTarget(&h);
  EXPECT_TRUE(eater.eventFilter(&target, &f1));
  EXPECT_TRUE(eater.eventFilter(&target, &f11));
  EXPECT_FALSE(eater.eventFilter(&target, &f2));
  EXPECT_EQ(h.help, 1);
  EXPECT_EQ(h.full, 1);
}

}  // namespace

// A push button beside a wrapping description, in rows of several widths:
// its caption stays on one line while the row has room for it, else it
// flows onto two lines and the button grows to hold them; it narrows no
// further, and the description keeps its longest word.
TEST(FlowingButtons, APushButtonTakesTwoLinesAtMostAndGrowsToHoldThem) {
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label =
      new QLabel(QStringLiteral("A description that wraps onto as many lines as it needs"));
  label->setWordWrap(true);
  auto* button = new gui::FlowingPushButton;
  button->setText(QStringLiteral("Manage Trusted Hosts List"));
  layout->addWidget(label, 1);
  layout->addWidget(button, 0, Qt::AlignVCenter);
  QPushButton plain(button->text());
  const int oneLine = plain.sizeHint().width();
  const int oneLineHeight = plain.sizeHint().height();
  const QFontMetrics fm(button->font());
  const int longestWord = fm.horizontalAdvance(QStringLiteral("description"));
  struct Case {
    int width;
    int lines;
  } cases[] = {{oneLine + 300, 1}, {oneLine + longestWord + 20, 1}, {oneLine, 2}, {80, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    row.resize(c.width, 200);
    row.show();
    layout->activate();
    const QString shown = button->shownText();
    EXPECT_EQ(shown.count('\n') + 1, c.lines) << shown.toStdString();
    const int need = fm.size(Qt::TextShowMnemonic, shown).height();
    EXPECT_GE(button->height(), need);
    if (c.lines == 1) EXPECT_EQ(button->height(), oneLineHeight);
    if (c.lines == 2) EXPECT_GT(button->height(), oneLineHeight);
    if (c.width > oneLine) EXPECT_GE(label->width(), longestWord);
  }
}
