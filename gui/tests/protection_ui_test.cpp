// The Virtual Mode pages, the additional partitions dialog and the file
// list editor in the main run against the stand-in service.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <map>

#include "gui/frame/item_delegates.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/table_view.h"
#include "gui/pages/protection/file_list.h"
#include "gui/pages/protection/list_files.h"
#include "gui/pages/protection/machine_picker.h"
#include "gui/pages/protection/partitions_dialog.h"
#include "gui/pages/protection/virtual_pages.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/tests/main_run_fixture.h"
#include "tests/support/com.h"
#include "tests/support/file_faults.h"

namespace {

using namespace vyk::gui_test;

class ProtectionUiTest : public MainRunTest {
 protected:
  template <class Page>
  Page* page(int type) {
    auto* p = dynamic_cast<Page*>(app()->mainDialog()->pageFor(type));
    EXPECT_NE(p, nullptr);
    p->updateControls();
    return p;
  }
  // Every call since the last look, unfiltered.
  std::vector<std::string> AllCalls() {
    std::string all = vyk::test::read_all(log_);
    std::vector<std::string> out;
    std::string line;
    for (size_t i = all_seen_; i < all.size(); ++i) {
      if (all[i] != '\n')
        line += all[i];
      else
        out.push_back(std::exchange(line, {}));
    }
    all_seen_ = all.size();
    return out;
  }
  static std::vector<std::string> Matching(const std::vector<std::string>& calls,
                                           const char* method) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.find(std::string("\"") + method + "\"") != std::string::npos) out.push_back(c);
    return out;
  }
  // Runs a Python script with arguments; its output.
  std::string Python(const char* code, const std::vector<std::string>& args = {}) {
    std::string script = (root_ / "check.py").string();
    std::ofstream(script) << code;
    std::string cmd = "python3 " + script;
    for (const std::string& a : args) cmd += " '" + a + "'";
    return vyk::test::run_command(cmd);
  }
  // A section of the settings file as configparser reads it ("key=value"
  // lines, the values' doubled backslashes undone).
  std::string Ini(const char* section) {
    SpinFor(300);  // the settings reach their file from the event loop
    return Python(R"(import configparser, sys
c = configparser.RawConfigParser()
c.optionxform = str
c.read(sys.argv[1])
for k, v in c[sys.argv[2]].items(): print(k + '=' + v.replace('\\\\', '\\'))
)",
                  {settings_->hostFilePath().toStdString(), section});
  }
  // With VYK_KEEP_SHOTS set, the window's picture lands there to be looked at.
  static void Shot(QWidget* w, const char* name) {
    if (const char* folder = getenv("VYK_KEEP_SHOTS"))
      w->grab().save(QString("%1/%2.png").arg(folder, name));
  }
  size_t all_seen_ = 0;
};

