// The full scan window, its logic and its skipped-files table, in process
// on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/settings.h"
#include "gui/pages/antimalware/full_scan_options.h"
#include "gui/pages/antimalware/fullscan_errors_model.h"
#include "gui/pages/antimalware/fullscan_logic.h"
#include "gui/pages/antimalware/fullscan_window.h"
#include "gui/tests/fake_host.h"
#include "gui/tests/gui_test_support.h"
#include "gui/tests/main_run_fixture.h"
#include "gui/tests/stub_page_context.h"
#include "platform/win/paths/drives.h"
#include "tests/support/run.h"

namespace {

using gui::FailedFileEntry;
using gui::FullscanErrorsTableModel;

// Runs one test of this program again as uid 65534 with a clean
// environment (it makes its own machine folder), and expects it to pass.
void ExpectPassesAsPlainUser(const std::string& test) {
  std::string out;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int rc = vyk::test::sh(
      "env -i PATH=\"$PATH\" HOME=/tmp QT_QPA_PLATFORM=offscreen setpriv --reuid 65534 "
      "--regid 65534 --clear-groups '" +
          self + "' --gtest_filter=" + test + " 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

QString Cell(FullscanErrorsTableModel& m, int row, int column, int role = Qt::DisplayRole) {
  return m.data(m.index(row, column), role).toString();
}

TEST(FullscanErrorsTable, EmptyTableKeepsItsHeaderAndRowsShowPictureAndReason) {
  FullscanErrorsTableModel m(nullptr);
  EXPECT_EQ(m.rowCount(), 0);
  EXPECT_EQ(m.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Name");
  EXPECT_EQ(m.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Error");
  EXPECT_FALSE(m.checkable());

  // 5 has a system text, 0x7FFFABCD none; the path is shown as named.
  m.setRows({{u"C:\\a\\<b>x</b>", 5}, {u"C:\\b", 0x7FFFABCD}});
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(Cell(m, 0, 1),
            "<img src=\":/main/images/fsblocked.png\"/> C:\\a\\&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(Cell(m, 0, 1, Qt::ToolTipRole), Cell(m, 0, 1));
  EXPECT_FALSE(Cell(m, 0, 2).isEmpty());
  EXPECT_TRUE(Cell(m, 1, 2).isEmpty());
  EXPECT_TRUE(Cell(m, 0, 0).isEmpty());
  EXPECT_FALSE(m.data(m.index(0, 1), Qt::DecorationRole).isValid());

  // A second fill replaces the rows as a whole.
  m.setRows({{u"C:\\c", 2}});
  EXPECT_EQ(m.rowCount(), 1);
  EXPECT_TRUE(Cell(m, 0, 1).endsWith("C:\\c"));
}

}  // namespace

// ---------------------------------------------------------------------------
// The helpers of the logic.

namespace {

std::vector<std::u16string> U(std::initializer_list<const char16_t*> l) {
  return {l.begin(), l.end()};
}

TEST(FullScanHelpers, ExtensionListsFollowTheChosenClasses) {
  struct Case {
    bool programs, documents, archives, custom;
    const char* text;
    std::vector<std::u16string> in, out;  // some entries that must be in or out
    bool empty;
  } cases[] = {
      {true, true, false, false, "", U({u".pif", u".doc", u".exe"}), U({u".zip"}), false},
      {false, false, true, false, "", U({u".arj", u".Z", u".z", u".tar.gz"}), U({u".exe"}), false},
      {false, false, false, true, " .abc , .de f,x", U({u".abc", u".def"}), U({u"x"}), false},
      {false, false, false, true, "", {}, {}, true},
      {false, false, false, false, ".abc", {}, {}, true},
      {false, false, false, true, " , ", {}, {}, true},
  };
  for (const Case& c : cases) {
    auto got = gui::fullScanExtensions(c.programs, c.documents, c.archives, c.custom,
                                       QString::fromUtf8(c.text));
    EXPECT_EQ(got.empty(), c.empty) << c.text;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "duplicates";
    for (const auto& e : c.in) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end());
    for (const auto& e : c.out) EXPECT_EQ(std::find(got.begin(), got.end(), e), got.end());
  }
  // The pattern of Programs and Documents takes both ends.
  QRegularExpression re(QString::fromStdU16String(
      extensionsPattern(gui::fullScanExtensions(true, true, false, false, QString()))));
  EXPECT_TRUE(re.match("a.pif").hasMatch());
  EXPECT_TRUE(re.match("b.doc").hasMatch());
  EXPECT_FALSE(re.match("c.zip").hasMatch());
}

TEST(FullScanHelpers, TargetsSortFoldersWithTheirBackslashAndGatherFiles) {
  auto t = gui::fullScanTargets(U({u"D:\\b", u"C:\\", u"D:\\b\\", u"C:\\a"}),
                                U({u"C:\\z.txt", u"C:\\y.exe", u"C:\\z.txt"}));
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].path, u"C:\\");
  EXPECT_EQ(t[1].path, u"C:\\a\\");
  EXPECT_EQ(t[2].path, u"D:\\b\\");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t[i].kind, 1);
  EXPECT_EQ(t[3].kind, 2);
  ASSERT_EQ(t[3].entries.size(), 2u);
  EXPECT_EQ(t[3].entries[0].path, u"C:\\y.exe");
  EXPECT_EQ(t[3].entries[1].path, u"C:\\z.txt");
  EXPECT_TRUE(gui::fullScanTargets({}, {}).empty());
  EXPECT_EQ(gui::fullScanTargets({}, U({u"C:\\f"})).size(), 1u);
}

TEST(FullScanHelpers, ElapsedTimeAndPercent) {
  struct {
    int64_t s;
    const char* text;
  } times[] = {{0, "00:00:00"},     {59, "00:00:59"},       {3661, "01:01:01"},
               {86399, "23:59:59"}, {86400, "01:00:00:00"}, {3 * 86400 + 7322, "03:02:02:02"}};
  for (const auto& t : times) EXPECT_EQ(gui::fullScanElapsedText(t.s), QString(t.text)) << t.s;
  struct {
    uint64_t done, total;
    int state, percent;
  } bars[] = {{0, 0, 4, 0},        {1, 1000, 4, 1},     {450, 1000, 4, 45},  {989, 1000, 4, 99},
              {1000, 1000, 4, 99}, {1000, 1000, 5, 99}, {1000, 1000, 7, 99}, {1000, 1000, 1, 100},
              {985, 1000, 1, 100}, {970, 1000, 1, 97}};
  for (const auto& b : bars)
    EXPECT_EQ(gui::fullScanPercent(b.done, b.total, b.state), b.percent) << b.done;
}

}  // namespace

// ---------------------------------------------------------------------------
// The window over the stand-in service, a machine folder with drive C:
// and a small tree under C:\scan.

namespace {

using namespace vyk::gui_test;

using TestContext = StubPageContext;

class FullScanWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-fullscan");
    for (const char* d : {"run", "xdg", "mnt/C/scan/sub", "log"})
      std::filesystem::create_directories(root_ / d);
    std::filesystem::permissions(root_ / "xdg", std::filesystem::perms::owner_all);
    setenv("VYK_ROOT", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
    for (int i = 0; i < 20; ++i)
      std::ofstream(root_ / "mnt/C/scan" / (i % 2 ? "sub" : ".") /
                    ("f" + std::to_string(i) + ".txt"))
          << "data " << i;
    log_ = (root_ / "calls.jsonl").string();
    host_ = std::make_unique<FakeHost>(FakeHost::Options{"", "", log_});
    ASSERT_EQ(host_->start(), S_OK);
    mediator_ = std::make_unique<gui::HostApiMediator>(true);
    ASSERT_TRUE(mediator_->isConnected());
    handler_ = std::make_unique<gui::HostApiCBHandler>();
    mediator_->bindCallbackHandler(handler_.get());
    settings_ = std::make_unique<gui::Settings>(nullptr);
    settings_->setScanAllDisks(false);
    settings_->setScanExternalDisks(false);
    settings_->setFullScanFileList({{u"C:\\scan", true, 2}});
    settings_->setScanSelectedDisks(true);
    messages_ = std::make_unique<gui::ApplicationMessageModel>();
    ctx_.host = mediator_.get();
    ctx_.settings_store = settings_.get();
    ctx_.messages = messages_.get();
  }
  void TearDown() override {
    window_.reset();
    messages_.reset();
    mediator_->bindCallbackHandler(nullptr);
    mediator_.reset();
    handler_.reset();
    settings_.reset();
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Open() {
    gui::FullScanSeams seams;
    seams.drives = [](auto& fixed, auto& other) {
      fixed = {u"C:"};
      other.clear();
    };
    seams.repair = [this](const gui::t_vec_messids& ids) { repaired_ = ids; };
    window_ = std::make_unique<gui::FullScanWindow>(nullptr, &ctx_, std::move(seams));
    window_->runFirst();
    ASSERT_TRUE(SpinUntil(
        [&] { return window_->isVisible() && logic()->openPane() == 0 && !logic()->animating(); }));
  }
  gui::FullScanLogic* logic() { return window_->logic(); }
  template <class T>
  T* w(const char* name) {
    T* p = window_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  QString Text(const char* name) { return w<QLabel>(name)->text(); }
  QPushButton* Action() { return w<QPushButton>("FSActionPushButton"); }
  std::vector<std::string> Calls(const char* method) {
    std::vector<std::string> out;
    std::istringstream in(vyk::test::read_all(log_));
    for (std::string l; std::getline(in, l);)
      if (l.find(std::string("\"method\":\"") + method + "\"") != std::string::npos)
        out.push_back(l);
    return out;
  }
  void StartAndFinish() {
    Action()->click();
    ASSERT_TRUE(
        SpinUntil([&] { return logic()->scanState() == 1 && logic()->marker() >= 0; }, 20000));
  }
  // A detection of a full scan that started at `start`.
  std::string Detection(const char* file, int64_t start) {
    std::string content = std::string("<AvDetect><File>") + file +
                          "</File><Type>Virus</Type><Id>EICAR</Id>"
                          "<ScanDescriptors><Scan Type=\\\"d\\\" Level=\\\"3\\\" Start=\\\"" +
                          std::to_string(start) + "\\\" On=\\\"" + std::to_string(start + 5) +
                          "\\\"/></ScanDescriptors></AvDetect>";
    return host_->control("msg add {\"category\":2147483650,\"content\":\"" + content + "\"}");
  }

  std::filesystem::path root_;
  std::string log_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<gui::HostApiMediator> mediator_;
  std::unique_ptr<gui::HostApiCBHandler> handler_;
  std::unique_ptr<gui::Settings> settings_;
  std::unique_ptr<gui::ApplicationMessageModel> messages_;
  TestContext ctx_;
  std::unique_ptr<gui::FullScanWindow> window_;
  gui::t_vec_messids repaired_;
};

TEST_F(FullScanWindowTest, AccordionMovesInStepsAndIgnoresClicksWhileMovingOrOnTheOpenPane) {
  Open();
  auto panes = window_->findChildren<QWidget*>(QStringLiteral("FSConfigurationPane"));
  ASSERT_EQ(panes.size(), 1);
  EXPECT_EQ(panes[0]->height(), 317);
  auto* results = w<QPushButton>("FSResultsPushButton");
  auto* scanning = w<QPushButton>("FSScanningPushButton");
  EXPECT_EQ(scanning->y(), 115 + 285 + 35);
  EXPECT_EQ(results->y(), 115 + 285 + 70);
  // The open pane's header: nothing.
  w<QPushButton>("FSConfigurationPushButton")->click();
  EXPECT_FALSE(logic()->animating());
  // A first step of 20 px, then a click elsewhere while it moves: ignored.
  results->click();
  ASSERT_TRUE(logic()->animating());
  const int before = panes[0]->height();
  ASSERT_TRUE(SpinUntil([&] { return panes[0]->height() != before; }));
  EXPECT_EQ(before - panes[0]->height(), 20);
  scanning->click();
  ASSERT_TRUE(SpinUntil([&] { return !logic()->animating(); }));
  EXPECT_EQ(logic()->openPane(), 2);
  EXPECT_TRUE(w<QWidget>("FSResultsPane")->isVisible());
  EXPECT_FALSE(panes[0]->isVisible());
  EXPECT_EQ(w<QWidget>("FSResultsPane")->height(), 317);
  EXPECT_TRUE(w<QPushButton>("FSExpandButtons3")->isVisible());
  EXPECT_FALSE(w<QPushButton>("FSCollapseButtons3")->isVisible());
  // Escape leaves the window as it is.
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(ctx_.quits, 0);
}

TEST_F(FullScanWindowTest, ConfigurationIsKeptInTheSettingsAndDisablesStartWithoutAreasOrTypes) {
  Open();
  EXPECT_TRUE(Action()->isEnabled());
  EXPECT_EQ(Text("SelectedDisksInfoLabel"), "Total 0 files and 1 folders selected");
  w<QRadioButton>("HighSensitivityRadioButton")->click();
  EXPECT_EQ(settings_->sensitivityMode(), 3);
  w<QRadioButton>("CheckSpecifiedFilesRadioButton")->click();
  EXPECT_FALSE(settings_->allScan());
  EXPECT_TRUE(w<QCheckBox>("ProgramsCheckBox")->isEnabled());
  // No class: no types, no start.
  for (const char* b : {"ProgramsCheckBox", "DocumentsCheckBox", "ArchivesCheckBox"})
    if (w<QCheckBox>(b)->isChecked()) w<QCheckBox>(b)->click();
  EXPECT_FALSE(Action()->isEnabled());
  // Custom with blanks: stored without them 200 ms after the last edit.
  w<QCheckBox>("CustomCheckBox")->click();
  auto* edit = w<QLineEdit>("ExtensionLineEdit");
  EXPECT_TRUE(edit->isEnabled());
  edit->setText(" .abc, .x y ");
  ASSERT_TRUE(SpinUntil([&] { return settings_->customExtsStr() == u".abc,.xy"; }));
  EXPECT_TRUE(Action()->isEnabled());
  edit->setText("  ");
  ASSERT_TRUE(SpinUntil([&] { return settings_->customExtsStr().empty(); }));
  EXPECT_FALSE(Action()->isEnabled());
  // All files again, but no area.
  w<QRadioButton>("CheckAllFilesRadioButton")->click();
  EXPECT_TRUE(Action()->isEnabled());
  w<QCheckBox>("SelectedDisksCheckBox")->click();
  EXPECT_FALSE(settings_->scanSelectedDisks());
  EXPECT_FALSE(Action()->isEnabled());
}

TEST_F(FullScanWindowTest, ScanRegistersItsThreadStopsItAndFinishesOnTheMarkerEcho) {
  settings_->setSensitivityMode(3);
  // The echo waits until the test lets it go.
  host_->control("marker hold");
  Open();
  EXPECT_EQ(Text("RootItemLabel"), "Scan not started.");
  Action()->click();
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() == 7; }, 20000));
  EXPECT_EQ(Text("RootItemLabel"), "Analyzing scan results ... ");
  EXPECT_EQ(logic()->openPane(), 1);
  auto start = Calls("StartFullScan");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("{\"vt\":19,\"value\":3}"), std::string::npos) << start[0];
  auto stop = Calls("StopFullScan");
  ASSERT_EQ(stop.size(), 1u);
  // The thread registered is the one stopped.
  auto firstArg = [](const std::string& call) {
    size_t at = call.find("\"args\":[") + 8;
    return call.substr(at, call.find('}', at) + 1 - at);
  };
  EXPECT_EQ(firstArg(start[0]), firstArg(stop[0]));
  auto marker = Calls("PostMarker");
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_NE(marker[0].find("\"value\":" + std::to_string(logic()->marker()) + "}"),
            std::string::npos);
  EXPECT_EQ(settings_->lastFullScan(), -1) << "written only after the echo";
  // A wrong echo changes nothing; the right one ends the scan.
  host_->fireProgress({8, 1, 1, u"", logic()->marker() + 1, u""});
  SpinFor(200);
  EXPECT_EQ(logic()->scanState(), 7);
  host_->fireProgress({8, 1, 1, u"", logic()->marker(), u""});
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() == 1; }));
  EXPECT_EQ(Text("RootItemLabel"), "Scan Finished! Malware not found.");
  EXPECT_EQ(Text("ItemsCheckedLabel"), "Files checked: 20");
  EXPECT_EQ(w<QProgressBar>("ScanProgressBar")->value(), 100);
  EXPECT_EQ(Action()->text(), "Start Scan");
  EXPECT_GT(settings_->lastFullScan(), 0);
  // Close while idle quits at once.
  window_->close();
  EXPECT_EQ(ctx_.quits, 1);
}

