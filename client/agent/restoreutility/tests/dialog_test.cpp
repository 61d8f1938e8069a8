// The recovery utility's window over snapprov, on the offscreen platform.
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "client/agent/restoreutility/main_dialog.h"
#include "client/agent/restoreutility/tests/recovery_fixture.h"
#include "common/tool_messages.h"
#include "gui/frame/settings.h"
#include "platform/win/paths/paths.h"

namespace {

using namespace rcvr_test;

class DialogTest : public RecoveryTest {
 public:
  void SetUp() override {
    RecoveryTest::SetUp();
    setProgramMessageTable(recoveryMessageTable());
  }
  std::unique_ptr<MainDialog> Make(ServiceCall call) {
    return std::make_unique<MainDialog>(kEnglish, u"Karvesto User Files Recovery Utility",
                                        std::move(call));
  }
  template <typename T>
  static T* Child(QWidget* d, const char* id) {
    return d->findChild<T*>(QString::fromLatin1(id));
  }
};

TEST_F(DialogTest, RowsShowTheStoredStateAndTheButtonsFollowTheSelection) {
  AddSnapshot("s1", "1");
  AddSnapshot("s2", "2");
  AddSnapshot("s3", "3");
  SnapshotEntry e;
  e.provider_id = kId;
  e.snapshot_id = u"2";
  e.status = kStatusProcessing;
  e.recovery_folder = u"C:\\Recovered";
  ASSERT_TRUE(WriteRecoveryState(e));
  e.snapshot_id = u"3";
  e.status = kStatusDeclined;
  ASSERT_TRUE(WriteRecoveryState(e));

  auto d = Make(Direct());
  if (const char* shot = std::getenv("RCVR_SCREENSHOT")) {  // for looking at the layout
    d->show();
    EXPECT_TRUE(d->grab().save(QString::fromLocal8Bit(shot), "PNG"));
  }
  // The program's own icon, at the window's and the taskbar's sizes.
  const QList<QSize> sizes = d->windowIcon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32))) << sizes.size();
  QTreeWidget* list = d->list();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "Snapshot folders");
  EXPECT_EQ(list->topLevelItem(0)->text(1),
            QString::fromStdU16String(FormatCreated(133000000000000000)));
  EXPECT_EQ(list->topLevelItem(0)->text(2), "Snapshot 1");
  EXPECT_EQ(list->topLevelItem(0)->text(3), "New");
  EXPECT_EQ(list->topLevelItem(1)->text(3), "Interrupted");
  EXPECT_EQ(list->topLevelItem(1)->text(4), "C:\\Recovered");
  EXPECT_EQ(Child<QLabel>(d.get(), "1013")->text(), "Select a snapshot to recover files from:");
  EXPECT_EQ(Child<QLabel>(d.get(), "1009")->text(), "Copied files: 0");
  auto* start = Child<QPushButton>(d.get(), "1002");
  auto* browse = Child<QPushButton>(d.get(), "1012");
  EXPECT_FALSE(start->isEnabled());
  EXPECT_FALSE(browse->isEnabled());
  list->topLevelItem(0)->setSelected(true);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(browse->isEnabled());
  list->clearSelection();
  list->topLevelItem(1)->setSelected(true);
  EXPECT_TRUE(browse->isEnabled());
}

TEST_F(DialogTest, WithoutSnapshotsTheListSaysSo) {
  auto d = Make(nullptr);
  EXPECT_EQ(d->list()->topLevelItemCount(), 0);
  EXPECT_EQ(Child<QLabel>(d.get(), "1013")->text(), "No shapshots found to recover files...");
  EXPECT_FALSE(Child<QPushButton>(d.get(), "1002")->isEnabled());
  EXPECT_FALSE(Child<QPushButton>(d.get(), "1012")->isEnabled());
}

// A run through the window that finds nothing to copy: message 379, and
// the row is processed all the same.
TEST_F(DialogTest, ARunThatCopiesNothingEndsProcessed) {
  fs::path snap = AddSnapshot("s1", "1");
  Write(snap / "Windows" / "Temp" / "t.tmp", "t");
  SnapshotEntry e;
  e.provider_id = kId;
  e.snapshot_id = u"1";
  e.recovery_folder = u"C:\\Recovered";
  ASSERT_TRUE(WriteRecoveryState(e));
  auto d = Make(Direct());
  ASSERT_EQ(d->list()->topLevelItemCount(), 1);
  d->list()->topLevelItem(0)->setSelected(true);
  QString shown;
  bool ended = false;
  // The box of the run's end closes itself once read.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      ended = true;
      box->accept();
    }
  });
  closer.start(10);
  Child<QPushButton>(d.get(), "1002")->click();
  while (!ended) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  EXPECT_EQ(shown, "No files have been detected to recover!");
  EXPECT_EQ(d->list()->topLevelItem(0)->text(3), "Processed");
  EXPECT_EQ(Child<QLabel>(d.get(), "1008")->text(), "Skipped files: 1");
  int32_t status = 0;
  std::u16string folder;
  ReadRecoveryState(u"1", kId, &status, &folder);
  EXPECT_EQ(status, kStatusProcessed);
  EXPECT_EQ(folder, u"C:\\Recovered");
}

