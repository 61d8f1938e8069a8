// The main run in process against the stand-in service: the progress
// window's table, Virtual Mode start and stop, the command queue, volume
// arrivals, the home button and the tool tips.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>

#include "gui/frame/control_state.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/frame/tool_tips.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/protection/warning_dialog.h"
#include "gui/shell/application.h"
#include "gui/shell/global_action.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/mod_application.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/gui_test_support.h"
#include "gui/tests/main_run_fixture.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "tests/support/run.h"

namespace {

using namespace vyk::gui_test;

struct Receiver : gui::IProgressLastAction {
  int calls = 0;
  bool failed = false;
  QString text;
  void lastActionFinished(bool f, const char16_t* t) override {
    ++calls;
    failed = f;
    text = QString::fromUtf16(t);
  }
  void cancelLastAction() override {}
};

TEST(ProgressWinTest, TheEndingEventsOfEachOperation) {
  const struct {
    int kind, progress;
    const char16_t *task, *result;
    int completion;
    bool ends, failed;
    const char* text;
  } rows[] = {
      {1, 2, u"Starting Virtual Mode", u"Virtual Mode started successfully", 100, true, false, ""},
      {1, 2, u"Starting Virtual Mode", u"Failed to start Virtual Mode!", 100, true, true,
       "Failed to start Virtual Mode!"},
      {2, 2, u"Starting Virtual Mode", u"Failed to start Virtual Mode!", 100, true, true,
       "Failed to reset Virtual Mode after Windows was restarted!"},
      {1, 2, u"Starting Virtual Mode", u"Something else", 100, false, false, ""},
      {1, 2, u"Starting Virtual Mode", u"Virtual Mode started successfully", 50, false, false, ""},
      {1, 4, u"Mounting of Virtual Disk", u"Mounting of Virtual Disk succeeded", 100, false, false,
       ""},
      {6, 2, u"Creating Virtual Disk", u"Failed to create Virtual Disk!", 100, true, true,
       "Failed to create Virtual Disk!"},
      {6, 2, u"Creating Virtual Disk", u"Virtual Disk created successfully", 100, true, false, ""},
      {3, 3, u"", u"Formatting succeeded", 100, true, false, ""},
      {3, 3, u"", u"Failed to format", 100, true, true, "Format failed!"},
      {4, 4, u"Mounting of Virtual Disk", u"Mounting of Virtual Disk failed", 100, true, true,
       "Failed to mount Virtual Disk!"},
      {5, 4, u"", u"Dismounting of Virtual Disk succeeded", 100, true, false, ""},
      {5, 4, u"", u"", 100, true, true, "Failed to dismount Virtual Disk!"},
      {8, 12, u"", u"", 100, true, false, ""},
      {7, 14, u"", u"", 100, true, false, ""},
      {7, 12, u"", u"", 100, false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " progress " << r.progress << " "
                                    << QString::fromUtf16(r.result).toStdString());
    gui::ProgressWin w;
    Receiver rec;
    w.setOperation(r.kind, &rec);
    w.showCentered(nullptr);
    EXPECT_EQ(w.isVisible(), r.kind != 6);
    const bool belongs = !(r.kind == 1 && r.progress == 4) && !(r.kind == 7 && r.progress == 12);
    EXPECT_EQ(w.updateProgress(r.progress, r.task, r.completion, r.result), r.ends);
    if (belongs && !r.ends) {
      EXPECT_EQ(w.barValue(), r.completion);
    }
    EXPECT_EQ(rec.calls, r.ends ? 1 : 0);
    if (r.ends) {
      EXPECT_EQ(rec.failed, r.failed);
      EXPECT_EQ(rec.text.toStdString(), r.text);
      EXPECT_FALSE(w.isVisible());
      EXPECT_FALSE(w.isShown());
      // A second ending event finds no receiver.
      w.updateProgress(r.progress, r.task, r.completion, r.result);
      EXPECT_EQ(rec.calls, 1);
    } else {
      w.hideWindow();
    }
    EXPECT_FALSE(gui::Application::instance()->hasModalWindow());
  }
  gui::ProgressWin w;
  for (int kind = 1; kind <= 8; ++kind) {
    w.setOperation(kind, nullptr);
    EXPECT_EQ(w.findChild<QWidget*>("CanceButtonHolderWidget")->isHidden(), kind != 7) << kind;
    EXPECT_EQ(w.findChild<QPushButton*>("ProgressCancelPushButton")->isEnabled(), kind == 7)
        << kind;
  }
  w.setOperation(1, nullptr);
  EXPECT_EQ(w.description().toStdString(), "Initializing Virtual Mode ...");
  w.setOperation(9, nullptr);
  EXPECT_TRUE(w.description().isEmpty());
}

TEST(RealSystemPathTest, OnlyAPathThatBeginsWithTheDeviceName) {
  const std::u16string dev = gui::realSystemDeviceName();
  EXPECT_TRUE(gui::isRealSystemPath(dev + u"\\Users\\a.txt"));
  EXPECT_TRUE(gui::isRealSystemPath(gui::toUpper(dev) + u"\\x"));
  EXPECT_TRUE(gui::isRealSystemPath(dev));
  EXPECT_FALSE(gui::isRealSystemPath(u"C:\\Windows"));
  EXPECT_FALSE(gui::isRealSystemPath(u"C:\\copy of " + dev + u"\\x"));
  EXPECT_FALSE(gui::isRealSystemPath(dev + u"X\\y"));
  EXPECT_EQ(gui::toDisplayPath(QString::fromStdU16String(dev + u"\\Users")).toStdString(),
            "[Real system partition]\\Users");
}

TEST_F(MainRunTest,
       StartingVirtualModeWarnsCallsTheServiceFollowsItsProgressAndMountsTheRealVolume) {
  // The warning: its title, size and check box; ticking it is stored.
  bool seen = false;
  Answer([&](QWidget* w) {
    seen = true;
    EXPECT_EQ(w->windowTitle().toStdString(), "Start Virtual Mode");
    EXPECT_EQ(w->size(), QSize(580, 180));
    auto* box = w->findChild<QCheckBox*>("DontshowDialogCheckBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Do not show this message again");
    box->setChecked(true);
    Click(w, "Ok");
  });
  global()->activate(2);
  ASSERT_TRUE(SpinUntil([&] { return seen; }));
  EXPECT_TRUE(settings_->dontShowSessionLockWarningDialog());
  ASSERT_TRUE(SpinUntil(
      [&] {
        NewCalls();
        return vyk::test::read_all(log_).find(kMountCall) != std::string::npos;
      },
      8000));
  std::string all = vyk::test::read_all(log_);
  size_t lock = all.find(kLockCall), mount = all.find(kMountCall);
  ASSERT_NE(lock, std::string::npos) << all;
  EXPECT_LT(lock, mount);
  EXPECT_FALSE(app()->progressWin()->isVisible());
  ASSERT_TRUE(SpinUntil([&] { return app()->controlState()->isSessionLock(); }));
  NewCalls();

  // Two commands close together: the second finds the session lock on.
  global()->activate(2);
  global()->activate(2);
  SpinFor(400);
  for (const std::string& c : NewCalls())
    EXPECT_EQ(c.find("SetProtectionStatus"), std::string::npos) << c;
  EXPECT_EQ(global()->queuedCommands(), 0u);
}

TEST_F(MainRunTest, AFailedStartSaysSoAndTooLittleSpaceCallsNothing) {
  settings_->setDontShowSessionLockWarningDialog(true);
  host_->control("vmstart fail");
  QString text;
  Answer([&](QWidget* w) {
    text = static_cast<QMessageBox*>(w)->text();
    Click(w, "Ok");
  });
  global()->startVirtualMode();
  ASSERT_TRUE(SpinUntil([&] { return !text.isEmpty(); }));
  EXPECT_EQ(text.toStdString(), "Failed to start Virtual Mode!");
  std::vector<std::string> calls = NewCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), kLockCall);
  for (const std::string& c : calls)
    EXPECT_EQ(c.find("MountRealPartition"), std::string::npos) << c;

  // Free space below the memory figure plus 2 MiB.
  MemoryMiB(64u << 20);  // 64 TiB
  text.clear();
  Answer([&](QWidget* w) {
    text = static_cast<QMessageBox*>(w)->text();
    Click(w, "Ok");
  });
  global()->startVirtualMode();
  ASSERT_TRUE(SpinUntil([&] { return !text.isEmpty(); }));
  EXPECT_TRUE(text.startsWith("Insufficient disk space on the disk C:\\. At least "))
      << text.toStdString();
  EXPECT_TRUE(NewCalls().empty());
}