TEST_F(FullScanWindowTest, RefusedStartShowsTheTextAndReturnsToStartScan) {
  for (HRESULT hr : {E_ABORT, E_FAIL, E_NOTIMPL}) {
    SCOPED_TRACE(hr);
    host_->failNext("StartFullScan", hr, 1);
    if (!window_) Open();
    bool shown = false;
    Answer([&](QWidget* box) {
      shown = qobject_cast<QMessageBox*>(box) && qobject_cast<QMessageBox*>(box)->text().startsWith(
                                                     "Malware protection is temporarily disabled");
      Click(box, "Ok");
    });
    Action()->click();
    ASSERT_TRUE(SpinUntil(
        [&] { return shown && logic()->scanState() == 1 && Action()->isEnabled(); }, 20000));
    EXPECT_EQ(Action()->text(), "Start Scan");
    EXPECT_TRUE(Calls("StopFullScan").empty());
    EXPECT_TRUE(Calls("PostMarker").empty());
  }
}

TEST_F(FullScanWindowTest, OnlyThisScansDetectionsShowAndASecondStartEmptiesTheTable) {
  Open();
  StartAndFinish();
  const int64_t start = logic()->scanStartTime();
  ASSERT_GT(start, 0);
  ASSERT_EQ(Detection("C:\\scan\\f1.txt", start).rfind("error", 0), std::string::npos);
  Detection("C:\\scan\\f3.txt", start - 1000);
  ASSERT_TRUE(SpinUntil([&] { return logic()->malwareModel()->rowCount() == 1; }));
  SpinFor(300);
  EXPECT_EQ(logic()->malwareModel()->rowCount(), 1);
  EXPECT_EQ(logic()->malwareCount(), 1);
  EXPECT_TRUE(Text("RootItemLabel").contains("Malware found."));
  // Repair: only on the malware tab with malware, and hands the checked ids on.
  w<QPushButton>("FSResultsPushButton")->click();
  ASSERT_TRUE(SpinUntil([&] { return logic()->openPane() == 2 && !logic()->animating(); }));
  EXPECT_TRUE(w<QPushButton>("FSRepairPushButton")->isVisible());
  w<QPushButton>("SkippedFilesPushButton")->click();
  EXPECT_FALSE(w<QPushButton>("FSRepairPushButton")->isVisible());
  w<QPushButton>("MalwarePushButton")->click();
  EXPECT_TRUE(w<QPushButton>("FSRepairPushButton")->isVisible());
  logic()->malwareModel()->selectAllCheckBox(true);
  w<QPushButton>("FSRepairPushButton")->click();
  EXPECT_EQ(repaired_.size(), 1u);
  // A second scan drops the first one's rows.
  Action()->click();
  ASSERT_TRUE(SpinUntil([&] { return logic()->malwareModel()->rowCount() == 0; }));
  ASSERT_TRUE(
      SpinUntil([&] { return logic()->scanState() == 1 && logic()->marker() >= 0; }, 20000));
}