TEST_F(ProtectionUiTest, OverviewPageFollowsTheModeAndAsksBeforeStartingWithWindows) {
  auto* p = page<gui::VirtualSystemPage>(6);
  const std::string session =
      "All changes to your system, malicious and/or unintended, will be removed at restart of your "
      "computer. To save "
      "changes, use File Manager.";
  const std::string always =
      "All changes to your system, including any documents you work on, will be removed each time "
      "your computer is "
      "restarted unless saved via File Manager.";
  const std::string saved =
      "All changes to your system, including any documents you work on, will be saved at restart "
      "of your computer. "
      "To save changes immediately, use File Manager.";
  const struct {
    const char *lock, *on, *action;
    const char* button;
    bool green;
    std::string sentence;  // empty: hidden
  } rows[] = {
      {"0", "0", "0", "Start Virtual Mode", false, ""},
      {"1", "0", "0", "Stop Virtual Mode", true, session},
      {"0", "1", "2", "Stop Virtual Mode", true, always},
      {"1", "1", "0", "Stop Virtual Mode", true, session},
      {"1", "0", "1", "Stop Virtual Mode", true, saved},
      {"0", "1", "1", "Stop Virtual Mode", true, saved},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.lock) + r.on + r.action);
    host_->setFeature(20102, r.lock);
    host_->setFeature(20100, r.on);
    host_->setFeature(20106, r.action);
    Refresh();
    p->updateControls();
    EXPECT_EQ(p->StartVirtualSytemPushButton->text().toStdString(), r.button);
    EXPECT_EQ(p->StartVirtualSytemPushButton->styleSheet().contains("rgba(58, 132, 30"), r.green);
    EXPECT_EQ(p->StartVirtualSytemPushButton->styleSheet().contains("rgba(193, 52, 48"), !r.green);
    EXPECT_EQ(p->StatusProtectionLabel->isHidden(), r.sentence.empty());
    Shot(p, (std::string("overview-") + r.lock + r.on + r.action).c_str());
    if (!r.sentence.empty()) {
      EXPECT_EQ(p->StatusProtectionLabel->text().toStdString(),
                "<font color=\"#cc0000\">Warning: </font><font color=\"#404040\">" + r.sentence +
                    "</font>");
    }
  }
  host_->setFeature(20102, "0");
  host_->setFeature(20100, "0");
  host_->setFeature(20101, "0");
  Refresh();
  p->updateControls();

  // Ticking "Start Virtual Mode when I start Windows": the warning; Cancel
  // leaves the box unticked and calls nothing.
  ASSERT_EQ(p->EnableBastionelCheckBox->text().toStdString(),
            "Start Virtual Mode when I start Windows");
  QString title;
  Answer([&](QWidget* w) {
    title = w->windowTitle();
    EXPECT_NE(w->findChild<QCheckBox*>("DontshowDialogCheckBox"), nullptr);
    Click(w, "Cancel");
  });
  p->EnableBastionelCheckBox->click();
  EXPECT_EQ(title.toStdString(), "Start Virtual Mode");
  EXPECT_FALSE(p->EnableBastionelCheckBox->isChecked());
  for (const std::string& c : NewCalls())
    EXPECT_EQ(c.find("SetProtectionStatus"), std::string::npos) << c;

  // Ok: SetProtectionStatus (1, 0, null, 0) and the progress window of
  // kind 2.
  Answer([&](QWidget* w) { Click(w, "Ok"); });
  p->EnableBastionelCheckBox->click();
  std::vector<std::string> calls = Matching(NewCalls(), "SetProtectionStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0],
      R"({"method":"SetProtectionStatus","args":[{"vt":3,"value":1},{"vt":3,"value":0},{"vt":8,"value":null},{"vt":3,"value":0}]})");
  EXPECT_EQ(app()->progressWin()->operationKind(), 2);
  EXPECT_TRUE(p->EnableBastionelCheckBox->isChecked());
  SpinUntil([&] { return !app()->progressWin()->isVisible(); });
}

TEST_F(ProtectionUiTest, SettingsPageWritesOnlyWhatChanged) {
  host_->setFeature(20114, "20");
  host_->setFeature(20113, "0");
  host_->setFeature(20106, "2");
  host_->setFeature(20200, "0");
  host_->setFeature(20215, "1");
  Refresh();
  auto* p = page<gui::VirtualSettingsPage>(8);
  QPushButton* apply = p->VirtialModeApplyPushButton;
  const QString plain = apply->styleSheet();
  // A cached 2 is a drop; the trust pair (0, 1) checks system services.
  EXPECT_TRUE(p->DropAllChangesButton->isChecked());
  EXPECT_EQ(p->DropAllChangesButton->text().toStdString(), "Drop all changes (Recommended)");
  EXPECT_TRUE(p->TrustSystemServiceRadioButton->isChecked());
  EXPECT_EQ(p->PercentFreeDiskSpinBox->value(), 20);
  EXPECT_FALSE(apply->styleSheet().contains("editing.png"));
  // Every control of the page gets the height it asks for: squeezed, the
  // two lines of the wipe check box are drawn over each other.
  for (QAbstractButton* w : p->findChildren<QAbstractButton*>()) {
    if (w->isVisible()) {
      EXPECT_GE(w->height(), w->sizeHint().height()) << w->objectName().toStdString();
    }
  }

  // Unchanged: Apply writes nothing but refreshes.
  NewCalls();
  AllCalls();
  apply->click();
  EXPECT_TRUE(Matching(NewCalls(), "ChangeProductState").empty());
  EXPECT_FALSE(Matching(AllCalls(), "GetProductState").empty());

  // An edit gives the pending look and tool tip; undoing it takes both.
  // The top of the button: white in its own look, the dark blue end of
  // the gradient while changes are pending.
  auto top = [&] {
    QImage image = apply->grab().toImage();
    return image.pixelColor(image.width() * 3 / 4, 3);
  };
  EXPECT_GT(top().red(), 200);
  p->PercentFreeDiskSpinBox->setValue(30);
  Shot(p, "settings-pending");
  EXPECT_TRUE(apply->styleSheet().startsWith(plain));
  EXPECT_TRUE(apply->styleSheet().contains("editing.png"));
  QColor pending = top();
  EXPECT_LT(pending.red(), 100);
  EXPECT_GT(pending.blue(), pending.red() + 50);
  p->PercentFreeDiskSpinBox->setValue(20);
  EXPECT_EQ(apply->styleSheet(), plain);
  EXPECT_GT(top().red(), 200);
  p->PercentFreeDiskSpinBox->setValue(30);
  apply->click();
  std::vector<std::string> writes = Matching(NewCalls(), "ChangeProductState");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(host_->feature(20114), "30");
  EXPECT_EQ(host_->feature(20106), "2");
  EXPECT_EQ(apply->styleSheet(), plain);

  // A refresh overwrites an unsaved edit; the drop/save choice writes 1.
  p->WipeAllChangesCheckBox->setChecked(true);
  p->updateControls();
  EXPECT_FALSE(p->WipeAllChangesCheckBox->isChecked());
  p->SaveAllChangesButton->setChecked(true);
  p->TrustProgRadioButton->setChecked(true);
  apply->click();
  EXPECT_EQ(host_->feature(20106), "1");
  EXPECT_EQ(host_->feature(20200), "1");
  EXPECT_EQ(host_->feature(20215), "0");
}

