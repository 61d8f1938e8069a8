// The full restore wizard in the main run against the stand-in service:
// the snapshot analysis with a message model that delivers the detections
// of a snapshot scan, the details and their recommendation, the wizard's
// steps, closing and position, the instructions, printing and the start
// of the restore through a provider, and the restore pages.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>

#include <fstream>
#include <map>

#include "gui/frame/pages.h"
#include "gui/frame/table_view.h"
#include "gui/frame/tool_tips.h"
#include "gui/frame/update_facade.h"
#include "gui/pages/protection/analysis_widget.h"
#include "gui/pages/protection/details_widget.h"
#include "gui/pages/protection/instruction_widget.h"
#include "gui/pages/protection/restore_dialog.h"
#include "gui/pages/protection/restore_pages.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/page_table.h"
#include "gui/tests/main_run_fixture.h"
#include "platform/base/utf.h"

namespace {

// The facade tool tip a control shows for its reason.
QString ReasonTip(QWidget* control) {
  QLabel* l = gui::Application::instance()->toolTipFacade()->label(control);
  return l ? l->text() : QString();
}

using gui::AnalysisWidget;
using vyk::com::Variant;
using vyk::gui_test::Answer;
using vyk::gui_test::Click;
using vyk::gui_test::MainRunTest;
using vyk::gui_test::SpinFor;
using vyk::gui_test::SpinUntil;

// Delivers, when asked for new messages, the detections of the snapshot
// being scanned: `dangerous` of them with the scan's start time, and one
// of an older scan that must not count.
class MessagesDouble : public gui::IMessageModel {
 public:
  explicit MessagesDouble(gui::RestoreDlg* dialog) : dialog_(dialog) {}
  std::map<std::u16string, int> dangerous;
  int reads = 0;
  void readNewMessages() override {
    ++reads;
    QTimer::singleShot(0, [this] {
      AnalysisWidget* a = dialog_->analysisWidget();
      gui::SnapshotInfo s = a->snapshot(a->currentIndex());
      auto add = [&](int64_t start, int k) {
        gui::MessageRecord m;
        m.id = next_++;
        m.valid = true;
        m.kind = 1;
        m.details.detectionType = 2;
        m.details.onSnapshot = true;
        m.details.snapshotRef.provider = s.providerId;
        m.details.snapshotRef.snapshot = s.snapshotId;
        m.details.scanDescriptors = {{1, 3, start - 1000, start}, {4, 3, start, start + 10}};
        m.details.filePath = u"C:\\bad" + vyk::u16(std::to_string(k)) + u".exe";
        m.details.type = u"Trojan";
        m.details.detectionId = u"Win32.Bad";
        messages_[m.id] = m;
      };
      for (int k = 0; k < dangerous[s.snapshotId]; ++k) add(s.scanStart, k);
      add(s.scanStart - 5000, 99);
      dialog_->refreshAnalysis();
    });
  }
  const gui::MessageRecord& message(int64_t id) override {
    auto it = messages_.find(id);
    return it == messages_.end() ? invalid_ : it->second;
  }
  const std::map<int64_t, gui::MessageRecord>& messages() override { return messages_; }