TEST_F(MainRunTest, StoppingVirtualModeAsksByTheDropFlagOrRestartsAtOnce) {
  ControlState* state = app()->controlState();
  // An empty save list: the question; Cancel leaves the exit question on.
  for (bool drop : {true, false}) {
    state->virtualModeSettings().dropChanges = drop;
    state->setExitConfirmationPending(false);
    QString text;
    Answer([&](QWidget* w) {
      text = static_cast<QMessageBox*>(w)->text();
      Click(w, "Cancel");
    });
    global()->stopVirtualMode();
    ASSERT_TRUE(SpinUntil([&] { return !text.isEmpty(); }));
    EXPECT_EQ(text.startsWith(drop ? "Warning: All changes will be lost"
                                   : "Note: All data will be saved"),
              true)
        << text.toStdString();
    EXPECT_TRUE(state->isExitConfirmationPending());
  }
  // Files queued for saving: the restart is asked for at once; without a
  // machine it fails, and only its error is shown.
  state->saveList().push_back({u"C:\\Users\\a.txt", true, 1});
  QString text;
  Answer([&](QWidget* w) {
    text = static_cast<QMessageBox*>(w)->text();
    EXPECT_EQ(static_cast<QMessageBox*>(w)->icon(), QMessageBox::Critical);
    Click(w, "Ok");
  });
  global()->stopVirtualMode();
  ASSERT_TRUE(SpinUntil([&] { return !text.isEmpty(); }));
  EXPECT_FALSE(text.startsWith("Warning")) << text.toStdString();
  EXPECT_FALSE(text.startsWith("Note")) << text.toStdString();
}

