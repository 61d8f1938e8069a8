// The real and virtual system browser in process: the registry data texts,
// the file copier and its dialogs, the file kind against the stand-in
// service's real root (a folder at the device path) and the registry kind
// with a hive file on that root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include <QProgressBar>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "gui/frame/error_handler.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/settings.h"
#include "gui/pages/protection/browse_backends.h"
#include "gui/pages/protection/browse_dialog.h"
#include "gui/pages/protection/copy_dialogs.h"
#include "gui/pages/protection/file_copier.h"
#include "gui/shell/application.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/tests/fake_host.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using vyk::gui_test::FakeHost;

bool SpinUntil(const std::function<bool()>& cond, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Answers every modal dialog whose title matches, until stopped: the
// callback sees it and decides.
class Answerer {
 public:
  explicit Answerer(std::function<void(QDialog*)> act) : act_(std::move(act)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      auto* d = qobject_cast<QDialog*>(w);
      if (!d || !d->isVisible() || qobject_cast<gui::BrowseDialog*>(d) ||
          d->objectName() == "QtCopyDialog")
        return;
      ++count;
      act_(d);
    });
    timer_.start(20);
  }
  int count = 0;

 private:
  std::function<void(QDialog*)> act_;
  QTimer timer_;
};

void Click(QWidget* w, const QString& text) {
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (b->text() == text) return b->click();
  ADD_FAILURE() << "no button " << text.toStdString();
}

// ---- the registry data texts ----

std::vector<BYTE> Utf16(const std::u16string& s, bool nul) {
  std::vector<BYTE> out;
  for (char16_t c : s)
    out.push_back(static_cast<BYTE>(c & 0xFF)), out.push_back(static_cast<BYTE>(c >> 8));
  if (nul) out.push_back(0), out.push_back(0);
  return out;
}

TEST(RegistryTextTest, DataTextsStayWithinTheData) {
  std::vector<BYTE> b64(64, 0xab), b65(65, 0x01), dword{0xff, 0, 0, 0},
      qword{1, 0, 0, 0, 0, 0, 0, 0};
  std::u16string pairs64;
  for (int i = 0; i < 64; ++i) pairs64 += u"ab ";
  std::u16string pairs65;
  for (int i = 0; i < 64; ++i) pairs65 += u"01 ";
  pairs65 += u"...";
  const std::u16string long200(200, u'x');
  std::vector<BYTE> odd = Utf16(u"ab", false);
  odd.push_back('c');  // a lone last byte is no character
  std::vector<BYTE> multi = Utf16(u"one", true), two = Utf16(u"two", true);
  multi.insert(multi.end(), two.begin(), two.end());
  multi.push_back(0), multi.push_back(0);
  std::vector<BYTE> multi_open = Utf16(u"one", true), last = Utf16(u"tail", false);
  multi_open.insert(multi_open.end(), last.begin(), last.end());
  std::vector<BYTE> minus{0xff, 0xff, 0xff, 0xff}, short_dword{0x34, 0x12};
  struct Row {
    DWORD type;
    std::vector<BYTE> data;
    std::u16string text;
  } rows[] = {
      {REG_BINARY, b64, pairs64},
      {REG_BINARY, b65, pairs65},
      {REG_DWORD, dword, u"0x000000ff(255)"},
      {REG_DWORD, minus, u"0xffffffff(-1)"},
      {REG_DWORD, short_dword, u"0x00001234(4660)"},
      {REG_SZ, Utf16(long200, true), std::u16string(192, u'x') + u"..."},
      {REG_SZ, Utf16(std::u16string(192, u'y'), true), std::u16string(192, u'y')},
      {REG_EXPAND_SZ, Utf16(u"%PATH%", false), u"%PATH%"},
      {REG_SZ, odd, u"ab"},
      {REG_MULTI_SZ, multi, u"one two "},
      {REG_MULTI_SZ, multi_open, u"one tail "},
      {REG_MULTI_SZ, Utf16(std::u16string(100, u'm') + u'\0' + std::u16string(100, u'n'), true),
       std::u16string(100, u'm') + u" " + std::u16string(91, u'n') + u"..."},
      {REG_QWORD, qword, u"0x               1(1)"},
      {REG_NONE, b64, u""},
      {REG_LINK, b64, u""},
      {99, b64, u""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " size " << r.data.size());
    EXPECT_EQ(
        vyk::u8(gui::registryDataText(r.type, r.data.data(), static_cast<DWORD>(r.data.size()))),
        vyk::u8(r.text));
  }
  EXPECT_EQ(gui::registryTypeName(REG_QWORD), u"REG_QWORD");
  EXPECT_EQ(gui::registryTypeName(REG_DWORD_BIG_ENDIAN), u"REG_DWORD_BIG_ENDIAN");
  EXPECT_EQ(gui::registryTypeName(8), u"");
}