 private:
  gui::RestoreDlg* dialog_;
  std::map<int64_t, gui::MessageRecord> messages_;
  gui::MessageRecord invalid_;
  int64_t next_ = 100;
};

class RestoreTest : public MainRunTest {
 protected:
  void SetUp() override {
    MainRunTest::SetUp();
    dialog_ = app()->restoreDialog();
    ASSERT_NE(dialog_, nullptr);
    ASSERT_NE(dialog_->analysisWidget(), nullptr);
    // The main run's first read of the messages also tells the analysis
    // that messages came: done before the analysis starts, so that only
    // the double's reads answer its scans.
    ASSERT_TRUE(SpinUntil([&] {
      return app()->mainDialogAction()->areMessagesLoaded() && !app()->messageModel()->isLoading();
    }));
    model_ = std::make_unique<MessagesDouble>(dialog_);
    dialog_->setMessageModel(model_.get());
    SetUpdateRevision("41");
  }
  // The definitions are known once an update revision is.
  void SetUpdateRevision(const std::string& revision) {
    host_->setFeature(7, revision);
    app()->controlState()->refreshAll();
    app()->updateFacade()->reloadVersionData();
  }
  void TearDown() override {
    dialog_->setMessageModel(nullptr);
    MainRunTest::TearDown();
  }
  AnalysisWidget* analysis() { return dialog_->analysisWidget(); }
  // The analysis has nothing left to scan.
  bool Settled() {
    if (analysis()->isScanning()) return false;
    for (const gui::SnapshotInfo& s : analysis()->snapshots())
      if (s.progress == AnalysisWidget::kQueued || s.progress == AnalysisWidget::kAnalyzing)
        return false;
    return true;
  }
  void OpenAndSettle() {
    global()->showFullRestoreWizard();
    ASSERT_TRUE(SpinUntil(
        [&] { return dialog_->isVisible() && !analysis()->snapshots().empty() && Settled(); },
        60000));
  }
  int CallsOf(const std::string& method) {
    int n = 0;
    for (const std::string& c : NewCalls())
      n += c.find("\"method\":\"" + method + "\"") != std::string::npos;
    return n;
  }
  std::string Reg(const std::string& args) {
    std::string out;
    EXPECT_EQ(vyk::test::sh("'" + vyk::test::bin_dir() + "/vyk-reg' " + args, &out), 0) << out;
    return out;
  }
  // A restore provider with a recording program for its three commands.
  std::string RegisterProvider(const std::string& key, const std::string& name) {
    std::string recorder = (root_ / ("rec-" + key)).string();
    std::ofstream(recorder)
        << "#!/bin/sh\n{ echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '" << recorder
        << ".out'\n";
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    const std::string k = "'HKLM\\SOFTWARE\\Karvesto\\Restore\\" + key + "'";
    if (!name.empty()) Reg("set " + k + " '' SZ '" + name + "'");
    Reg("set " + k + " GUI.Restore SZ '" + recorder + " /restore %1'");
    Reg("set " + k + " GUI.About SZ '" + recorder + " /about'");
    Reg("set " + k + " GUI.Configure SZ '" + recorder + " /configure'");
    return recorder + ".out";
  }

  gui::RestoreDlg* dialog_ = nullptr;
  std::unique_ptr<MessagesDouble> model_;
};

TEST_F(RestoreTest, TheAnalysisFindsTheNewestCleanSnapshotAndKeepsItsResults) {
  model_->dangerous[u"s9"] = 2;
  OpenAndSettle();
  const std::vector<gui::SnapshotInfo>& s = analysis()->snapshots();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].snapshotId, u"s9");
  EXPECT_EQ(s[0].status, AnalysisWidget::kDangerous);
  EXPECT_EQ(s[0].malwareCount, 2);
  EXPECT_EQ(s[1].snapshotId, u"s7");
  EXPECT_EQ(s[1].status, AnalysisWidget::kClean);
  EXPECT_EQ(s[1].progress, AnalysisWidget::kCompleted);
  // Older than the clean one: never scanned.
  EXPECT_EQ(s[2].snapshotId, u"s5");
  EXPECT_EQ(s[2].progress, AnalysisWidget::kSkipped);
  EXPECT_EQ(s[2].status, AnalysisWidget::kUnknown);
  EXPECT_EQ(analysis()->SnapshotsTableWidget->currentRow(), 1);
  EXPECT_EQ(analysis()->selectedRow(), 1);
  EXPECT_EQ(CallsOf("StartQuickScanOnSnaphot"), 2);
  EXPECT_EQ(model_->reads, 2);
  // The table's texts.
  QTableWidget* t = analysis()->SnapshotsTableWidget;
  EXPECT_EQ(t->item(0, 4)->text(), "2 file(s)");
  EXPECT_EQ(t->item(1, 4)->text(), "None");
  EXPECT_EQ(t->item(2, 5)->text(), "No scan");
  EXPECT_EQ(t->item(0, 0)->toolTip(), "Dangerous. Malware detected in the snapshot.");
  EXPECT_EQ(t->horizontalHeaderItem(8)->text(), "Snapshot Id");

  // Saved with the Part's member names, read by configparser.
  const std::string revision = (app()->controlState()->versionText() + "." +
                                QString::number(app()->controlState()->updateRevision()))
                                   .toStdString();
  const std::string ini = settings_->hostFilePath().toStdString();
  const std::string check =
      "python3 -c 'import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1])\n"
      "g = c[\"SnapshotsList\"]\n"
      "assert g[\"Snapshots\\\\size\"] == \"3\", dict(g)\n"
      "rows = {g[\"Snapshots\\\\%d\\\\SnaphotId\" % i]: i for i in (1, 2, 3)}\n"
      "nine, seven = rows[\"s9\"], rows[\"s7\"]\n"
      "f = lambda i, k: g[\"Snapshots\\\\%d\\\\%s\" % (i, k)]\n"
      "assert f(nine, \"StatusScan\") == \"2\" and f(nine, \"CountMalwares\") == \"2\"\n"
      "assert f(seven, \"StatusScan\") == \"1\" and f(seven, \"Revision\") == sys.argv[2]\n"
      "assert f(nine, \"ProviderId\") == \"prov\" and f(nine, \"SnaphotName\") == \"nine\"\n"
      "assert int(f(nine, \"ScanDate\")) > 0 and int(f(nine, \"StartScanDateTime\")) > 0\n"
      "assert f(nine, \"SnaphotDate\") == \"9\"\n"
      "print(\"ok\")' '" +
      ini + "' '" + revision + "'";
  std::string out;
  ASSERT_TRUE(SpinUntil([&] { return vyk::test::sh(check, &out) == 0; }, 30000)) << out;

  // A newer definitions revision: the saved results are Expired.
  dialog_->close();
  host_->setFeature(7, std::to_string(app()->controlState()->updateRevision() + 1));
  app()->controlState()->refreshAll();
  NewCalls();
  global()->showFullRestoreWizard();
  ASSERT_TRUE(SpinUntil([&] { return !analysis()->snapshots().empty(); }));
  EXPECT_EQ(analysis()->snapshots()[0].status, AnalysisWidget::kExpired);
  EXPECT_EQ(analysis()->snapshots()[1].status, AnalysisWidget::kExpired);
  EXPECT_EQ(analysis()->snapshots()[0].progress, AnalysisWidget::kCompleted);
  ASSERT_TRUE(SpinUntil([&] { return Settled(); }, 10000));
}