TEST_F(ProtectionUiTest, PartitionsDialogMarksChangesAndAppliesInOrder) {
  host_->setAnswer("AdditionalPartitionEnum",
                   {vyk::test::bstr_array({u"E:", u"F:"}), vyk::test::i4_array({0, 3})});
  gui::VirtualPartitionSettingsDialog d(app(), app()->mainDialog());
  gui::VirtualPartitionTableModel* m = d.model();
  ASSERT_EQ(m->rowCount(), 2);
  QPushButton* apply = d.ButtonBox->button(QDialogButtonBox::Ok);
  EXPECT_EQ(apply->text().toStdString(), "Apply");
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_EQ(m->data(m->index(1, 1), Qt::DisplayRole).toString().toStdString(), "On");
  EXPECT_EQ(m->data(m->index(0, 1), Qt::DisplayRole).toString().toStdString(), "Off");
  EXPECT_EQ(m->data(m->index(1, 2), Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(m->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(),
            "Enable Virtualization\nafter reboot");

  // Toggled and back: no mark, Apply off again.
  auto toggle = [&](int row, int column) {
    int now = m->data(m->index(row, column), Qt::CheckStateRole).toInt();
    ASSERT_TRUE(m->setData(m->index(row, column), now == Qt::Checked ? Qt::Unchecked : Qt::Checked,
                           Qt::CheckStateRole));
  };
  toggle(1, 3);
  EXPECT_TRUE(m->data(m->index(1, 3), gui::kChangedRole).toBool());
  EXPECT_TRUE(apply->isEnabled());
  toggle(1, 3);
  EXPECT_FALSE(m->data(m->index(1, 3), gui::kChangedRole).toBool());
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(m->setData(m->index(0, 0), Qt::Checked, Qt::CheckStateRole));

  // E: switched on in all three columns, through the link and boxes.
  for (int c = 1; c <= 3; ++c) toggle(0, c);
  d.show();
  Shot(&d, "partitions");
  for (int c = 1; c <= 3; ++c)
    EXPECT_TRUE(m->data(m->index(0, c), gui::kChangedRole).toBool()) << c;
  NewCalls();
  d.accept();
  std::vector<std::string> calls;
  for (const std::string& c : NewCalls())
    if (c.find("AdditionalPartition") != std::string::npos) calls.push_back(c);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      calls[0],
      R"({"method":"AdditionalPartitionProtectOnReboot","args":[{"vt":8,"value":"E:"},{"vt":11,"value":-1}]})");
  EXPECT_EQ(
      calls[1],
      R"({"method":"AdditionalPartitionSessionLock","args":[{"vt":8,"value":"E:"},{"vt":11,"value":-1}]})");
  // The settings file percent-encodes the colon of the key.
  EXPECT_EQ(Ini("VrtualPartionBindState"), "E%3A=1\n");
}

// ---- the list editor ----

class FileListTest : public ProtectionUiTest {
 protected:
  void SetUp() override {
    ProtectionUiTest::SetUp();
    std::filesystem::create_directories(root_ / "mnt/C/Data/Sub");
    for (const char* f :
         {"Data/report.doc", "Data/report.tmp", "Data/~$doc.docx", "log.txt", "Data/a.txt"})
      std::ofstream(root_ / "mnt/C" / f) << "x";
  }
  // Collects the texts of the message boxes shown while fn runs.
  std::vector<std::string> Boxes(const std::function<void()>& fn) {
    std::vector<std::string> texts;
    auto* t = new QTimer();
    t->setInterval(20);
    QObject::connect(t, &QTimer::timeout, [&texts] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      texts.push_back(box->text().toStdString());
      box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
    });
    t->start();
    fn();
    delete t;
    return texts;
  }
  static std::vector<std::string> Shown(const gui::FileList& l) {
    std::vector<std::string> out;
    for (const gui::FileListEntry& e : l.collectEntries())
      out.push_back(QString::fromStdU16String(e.path).toStdString());
    return out;
  }
};