TEST_F(FullScanWindowTest, CloseWhileSuspendedStopsTheServiceScanOnceThenQuits) {
  // Enough files that the walk is still going when it is paused.
  for (int i = 0; i < 3000; ++i)
    std::ofstream(root_ / "mnt/C/scan/sub" / ("g" + std::to_string(i))) << i;
  Open();
  Action()->click();
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() >= 2 && Action()->isEnabled(); }, 20000));
  Action()->click();  // pause
  ASSERT_TRUE(
      SpinUntil([&] { return logic()->scanState() == 5 || logic()->scanState() == 7; }, 20000));
  if (logic()->scanState() == 7) GTEST_SKIP() << "the walk ended before the pause";
  EXPECT_EQ(Action()->text(), "Continue Scan");
  EXPECT_TRUE(logic()->scanTitle().startsWith("System Scan is Suspended ... "));
  Answer([&](QWidget* box) { Click(box, "Yes"); });
  window_->close();
  ASSERT_TRUE(SpinUntil([&] { return ctx_.quits == 1; }, 20000));
  EXPECT_EQ(Calls("StopFullScan").size(), 1u);
  EXPECT_EQ(Calls("PostMarker").size(), 1u);
  // The confirmed close stores when the scan ended.
  std::vector<std::string> finish;
  for (const std::string& c : Calls("ChangeProductState"))
    if (c.find("\"value\":[-65513]") != std::string::npos) finish.push_back(c);
  EXPECT_EQ(finish.size(), 1u);
}