TEST_F(MainRunTest, VolumeArrivalsCloseTogetherGoOutInOneCall) {
  // The calls until the first one came and a while after it.
  auto collect = [&] {
    std::vector<std::string> calls;
    SpinUntil(
        [&] {
          for (std::string& c : NewCalls()) calls.push_back(std::move(c));
          return !calls.empty();
        },
        5000);
    SpinFor(700);
    for (std::string& c : NewCalls()) calls.push_back(std::move(c));
    return calls;
  };
  // C: is there already; the drive table's poll may report it any time.
  global()->onVolumeArrival("C");
  collect();
  for (const char* l : {"E", "F", "G", "E"}) global()->onVolumeArrival(QString::fromLatin1(l));
  std::vector<std::string> calls = collect();
  ASSERT_EQ(calls.size(), 1u) << testing::PrintToString(calls);
  EXPECT_NE(calls[0].find(R"("SetupUserPolicyParameters","args":[{"vt":3,"value":1})"),
            std::string::npos)
      << calls[0];
  for (const char* l : {"\"E\"", "\"F\"", "\"G\""})
    EXPECT_NE(calls[0].find(l), std::string::npos) << calls[0];
  // Known letters stay quiet until removed.
  global()->onVolumeArrival("F");
  global()->onVolumeRemoval("E");
  global()->onVolumeArrival("E");
  calls = collect();
  ASSERT_EQ(calls.size(), 1u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0].find("\"F\""), std::string::npos);
}