// Without known definitions the analysis offers the update and scans
// nothing, unless the real-time integration scans for it.
TEST_F(RestoreTest, WithoutDefinitionsTheAnalysisOffersTheUpdateInsteadOfAScan) {
  SetUpdateRevision("0");
  ASSERT_FALSE(app()->updateFacade()->hasVersionInfo());
  QString asked;
  Answer([&](QWidget* box) {
    asked = static_cast<QMessageBox*>(box)->text();
    Click(box, QStringLiteral("Yes"));
  });
  global()->showFullRestoreWizard();
  ASSERT_TRUE(
      SpinUntil([&] { return !asked.isEmpty() && !analysis()->snapshots().empty() && Settled(); }));
  EXPECT_EQ(asked.count(QStringLiteral("Restore Wizard")), 2) << asked.toStdString();
  EXPECT_TRUE(asked.contains(QStringLiteral("Would you like to update"))) << asked.toStdString();
  const std::vector<std::string> calls = NewCalls();
  auto count = [&](const std::string& method) {
    int n = 0;
    for (const std::string& c : calls)
      n += c.find("\"method\":\"" + method + "\"") != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("StartQuickScanOnSnaphot"), 0);
  EXPECT_EQ(count("DownloadUpdates"), 1);
  for (const gui::SnapshotInfo& s : analysis()->snapshots())
    EXPECT_EQ(s.progress, AnalysisWidget::kSkipped);
  EXPECT_FALSE(analysis()->isScanning());
  EXPECT_FALSE(analysis()->ScanStatusWidget->isVisible());

  // With the real-time integration the scans run without asking.
  dialog_->close();
  ASSERT_TRUE(SpinUntil([&] { return !dialog_->isVisible(); }));
  host_->setFeature(20219, "1");
  app()->controlState()->refreshAll();
  SetUpdateRevision("0");
  ASSERT_TRUE(app()->controlState()->isAvdIntegrationOn());
  NewCalls();
  global()->showFullRestoreWizard();
  EXPECT_TRUE(SpinUntil([&] { return CallsOf("StartQuickScanOnSnaphot") > 0; }));
  ASSERT_TRUE(SpinUntil([&] { return Settled(); }, 10000));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(RestoreTest, SkipSendsOneCancelAndCheckScansASkippedSnapshotAtOnce) {
  host_->control("snapscan hold");
  global()->showFullRestoreWizard();
  ASSERT_TRUE(
      SpinUntil([&] { return analysis()->isScanning() && !analysis()->snapshots().empty(); }));
  ASSERT_TRUE(SpinUntil([&] { return analysis()->ActivityTableView->model()->rowCount() > 0; }));
  EXPECT_TRUE(analysis()->ScanStatusWidget->isVisible());
  NewCalls();
  analysis()->SnapshotsTableWidget->selectRow(0);
  dialog_->SkipPushButton->click();
  EXPECT_EQ(analysis()->snapshots()[0].progress, AnalysisWidget::kCancelling);
  dialog_->SkipPushButton->click();
  // The stand-in ends the held scan with the abort; the next scan holds.
  ASSERT_TRUE(
      SpinUntil([&] { return analysis()->snapshots()[0].progress == AnalysisWidget::kSkipped; }));
  std::string all = vyk::test::read_all(log_);
  EXPECT_EQ(vyk::test::count_of(all, "\"CancelQuickScanOnSnapshot\""), 1);
  ASSERT_TRUE(
      SpinUntil([&] { return analysis()->isScanning() && analysis()->currentIndex() == 1; }));
  // Skip the rest: the queue ends, s5 is Skipped too.
  host_->control("snapscan run");
  analysis()->SnapshotsTableWidget->selectRow(2);
  dialog_->SkipPushButton->click();
  EXPECT_EQ(analysis()->snapshots()[2].progress, AnalysisWidget::kSkipped);
  ASSERT_EQ(host_->control("snapscan finish"), "ok");
  ASSERT_TRUE(SpinUntil([&] { return Settled(); }));
  EXPECT_EQ(analysis()->snapshots()[1].status, AnalysisWidget::kClean);
  // Check on the Skipped s5 starts its scan at once.
  NewCalls();
  analysis()->SnapshotsTableWidget->selectRow(2);
  dialog_->CheckPushButton->click();
  EXPECT_TRUE(analysis()->isScanning());
  std::vector<std::string> calls = NewCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find("\"StartQuickScanOnSnaphot\""), std::string::npos) << calls.back();
  EXPECT_NE(calls.back().find("\"s5\""), std::string::npos) << calls.back();
  ASSERT_TRUE(SpinUntil([&] { return Settled(); }));
  EXPECT_EQ(analysis()->snapshots()[2].status, AnalysisWidget::kClean);
}

