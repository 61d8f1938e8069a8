// The tools page of the main run over the stand-in service: the tab strip,
// the file manager's saving panel, its settings, the end of the session
// and the copy of chosen files to the real system.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <thread>

#include "gui/frame/confirmation_dialogs.h"
#include "gui/frame/copy_files.h"
#include "gui/frame/error_files.h"
#include "gui/frame/progress_win.h"
#include "gui/pages/protection/file_manager_page.h"
#include "gui/pages/protection/progress_commit_widget.h"
#include "gui/pages/protection/real_disk_page.h"
#include "gui/pages/protection/tools_page.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/mod_application.h"
#include "gui/tests/main_run_fixture.h"

namespace vyk::gui_test {
namespace {

class ToolsTest : public MainRunTest {
 protected:
  gui::ToolsPage* Tools() {
    app()->mainDialog()->activatePage(7, -1, -1);
    return dynamic_cast<gui::ToolsPage*>(app()->mainDialog()->pageFor(7));
  }
  gui::FileManagerPage* FileManager() {
    return static_cast<gui::FileManagerPage*>(Tools()->tool(0));
  }
  static QString Style(QPushButton* b) { return b->styleSheet(); }
  gui::MainDialogAction* Actions() { return app()->mainDialogAction(); }
  // Virtual Mode on, as the service reports it.
  void SessionLock() {
    host_->setFeature(20102, "1");
    app()->controlState()->refreshAll();
    app()->controlState()->refreshFileSavingQueueSize();
    app()->mainDialog()->updateWindow();
  }
  // A screenshot for a person to look at, when VYK_SCREENSHOTS names a folder.
  static void Screenshot(QWidget* w, const char* name) {
    if (const char* dir = getenv("VYK_SCREENSHOTS"))
      w->grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
  }
  // The end-of-session query through the application's notice seam.
  static qintptr QueryEndSession() {
    gui::NativeNotice n;
    n.message = gui::WM_QUERYENDSESSION;
    qintptr answer = -1;
    EXPECT_TRUE(gui::postNativeNotice(n, &answer));
    return answer;
  }
  int Writes(const std::vector<std::string>& calls, const std::string& id) {
    int n = 0;
    for (const std::string& c : calls)
      if (c.find("\"ChangeProductState\"") != std::string::npos && c.find(id) != std::string::npos)
        ++n;
    return n;
  }
};

const char kActive[] =
    "QPushButton{border-image: url(:/main/images/tools_tab_active.png) 0 0 0 0 stretch stretch; "
    "padding: 0 10px;}";
const char kInactive[] =
    "QPushButton{border-image: url(:/main/images/tools_tab_inactive.png) 0 0 0 0 stretch stretch; "
    "padding: 0 10px;}";

TEST_F(ToolsTest, TheTabStripShowsOneToolAndShowItemPicksToolAndSubItem) {
  gui::ToolsPage* page = Tools();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->objectName(), "ToolsPage");
  auto shown = [&] {
    std::vector<int> v;
    for (int i = 0; i < 3; ++i)
      if (page->tool(i)->isVisible()) v.push_back(i);
    return v;
  };
  EXPECT_EQ(shown(), std::vector<int>{0});
  EXPECT_EQ(Style(page->FileManagerButton), kActive);
  EXPECT_EQ(Style(page->VirtualDiskButton), kInactive);
  EXPECT_EQ(Style(page->AccessRealDiskButton), kInactive);

  page->AccessRealDiskButton->click();
  EXPECT_EQ(shown(), std::vector<int>{2});
  page->AccessRealDiskButton->click();  // the shown tool's tab changes nothing
  EXPECT_EQ(shown(), std::vector<int>{2});
  EXPECT_EQ(Style(page->AccessRealDiskButton), kActive);
  EXPECT_EQ(Style(page->FileManagerButton), kInactive);

  // A low byte above 2 keeps the tool; 0x100 is the file manager with its
  // save button flashing.
  page->showItem(0x105, 0);
  EXPECT_EQ(shown(), std::vector<int>{2});
  const QString normal = Style(FileManager()->SaveListPushButton);
  page->showItem(0x100, 0);
  EXPECT_EQ(shown(), std::vector<int>{0});
  ASSERT_TRUE(SpinUntil([&] { return Style(FileManager()->SaveListPushButton) != normal; }, 1000));
  ASSERT_TRUE(SpinUntil([&] { return Style(FileManager()->SaveListPushButton) == normal; }, 1000));