TEST_F(MainRunTest, TheHomeButtonDecidesByTheReportedProtection) {
  settings_->setDontShowSessionLockWarningDialog(true);
  // Volume arrivals reach the service whenever the drive watcher sees one
  // (the session lock of a case before mounts C:): not the button's.
  auto button_calls = [&] {
    std::vector<std::string> out;
    for (std::string& call : NewCalls())
      if (call.find("\"SetupUserPolicyParameters\"") == std::string::npos)
        out.push_back(std::move(call));
    return out;
  };
  const struct {
    const char* what;
    std::vector<std::pair<uint32_t, const char*>> features;
    std::string want;  // the first call; empty: none
  } cases[] = {
      {"Virus Guard off",
       {{20006, "0"}, {20201, "0"}},
       R"({"method":"ChangeProductState","args":[{"vt":8195,"value":null},{"vt":8200,"value":null}]})"},
      {"Virtual Mode off", {{20006, "1"}, {20102, "0"}, {20100, "0"}}, kLockCall},
      // The list of files to save opens; cancelled, it writes nothing.
      {"Virtual Mode on, nothing queued", {{20006, "1"}, {20102, "1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [id, v] : c.features) host_->setFeature(id, v);
    Refresh();
    NewCalls();
    bool listShown = false;
    if (c.want.empty())
      Answer([&](QWidget* w) {
        listShown = w->objectName() == "FileListDialog";
        static_cast<QDialog*>(w)->reject();
      });
    app()->mainDialogAction()->homePrimaryAction();
    if (c.want.empty()) {
      EXPECT_TRUE(listShown);
    }
    SpinFor(300);
    std::vector<std::string> calls = button_calls();
    if (c.want.empty()) {
      for (const std::string& call : calls)
        EXPECT_EQ(call.find("\"Set"), std::string::npos) << call;
    } else {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front().substr(0, 40), c.want.substr(0, 40));
      if (c.want.find("ChangeProductState") != std::string::npos) {
        EXPECT_EQ(host_->feature(20201), "1");
      } else {
        EXPECT_EQ(calls.front(), c.want);
      }
    }
    if (app()->progressWin()->isVisible())
      SpinUntil([&] { return !app()->progressWin()->isVisible(); });
  }
  // A pending condition's prompt takes the button (its actions come with
  // the prompts): no service call.
  app()->controlState()->conditionPrompt().active = true;
  app()->mainDialogAction()->homePrimaryAction();
  SpinFor(200);
  for (const std::string& call : button_calls()) ADD_FAILURE() << call;
}

TEST_F(MainRunTest, ToolTipsSayTheReasonAndLinkTipsStay) {
  gui::ToolTipFacade* f = app()->toolTipFacade();
  QPushButton button("x");
  button.setObjectName("ProbeButton");
  f->addToolTipForWidget(&button, nullptr);
  f->addToolTipForWidget(&button, nullptr);  // the first stays
  gui::setWidgetAvailability(&button, 2, "given", false);
  EXPECT_FALSE(button.isEnabled());
  EXPECT_EQ(f->label(&button)->text().toStdString(),
            "&nbsp;Unlock the interface to enable the feature&nbsp;");
  EXPECT_EQ(f->showTimeout(&button), 0);
  gui::setWidgetAvailability(&button, 11, "<a href='x'>link</a>", false);
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(f->showTimeout(&button), 1200);
  gui::setWidgetAvailability(&button, 0, "", false);
  EXPECT_FALSE(f->mayShow(&button));
  const char* texts[] = {"The operation is in progress. Please wait...",
                         "Virtual Mode is OFF",
                         "Virtual Mode is ON",
                         "Service is not available",
                         "Please create or open Virtual Disk to enable the feature",
                         "Not available",
                         "File Queue to Save is empty",
                         "Items are not checked."};
  for (int r = 3; r <= 10; ++r)
    EXPECT_EQ(gui::ToolTipFacade::reasonText(r).toStdString(), texts[r - 3]);

  // Shown on Qt's tool-tip event; a link tip outlives a trigger by 1200 ms.
  button.show();
  gui::setWidgetAvailability(&button, 11, "<a href='x'>link</a>", true);
  QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), button.mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(&button, &help);
  ASSERT_TRUE(gui::RToolTip::isVisible());
  QEvent wheel(QEvent::FocusOut);
  QApplication::sendEvent(&button, &wheel);
  SpinFor(600);
  EXPECT_TRUE(gui::RToolTip::isVisible());
  EXPECT_TRUE(SpinUntil([] { return !gui::RToolTip::isVisible(); }, 1500));
  // Near the screen's right and bottom edge the tip opens to the left and
  // above, inside the area.
  QRect area(0, 0, 1000, 700);
  QPoint p = gui::RToolTipPrivate::placement({990, 690}, {200, 40}, area);
  EXPECT_EQ(p, QPoint(990 + 2 - 200 - 4, 690 + 24 - 64));
  EXPECT_TRUE(area.contains(QRect(p, QSize(200, 40))));
  EXPECT_EQ(gui::RToolTipPrivate::placement({10, 10}, {200, 40}, area), QPoint(12, 34));
  f->removeToolTipForWidget(&button);
  QApplication::sendEvent(&button, &help);
  EXPECT_FALSE(gui::RToolTip::isVisible());
}

}  // namespace

namespace vyk::gui_test {

// A link or help file that nothing here opens (xdg-open without a browser
// ends with 3) says so in a box; one that opens says nothing.
TEST_F(MainRunTest, ALinkThatCannotBeOpenedSaysSo) {
  const std::filesystem::path bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  auto opener = [&](int rc) {
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "opened").string() << "'\nexit " << rc << "\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  };
  // The text of the box that comes within a few seconds, if one does.
  auto boxAfter = [&](const std::function<void()>& act, int ms = 5000) {
    QString text;
    QTimer t;
    t.setInterval(20);
    QObject::connect(&t, &QTimer::timeout, [&] {
      auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!b || !b->isVisible()) return;
      text = b->text();
      b->accept();
    });
    t.start();
    act();
    SpinUntil([&] { return !text.isEmpty(); }, ms);
    return text.toStdString();
  };
  opener(3);
  std::string text = boxAfter([&] { app()->mainDialogAction()->reportProblem(); });
  EXPECT_NE(text.find("could not be opened"), std::string::npos) << text;
  EXPECT_NE(text.find("report-problem"), std::string::npos) << text;
  // The help file is named as the user knows it, not by its host path.
  text = boxAfter([&] { global()->showHelp(); });
  EXPECT_NE(text.find("could not be opened"), std::string::npos) << text;
  EXPECT_NE(text.find("vyk3.html"), std::string::npos) << text;
  EXPECT_EQ(text.find(root_.string()), std::string::npos) << text;
  // No opener at all.
  std::filesystem::remove(bin / "xdg-open");
  setenv("PATH", bin.c_str(), 1);
  text = boxAfter([&] { app()->mainDialogAction()->reportProblem(); });
  EXPECT_NE(text.find("could not be opened"), std::string::npos) << text;
  setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  opener(0);
  text = boxAfter([&] { app()->mainDialogAction()->reportProblem(); }, 1500);
  EXPECT_EQ(text, "");
  EXPECT_NE(vyk::test::read_all((root_ / "opened").string()).find("report-problem"),
            std::string::npos);
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace vyk::gui_test