TEST_F(FileListTest, EveryKindReadsAndStoresItsOwnList) {
  const struct {
    int kind;
    const char* title;
    int service;  // 0: a settings list
  } kinds[] = {
      {1, "File Protection", 1}, {2, "Exclude from AV scanning", 2},   {3, "File List", 0},
      {4, "File List", 3},       {5, "Full System Scan File List", 0}, {6, "Trusted Hosts", 24}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    if (k.service) {
      gui::HostApiMediator* m = app()->hostApi();
      m->setFileList(k.service, {{u"C:\\Data\\", true, 0}});
    }
    gui::FileList l(app(), app()->mainDialog());
    l.setListType(k.kind);
    EXPECT_EQ(l.windowTitle().toStdString(), k.title);
    EXPECT_EQ(l.AddFoldersPushButton->isHidden(), k.kind == 6);
    EXPECT_EQ(l.AddFilesPushButton->text().toStdString(), k.kind == 6 ? "Add Host" : "Add File...");
    if (k.service) {
      EXPECT_EQ(Shown(l), std::vector<std::string>{"C:\\Data\\"});
    }
    if (k.kind == 6)
      l.addHosts({u"10.0.0.1"});
    else
      l.addFolder("C:\\Data\\Sub");
    NewCalls();
    l.accept();
    if (k.service) {
      std::vector<std::string> set = Matching(NewCalls(), "SetFileList");
      ASSERT_EQ(set.size(), 1u);
      EXPECT_NE(set[0].find("{\"vt\":3,\"value\":" + std::to_string(k.service) + "}"),
                std::string::npos)
          << set[0];
      auto stored = host_->fileList(k.service);
      ASSERT_EQ(stored.size(), 2u);
    }
  }
  // The settings lists as arrays of the settings file.
  std::string lists = Ini("FileList");
  for (const char* array : {"LocalList", "FullScan"}) {
    EXPECT_NE(lists.find(std::string(array) + "\\1\\NameFile=C:\\Data\\Sub\\\n"), std::string::npos)
        << lists;
    EXPECT_NE(lists.find(std::string(array) + "\\size=1\n"), std::string::npos) << lists;
  }
}

TEST_F(FileListTest, TheGuardsOfAdditions) {
  host_->setFeature(20104, "C");
  app()->hostApi()->setFileList(4, {{u"C:\\Windows\\", true, 0}});
  app()->hostApi()->setFileList(6, {{u"C:\\Program Files", true, 0}});
  gui::FileList saved(app(), app()->mainDialog());
  saved.setListType(4);
  // Temporary names are left out with one warning.
  auto texts = Boxes([&] {
    saved.addFiles({"C:\\Data\\report.tmp", "C:\\Data\\report.doc", "C:\\Data\\~$doc.docx"});
  });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "Some file(s) you are adding seems to be a temporary type of files and is not admitted "
            "for Auto Save "
            "operation.");
  EXPECT_EQ(Shown(saved), std::vector<std::string>{"C:\\Data\\report.doc"});
  // Another drive: the message, and nothing of the batch.
  texts = Boxes([&] { saved.addFiles({"C:\\Data\\a.txt", "D:\\x.doc"}); });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "You cannot add files or directories to the list from disks which are not protected by "
            "the Virtual Mode "
            "feature.");
  EXPECT_EQ(Shown(saved).size(), 1u);
  // The system paths of the saved-files list, whatever the case.
  texts = Boxes([&] { saved.addFolder("c:\\windows\\"); });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "System files and folders cannot be added to the list:\nc:\\windows\\");
  // Virtual Mode off: no real-disk test; the root is refused.
  texts = Boxes([&] { saved.addFolder("C:\\Data"); });
  EXPECT_TRUE(texts.empty());
  texts = Boxes([&] { saved.addFolder("c:\\"); });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "You cannot add a root directory to the list");

  // File Protection: a path holding a system path; the second of three
  // names it and none is added.
  gui::FileList fp(app(), app()->mainDialog());
  fp.setListType(1);
  texts = Boxes([&] {
    fp.addFiles({"C:\\Data\\a.txt", "C:\\PROGRAM FILES\\x.exe", "C:\\log.txt"});
  });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "System files and folders cannot be added to the list:\nC:\\PROGRAM FILES\\x.exe");
  EXPECT_TRUE(Shown(fp).empty());
  // The same folder replaces the shown one; another case stands beside.
  fp.addFolder("C:\\Data\\");
  fp.addFolder("C:\\Data\\");
  fp.addFolder("c:\\data\\");
  EXPECT_EQ(Shown(fp), (std::vector<std::string>{"C:\\Data\\", "c:\\data\\"}));
  EXPECT_EQ(fp.collectEntries()[0].type, 2);
  gui::FileList scan(app(), app()->mainDialog());
  scan.setListType(5);
  EXPECT_TRUE(Boxes([&] { scan.addFolder("C:\\"); }).empty());
  EXPECT_EQ(Shown(scan), std::vector<std::string>{"C:\\"});

  // Virtual Mode on: the folder must exist on the real volume.
  host_->setFeature(20102, "1");
  Refresh();
  gui::FileList real(app(), app()->mainDialog());
  real.setListType(4);
  texts = Boxes([&] { real.addFolder("C:\\Data\\Sub"); });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            "This file(s) location cannot be added to Auto Save list because it does not exist on "
            "real disk.");
}