// Short of space the run pauses with message 326 and goes on when the user
// continues; the pending file is still copied and the folder is explored.
TEST_F(DialogTest, ASpaceShortagePausesUntilTheUserContinues) {
  Write(AddSnapshot("s1", "1") / "big.bin", std::string(4096, 'b'));
  SnapshotEntry e;
  e.provider_id = kId;
  e.snapshot_id = u"1";
  e.recovery_folder = u"C:\\Recovered";
  ASSERT_TRUE(WriteRecoveryState(e));
  // Twice this much memory is kept free on the folder's volume.
  const DWORD huge = 0xFFFFFFFF;
  ASSERT_EQ(
      win::reg_set_value(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\VykMachine",
                         u"MemoryMiB", &huge, sizeof huge, REG_DWORD),
      0u);
  // The opener records what it was given.
  const fs::path opened = machine_.root() / "opened";
  const fs::path opener = machine_.root() / "opener.sh";
  Write(opener, "#!/bin/sh\necho \"$1\" > " + opened.string() + "\n");
  fs::permissions(opener, fs::perms::owner_all);
  Write(fs::path(gui::Settings::userDataFolder().isEmpty()
                     ? std::string()
                     : *vyk::win::to_host_path(gui::Settings::userDataFolder().toStdU16String(),
                                               vyk::win::kMapAnyLetter)) /
            "vykgui.ini",
        "[Preference]\nOpener=" + opener.string() + "\n");

  auto d = Make(Direct());
  d->list()->topLevelItem(0)->setSelected(true);
  auto* start = Child<QPushButton>(d.get(), "1002");
  QString shown;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  closer.start(10);
  start->click();
  while (shown.isEmpty()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  EXPECT_EQ(shown,
            "File recovery process has been paused. Please free your disk space to continue.");
  EXPECT_EQ(start->text(), "C&ontinue File Recovery");
  EXPECT_EQ(d->list()->topLevelItem(0)->text(3), "Processing...");
  EXPECT_FALSE(fs::exists(folder_ / "big.bin"));
  start->click();
  while (d->list()->topLevelItem(0)->text(3) != "Processed")
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  EXPECT_EQ(Read(folder_ / "big.bin").size(), 4096u);
  EXPECT_EQ(Child<QLabel>(d.get(), "1009")->text(), "Copied files: 1");
  EXPECT_EQ(start->text(), "&Start Recovery");
  // The opener runs on its own; its file exists before its line is in it.
  auto written = [&] {
    std::error_code ec;
    if (!fs::exists(opened, ec)) return false;
    const std::string line = Read(opened);
    return !line.empty() && line.back() == '\n';
  };
  QElapsedTimer waited;
  waited.start();
  while (!written() && waited.elapsed() < 60000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    ::usleep(10000);
  }
  EXPECT_EQ(Read(opened), folder_.string() + "\n");
}

// Closing with rows not yet processed asks whether to keep them; No
// declines every row, and they are not listed again.
TEST_F(DialogTest, DecliningAtCloseHidesTheRowsForGood) {
  AddSnapshot("s1", "1");
  AddSnapshot("s2", "2");
  auto d = Make(Direct());
  ASSERT_EQ(d->list()->topLevelItemCount(), 2);
  QString shown;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->button(QMessageBox::No)->click();
    }
  });
  closer.start(10);
  Child<QPushButton>(d.get(), "2")->click();
  EXPECT_EQ(
      shown,
      "Some snapshots are still unprocessed. Would you like to recover files from them in future?");
  for (const char16_t* id : {u"1", u"2"}) {
    int32_t status = 0;
    std::u16string folder;
    ReadRecoveryState(id, kId, &status, &folder);
    EXPECT_EQ(status, kStatusDeclined);
  }
  EXPECT_EQ(Make(Direct())->list()->topLevelItemCount(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