// A lost echo keeps the window analysing; Close then quits at once, with
// no question, since the walk is over.
TEST_F(FullScanWindowTest, ALostEchoKeepsAnalyzingAndCloseQuitsAtOnce) {
  host_->control("marker drop");
  Open();
  Action()->click();
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() == 7; }, 20000));
  SpinFor(1500);
  EXPECT_EQ(logic()->scanState(), 7);
  EXPECT_EQ(Text("RootItemLabel"), "Analyzing scan results ... ");
  EXPECT_EQ(Calls("PostMarker").size(), 1u);
  window_->close();
  EXPECT_EQ(ctx_.quits, 1);
  SpinFor(100);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Outside trees as they come: a folder and a file named as markup (a name
// holds no "/"), a link back to its own folder, and a pause in the middle. The target shows as
// text, the paused worker opens nothing for 2 s, Continue goes on, and the link is neither walked
// nor counted.
TEST_F(FullScanWindowTest, PauseHoldsTheWalkAndMarkupAndLinkLoopsAreJustNames) {
  namespace fs = std::filesystem;
  const fs::path folder = root_ / "mnt/C/scan/<b>x";
  fs::create_directories(folder / "deep");
  const int files = 20000;
  for (int i = 0; i < files - 1; ++i)
    std::ofstream(folder / (i % 2 ? "deep" : ".") / ("g" + std::to_string(i))) << i;
  std::ofstream(folder / "<b>x.txt") << "x";
  fs::create_directory_symlink("..", folder / "deep" / "loop");
  settings_->setFullScanFileList({{u"C:\\scan\\<b>x", true, 2}});
  host_->control("marker hold");
  Open();
  bool paused = false;
  // Under load a walk can end before the pause reaches it: try again.
  for (int attempt = 0; attempt < 5 && !paused; ++attempt) {
    if (attempt > 0) {
      host_->control("marker release");
      ASSERT_TRUE(
          SpinUntil([&] { return logic()->scanState() == 1 && Action()->isEnabled(); }, 20000));
      host_->control("marker hold");
    }
    Action()->click();
    ASSERT_TRUE(
        SpinUntil([&] { return logic()->scanState() >= 2 && Action()->isEnabled(); }, 20000));
    Action()->click();
    ASSERT_TRUE(
        SpinUntil([&] { return logic()->scanState() == 5 || logic()->scanState() == 7; }, 20000));
    paused = logic()->scanState() == 5;
  }
  ASSERT_TRUE(paused) << "every walk ended before its pause";
  EXPECT_EQ(Action()->text(), "Continue Scan");
  EXPECT_TRUE(logic()->scanTitle().startsWith("System Scan is Suspended ... "));
  const QString root = Text("RootItemLabel");
  EXPECT_TRUE(root.startsWith("System Scan is Suspended ... C:\\scan\\&lt;b&gt;x\\"))
      << root.toStdString();
  EXPECT_FALSE(root.contains("<b>")) << root.toStdString();
  EXPECT_EQ(w<QLabel>("CurrentItemLabel")->textFormat(), Qt::PlainText);

  FileListCounterProgress before, after;
  logic()->counter().getProgress(before);
  SpinFor(2000);
  logic()->counter().getProgress(after);
  EXPECT_EQ(after.filesDone, before.filesDone);
  EXPECT_EQ(after.state, 5);
  EXPECT_LT(after.filesDone, files);

  Action()->click();  // continue
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() == 7; }, 60000));
  host_->control("marker release");
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() == 1; }, 20000));
  EXPECT_EQ(Text("ItemsCheckedLabel"), QString("Files checked: %1").arg(files));
  EXPECT_EQ(Text("RootItemLabel"), "Scan Finished! Malware not found.");
  EXPECT_EQ(logic()->errorCount(), 0);
}