TEST_F(FileListTest, KindThreeKeepsTheEnabledFlagAndExportsCrLfLines) {
  gui::FileList l(app(), app()->mainDialog());
  l.setListType(3);
  l.addFolder("C:\\Data");
  l.addFiles({"C:\\log.txt"});
  ASSERT_EQ(l.FilesListWidget->count(), 2);
  EXPECT_TRUE(l.FilesListWidget->item(0)->flags() & Qt::ItemIsUserCheckable);
  l.FilesListWidget->item(1)->setCheckState(Qt::Unchecked);
  std::string out = (root_ / "list.lst").string();
  l.saveListFile(QString::fromStdString(out));
  std::string py =
      Python("import sys; sys.stdout.write(repr(open(sys.argv[1], 'rb').read()))", {out});
  EXPECT_EQ(py, R"(b'C:\\Data\\\r\n-C:\\log.txt\r\n')");
  EXPECT_TRUE(l.UpdateListPushButton->isEnabled());
  EXPECT_EQ(l.CurrFileLabel->text().toStdString(), out);
  l.accept();
  auto stored = settings_->localFileList();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_FALSE(stored[1].enabled);
}

// A list file is written whole or not at all: every failing step of the
// write leaves the old file, says so and keeps the editor's current file;
// a read is whole or answers false with nothing read.
TEST_F(FileListTest, AListFileWriteOrReadThatFailsAtAnyStepChangesNothing) {
  const std::filesystem::path folder = root_ / "lists";
  std::filesystem::create_directories(folder);
  const std::string out = (folder / "list.lst").string();
  std::ofstream(out, std::ios::binary) << "C:\\old\r\n";
  gui::FileList l(app(), app()->mainDialog());
  l.setListType(3);
  l.addFiles({"C:\\log.txt"});
  const QString shownBefore = l.CurrFileLabel->text();
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::string> texts;
    bool failed = false;
    {
      vyk::test::NthCallFailingFileEnv fail(n, ERROR_DISK_FULL);
      texts = Boxes([&] { l.saveListFile(QString::fromStdString(out)); });
      failed = fail.failed();
    }
    if (!failed) {
      EXPECT_TRUE(texts.empty());
      break;
    }
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "The list file could not be saved.");
    EXPECT_EQ(vyk::test::read_all(out), "C:\\old\r\n");
    EXPECT_EQ(l.CurrFileLabel->text(), shownBefore);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"list.lst"});
  }
  EXPECT_GT(n, 4);  // the walk reached the open, write, flush and rename
  EXPECT_EQ(vyk::test::read_all(out), "C:\\log.txt\r\n");
  EXPECT_EQ(l.CurrFileLabel->text().toStdString(), out);

  for (n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::vector<gui::FileListEntry> read;
    bool refused = false;
    bool ok = false, failed = false;
    {
      vyk::test::NthCallFailingFileEnv fail(n, ERROR_DISK_FULL);
      ok = gui::readListFile(QString::fromStdString(out), false, &read, &refused);
      failed = fail.failed();
    }
    if (!failed) {
      ASSERT_TRUE(ok);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].path, u"C:\\log.txt");
      break;
    }
    // A step the open only checks with (is it a folder?) may fail without
    // harm; what is read is then still the whole file.
    if (ok) {
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].path, u"C:\\log.txt");
    } else {
      EXPECT_TRUE(read.empty());
    }
  }
  EXPECT_GT(n, 2);
}