  // With Virtual Mode off the real disk buttons say so; the labels stay.
  auto* real = static_cast<gui::RealDiskPage*>(page->tool(2));
  EXPECT_FALSE(real->BrowseFilesButton->isEnabled());
  EXPECT_FALSE(real->BrowseRegistryButton->isEnabled());
  EXPECT_TRUE(real->DescBrowseFilesLabel->isEnabled());
  host_->setFeature(20102, "1");
  Refresh();
  EXPECT_TRUE(real->BrowseFilesButton->isEnabled());
}

TEST_F(ToolsTest, ASaveRunShowsThePanelThrottledCountsErrorsAndRestoresTheControls) {
  SessionLock();
  gui::FileManagerPage* fm = FileManager();
  gui::ProgressCommitWidget* panel = fm->progressCommitWidget();
  // The user's save: the service answers with the start of the run.
  host_->setScript("StartFMSaveOperation", {{12, 0, 0, u"1048576", 100, u""}});
  ASSERT_TRUE(fm->SaveListPushButton->isEnabled());
  fm->SaveListPushButton->click();
  ASSERT_TRUE(SpinUntil([&] { return fm->ProgressCommitHolderWidget->isVisible(); }));
  EXPECT_FALSE(fm->HolderFileManagerWidget->isVisible());
  EXPECT_EQ(panel->ProgressFilesCommitGroupBox->title(), "Manual Files Saving in progress");
  EXPECT_TRUE(panel->CancelPushButton->isVisible());
  EXPECT_EQ(panel->SizeFilesQueueLabel->text(), "Total size of file to be saved 1.00 MB");
  Screenshot(app()->mainDialog(), "file-saving-manual");

  // 20 events within 100 ms: the first at once, the last 200 ms after.
  SpinFor(300);
  QElapsedTimer clock;
  clock.start();
  std::atomic<qint64> lastSent{0};
  std::thread burst([&] {
    for (int i = 1; i <= 20; ++i) {
      host_->fireProgress(
          {12, 20, i, u"1048576", 100, u"C:\\Users\\f" + std::u16string(1, u'a' + i - 1)});
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    lastSent = clock.elapsed();
  });
  std::vector<std::pair<qint64, QString>> shown;
  QString last = panel->CurrentProgressLabel->text();
  while (clock.elapsed() < 1200) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (panel->CurrentProgressLabel->text() != last) {
      last = panel->CurrentProgressLabel->text();
      shown.emplace_back(clock.elapsed(), last);
    }
  }
  burst.join();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].second, "Saving files in progress - 5% done.");
  EXPECT_EQ(shown[1].second, "Saving files in progress - 100% done.");
  EXPECT_LT(shown[0].first, lastSent.load());
  EXPECT_GE(shown[1].first - lastSent.load(), 150);
  EXPECT_TRUE(panel->CurrentItemLabel->text().startsWith("[RealSystem]:\\Users"));

  // File 3 of 8 is 37.5 %, shown as 38.
  host_->fireProgress({12, 8, 3, u"1048576", 100, u"C:\\Users\\three.txt"});
  ASSERT_TRUE(SpinUntil([&] { return panel->ProgressBar->value() == 38; }));
  EXPECT_EQ(panel->CurrentProgressLabel->text(), "Saving files in progress - 38% done.");

  // Two files that could not be saved, with the service's error codes.
  EXPECT_FALSE(panel->ErrorsWidget->isVisibleTo(panel));
  host_->fireProgress({13, 0, 5, u"Commit file operation failed", 100, u"C:\\Users\\locked.txt"});
  host_->fireProgress({13, 0, 32, u"Commit file operation failed", 100, u"C:\\Users\\busy.txt"});
  ASSERT_TRUE(SpinUntil([&] { return panel->DescriptionErrorLabel->text() == "Total errors 2"; }));
  EXPECT_TRUE(panel->ErrorsWidget->isVisibleTo(panel));
  ASSERT_NE(app()->errorFilesDialog(), nullptr);
  EXPECT_EQ(app()->errorFilesDialog()->model()->rowCount(), 2);
  panel->ViewErrorLabel->linkActivated("viewerror");
  EXPECT_TRUE(app()->errorFilesDialog()->isVisible());
  Screenshot(app()->mainDialog(), "file-saving-errors");
  app()->errorFilesDialog()->hide();

  // Cancel asks the service; the end restores the controls.
  NewCalls();
  panel->CancelPushButton->click();
  EXPECT_EQ(NewCalls(),
            std::vector<std::string>{R"({"method":"CancelFMSaveOperation","args":[]})"});
  host_->fireProgress({12, 0, -1, u"1048576", 100, u""});
  ASSERT_TRUE(SpinUntil([&] { return fm->HolderFileManagerWidget->isVisible(); }));
  EXPECT_FALSE(fm->ProgressCommitHolderWidget->isVisible());
  EXPECT_FALSE(app()->controlState()->isFileSavingInProgress());
  EXPECT_FALSE(app()->controlState()->isFileSavingStarted());
  // The page keeps the failed files of the run until the next start.
  EXPECT_TRUE(fm->ViewErrorLabel->isVisibleTo(fm));
  EXPECT_EQ(fm->DescriptionErrorLabel->text(), "Total errors 2");

  // A run the service started on its own is automatic, without Cancel;
  // its start clears the last run's failed files.
  host_->fireProgress({12, 0, 0, u"10", 100, u""});
  ASSERT_TRUE(SpinUntil([&] { return fm->ProgressCommitHolderWidget->isVisible(); }));
  EXPECT_EQ(panel->ProgressFilesCommitGroupBox->title(), "Auto Files Saving in progress");
  EXPECT_FALSE(panel->CancelPushButton->isVisibleTo(panel));
  EXPECT_EQ(app()->errorFilesDialog()->model()->rowCount(), 0);
  EXPECT_FALSE(fm->ViewErrorLabel->isVisibleTo(fm));
  Screenshot(app()->mainDialog(), "file-saving-auto");
}