// A tree of 100,000 files: every file checked once, nothing skipped, one
// start and one stop in the service, and the window finishes on the echo.
TEST_F(FullScanWindowTest, AHundredThousandFilesAreCheckedOnce) {
  const int folders = 200, per_folder = 500;
  for (int d = 0; d < folders; ++d) {
    const std::filesystem::path dir = root_ / "mnt/C/scan/big" / ("d" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int f = 0; f < per_folder; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
  }
  settings_->setFullScanFileList({{u"C:\\scan\\big", true, 2}});
  Open();
  Action()->click();
  ASSERT_TRUE(
      SpinUntil([&] { return logic()->scanState() == 1 && logic()->marker() >= 0; }, 240000));
  EXPECT_EQ(Text("ItemsCheckedLabel"), QString("Files checked: %1").arg(folders * per_folder));
  EXPECT_EQ(Text("RootItemLabel"), "Scan Finished! Malware not found.");
  EXPECT_EQ(logic()->errorCount(), 0);
  EXPECT_EQ(Calls("StartFullScan").size(), 1u);
  EXPECT_EQ(Calls("StopFullScan").size(), 1u);
}

// Files a plain user cannot read: listed as skipped with access denied,
// but only once the service's echo has come (and 1 s after it), and not
// when the file is a detection of this scan. Run as uid 65534: root reads
// everything.
TEST_F(FullScanWindowTest, UnreadableFilesOfAPlainUserAreSkippedAfterTheEcho) {
  if (::getuid() == 0)
    return ExpectPassesAsPlainUser(
        "FullScanWindowTest.UnreadableFilesOfAPlainUserAreSkippedAfterTheEcho");
  namespace fs = std::filesystem;
  for (const char* name : {"locked.txt", "detected.txt"}) {
    std::ofstream(root_ / "mnt/C/scan" / name) << "secret";
    fs::permissions(root_ / "mnt/C/scan" / name, fs::perms::none);
  }
  host_->control("marker hold");
  Open();
  Action()->click();
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() == 7; }, 20000));
  // Held back while the service may still report them as detections.
  SpinFor(300);
  EXPECT_EQ(logic()->errorsModel()->rowCount(), 0);
  ASSERT_EQ(Detection("C:\\\\scan\\\\detected.txt", logic()->scanStartTime()).rfind("error", 0),
            std::string::npos);
  host_->control("marker release");
  ASSERT_TRUE(SpinUntil([&] { return logic()->scanState() == 1; }, 20000));
  ASSERT_TRUE(SpinUntil([&] { return logic()->errorsModel()->rowCount() > 0; }, 30000));
  SpinFor(300);
  std::string rows;
  for (const FailedFileEntry& e : logic()->errorRows())
    rows += QString::fromStdU16String(e.path).toStdString() + " " + std::to_string(e.error) + "\n";
  ASSERT_EQ(logic()->errorRows().size(), 1u) << rows;
  EXPECT_EQ(logic()->errorRows()[0].path, u"C:\\scan\\locked.txt");
  EXPECT_EQ(logic()->errorRows()[0].error, 5);
  EXPECT_EQ(Text("ItemsCheckedLabel"), "Files checked: 22");
  EXPECT_TRUE(Text("CountSkippedLabel").startsWith("<a href=\"fserror\"><b>1</b></a>"))
      << Text("CountSkippedLabel").toStdString();
}

}  // namespace