TEST_F(FileListTest, ImportsAndTemporaryNames) {
  const struct {
    const char* text;
    bool old;
    std::vector<std::pair<std::string, bool>> entries;
    bool warned;
  } rows[] = {
      {"  -c:\\temp\\  \r\n", false, {{"c:\\temp\\", false}}, false},
      {"C:\\\n", false, {{"C:\\", true}}, false},
      {"C:\\\n", true, {}, true},
      {"C:\\a\n\\\\server\\share\\x\nC:/x\nD:\\b\n",
       false,
       {{"C:\\a", true}, {"D:\\b", true}},
       true},
      {"10.0.0.1\r\n::1\r\n", false, {}, true},
      {"\n\n-D:\\old\r\n", true, {{"D:\\old", false}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::string path = (root_ / "in.lst").string();
    std::ofstream(path, std::ios::binary) << r.text;
    gui::FileList l(app(), app()->mainDialog());
    l.setListType(2);
    l.addFolder("C:\\Data");
    auto texts = Boxes([&] {
      if (r.old)
        l.importOldListFile(QString::fromStdString(path));
      else
        l.loadListFile(QString::fromStdString(path));
    });
    EXPECT_EQ(texts.size(), r.warned ? 1u : 0u);
    std::vector<std::pair<std::string, bool>> got;
    for (const gui::FileListEntry& e : l.collectEntries())
      got.emplace_back(QString::fromStdU16String(e.path).toStdString(), e.enabled);
    // The editor shows every kind but 3 enabled; the reader's flag counts.
    std::vector<gui::FileListEntry> read;
    bool refused = false;
    ASSERT_TRUE(gui::readListFile(QString::fromStdString(path), r.old, &read, &refused));
    std::vector<std::pair<std::string, bool>> want = r.entries, flags;
    for (const gui::FileListEntry& e : read)
      flags.emplace_back(QString::fromStdU16String(e.path).toStdString(), e.enabled);
    EXPECT_EQ(flags, want);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(l.UpdateListPushButton->isEnabled(), !r.old);
  }
  std::vector<gui::FileListEntry> none;
  bool refused = false;
  EXPECT_FALSE(gui::readListFile(QString::fromStdString((root_ / "missing.lst").string()), false,
                                 &none, &refused));

  gui::FileMatcher m;
  for (const QString& p : gui::temporaryFilePatterns()) m.addPattern(p);
  for (const char* name : {"Setup.TMP", "~WRL0001.doc", "data.$$$", "x.ab~", "a.^", "~$doc.docx"})
    EXPECT_TRUE(m.matches(name)) << name;
  for (const char* name : {"report.tmpx", "x.abc~", "report.doc", ""})
    EXPECT_FALSE(m.matches(name)) << name;
  EXPECT_FALSE(gui::FileMatcher().matches("a.tmp"));
}

// Add File and Add Folder browse the machine's drives by their letters,
// never the host's files: the tree's roots are the drive letters, every
// path is a DOS path, and what is chosen is added as the user saw it.
TEST_F(FileListTest, AddFileAndAddFolderBrowseTheMachinesDrives) {
  gui::FileList l(app(), app()->mainDialog());
  l.setListType(1);
  QStringList roots, underData;
  Answer([&](QWidget* w) {
    auto* p = dynamic_cast<gui::MachinePicker*>(w);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < p->tree()->topLevelItemCount(); ++i)
      roots << p->tree()->topLevelItem(i)->text(0);
    QTreeWidgetItem* data = p->reveal("C:\\data");
    ASSERT_NE(data, nullptr);
    data->setExpanded(true);
    for (int i = 0; i < data->childCount(); ++i) underData << data->child(i)->text(0);
    QTreeWidgetItem* a = p->reveal("C:\\Data\\a.txt");
    QTreeWidgetItem* doc = p->reveal("C:\\Data\\report.doc");
    ASSERT_TRUE(a && doc);
    p->tree()->clearSelection();
    a->setSelected(true);
    doc->setSelected(true);
    p->accept();
  });
  l.AddFilesPushButton->click();
  EXPECT_EQ(roots, QStringList{"C:\\"});
  // Folders first, then files by name; nothing of the host.
  EXPECT_EQ(underData, (QStringList{"Sub", "a.txt", "report.doc", "report.tmp", "~$doc.docx"}));
  EXPECT_EQ(Shown(l), (std::vector<std::string>{"C:\\Data\\a.txt", "C:\\Data\\report.doc"}));

  // A folder: only folders are offered, and the choice comes back as a DOS
  // folder with its trailing backslash.
  bool filesOffered = false;
  Answer([&](QWidget* w) {
    auto* p = dynamic_cast<gui::MachinePicker*>(w);
    ASSERT_NE(p, nullptr);
    QTreeWidgetItem* data = p->reveal("C:\\Data");
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < data->childCount(); ++i)
      filesOffered |= data->child(i)->text(0).endsWith(".txt");
    p->tree()->clearSelection();
    p->reveal("C:\\Data\\Sub")->setSelected(true);
    p->accept();
  });
  l.AddFoldersPushButton->click();
  EXPECT_FALSE(filesOffered);
  EXPECT_EQ(Shown(l), (std::vector<std::string>{"C:\\Data\\Sub\\", "C:\\Data\\a.txt",
                                                "C:\\Data\\report.doc"}));

  // Cancelled: nothing added.
  Answer([&](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
  l.AddFilesPushButton->click();
  EXPECT_EQ(Shown(l).size(), 3u);
}

// Export List and Import List choose their file on the machine's drives
// too: a save names a folder and a typed name (the filter's extension
// added), asks before it replaces a file, and an open offers the files of
// the chosen type only.
TEST_F(FileListTest, ExportAndImportListChooseTheirFileOnTheMachine) {
  gui::FileList l(app(), app()->mainDialog());
  l.setListType(3);
  l.addFolder("C:\\Data");
  l.addFiles({"C:\\log.txt"});
  const std::filesystem::path saved = root_ / "mnt/C/Data/saved.lst";

  // Names Windows would refuse leave Ok disabled; a good one gets ".lst".
  QStringList roots;
  std::vector<std::pair<std::string, std::string>> offered;
  Answer([&](QWidget* w) {
    auto* p = dynamic_cast<gui::MachinePicker*>(w);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->nameEdit(), nullptr);
    for (int i = 0; i < p->tree()->topLevelItemCount(); ++i)
      roots << p->tree()->topLevelItem(i)->text(0);
    p->tree()->clearSelection();
    p->reveal("C:\\Data")->setSelected(true);
    auto* ok = p->findChild<QDialogButtonBox*>("ButtonBox")->button(QDialogButtonBox::Ok);
    for (const char* name : {"", "a/b", "a\\b", "x:y", "what?", "..", " ", "saved", "saved.txt"}) {
      p->nameEdit()->setText(QString::fromUtf8(name));
      offered.emplace_back(
          name, ok->isEnabled() ? p->findChild<QLineEdit*>("PathLineEdit")->text().toStdString()
                                : std::string("-"));
    }
    p->nameEdit()->setText("saved");
    p->accept();
  });
  l.ExportListPushButton->click();
  EXPECT_EQ(roots, QStringList{"C:\\"});
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, std::string>>{
                         {"", "-"},
                         {"a/b", "-"},
                         {"a\\b", "-"},
                         {"x:y", "-"},
                         {"what?", "-"},
                         {"..", "-"},
                         {" ", "-"},
                         {"saved", "C:\\Data\\saved.lst"},
                         {"saved.txt", "C:\\Data\\saved.txt"}}));
  EXPECT_EQ(vyk::test::read_all(saved), "C:\\Data\\\r\nC:\\log.txt\r\n");
  EXPECT_EQ(l.CurrFileLabel->text().toStdString(), "C:\\Data\\saved.lst");
  EXPECT_EQ(l.currentListFile().toStdString(), "C:\\Data\\saved.lst");

  // The next export starts at that file; replacing it takes a Yes.
  l.addFiles({"C:\\Data\\a.txt"});
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    std::string proposed, question;
    Answer([&](QWidget* w) {
      auto* p = dynamic_cast<gui::MachinePicker*>(w);
      ASSERT_NE(p, nullptr);
      proposed = p->findChild<QLineEdit*>("PathLineEdit")->text().toStdString();
      Answer([&, replace](QWidget* box) {
        question = static_cast<QMessageBox*>(box)->text().toStdString();
        Click(box, replace ? "Yes" : "No");
      });
      p->accept();
      if (p->isVisible()) p->reject();  // No keeps the picker open
    });
    l.ExportListPushButton->click();
    EXPECT_EQ(proposed, "C:\\Data\\saved.lst");
    EXPECT_EQ(question, "C:\\Data\\saved.lst already exists.\nDo you want to replace it?");
    EXPECT_EQ(vyk::test::read_all(saved), replace
                                              ? "C:\\Data\\\r\nC:\\Data\\a.txt\r\nC:\\log.txt\r\n"
                                              : "C:\\Data\\\r\nC:\\log.txt\r\n");
  }

  // Import: the list files only, then the old lists' type; the one chosen
  // replaces the list and becomes the current file.
  std::ofstream(root_ / "mnt/C/Data/old.txt") << "C:\\Data\\Sub\\\r\n";
  l.addFiles({"C:\\Data\\report.doc"});
  std::map<std::string, QStringList> listed;
  Answer([&](QWidget* w) {
    auto* p = dynamic_cast<gui::MachinePicker*>(w);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nameEdit(), nullptr);
    ASSERT_NE(p->filterBox(), nullptr);
    auto files = [&] {
      QStringList names;
      QTreeWidgetItem* data = p->reveal("C:\\Data");
      if (data) data->setExpanded(true);
      for (int i = 0; data && i < data->childCount(); ++i) names << data->child(i)->text(0);
      return names;
    };
    listed["lst"] = files();
    p->filterBox()->setCurrentIndex(1);
    listed["txt"] = files();
    p->filterBox()->setCurrentIndex(0);
    p->tree()->clearSelection();
    p->reveal("C:\\Data\\saved.lst")->setSelected(true);
    p->accept();
  });
  l.ImportListPushButton->click();
  EXPECT_EQ(listed["lst"], (QStringList{"Sub", "saved.lst"}));
  EXPECT_EQ(listed["txt"], (QStringList{"Sub", "a.txt", "old.txt"}));
  EXPECT_EQ(Shown(l), (std::vector<std::string>{"C:\\Data\\", "C:\\Data\\a.txt", "C:\\log.txt"}));
  EXPECT_EQ(l.CurrFileLabel->text().toStdString(), "C:\\Data\\saved.lst");

  // An old list read through its own type; the current file stays.
  Answer([&](QWidget* w) {
    auto* p = dynamic_cast<gui::MachinePicker*>(w);
    ASSERT_NE(p, nullptr);
    p->filterBox()->setCurrentIndex(1);
    p->tree()->clearSelection();
    p->reveal("C:\\Data\\old.txt")->setSelected(true);
    p->accept();
  });
  l.ImportListPushButton->click();
  EXPECT_EQ(Shown(l), std::vector<std::string>{"C:\\Data\\Sub\\"});
  EXPECT_EQ(l.CurrFileLabel->text().toStdString(), "C:\\Data\\saved.lst");
}