TEST_F(ToolsTest, TheSettingsWriteOnlyOnTheUsersChangeAndTheSaveButtonFlashes) {
  SessionLock();
  gui::FileManagerPage* fm = FileManager();
  const struct {
    const char* stored;
    const char* shown;
  } rows[] = {{"2", "1 min"}, {"0", "Switch Off"}, {"200", "3 hours"}, {"1440", "24 hours"}};
  for (const auto& r : rows) {
    host_->setFeature(20115, r.stored);
    Refresh();
    EXPECT_EQ(fm->AutoSaveTimeIntervalComboBox->currentText(), r.shown) << r.stored;
  }
  host_->setFeature(20116, "1");
  Refresh();
  EXPECT_TRUE(fm->SaveFilesLogoffCheckBox->isChecked());
  fm->retranslate();
  EXPECT_EQ(Writes(NewCalls(), ""), 0);

  // The user's choices write.
  fm->AutoSaveTimeIntervalComboBox->setCurrentIndex(2);
  std::vector<std::string> calls = NewCalls();
  ASSERT_EQ(Writes(calls, "20115"), 1);
  EXPECT_NE(calls.back().find("\"60\""), std::string::npos) << calls.back();
  fm->SaveFilesLogoffCheckBox->click();
  calls = NewCalls();
  ASSERT_EQ(Writes(calls, "20116"), 1);
  EXPECT_NE(calls.back().find("\"0\""), std::string::npos) << calls.back();

  // The message link's item 0x100: three highlights in 1.2 s, sampled by
  // the button's pixels.
  QPushButton* button = fm->SaveListPushButton;
  auto pixel = [&] { return button->grab().toImage().pixelColor(4, button->height() / 2).rgb(); };
  const QRgb normal = pixel();
  Actions()->handleMessageLink("savefilequeuecommit");
  QElapsedTimer clock;
  clock.start();
  int highlights = 0;
  bool lit = false;
  qint64 end = 0;
  while (clock.elapsed() < 1800) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const bool now = pixel() != normal;
    if (now && !lit) ++highlights;
    if (!now && lit) end = clock.elapsed();
    lit = now;
  }
  EXPECT_EQ(highlights, 3);
  EXPECT_FALSE(lit);
  EXPECT_GE(end, 1000);
  EXPECT_EQ(Style(button), gui::blueButtonStyle());
}