TEST_F(RestoreTest, WithoutSnapshotsTheAnalysisSaysSoAndTheControlsAreOff) {
  host_->failNext("QuerySnapshots", E_FAIL, 1);
  global()->showFullRestoreWizard();
  ASSERT_TRUE(SpinUntil([&] { return dialog_->isVisible(); }));
  EXPECT_TRUE(analysis()->StatusLabel->isVisible());
  EXPECT_EQ(analysis()->StatusLabel->text(),
            "<br/><br/><b>No snapshots are available for analysis and restoration...</b>");
  EXPECT_FALSE(analysis()->SnapshotsTableWidget->isVisible());
  EXPECT_FALSE(dialog_->NextPushButton->isEnabled());
  EXPECT_FALSE(dialog_->controlsEnabled());
  // A click on a step label does nothing while the controls are off.
  QPoint at = dialog_->Step2Label->mapTo(dialog_, dialog_->Step2Label->rect().center());
  QMouseEvent release(QEvent::MouseButtonRelease, at, dialog_->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(dialog_, &release);
  EXPECT_EQ(dialog_->currentStep(), 1);
}

TEST(DetailsTest, TheRecommendationByProgressAndStatus) {
  // Rows: progress Queued..Forced; columns Clean, Dangerous, Expired,
  // Unknown; the number is the text's.
  const int want[6][4] = {{0, 1, 4, 4}, {0, 1, 2, 2}, {0, 1, 3, 3},
                          {0, 1, 4, 4}, {0, 1, 4, 4}, {0, 1, 4, 4}};
  const char* starts[] = {"<font color=\"green\">No malicious programs",
                          "<font color=\"red\">Malicious programs",
                          "Analysis of the snapshot is in progress.",
                          "No analysis has been performed for the snapshot. Please recheck",
                          "No analysis has been performed for the snapshot. Please wait"};
  for (int p = 1; p <= 6; ++p)
    for (int s = 1; s <= 4; ++s)
      EXPECT_TRUE(gui::DetailsWidget::recommendation(p, s).startsWith(starts[want[p - 1][s - 1]]))
          << p << " " << s;
  EXPECT_TRUE(gui::DetailsWidget::recommendation(0, 1).isEmpty());
  EXPECT_TRUE(gui::DetailsWidget::recommendation(1, 5).isEmpty());
  EXPECT_TRUE(gui::DetailsWidget::recommendation(2, 4).contains("malicious  programs"));
}

TEST_F(RestoreTest, TheDetailsShowTheChosenSnapshotAndItsMalwareOnly) {
  model_->dangerous[u"s9"] = 2;
  OpenAndSettle();
  gui::DetailsWidget* d = dialog_->detailsWidget();
  // Row 1 (s7, clean) is selected: no malware table.
  dialog_->NextPushButton->click();
  ASSERT_EQ(dialog_->currentStep(), 2);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->SnapshotIdLabel->text(), "s7");
  EXPECT_TRUE(d->DescriptionLabel->text().contains("color=\"green\""));
  EXPECT_FALSE(d->TitleTableLabel->isVisible());
  EXPECT_FALSE(d->MalwaresTableView->isVisible());
  // The analysis page's selection does not move the shown snapshot.
  analysis()->SnapshotsTableWidget->selectRow(0);
  d->updateSnapshot();
  EXPECT_EQ(d->SnapshotIdLabel->text(), "s7");
  EXPECT_EQ(dialog_->instructionWidget()->currentSnapshot(), 0);  // the hidden page follows
  // Back, the dangerous one, Next: its two detections.
  dialog_->BackPushButton->click();
  analysis()->SnapshotsTableWidget->selectRow(0);
  dialog_->NextPushButton->click();
  EXPECT_EQ(d->SnapshotIdLabel->text(), "s9");
  EXPECT_EQ(d->CountMalwaresLabel->text(), "2 file(s)");
  EXPECT_EQ(d->StatusSnapshotScanLabel->text(), "Dangerous. Malware detected in the snapshot.");
  EXPECT_TRUE(d->DescriptionLabel->text().contains("color=\"red\""));
  EXPECT_TRUE(d->MalwaresTableView->isVisible());
  QAbstractItemModel* m = d->MalwaresTableView->model();
  ASSERT_EQ(m->rowCount(), 2);
  EXPECT_EQ(m->headerData(0, Qt::Horizontal).toString(), "Type");
  EXPECT_EQ(m->headerData(2, Qt::Horizontal).toString(), "Location");
  EXPECT_EQ(m->index(0, 0).data().toString(), "Trojan");
  EXPECT_EQ(m->index(0, 1).data().toString(), "Win32.Bad");
  EXPECT_TRUE(m->index(0, 2).data().toString().startsWith("C:\\bad"));
  EXPECT_FALSE(m->index(0, 2).data(Qt::DecorationRole).value<QIcon>().isNull());
  EXPECT_EQ(d->MalwaresTableView->columnWidth(2), 520);
}