namespace {

TEST(FullScanOptionsDialog, ChoicesCancelAndEscape) {
  using vyk::gui_test::Answer;
  struct Case {
    const char* button;  // null: Cancel; "esc": the Escape key
    int result, choice;
  } cases[] = {{"MyFilesOnlyLinkButton", 1, 2},
               {"AllFilesLinkButton", 1, 1},
               {nullptr, 0, 0},
               {"esc", 0, 0}};
  for (const Case& c : cases) {
    gui::FullScanOptions d(nullptr);
    EXPECT_EQ(d.windowTitle(), "Full Scan Options");
    EXPECT_EQ(d.HeaderLabel->text(), "Choose which files to check");
    // Root is an administrator: no shield.
    EXPECT_TRUE(d.AllFilesLinkButton->icon().isNull());
    Answer([&](QWidget* w) {
      auto* dlg = static_cast<gui::FullScanOptions*>(w);
      if (!c.button)
        dlg->ButtonBox->button(QDialogButtonBox::Cancel)->click();
      else if (std::string(c.button) == "esc")
        QTest::keyClick(dlg, Qt::Key_Escape);
      else
        dlg->findChild<QPushButton*>(c.button)->click();
    });
    EXPECT_EQ(d.exec(), c.result) << (c.button ? c.button : "cancel");
    EXPECT_EQ(d.choice(), c.choice);
  }
  gui::SelectFilesOptions s(nullptr);
  // VYK_KEEP_SHOTS=FOLDER keeps the dialog's picture for a look.
  if (const char* keep = std::getenv("VYK_KEEP_SHOTS")) {
    gui::FullScanOptions d(nullptr);
    d.show();
    d.grab().save(QString::fromLocal8Bit(keep) + "/options.png");
    s.show();
    s.grab().save(QString::fromLocal8Bit(keep) + "/select-files-options.png");
  }
  EXPECT_EQ(s.windowTitle(), "Select files options");
  EXPECT_EQ(s.HeaderLabel->text(), "Choose which files to add");
  EXPECT_EQ(s.ButtonBox->button(QDialogButtonBox::Cancel)->text(), "Cancel");
}

}  // namespace