TEST(CopySizeTest, OneRuleForEverySize) {
  const struct {
    qint64 bytes;
    const char* text;
  } rows[] = {{0, "0 B"},
              {1023, "1023 B"},
              {1024, "1.0 kB"},
              {1536, "1.5 kB"},
              {1048576, "1.0 MB"},
              {1073741824, "1.0 GB"},
              {1099511627776LL, "1099511627776 B"}};
  for (const auto& r : rows) EXPECT_EQ(formatCopySize(r.bytes).toStdString(), r.text) << r.bytes;
}

// ---- the copier and its dialogs ----

class CopierTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-copy");
    fs::create_directories(root_ / "mnt/C/src");
    fs::create_directories(root_ / "mnt/C/dst");
    setenv("VYK_ROOT", root_.c_str(), 1);
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Write(const std::string& rel, const std::string& data) {
    vyk::test::write_all(root_ / "mnt/C" / rel, data);
  }
  std::string Read(const std::string& rel) { return vyk::test::read_all(root_ / "mnt/C" / rel); }
  // Runs a copy of the sources into C:\dst under a dialog of 100 ms and
  // auto-close; true when the run ended.
  bool Run(QtFileCopier& copier, QtCopyDialog& dialog, const QStringList& names) {
    QStringList sources;
    for (const QString& n : names) sources << QStringLiteral("C:\\src\\") + n;
    ended_ = false;
    auto c = QObject::connect(&copier, &QtFileCopier::done, &dialog,
                              [this](bool e) { ended_ = true, error_ = e; });
    bool ok = !copier.copyFileList(sources, QStringLiteral("C:\\dst"), 0).isEmpty() &&
              SpinUntil([&] { return ended_ && copier.currentState() == QtFileCopier::Idle; });
    QObject::disconnect(c);
    return ok;
  }
  fs::path root_;
  bool ended_ = false, error_ = false;
};

TEST_F(CopierTest, AShortRunNeverShowsTheDialogAndCopiesWhole) {
  Write("src/a.txt", "alpha");
  Write("src/empty", "");
  fs::create_directories(root_ / "mnt/C/src/folder");
  QtFileCopier copier;
  QtCopyDialog dialog;
  dialog.setFileCopier(&copier);
  // Far above the run's time even on a loaded machine: the run ends before
  // the dialog is due.
  dialog.setMinimumDuration(5000);
  dialog.setAutoClose(true);
  bool shown = false;
  struct ShowSpy : QObject {
    bool* shown;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show) *shown = true;
      return false;
    }
  } spy;
  spy.shown = &shown;
  dialog.installEventFilter(&spy);
  std::vector<int> started, finished;
  QObject::connect(&copier, &QtFileCopier::started, [&](int id) { started.push_back(id); });
  QObject::connect(&copier, &QtFileCopier::finished, [&](int id, bool) { finished.push_back(id); });
  // The folder among the sources is left out.
  QList<int> ids =
      copier.copyFileList({"C:\\src\\a.txt", "C:\\src\\folder", "C:\\src\\empty"}, "C:\\dst", 0);
  ASSERT_EQ(ids, (QList<int>{0, 1}));
  EXPECT_EQ(copier.currentState(), QtFileCopier::Busy);
  // Busy: nothing more is queued, answers do nothing, another dialog does
  // not take it.
  EXPECT_TRUE(copier.copyFileList({"C:\\src\\a.txt"}, "C:\\dst", 0).isEmpty());
  copier.retry();
  copier.overwrite();
  QtCopyDialog other;
  other.setFileCopier(&copier);
  EXPECT_EQ(other.fileCopier(), nullptr);
  ASSERT_TRUE(SpinUntil([&] { return copier.currentState() == QtFileCopier::Idle; }));
  EXPECT_FALSE(shown);
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_EQ(finished, (std::vector<int>{0, 1}));
  EXPECT_EQ(Read("dst/a.txt"), "alpha");
  EXPECT_TRUE(fs::exists(root_ / "mnt/C/dst/empty"));
  EXPECT_FALSE(fs::exists(root_ / "mnt/C/dst/folder"));
  EXPECT_TRUE(copier.pendingRequestIds().isEmpty());
  EXPECT_EQ(copier.sourcePath(0).toStdString(), "C:\\src\\a.txt");
  EXPECT_EQ(copier.destinationPath(0).toStdString(), "C:\\dst\\a.txt");
  // The destination must be a folder.
  EXPECT_TRUE(copier.copyFileList({"C:\\src\\a.txt"}, "C:\\dst\\a.txt", 0).isEmpty());
  EXPECT_TRUE(copier.copyFileList({"C:\\src\\a.txt"}, "C:\\missing", 0).isEmpty());
  // An idle copier is taken; a zero total reads 100 per cent.
  other.setFileCopier(&copier);
  EXPECT_EQ(other.fileCopier(), &copier);
}