TEST_F(FileListTest, TrustedHostsStoreTheAddressesOfTheName) {
  std::string py = Python(R"(import socket
for a in socket.getaddrinfo('localhost', 0, 0, socket.SOCK_STREAM, socket.IPPROTO_TCP): print(a[4][0])
)");
  std::vector<std::string> want;
  std::string line;
  for (char c : py) {
    if (c != '\n')
      line += c;
    else
      want.push_back(std::exchange(line, {}));
  }
  ASSERT_FALSE(want.empty());
  gui::FileList l(app(), app()->mainDialog());
  l.setListType(6);
  Answer([&](QWidget* w) {
    w->findChild<QLineEdit*>("IpAddressLineEdit")->setText("localhost");
    static_cast<QDialog*>(w)->accept();
  });
  l.AddFilesPushButton->click();
  std::vector<std::string> shown = Shown(l);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(shown, want);
  l.accept();
  std::vector<std::string> stored;
  for (auto& [name, on] : host_->fileList(24))
    stored.push_back(QString::fromStdU16String(name).toStdString());
  EXPECT_EQ(stored, want);

  gui::AddHostDialog unknown(nullptr);
  unknown.IpAddressLineEdit->setText("no-such-host.invalid");
  auto texts = Boxes([&] { unknown.accept(); });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Host not found.");
  EXPECT_TRUE(unknown.addresses().empty());
  EXPECT_EQ(unknown.result(), QDialog::Accepted);
}

TEST_F(FileListTest, AListThatCouldNotBeReadIsNotStored) {
  app()->hostApi()->setFileList(1, {{u"C:\\Data\\", true, 0}});
  host_->failNext("GetFileList", E_FAIL, 3);  // the two system lists, then the list
  gui::FileList l(app(), app()->mainDialog());
  l.setListType(1);
  EXPECT_TRUE(Shown(l).empty());
  NewCalls();
  auto texts = Boxes([&] { l.accept(); });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(Matching(NewCalls(), "SetFileList").empty());
  EXPECT_EQ(host_->fileList(1).size(), 1u);
}

}  // namespace