TEST_F(RestoreTest, TheWizardsButtonsHeaderStepsCloseAndPosition) {
  int x = -1, y = -1;
  settings_->restoreWindowPosition(x, y);
  ASSERT_EQ(x, 0);
  OpenAndSettle();
  // The first opening is centred and stored.
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  settings_->restoreWindowPosition(x, y);
  // Centred by the frame it had before it was first shown.
  EXPECT_NEAR(x, area.x() + (area.width() - dialog_->frameGeometry().width()) / 2, 8);
  EXPECT_NEAR(y, area.y() + (area.height() - dialog_->frameGeometry().height()) / 2, 8);
  EXPECT_EQ(dialog_->size(), QSize(808, 630));
  EXPECT_EQ(dialog_->windowTitle(), "Start Full Restore Wizard");
  struct Step {
    bool print, skip, check, back;
    const char* next;
    const char* header;
  } steps[] = {{false, true, true, false, "Next", "rst_step1.png"},
               {false, false, false, true, "Next", "rst_step2.png"},
               {true, false, false, true, "Restore", "rst_step3.png"}};
  QLabel* labels[] = {dialog_->Step1Label, dialog_->Step2Label, dialog_->Step3Label};
  const char* names[] = {"ANALYZE SYSTEM", "VIEW DETAILS", "START RESTORE"};
  auto expectStep = [&](int n) {
    SCOPED_TRACE(n);
    const Step& s = steps[n - 1];
    EXPECT_EQ(dialog_->currentStep(), n);
    EXPECT_EQ(dialog_->PrintPushButton->isVisible(), s.print);
    EXPECT_EQ(dialog_->SkipPushButton->isVisible(), s.skip);
    EXPECT_EQ(dialog_->CheckPushButton->isVisible(), s.check);
    EXPECT_EQ(dialog_->BackPushButton->isVisible(), s.back);
    EXPECT_EQ(dialog_->NextPushButton->text(), s.next);
    EXPECT_TRUE(dialog_->RstHeaderWidget->styleSheet().contains(s.header));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(labels[i]->text(), QStringLiteral("<font color=\"%1\">%2</font>")
                                       .arg(i + 1 == n ? "black" : "gray", names[i]));
    QWidget* pages[] = {analysis(), dialog_->detailsWidget(), dialog_->instructionWidget()};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pages[i]->isVisible(), i + 1 == n);
    if (const char* dir = std::getenv("VYK_GUI_SHOTS"))
      dialog_->grab().save(QStringLiteral("%1/restore-step%2.png").arg(dir).arg(n));
  };
  expectStep(1);
  // A click on the label two steps away moves one step.
  auto clickLabel = [&](QLabel* l) {
    QPoint at = l->mapTo(dialog_, l->rect().center());
    EXPECT_EQ(dialog_->stepAt(at), l == dialog_->Step1Label ? 1 : l == dialog_->Step2Label ? 2 : 3);
    QMouseEvent release(QEvent::MouseButtonRelease, at, dialog_->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog_, &release);
  };
  clickLabel(dialog_->Step3Label);
  expectStep(2);
  dialog_->NextPushButton->click();
  expectStep(3);
  clickLabel(dialog_->Step1Label);
  expectStep(2);
  dialog_->BackPushButton->click();
  expectStep(1);

  // Closing while no analysis runs hides the dialog; it stays alive.
  dialog_->ClosetDlgPushButton->click();
  EXPECT_FALSE(dialog_->isVisible());
  // Opened again at the stored place, at step 1 with a fresh analysis.
  host_->control("snapscan hold");
  NewCalls();
  global()->showFullRestoreWizard();
  // The saved results stand; a recheck of the newest runs a scan.
  ASSERT_TRUE(SpinUntil([&] { return Settled(); }));
  expectStep(1);
  EXPECT_EQ(dialog_->pos(), QPoint(x, y));
  analysis()->SnapshotsTableWidget->selectRow(0);
  dialog_->CheckPushButton->click();
  ASSERT_TRUE(analysis()->isScanning());
  // Closing during the analysis asks; No keeps it running.
  bool asked = false;
  Answer([&](QWidget* w) {
    asked = true;
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Are you sure you want to stop the current operation?");
    box->button(QMessageBox::No)->click();
  });
  dialog_->close();
  ASSERT_TRUE(SpinUntil([&] { return asked; }));
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_TRUE(analysis()->isScanning());
  EXPECT_EQ(vyk::test::count_of(vyk::test::read_all(log_), "\"CancelQuickScanOnSnapshot\""), 0);
  // Yes stops it: one cancel, the wizard finishes hidden in state 1.
  Answer([&](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  dialog_->close();
  ASSERT_TRUE(SpinUntil([&] { return !dialog_->isVisible(); }));
  EXPECT_TRUE(app()->controlState()->isFullRestoreRunning());
  EXPECT_FALSE(dialog_->ClosetDlgPushButton->isEnabled());
  ASSERT_TRUE(SpinUntil([&] { return !app()->controlState()->isFullRestoreRunning(); }));
  EXPECT_TRUE(dialog_->ClosetDlgPushButton->isEnabled());
  EXPECT_EQ(vyk::test::count_of(vyk::test::read_all(log_), "\"CancelQuickScanOnSnapshot\""), 1);
}

TEST_F(RestoreTest, InstructionsByTheInstallersLastUpdateAndTheirPrint) {
  model_->dangerous[u"s9"] = 0;
  // Installed at 8 ms: s9 (9) and s7 (7) on either side.
  Reg("set 'HKLM\\SOFTWARE\\Karvesto\\VYK3\\Installer' LastUpdate SZ '8'");
  OpenAndSettle();
  gui::InstructionWidget* w = dialog_->instructionWidget();
  const struct {
    int row;
    bool normal;
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    analysis()->SnapshotsTableWidget->selectRow(c.row);
    dialog_->NextPushButton->click();
    dialog_->NextPushButton->click();
    ASSERT_EQ(dialog_->currentStep(), 3);
    QString text = w->InstructionText->toPlainText();
    EXPECT_TRUE(text.contains("Step by Step Instructions:")) << text.toStdString();
    EXPECT_TRUE(
        text.contains(QStringLiteral("to a snapshot \"%1\" from \"%2\" created at")
                          .arg(c.row == 0 ? "nine" : "seven", c.row == 0 ? "prov" : "other")))
        << text.toStdString();
    EXPECT_EQ(
        text.contains("Note: Proper version of Karvesto Bastionel 2011 has not been installed"),
        !c.normal);
    EXPECT_EQ(text.contains("You will install Karvesto Bastionel 2011 again."), !c.normal);
    EXPECT_EQ(text.contains("will start after the restore finishes"), c.normal);
    if (const char* dir = std::getenv("VYK_GUI_SHOTS"))
      dialog_->grab().save(QStringLiteral("%1/restore-instructions-%2.png").arg(dir).arg(c.row));
    dialog_->BackPushButton->click();
    dialog_->BackPushButton->click();
  }
  // Printed to a PDF file.
  QPrinter printer(QPrinter::HighResolution);
  std::string pdf = (root_ / "instructions.pdf").string();
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(QString::fromStdString(pdf));
  w->print(&printer);
  std::string text;
  if (vyk::test::sh("command -v pdftotext >/dev/null") == 0) {
    ASSERT_EQ(vyk::test::sh("pdftotext '" + pdf + "' -", &text), 0) << text;
    EXPECT_NE(text.find("Step by Step Instructions:"), std::string::npos) << text;
  } else {
    ADD_FAILURE() << "pdftotext missing";
  }
  // A cancelled print dialog prints nothing.
  Answer([](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
  dialog_->PrintPushButton->click();
}

TEST(RestoreCommandTest, TheTemplateSplitIntoProgramAndArguments) {
  const struct {
    const char* templ;
    const char* id;
    bool ok;
    const char* program;
    QStringList args;
  } cases[] = {
      {"C:\\Program Files\\Prov\\vss.exe /restore %1",
       "{a b}",
       true,
       "C:\\Program Files\\Prov\\vss.exe",
       {"/restore", "{a b}"}},
      {"prov.exe %1", "x", false, "", {}},
      {"prov.exe /restore id", "x", false, "", {}},
      {"prov.exe /restore /id=%1", "x y", true, "prov.exe", {"/restore", "/id=x y"}},
      {"prov.exe /r %1", "bad\nid", false, "", {}},
      {"prov.exe /r %1", "a;rm -rf /", true, "prov.exe", {"/r", "a;rm -rf /"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    auto cmd = gui::restoreCommand(QString::fromUtf8(c.templ), QString::fromUtf8(c.id));
    ASSERT_EQ(cmd.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(cmd->program, c.program);
    EXPECT_EQ(cmd->arguments, c.args);
  }
}

TEST_F(RestoreTest, RestoreRunsTheProvidersCommandWithTheIdAsOneArgument) {
  std::string out = RegisterProvider("prov", "Snap Provider");
  // The provider's snapshot id holds blanks.
  {
    SAFEARRAY* p = SafeArrayCreateVector(VT_BSTR, 0, 1);
    SAFEARRAY* s = SafeArrayCreateVector(VT_BSTR, 0, 1);
    SAFEARRAY* d = SafeArrayCreateVector(VT_I8, 0, 1);
    SAFEARRAY* n = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG i = 0;
    Variant prov = Variant::bstr(u"prov"), id = Variant::bstr(u"{snap one} two"),
            name = Variant::bstr(u"Monday");
    int64_t date = 1700000000000;
    SafeArrayPutElement(p, &i, prov->bstrVal);
    SafeArrayPutElement(s, &i, id->bstrVal);
    SafeArrayPutElement(d, &i, &date);
    SafeArrayPutElement(n, &i, name->bstrVal);
    host_->setAnswer("QuerySnapshots",
                     {Variant::array(p), Variant::array(s), Variant::array(d), Variant::array(n)});
  }
  OpenAndSettle();
  ASSERT_EQ(analysis()->snapshots().size(), 1u);
  EXPECT_EQ(analysis()->snapshots()[0].providerKey, u"Snap Provider");
  dialog_->NextPushButton->click();
  dialog_->NextPushButton->click();
  NewCalls();
  dialog_->NextPushButton->click();  // Restore
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(CallsOf("PrepareForFullRestore"), 1);
  ASSERT_TRUE(SpinUntil(
      [&] { return vyk::test::read_all(out).find("{snap one} two") != std::string::npos; }));
  EXPECT_NE(vyk::test::read_all(out).find("\n[/restore]\n[{snap one} two]\n"), std::string::npos)
      << vyk::test::read_all(out);
  EXPECT_FALSE(app()->controlState()->isFullRestoreRunning());
}

TEST_F(RestoreTest, TheRestorePagesListProvidersRunTheirCommandsAndFollowTheState) {
  auto pages = [&](int type) { return gui::createPage(type, nullptr, app()); };
  // None registered: no row, About and Configure say "Not available".
  std::unique_ptr<gui::IBasePage> settings_page(pages(11));
  auto* sp = static_cast<gui::RestoreSettingsPage*>(settings_page.get());
  sp->updateControls();
  EXPECT_EQ(sp->ProvidersListWidget->count(), 0);
  EXPECT_EQ(sp->ProvidersListWidget->currentRow(), -1);
  for (QPushButton* b : {sp->AboutProviderPushButton, sp->ConfigureProviderPushButton}) {
    EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(ReasonTip(b), "&nbsp;Not available&nbsp;");
  }
  // Listed by display name, else by key; About and Configure run.
  std::string named = RegisterProvider("prov", "Snap Provider");
  std::string bare = RegisterProvider("bare", "");
  settings_page.reset();
  app()->destroyMainRun();
  settings_.reset();
  settings_ = std::make_unique<gui::Settings>(nullptr);  // the providers are read once per store
  app()->setTestContext(mediator_.get(), settings_.get());
  app()->createMainRun();
  ASSERT_TRUE(SpinUntil([&] { return app()->mainDialog()->isVisible(); }));
  dialog_ = app()->restoreDialog();  // the new run's
  dialog_->setMessageModel(model_.get());
  settings_page.reset(pages(11));
  sp = static_cast<gui::RestoreSettingsPage*>(settings_page.get());
  sp->updateControls();
  ASSERT_EQ(sp->ProvidersListWidget->count(), 2);
  QStringList shown{sp->ProvidersListWidget->item(0)->text(),
                    sp->ProvidersListWidget->item(1)->text()};
  shown.sort();
  EXPECT_EQ(shown, (QStringList{"Snap Provider", "bare"}));
  EXPECT_TRUE(sp->AboutProviderPushButton->isEnabled());
  for (int row = 0; row < 2; ++row) {
    sp->ProvidersListWidget->setCurrentRow(row);
    sp->AboutProviderPushButton->click();
    sp->ConfigureProviderPushButton->click();
  }
  ASSERT_TRUE(SpinUntil([&] {
    return vyk::test::read_all(named).find("[/configure]") != std::string::npos &&
           vyk::test::read_all(bare).find("[/configure]") != std::string::npos;
  }));
  EXPECT_NE(vyk::test::read_all(named).find("[/about]"), std::string::npos);

  // The overview: Turn On writes 20214; while a restore is busy the Full
  // Restore button says an operation is in progress.
  host_->setFeature(20214, "0");
  app()->controlState()->refreshAll();
  std::unique_ptr<gui::IBasePage> overview_page(pages(9));
  auto* op = static_cast<gui::RestorePage*>(overview_page.get());
  op->updateControls();
  EXPECT_EQ(op->TurnRestorePushButton->text(), "Turn On");
  NewCalls();
  op->TurnRestorePushButton->click();
  std::vector<std::string> calls = NewCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find("\"ChangeProductState\""), std::string::npos);
  EXPECT_NE(calls[0].find("20214"), std::string::npos);
  EXPECT_EQ(host_->feature(20214), "1");
  app()->controlState()->refreshAll();
  op->updateControls();
  EXPECT_EQ(op->TurnRestorePushButton->text(), "Turn Off");
  EXPECT_TRUE(op->FullRestorePushButton->isEnabled());
  app()->mainDialogAction()->fullRestoreState(1);
  op->updateControls();
  EXPECT_FALSE(op->FullRestorePushButton->isEnabled());
  EXPECT_EQ(ReasonTip(op->FullRestorePushButton),
            "&nbsp;The operation is in progress. Please wait...&nbsp;");
  app()->mainDialogAction()->fullRestoreState(2);
  op->updateControls();
  EXPECT_TRUE(op->FullRestorePushButton->isEnabled());
  // The Start button opens the wizard.
  op->FullRestorePushButton->click();
  EXPECT_TRUE(SpinUntil([&] { return app()->restoreDialog()->isVisible(); }));
}

}  // namespace