TEST_F(ToolsTest, TheEndOfTheSessionAsksWaitsAndBlocksOnlyWhileVirtualModeHoldsChanges) {
  gui::MainDialogAction* actions = Actions();
  // Virtual Mode off: yes, without a dialog.
  EXPECT_EQ(QueryEndSession(), 1);
  EXPECT_EQ(actions->shutdownBlockCount(), 0);

  // On, nothing queued, changes dropped: the changes-lost question;
  // Cancel refuses and the block stays until the program is active again.
  host_->setFeature(20106, "0");
  SessionLock();
  app()->setActive(false);
  QString question;
  Answer([&](QWidget* w) {
    question = static_cast<gui::ConfirmationDialog*>(w)->DesriptionLabel->text();
    Click(w, "Cancel");
  });
  EXPECT_EQ(QueryEndSession(), 0);
  EXPECT_TRUE(question.startsWith("All changes will be lost")) << question.toStdString();
  EXPECT_EQ(actions->confirmationDialog(), nullptr);
  EXPECT_EQ(actions->shutdownBlockCount(), 1);
  // The dialog's own activation may have made the program active: let its
  // notice pass, then the program is in the background again.
  SpinFor(300);
  app()->setActive(false);
  SpinFor(2300);
  EXPECT_EQ(actions->shutdownBlockCount(), 1);
  app()->setActive(true);
  EXPECT_TRUE(SpinUntil([&] { return actions->shutdownBlockCount() == 0; }, 30000));

  // A second query while the question is open answers the first yes and
  // owns the dialog.
  qintptr second = -1;
  Answer([&](QWidget*) {
    QTimer::singleShot(0, [&] {
      Answer([](QWidget* w) { Click(w, "Cancel"); });
      second = QueryEndSession();
    });
  });
  EXPECT_EQ(QueryEndSession(), 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(actions->confirmationDialog(), nullptr);
  ASSERT_TRUE(SpinUntil([&] { return actions->shutdownBlockCount() == 0; }, 30000));

  // Files queued and the question switched off: the save starts before the
  // wait, and the run's end ends the wait.
  mediator_->setFileList(3, {{u"C:\\Users\\", true, 2}});
  app()->controlState()->refreshFileLists();
  app()->controlState()->refreshFileSavingQueueSize();
  settings_->setDontShowConfirmExitVirtualMode(true);
  NewCalls();
  EXPECT_EQ(QueryEndSession(), 1);
  EXPECT_EQ(NewCalls(), std::vector<std::string>{R"({"method":"StartFMSaveOperation","args":[]})"});
  EXPECT_FALSE(actions->isWaitingForFileCommit());
  EXPECT_EQ(actions->shutdownBlockCount(), 0);
  settings_->setDontShowConfirmExitVirtualMode(false);

  // A running save: "Wait" waits with the progress window until a second
  // query's "Don't Wait" ends the wait, closes the window and the block.
  app()->controlState()->setFileSavingInProgress(true);
  second = -1;
  Answer([&](QWidget* w) {
    Click(w, "Wait");
    QTimer::singleShot(300, [&] {
      EXPECT_TRUE(actions->isWaitingForFileCommit());
      EXPECT_TRUE(app()->progressWin()->isShown());
      EXPECT_EQ(app()->progressWin()->operationKind(), 8);
      Answer([](QWidget* w2) { Click(w2, "Don't Wait"); });
      second = QueryEndSession();
    });
  });
  EXPECT_EQ(QueryEndSession(), 1);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(actions->isWaitingForFileCommit());
  EXPECT_FALSE(app()->progressWin()->isShown());
  EXPECT_EQ(actions->shutdownBlockCount(), 0);
}

TEST_F(ToolsTest, TheLocalListExpandsFoldersFirstAndEachPathOnce) {
  namespace fs = std::filesystem;
  fs::path c = root_ / "mnt/C";
  fs::create_directories(c / "Data/Sub/Deep");
  fs::create_directories(c / "Other");
  for (const char* f :
       {"Data/a.txt", "Data/Sub/b.txt", "Data/Sub/Deep/d.txt", "Other/o.txt", "z.txt"})
    vyk::test::write_all(c / f, f);
  fs::create_directory_symlink(c / "Other", c / "Data/Junction");
  settings_->setLocalFileList({{u"C:\\z.txt", false, 1},
                               {u"C:\\Data\\", true, 2},
                               {u"C:\\Data\\a.txt", true, 1},
                               {u"C:\\z.txt", true, 1},
                               {u"C:\\Other\\o.txt", true, 3}});
  std::vector<gui::CopyEntry> want = {
      {u"C:\\Data\\", u"Data\\"},
      {u"C:\\Data\\Sub\\", u"Data\\Sub\\"},
      {u"C:\\Data\\Sub\\Deep\\", u"Data\\Sub\\Deep\\"},
      {u"C:\\Data\\Junction", u"Data\\Junction"},
      {u"C:\\Data\\Sub\\Deep\\d.txt", u"Data\\Sub\\Deep\\d.txt"},
      {u"C:\\Data\\Sub\\b.txt", u"Data\\Sub\\b.txt"},
      {u"C:\\Data\\a.txt", u"Data\\a.txt"},
      {u"C:\\z.txt", u"z.txt"},
  };
  // Files keep the path order: the junction is a file and sorts by path.
  std::vector<gui::CopyEntry> got = settings_->expandedLocalFileList();
  std::vector<gui::CopyEntry> sortedWant(want.begin(), want.begin() + 3);
  std::vector<gui::CopyEntry> files(want.begin() + 3, want.end());
  std::sort(files.begin(), files.end());
  sortedWant.insert(sortedWant.end(), files.begin(), files.end());
  EXPECT_EQ(got, sortedWant);
}

TEST_F(ToolsTest, CopyingToTheRealSystemReplacesFilesWholeAndTrimsFoldersOnlyAtTheEnd) {
  namespace fs = std::filesystem;
  auto real = [&] { return root_ / "mnt/.volumes/83D7190E379A8418258E9BB516CD810F"; };
  // Held across the test: the stand-in removes its real root at the last
  // release.
  std::u16string realRoot;
  ASSERT_TRUE(mediator_->acquireRealPartition(realRoot, true));
  fs::path c = root_ / "mnt/C";
  fs::create_directories(c / "Data/Sub");
  vyk::test::write_all(c / "Data/a.txt", "new a");
  vyk::test::write_all(c / "Data/b.txt", "new b");
  vyk::test::write_all(c / "Data/Sub/c.txt", "new c");
  fs::create_directories(real() / "Data/Keep");
  vyk::test::write_all(real() / "Data/a.txt", "old a");
  vyk::test::write_all(real() / "Data/stale.txt", "gone in the session");
  vyk::test::write_all(real() / "Data/Keep/k.txt", "a subfolder stays");
  fs::permissions(real() / "Data/a.txt", fs::perms::owner_read);  // read-only on the real disk

  // A failing third entry: the first two are copied, the folder keeps its
  // other files, nothing after it is tried; the message names the entry.
  const std::vector<gui::CopyEntry> failing = {{u"C:\\Data\\", u"Data\\"},
                                               {u"C:\\Data\\a.txt", u"Data\\a.txt"},
                                               {u"C:\\Data\\missing.txt", u"Data\\missing.txt"},
                                               {u"C:\\Data\\b.txt", u"Data\\b.txt"}};
  QString message;
  Answer([&](QWidget* w) {
    message = static_cast<QMessageBox*>(w)->text();
    static_cast<QDialog*>(w)->accept();
  });
  EXPECT_FALSE(mediator_->copyToRealSystem(failing, false));
  EXPECT_TRUE(message.startsWith("Copy file: [RealSystem]\\Data\\missing.txt\n"))
      << message.toStdString();
  EXPECT_EQ(vyk::test::read_all(real() / "Data/a.txt"), "new a");
  EXPECT_TRUE(fs::exists(real() / "Data/stale.txt"));
  EXPECT_FALSE(fs::exists(real() / "Data/b.txt"));
  EXPECT_FALSE(fs::exists(real() / "Data/missing.txt.~vykcopy"));

  // The whole list: the read-only file is overwritten, the folder loses the
  // file the list no longer holds, its subfolder stays.
  fs::permissions(real() / "Data/a.txt", fs::perms::owner_read);
  vyk::test::write_all(c / "Data/a.txt", "newer a");
  settings_->setLocalFileList({{u"C:\\Data\\", true, 2}});
  EXPECT_TRUE(mediator_->copyToRealSystem(settings_->expandedLocalFileList(), true));
  EXPECT_EQ(vyk::test::read_all(real() / "Data/a.txt"), "newer a");
  EXPECT_EQ(vyk::test::read_all(real() / "Data/b.txt"), "new b");
  EXPECT_EQ(vyk::test::read_all(real() / "Data/Sub/c.txt"), "new c");
  EXPECT_FALSE(fs::exists(real() / "Data/stale.txt"));
  EXPECT_TRUE(fs::exists(real() / "Data/Keep/k.txt"));

  // A quiet failure answers false without a box; an empty list is false.
  EXPECT_FALSE(mediator_->copyToRealSystem({{u"C:\\nothing", u"nothing"}}, true));
  EXPECT_FALSE(mediator_->copyToRealSystem({}, true));

  // FILEUPDATE from another instance: the local list is saved in a session.
  SessionLock();
  vyk::test::write_all(c / "Data/Sub/c.txt", "newest c");
  global()->activate(3);
  EXPECT_TRUE(
      SpinUntil([&] { return vyk::test::read_all(real() / "Data/Sub/c.txt") == "newest c"; }));
  mediator_->releaseRealPartition();
}

}  // namespace
}  // namespace vyk::gui_test