TEST_F(CopierTest, AnExistingDestinationAsksAndEachAnswerDoesWhatItSays) {
  Write("src/a.txt", "new a");
  Write("src/b.txt", "new b");
  Write("src/c.txt", "new c");
  Write("dst/a.txt", "old a");
  Write("dst/b.txt", "old b!");
  Write("dst/c.txt", "old c");
  QtFileCopier copier;
  QtCopyDialog dialog;
  dialog.setFileCopier(&copier);
  dialog.setMinimumDuration(100);
  dialog.setAutoClose(true);
  std::vector<std::pair<int, bool>> errors;
  QObject::connect(&copier, &QtFileCopier::error, [&](int, QtFileCopier::Error e, bool stopped) {
    errors.push_back({static_cast<int>(e), stopped});
  });

  // Overwrite for a, then Skip All: b and c are skipped without a question.
  QStringList titles, sizes;
  int step = 0;
  Answerer answer([&](QDialog* d) {
    titles << d->windowTitle();
    sizes << d->findChild<QLabel*>("sourceFileLabel")->text() + "/" +
                 d->findChild<QLabel*>("destinationFileLabel")->text();
    Click(d, step++ == 0 ? "Overwrite" : "Skip All");
  });
  ASSERT_TRUE(Run(copier, dialog, {"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(titles, (QStringList{"Copy Warning", "Copy Warning"}));
  EXPECT_EQ(sizes, (QStringList{"5 B/5 B", "5 B/6 B"}));
  EXPECT_EQ(Read("dst/a.txt"), "new a");
  EXPECT_EQ(Read("dst/b.txt"), "old b!");
  EXPECT_EQ(Read("dst/c.txt"), "old c");
  EXPECT_TRUE(error_);
  // a and b asked; c met the skipped error without stopping.
  EXPECT_EQ(errors, (std::vector<std::pair<int, bool>>{{2, true}, {2, true}, {2, false}}));
  EXPECT_TRUE(dialog.isHidden());  // closed by itself at the end

  // The choices last for one run: the next run asks again.
  step = 1;
  errors.clear();
  int asked = answer.count;
  ASSERT_TRUE(Run(copier, dialog, {"b.txt"}));
  EXPECT_EQ(answer.count, asked + 1);
  EXPECT_EQ(Read("dst/b.txt"), "old b!");
}

TEST_F(CopierTest, CancelEndsTheRunWithCanceledAndDoneAndLeavesTheOldFileWhole) {
  Write("src/a.txt", "new a");
  Write("src/b.txt", "new b");
  Write("dst/a.txt", "old a");
  QtFileCopier copier;
  QtCopyDialog dialog;
  dialog.setFileCopier(&copier);
  dialog.setMinimumDuration(100);
  dialog.setAutoClose(false);
  bool canceled = false, closeEnabled = false;
  QString title;
  QObject::connect(&copier, &QtFileCopier::canceled, [&] { canceled = true; });
  QObject::connect(&copier, &QtFileCopier::done, [&](bool) {
    title = dialog.windowTitle();
    closeEnabled = dialog.findChild<QPushButton*>("closeButton")->isEnabled();
  });
  {
    Answerer answer([&](QDialog* d) { Click(d, "Cancel"); });
    ASSERT_TRUE(Run(copier, dialog, {"a.txt", "b.txt"}));
  }
  EXPECT_TRUE(canceled);
  EXPECT_FALSE(error_);
  EXPECT_EQ(Read("dst/a.txt"), "old a");
  EXPECT_FALSE(fs::exists(root_ / "mnt/C/dst/b.txt"));
  EXPECT_TRUE(title.endsWith("(Done)")) << title.toStdString();
  EXPECT_TRUE(closeEnabled);
  for (const auto& e : fs::directory_iterator(root_ / "mnt/C/dst"))
    EXPECT_EQ(e.path().filename().string().find("vykcopy"), std::string::npos) << e.path();

  // Another error asks through the other prompt with its own message.
  fs::remove(root_ / "mnt/C/src/b.txt");
  QString message;
  Answerer other([&](QDialog* d) {
    if (auto* l = d->findChild<QLabel*>("messageLabel"))
      message = d->windowTitle() + ": " + l->text();
    Click(d, "Skip");
  });
  QList<int> ids = copier.copyFileList({"C:\\src\\b.txt"}, "C:\\dst", 0);
  ASSERT_EQ(ids.size(), 1);
  ASSERT_TRUE(
      SpinUntil([&] { return !message.isEmpty() && copier.currentState() == QtFileCopier::Idle; }));
  EXPECT_EQ(message.toStdString(), "Copy Warning: Source doesn't exist.");
  EXPECT_EQ(QtCopyDialog::errorMessage(99).toStdString(), "Error code: 99");
}

// Writes slowed down, so that a copy lasts long enough to be seen.
class SlowWrites : public vyk::win::FileEnvWrapper {
 public:
  SlowWrites() : FileEnvWrapper(vyk::win::default_file_env()) {}
  DWORD write(int fd, const void* b, size_t n, size_t* d) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return next_.write(fd, b, n, d);
  }
};

TEST_F(CopierTest, ALongRunShowsItsProgress) {
  {
    std::ofstream big(root_ / "mnt/C/src/big.bin", std::ios::binary);
    std::string mib(1 << 20, 'z');
    for (int i = 0; i < 40; ++i) big << mib;
  }
  QtFileCopier copier;
  QtCopyDialog dialog;
  dialog.setFileCopier(&copier);
  dialog.setMinimumDuration(100);
  dialog.setAutoClose(true);
  SlowWrites slow;
  vyk::win::FileEnv* before = vyk::win::set_file_env(&slow);
  QString title, completed, files;
  int bar = 0;
  ASSERT_EQ(copier.copyFileList({"C:\\src\\big.bin"}, "C:\\dst", 0).size(), 1);
  bool seen = SpinUntil([&] {
    auto* total = dialog.findChild<QProgressBar*>("totalProgressBar");
    if (!dialog.isVisible() || total->value() < 20) return false;
    title = dialog.windowTitle();
    completed = dialog.findChild<QLabel*>("completedLabel")->text();
    files = dialog.findChild<QLabel*>("filesLabel")->text();
    bar = total->value();
    if (std::getenv("VYK_KEEP_SHOTS")) dialog.grab().save("/tmp/vykgui-copy-progress.png");
    return true;
  });
  ASSERT_TRUE(SpinUntil([&] { return copier.currentState() == QtFileCopier::Idle; }, 30000));
  vyk::win::set_file_env(before);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(title.endsWith("% of 40.0 MB (Copying...)")) << title.toStdString();
  EXPECT_TRUE(completed.endsWith(" of 40.0 MB completed")) << completed.toStdString();
  EXPECT_EQ(files.toStdString(), "0 / 1 files");
  EXPECT_GE(bar, 20);
  EXPECT_EQ(fs::file_size(root_ / "mnt/C/dst/big.bin"), 40u << 20);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace

namespace {

struct ErrorSpy : gui::IErrorCallBack {
  std::vector<int> codes;
  std::vector<std::string> texts;
  void onHResult(const HRESULT& hr) override { codes.push_back(hr); }
  void onError(int code) override { codes.push_back(code); }
  void showError(const char16_t* text) override { texts.push_back(vyk::u8(text)); }
};

QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& name) {
  for (int i = 0; i < item->childCount(); ++i)
    if (item->child(i)->text(0) == name) return item->child(i);
  return nullptr;
}

QStringList Column(QTableWidget* t, int column) {
  QStringList out;
  for (int r = 0; r < t->rowCount(); ++r)
    out << (t->item(r, column) ? t->item(r, column)->text() : QString());
  return out;
}

bool SelectRow(QTableWidget* t, const QString& name) {
  for (int r = 0; r < t->rowCount(); ++r)
    if (t->item(r, 0) && t->item(r, 0)->text() == name) {
      t->setCurrentCell(r, 0);
      return true;
    }
  return false;
}

// The stand-in service with Virtual Mode on (session lock, C:), on a
// machine folder without a kernel: its MountRealPartition makes the real
// root a folder at the device path.
class BrowseTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = vyk::test::temp_folder("gui-browse");
    for (const char* d : {"run", "xdg", "mnt/C/Docs", "mnt/C/Gone/Deeper"})
      fs::create_directories(root_ / d);
    fs::permissions(root_ / "xdg", fs::perms::owner_all);
    setenv("VYK_ROOT", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
    vyk::reg::Store::reset_machine();
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
    vyk::test::write_all(root_ / "mnt/C/new.txt", "made in the session");
    host_ = std::make_unique<FakeHost>(FakeHost::Options{"", "", ""});
    ASSERT_EQ(host_->start(), S_OK);
    host_->setFeature(20102, "1");
    host_->setFeature(20104, "C");
    mediator_ = std::make_unique<gui::HostApiMediator>(false);
    ASSERT_TRUE(mediator_->isConnected());
    settings_ = std::make_unique<gui::Settings>(nullptr);
    gui::Application::instance()->setTestContext(mediator_.get(), settings_.get());
  }
  void TearDown() override {
    gui::Application::instance()->setTestContext(nullptr, nullptr);
    mediator_.reset();
    settings_.reset();
    host_.reset();
    vyk::reg::Store::reset_machine();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Real() const { return root_ / "mnt/.volumes/83D7190E379A8418258E9BB516CD810F"; }

  fs::path root_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<gui::HostApiMediator> mediator_;
  std::unique_ptr<gui::Settings> settings_;
};

TEST_F(BrowseTest, TheFileKindComparesBothSidesRefreshesAndCopiesAcross) {
  gui::IBrowseCallBack* backEnd =
      gui::createBrowseCallBack(1, gui::Application::instance()->hostApi());
  ErrorSpy errors;
  backEnd->setErrorCallBack(&errors);
  backEnd->open();
  // The real volume as it was before the session.
  fs::create_directories(Real() / "Docs");
  fs::create_directories(Real() / "OnlyReal");
  vyk::test::write_all(Real() / "delete.bin", "deleted in the session");
  vyk::test::write_all(Real() / ".hidden", "shown too");
  {
    gui::BrowseDialog dialog(gui::Application::instance());
    dialog.setBrowseCallBack(backEnd);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle().toStdString(), "File Manager");
    QTreeWidgetItem* realRoot = dialog.RealPartDirsTreeWidget->topLevelItem(0);
    QTreeWidgetItem* virtRoot = dialog.VirtPartDirsTreeWidget->topLevelItem(0);
    ASSERT_TRUE(realRoot && virtRoot);
    EXPECT_EQ(realRoot->text(0).toStdString(), "Real system partition");
    EXPECT_EQ(virtRoot->text(0).toStdString(), "Virtual Mode partition");
    QStringList real = Column(dialog.RealPartFilesTableWidget, 0),
                virt = Column(dialog.VirtPartFilesTableWidget, 0);
    EXPECT_TRUE(real.contains("delete.bin") && real.contains(".hidden") &&
                !real.contains("new.txt"))
        << real.join(",").toStdString();
    EXPECT_TRUE(virt.contains("new.txt") && !virt.contains("delete.bin"))
        << virt.join(",").toStdString();
    EXPECT_TRUE(dialog.RealPartFilesTableWidget->isColumnHidden(4));
    EXPECT_EQ(
        Column(dialog.VirtPartFilesTableWidget, 1).value(virt.indexOf("new.txt")).toStdString(),
        "19");

    // A folder without subfolders loses its expander when it is opened.
    QTreeWidgetItem* onlyReal = Child(realRoot, "OnlyReal");
    ASSERT_NE(onlyReal, nullptr);
    EXPECT_EQ(onlyReal->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    onlyReal->setExpanded(true);
    EXPECT_EQ(onlyReal->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);

    // F5 in the virtual table: the deleted folder goes, its nearest
    // surviving ancestor is selected, Docs stays expanded; the real side is
    // not re-read.
    QTreeWidgetItem* docs = Child(virtRoot, "Docs");
    QTreeWidgetItem* gone = Child(virtRoot, "Gone");
    ASSERT_TRUE(docs && gone);
    docs->setExpanded(true);
    gone->setExpanded(true);
    QTreeWidgetItem* deeper = Child(gone, "Deeper");
    ASSERT_NE(deeper, nullptr);
    dialog.VirtPartDirsTreeWidget->setCurrentItem(deeper);
    fs::remove_all(root_ / "mnt/C/Gone");
    vyk::test::write_all(Real() / "later.txt", "x");
    dialog.activateWindow();
    dialog.VirtPartFilesTableWidget->setFocus();
    ASSERT_TRUE(SpinUntil([&] { return dialog.VirtPartFilesTableWidget->hasFocus(); }, 30000));
    QKeyEvent f5(QEvent::KeyRelease, Qt::Key_F5, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &f5);
    EXPECT_EQ(Child(virtRoot, "Gone"), nullptr);
    EXPECT_EQ(dialog.VirtPartDirsTreeWidget->currentItem(), virtRoot);
    EXPECT_EQ(Child(virtRoot, "Docs"), docs);
    EXPECT_TRUE(docs->isExpanded());
    EXPECT_FALSE(Column(dialog.RealPartFilesTableWidget, 0).contains("later.txt"));

    // Real to virtual: the temporary letter exists during the copy only,
    // the paths it shows are named, the content arrives whole.
    ASSERT_TRUE(SelectRow(dialog.RealPartFilesTableWidget, "delete.bin"));
    std::u16string letter;
    DWORD during = 0;
    QString shownSource, shownPlain;
    QObject::connect(dialog.fileCopier(), &QtFileCopier::started, [&](int) {
      letter = dialog.realSystemDrive()->driveName();
      char16_t target[300];
      during = QueryDosDeviceW(letter.c_str(), target, 300);
      shownSource = dialog.adaptFileName(QString::fromStdU16String(letter) + "\\delete.bin");
      shownPlain = dialog.adaptFileName("C:\\x");
    });
    QMetaObject::invokeMethod(&dialog, "copyFileRealToVirt");
    ASSERT_TRUE(SpinUntil([&] {
      return dialog.fileCopier()->currentState() == QtFileCopier::Idle && !letter.empty();
    }));
    ASSERT_TRUE(SpinUntil([&] { return dialog.isClosable(); }));
    EXPECT_EQ(letter, u"Z:");
    EXPECT_GT(during, 0u);
    EXPECT_EQ(shownSource.toStdString(), "Real system partition\\delete.bin");
    EXPECT_EQ(shownPlain.toStdString(), "Virtual Mode partition\\x");
    char16_t target[300];
    EXPECT_EQ(QueryDosDeviceW(letter.c_str(), target, 300), 0u);
    EXPECT_FALSE(dialog.realSystemDrive()->isOpen());
    EXPECT_EQ(vyk::test::read_all(root_ / "mnt/C/delete.bin"), "deleted in the session");
    EXPECT_TRUE(Column(dialog.VirtPartFilesTableWidget, 0).contains("delete.bin"));
    EXPECT_EQ(dialog.adaptFileName("C:\\x").toStdString(), "C:\\x");

    // Virtual to real into another folder: refused.
    QString refusal;
    {
      Answerer answer([&](QDialog* d) {
        if (auto* box = qobject_cast<QMessageBox*>(d)) refusal = box->text();
        d->reject();
      });
      dialog.VirtPartDirsTreeWidget->setCurrentItem(docs);
      vyk::test::write_all(root_ / "mnt/C/Docs/in docs.txt", "d");
      dialog.refreshVirtual();
      ASSERT_TRUE(SelectRow(dialog.VirtPartFilesTableWidget, "in docs.txt"));
      QMetaObject::invokeMethod(&dialog, "copyFileVirtToReal");
      ASSERT_TRUE(SpinUntil([&] { return !refusal.isEmpty(); }));
    }
    EXPECT_EQ(refusal.toStdString(),
              "File cannot be copied to the real partition. Incorrect target path specified.");
    EXPECT_FALSE(fs::exists(Real() / "in docs.txt"));
    EXPECT_FALSE(dialog.realSystemDrive()->isOpen());

    // Into the same folder: copied, and the real side shows it.
    dialog.VirtPartDirsTreeWidget->setCurrentItem(virtRoot);
    ASSERT_TRUE(SelectRow(dialog.VirtPartFilesTableWidget, "new.txt"));
    QMetaObject::invokeMethod(&dialog, "copyFileVirtToReal");
    ASSERT_TRUE(SpinUntil([&] {
      return fs::exists(Real() / "new.txt") && dialog.isClosable() &&
             dialog.fileCopier()->currentState() == QtFileCopier::Idle;
    }));
    EXPECT_EQ(vyk::test::read_all(Real() / "new.txt"), "made in the session");
    EXPECT_TRUE(Column(dialog.RealPartFilesTableWidget, 0).contains("new.txt"));

    // A copy that waits for an answer: closing is ignored meanwhile.
    bool wasClosable = true, treesEnabled = true, visibleAfterClose = false;
    {
      Answerer answer([&](QDialog* d) {
        wasClosable = dialog.isClosable();
        treesEnabled = dialog.RealPartDirsTreeWidget->isEnabled();
        dialog.close();
        dialog.reject();
        visibleAfterClose = dialog.isVisible();
        Click(d, "Cancel");
      });
      ASSERT_TRUE(SelectRow(dialog.VirtPartFilesTableWidget, "new.txt"));
      vyk::test::write_all(Real() / "new.txt", "kept");
      QMetaObject::invokeMethod(&dialog, "copyFileVirtToReal");
      ASSERT_TRUE(SpinUntil([&] { return answer.count > 0 && dialog.isClosable(); }));
    }
    EXPECT_FALSE(wasClosable);
    EXPECT_FALSE(treesEnabled);
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_EQ(vyk::test::read_all(Real() / "new.txt"), "kept");
    EXPECT_FALSE(dialog.realSystemDrive()->isOpen());
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    if (std::getenv("VYK_KEEP_SHOTS")) dialog.grab().save("/tmp/vykgui-browse-files.png");
  }
  backEnd->close();
  backEnd->release();
  EXPECT_TRUE(errors.codes.empty());
  EXPECT_EQ(mediator_->realPartitionUsers(), 0);
}

}  // namespace

namespace {

HKEY MakeKey(const char16_t* path) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  return k;
}

void SetValue(HKEY k, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
  EXPECT_EQ(RegSetValueExW(k, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

bool HasValue(const char16_t* key, const char16_t* name, std::vector<BYTE>* data = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  BYTE buf[512];
  DWORD size = sizeof buf;
  bool ok = RegQueryValueExW(k, name, nullptr, nullptr, buf, &size) == ERROR_SUCCESS;
  if (ok && data) data->assign(buf, buf + size);
  RegCloseKey(k);
  return ok;
}

TEST_F(BrowseTest, TheRegistryKindShowsTheRealHiveAndCopiesValuesBothWays) {
  // The real volume's SOFTWARE hive, saved from a tree of the store.
  HKEY src = MakeKey(u"SOFTWARE\\HiveSource\\Shared");
  SetValue(src, u"", REG_SZ, Utf16(u"default text", true));
  SetValue(src, u"Binary", REG_BINARY, std::vector<BYTE>(65, 0x01));
  SetValue(src, u"FromReal", REG_DWORD, {0xff, 0, 0, 0});
  SetValue(src, u"Empty", REG_BINARY, {});
  RegCloseKey(src);
  std::u16string root;
  ASSERT_TRUE(mediator_->acquireRealPartition(root, true));  // held while the hive is written
  fs::create_directories(Real() / "WINDOWS/system32/config");
  HKEY hive = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HiveSource", 0, KEY_READ, &hive),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSaveKeyW(hive, (root + u"\\WINDOWS\\system32\\config\\software").c_str(), nullptr),
            ERROR_SUCCESS);
  RegCloseKey(hive);
  HKEY live = MakeKey(u"SOFTWARE\\Shared");
  SetValue(live, u"FromLive", REG_SZ, Utf16(u"live value", true));
  SetValue(live, u"LiveEmpty", REG_SZ, {});
  RegCloseKey(live);

  gui::IBrowseCallBack* backEnd =
      gui::createBrowseCallBack(2, gui::Application::instance()->hostApi());
  ErrorSpy errors;
  backEnd->setErrorCallBack(&errors);
  backEnd->open();
  ASSERT_TRUE(errors.codes.empty() && errors.texts.empty());
  ASSERT_TRUE(static_cast<gui::BrowseRegistry*>(backEnd)->isLoaded());
  {
    gui::BrowseDialog dialog(gui::Application::instance());
    dialog.setBrowseCallBack(backEnd);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Registry manager");
    QTreeWidgetItem* realRoot = dialog.RealPartDirsTreeWidget->topLevelItem(0);
    QTreeWidgetItem* virtRoot = dialog.VirtPartDirsTreeWidget->topLevelItem(0);
    EXPECT_EQ(realRoot->text(0).toStdString(), "Real system registry (HKLM\\SOFTWARE)");
    EXPECT_EQ(virtRoot->text(0).toStdString(), "Virtual Mode registry (HKLM\\SOFTWARE)");
    QTreeWidgetItem* realShared = Child(realRoot, "Shared");
    QTreeWidgetItem* virtShared = Child(virtRoot, "Shared");
    ASSERT_TRUE(realShared && virtShared);
    dialog.RealPartDirsTreeWidget->setCurrentItem(realShared);
    dialog.VirtPartDirsTreeWidget->setCurrentItem(virtShared);
    QTableWidget* t = dialog.RealPartFilesTableWidget;
    QStringList names = Column(t, 0);
    ASSERT_TRUE(names.contains("(Default)") && names.contains("Binary") && names.contains("Empty"))
        << names.join(",").toStdString();
    const int def = static_cast<int>(names.indexOf("(Default)")),
              bin = static_cast<int>(names.indexOf("Binary")),
              empty = static_cast<int>(names.indexOf("Empty"));
    EXPECT_EQ(t->item(def, 1)->text().toStdString(), "REG_SZ");
    EXPECT_EQ(t->item(def, 2)->text().toStdString(), "default text");
    EXPECT_EQ(t->item(def, 3)->text().toStdString(), "");
    EXPECT_TRUE(t->item(bin, 2)->text().endsWith("01 ..."));
    EXPECT_EQ(t->item(empty, 1)->text().toStdString(), "");
    EXPECT_EQ(t->item(empty, 2)->text().toStdString(), "");
    EXPECT_TRUE(t->isColumnHidden(3) && t->isColumnHidden(4));
    if (std::getenv("VYK_KEEP_SHOTS")) dialog.grab().save("/tmp/vykgui-browse-registry.png");

    // Real to virtual, into any key; the default value keeps its empty
    // name; an empty value is left alone.
    ASSERT_TRUE(SelectRow(t, "FromReal"));
    QMetaObject::invokeMethod(&dialog, "copyRegValueRealToVirt");
    std::vector<BYTE> data;
    ASSERT_TRUE(HasValue(u"SOFTWARE\\Shared", u"FromReal", &data));
    EXPECT_EQ(data, (std::vector<BYTE>{0xff, 0, 0, 0}));
    ASSERT_TRUE(SelectRow(t, "(Default)"));
    QMetaObject::invokeMethod(&dialog, "copyRegValueRealToVirt");
    EXPECT_TRUE(HasValue(u"SOFTWARE\\Shared", u""));
    ASSERT_TRUE(SelectRow(t, "Empty"));
    QMetaObject::invokeMethod(&dialog, "copyRegValueRealToVirt");
    EXPECT_FALSE(HasValue(u"SOFTWARE\\Shared", u"Empty"));
    EXPECT_TRUE(Column(dialog.VirtPartFilesTableWidget, 0).contains("FromReal"));

    // Virtual to real: only under the same key.
    ASSERT_TRUE(SelectRow(dialog.VirtPartFilesTableWidget, "FromLive"));
    QMetaObject::invokeMethod(&dialog, "copyRegValueVirtToReal");
    EXPECT_TRUE(HasValue(u"VIRTUAL\\Shared", u"FromLive"));
    EXPECT_TRUE(Column(dialog.RealPartFilesTableWidget, 0).contains("FromLive"));
    ASSERT_TRUE(SelectRow(dialog.VirtPartFilesTableWidget, "LiveEmpty"));
    QMetaObject::invokeMethod(&dialog, "copyRegValueVirtToReal");
    EXPECT_FALSE(HasValue(u"VIRTUAL\\Shared", u"LiveEmpty"));
    QStringList refusals;
    {
      Answerer answer([&](QDialog* d) {
        if (auto* box = qobject_cast<QMessageBox*>(d)) refusals << box->text();
        d->reject();
      });
      dialog.VirtPartDirsTreeWidget->setCurrentItem(virtRoot);
      ASSERT_TRUE(SelectRow(dialog.VirtPartFilesTableWidget, "FromLive") ||
                  dialog.VirtPartFilesTableWidget->rowCount() == 0);
      dialog.copyRegistryValue(u"VIRTUAL\\Shared\\", u"SOFTWARE\\", u"FromLive", false);
      ASSERT_TRUE(SpinUntil([&] { return refusals.size() == 1; }));
      // A path shorter than its prefix is refused, not read past its end.
      dialog.copyRegistryValue(u"VIRT", u"SOFTWARE\\Shared\\", u"FromLive", false);
      ASSERT_TRUE(SpinUntil([&] { return refusals.size() == 2; }));
    }
    EXPECT_EQ(
        refusals.value(0).toStdString(),
        "Value cannot be copied to the real registry. Incorrect target registry path specified.");
    dialog.close();
  }
  backEnd->close();
  backEnd->setErrorCallBack(nullptr);
  backEnd->release();
  mediator_->releaseRealPartition();
  EXPECT_EQ(mediator_->realPartitionUsers(), 0);
  EXPECT_FALSE(HasValue(u"VIRTUAL\\Shared", u"FromLive"));  // unloaded
}

TEST_F(BrowseTest, TheRegistryKindNeedsVirtualModeAndTheBrowserComesForwardOnWakeup) {
  host_->setFeature(20102, "0");
  gui::IBrowseCallBack* backEnd =
      gui::createBrowseCallBack(2, gui::Application::instance()->hostApi());
  ErrorSpy errors;
  backEnd->setErrorCallBack(&errors);
  backEnd->open();
  EXPECT_EQ(errors.texts,
            (std::vector<std::string>{"Please start Virtual Mode in order to use this feature."}));
  EXPECT_TRUE(backEnd->roots().first.path.empty());
  EXPECT_TRUE(backEnd->enumerate(u"SOFTWARE\\").first.empty());
  EXPECT_EQ(mediator_->realPartitionUsers(), 0);
  backEnd->close();
  backEnd->release();
  EXPECT_EQ(gui::createBrowseCallBack(3, gui::Application::instance()->hostApi()), nullptr);

  // With Virtual Mode on but no hive on the real volume: the load's error.
  host_->setFeature(20102, "1");
  backEnd = gui::createBrowseCallBack(2, gui::Application::instance()->hostApi());
  backEnd->setErrorCallBack(&errors);
  backEnd->open();
  EXPECT_EQ(errors.codes, (std::vector<int>{static_cast<int>(ERROR_FILE_NOT_FOUND)}));
  backEnd->close();
  backEnd->release();
  EXPECT_EQ(mediator_->realPartitionUsers(), 0);

  gui::BrowseDialog dialog(gui::Application::instance());
  dialog.show();
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(SpinUntil([&] { return QApplication::activeWindow() == &other; }, 30000));
  dialog.activate(7);  // dropped
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::activeWindow(), &other);
  dialog.activate(1);
  EXPECT_TRUE(SpinUntil([&] { return QApplication::activeWindow() == &dialog; }, 30000));
}

TEST_F(BrowseTest, BrowsingTheRealRegistryWithUacOnGoesThroughTheElevationHelper) {
  HKEY k = MakeKey(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
  SetValue(k, u"EnableLUA", REG_DWORD, {1, 0, 0, 0});
  RegCloseKey(k);
  const std::string record = (root_ / "elevated").string(), helper = (root_ / "elevator").string();
  vyk::test::write_all(helper, "#!/bin/sh\necho \"$@\" > '" + record + "'\nexit 0\n");
  ::chmod(helper.c_str(), 0755);
  {
    QSettings ini(settings_->hostFilePath(), QSettings::IniFormat);
    ini.setValue("Preference/Elevator", QString::fromStdString(helper));
  }
  settings_ = std::make_unique<gui::Settings>(nullptr);
  gui::Application::instance()->setTestContext(mediator_.get(), settings_.get());
  gui::MainDialogAction actions;
  actions.browseRealRegistry();
  ASSERT_TRUE(SpinUntil([&] { return fs::exists(record); }));
  EXPECT_EQ(vyk::test::read_all(record),
            QCoreApplication::applicationFilePath().toStdString() + " /BROWSE_REGISTRY\n");
}

}  // namespace