// ---------------------------------------------------------------------------
// The main window's Full Scan for a user who is not an administrator, with
// UAC on: it asks whose files to scan. Run as uid 65534.

namespace {

using namespace vyk::gui_test;

class FullScanActionTest : public MainRunTest {};

TEST_F(FullScanActionTest, APlainUserChoosesWhoseFilesAndAllUsersGoesThroughTheElevator) {
  if (::getuid() == 0)
    return ExpectPassesAsPlainUser(
        "FullScanActionTest.APlainUserChoosesWhoseFilesAndAllUsersGoesThroughTheElevator");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const DWORD on = 1;
  RegSetValueExW(k, u"EnableLUA", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  RegCloseKey(k);
  const std::string record = (root_ / "elevated").string(), helper = (root_ / "elevator").string();
  vyk::test::write_all(helper, "#!/bin/sh\necho \"$@\" >> '" + record + "'\nexit 0\n");
  ::chmod(helper.c_str(), 0755);
  {
    QSettings ini(settings_->hostFilePath(), QSettings::IniFormat);
    ini.setValue("Preference/Elevator", QString::fromStdString(helper));
  }
  settings_->sync();
  ASSERT_EQ(settings_->elevator().toStdString(), helper);

  // Cancel starts nothing.
  bool asked = false;
  Answer([&](QWidget* w) {
    auto* d = qobject_cast<gui::FullScanOptions*>(w);
    ASSERT_NE(d, nullptr);
    asked = true;
    d->ButtonBox->button(QDialogButtonBox::Cancel)->click();
  });
  global()->startFullScan();
  EXPECT_TRUE(asked);
  SpinFor(500);
  EXPECT_FALSE(std::filesystem::exists(record));

  // All users: the window starts elevated.
  Answer([&](QWidget* w) {
    auto* d = qobject_cast<gui::FullScanOptions*>(w);
    ASSERT_NE(d, nullptr);
    d->AllFilesLinkButton->click();
  });
  global()->startFullScan();
  ASSERT_TRUE(SpinUntil([&] { return std::filesystem::exists(record); }));
  SpinFor(200);
  EXPECT_EQ(vyk::test::read_all(record),
            QCoreApplication::applicationFilePath().toStdString() + " /FULLSCAN\n");
}

}  // namespace
