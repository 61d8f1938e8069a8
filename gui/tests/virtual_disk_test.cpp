// The virtual disk: the creation dialog, the main window's virtual disk
// actions and the virtual disk tool page, in the main run against the
// stand-in service (its mount enters the driver's virtual partition in the
// machine's drive table).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>

#include <cstdlib>
#include <fstream>

#include "gui/frame/progress_win.h"
#include "gui/pages/protection/create_partition.h"
#include "gui/pages/protection/file_list.h"
#include "gui/pages/protection/tools_page.h"
#include "gui/pages/protection/virtual_disk_page.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/tests/main_run_fixture.h"
#include "platform/base/utf.h"

namespace {

using namespace vyk::gui_test;
namespace fs = std::filesystem;

uint64_t g_free_bytes = 0;
bool FakeFreeSpace(const std::u16string&, uint64_t* freeBytes) {
  *freeBytes = g_free_bytes;
  return true;
}

constexpr uint64_t kMiB = 1048576;

// Answers every message box while it lives: records its text and presses
// the button named by the answer ("Ok" unless set).
class Boxes {
 public:
  Boxes() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || box->property("answered").toBool()) return;
      box->setProperty("answered", true);
      texts.push_back(box->text().toStdString());
      icons.push_back(box->icon());
      QString want = QString::fromStdString(box->icon() == QMessageBox::Question ? question : "Ok");
      for (QAbstractButton* b : box->buttons())
        if (b->text() == want) return b->click();
      box->reject();
    });
    timer_.start();
  }
  std::vector<std::string> texts;
  std::vector<QMessageBox::Icon> icons;
  std::string question = "Yes";

 private:
  QTimer timer_;
};

class VirtualDiskTest : public MainRunTest {
 protected:
  void SetUp() override {
    MainRunTest::SetUp();
    if (HasFatalFailure()) return;
    // The trash of the user lies in the machine folder.
    for (const char* v : {"HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(v);
      saved_env_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "mnt/C/ProgramData/Karvesto");
    g_free_bytes = 10240 * kMiB;
    gui::setFreeSpaceSeam(&FakeFreeSpace);
  }
  void TearDown() override {
    gui::setFreeSpaceSeam(nullptr);
    gui::fileListPickers().openFile = saved_open_;
    for (auto& [name, value] : saved_env_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // A mount of the stand-in leaves its record.
    for (char16_t l = u'D'; l <= u'Z'; ++l) vyk::win::remove_drive(l);
    MainRunTest::TearDown();
  }
  gui::MainDialogAction* actions() { return app()->mainDialogAction(); }
  // The calls of these methods since the last look, in order.
  std::vector<std::string> Calls(std::initializer_list<const char*> methods) {
    std::vector<std::string> out;
    for (const std::string& c : NewCalls())
      for (const char* m : methods)
        if (c.find(std::string("\"method\":\"") + m + "\"") != std::string::npos) out.push_back(c);
    return out;
  }
  static std::string ImageCall(const std::string& path, int64_t size) {
    return R"({"method":"CreateVirtualPartition","args":[{"vt":8,"value":")" + path +
           R"("},{"vt":20,"value":)" + std::to_string(size) + "}]}";
  }
  void Image(const fs::path& p) { std::ofstream(p) << "image"; }
  fs::path imagePath() { return root_ / "mnt/C/ProgramData/Karvesto/Vyksystem.img"; }
  // The trash's record of a removed file, empty when there is none.
  std::string TrashInfo(const std::string& name) {
    return vyk::test::read_all(root_ / "data/Trash/info" / (name + ".trashinfo"));
  }
  bool Idle() {
    return !app()->progressWin()->isShown() && actions()->pendingVirtualDiskOperation() == 0;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  decltype(gui::FileListPickers::openFile) saved_open_ = gui::fileListPickers().openFile;
};

const char kMountCallText[] = R"({"method":"MountVirtualPartition","args":[]})";

// ---- the creation dialog ----

TEST(VirtualDiskClusters, FollowTheTableByFileSystemAndSize) {
  struct Case {
    const char16_t* fs;
    uint64_t mb;
    uint32_t bytes;
  } cases[] = {{u"NTFS", 512, 512},      {u"NTFS", 1024, 1024},  {u"NTFS", 1025, 2048},
               {u"NTFS", 2049, 4096},    {u"FAT32", 256, 512},   {u"FAT32", 512, 4096},
               {u"FAT32", 8191, 4096},   {u"FAT32", 8192, 8192}, {u"FAT32", 16384, 16384},
               {u"FAT32", 40000, 32768}, {u"exFAT", 1024, 512}};
  for (const Case& c : cases)
    EXPECT_EQ(gui::virtualDiskClusterSize(c.fs, c.mb), c.bytes) << vyk::u8(c.fs) << " " << c.mb;
}

TEST_F(VirtualDiskTest, TheDriveListOffersFreeLettersTheMountedOneAndPicksTheConfigured) {
  struct Case {
    const char* name;
    const char* configured;
    const char* mounted;  // also taken in the drive table
    const char* taken;    // more letters in the drive table
    std::string first, last, current;
    size_t count;
  } cases[] = {
      {"free letters only", "", "", "", "D:", "Z:", "Z:", 23},
      {"the configured letter", "M", "", "", "D:", "Z:", "M:", 23},
      {"the mounted letter in order", "", "V", "", "D:", "Z:", "Z:", 23},
      {"taken letters are left out", "", "", "DEZ", "F:", "Y:", "Y:", 20},
      {"a configured letter neither free nor mounted", "C", "Z", "", "D:", "Z:", "Z:", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (char16_t l = u'D'; l <= u'Z'; ++l) vyk::win::remove_drive(l);
    auto take = [](char l) {
      vyk::win::DriveRecord d;
      d.letter = static_cast<char16_t>(l);
      d.device = u"\\Device\\HarddiskVolume9";
      ASSERT_EQ(vyk::win::set_drive(d), 0u);
    };
    for (const char* t = c.taken; *t; ++t) take(*t);
    if (*c.mounted) take(*c.mounted);
    host_->setFeature(20110, c.configured);
    host_->setFeature(20109, c.mounted);
    gui::CreateVirtualPartition d(app(), app()->mainDialog());
    ASSERT_EQ(static_cast<size_t>(d.DriveComboBox->count()), c.count);
    EXPECT_EQ(d.DriveComboBox->itemText(0).toStdString(), c.first);
    EXPECT_EQ(d.DriveComboBox->itemText(d.DriveComboBox->count() - 1).toStdString(), c.last);
    EXPECT_EQ(d.DriveComboBox->currentText().toStdString(), c.current);
    if (*c.mounted) {
      EXPECT_GE(d.DriveComboBox->findText(QString("%1:").arg(c.mounted)), 0);
    }
  }
  // The form as the user first sees it.
  for (char16_t l = u'D'; l <= u'Z'; ++l) vyk::win::remove_drive(l);
  host_->setFeature(20109, "");
  host_->setFeature(20110, "");
  gui::CreateVirtualPartition d(app(), app()->mainDialog());
  EXPECT_EQ(d.windowTitle().toStdString(), "Virtual Disk Creation");
  EXPECT_EQ(d.size(), QSize(440, 336));  // room for the two-line instruction
  EXPECT_EQ(d.PathImageLineEdit->text().toStdString(), "C:\\ProgramData\\Karvesto\\Vyksystem.img");
  // NTFS first: only NTFS volumes have files behind their letters.
  EXPECT_EQ(d.FileSystemTypeComboBox->currentText().toStdString(), "NTFS");
  EXPECT_EQ(d.SizeSpinBox->value(), 512);
  EXPECT_EQ(d.VolumeNameLineEdit->text().toStdString(), "Karvesto");
  EXPECT_EQ(d.VolumeNameLineEdit->maxLength(), 11);
  if (std::getenv("VYK_KEEP_SHOTS")) d.grab().save("/tmp/vykgui-create-disk.png");
}

TEST_F(VirtualDiskTest, TheSizeIsCheckedAgainstTheFreeSpaceAndTheLimitsBeforeAnyCall) {
  struct Case {
    const char* name;
    uint64_t freeMb;
    int sizeMb;
    std::string text;
    int shown;
    bool pathFocused;
    int pathLength = 0;  // a chosen path this long instead of the default
  } cases[] = {
      {"35 MB free leaves 31.5 MB", 35, 512,
       "Impossible to create Virtual Disk on drive C:\\ \n Not enough space left on device", 512,
       true},
      {"below 32 MB", 10240, 31,
       "Incorrect Virtual Disk size specified. The size should be between 32MB and 1TB.", 31,
       false},
      {"above the usable space", 50000, 100000, "Incorrect parameter virtual disk size", 45000,
       false},
      {"both fail: the limits win", 50000, 2000000,
       "Incorrect Virtual Disk size specified. The size should be between 32MB and 1TB.", 2000000,
       false},
      {"a path of 256 characters", 10240, 512,
       "Select where you want to install the Virtual Disk. Note: destination path should be less "
       "than 256 characters "
       "in length.",
       512, true, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_free_bytes = c.freeMb * kMiB;
    gui::CreateVirtualPartition d(app(), app()->mainDialog());
    d.show();
    d.SizeSpinBox->setValue(c.sizeMb);
    if (c.pathLength) {
      const QString folder = QStringLiteral("C:\\");
      d.PathImageLineEdit->setText(
          folder + QString(c.pathLength - folder.size() - 4, QLatin1Char('a')) + ".img");
    }
    Boxes boxes;
    d.accept();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], c.text);
    EXPECT_EQ(boxes.icons[0], QMessageBox::Critical);
    EXPECT_EQ(d.SizeSpinBox->value(), c.shown);
    EXPECT_EQ(d.focusWidget(),
              c.pathFocused ? static_cast<QWidget*>(d.PathImageLineEdit) : d.SizeSpinBox);
    if (c.pathFocused) {
      EXPECT_EQ(d.PathImageLineEdit->selectedText(), d.PathImageLineEdit->text());
    }
    EXPECT_TRUE(d.controlsEnabled());
    EXPECT_TRUE(d.ButtonBox->button(QDialogButtonBox::Ok)->isEnabled());
    EXPECT_TRUE(Calls({"CreateVirtualPartition", "ChangeProductState"}).empty());
  }
}

TEST_F(VirtualDiskTest, CreationCreatesMountsAndFormatsTheDriveTheServiceMounted) {
  host_->setFeature(20112, "1");
  // Through the main window's action: the dialog runs modally over it.
  bool seen = false, closable = true;
  Answer([&](QWidget* w) {
    auto* d = qobject_cast<gui::CreateVirtualPartition*>(w);
    ASSERT_NE(d, nullptr);
    seen = true;
    EXPECT_EQ(d->DriveComboBox->currentText().toStdString(), "Z:");
    d->accept();
    closable = d->controlsEnabled();
    d->close();  // refused while the service works
  });
  Boxes boxes;
  actions()->virtualDiskAction(3, QString());
  EXPECT_TRUE(seen);
  EXPECT_FALSE(closable);
  EXPECT_TRUE(boxes.texts.empty()) << boxes.texts[0];
  // The state afterwards is the service's.
  EXPECT_EQ(app()->controlState()->virtualDiskInfo().state, 1);
  EXPECT_EQ(app()->controlState()->mountedVirtualDiskLetter().toStdString(), "Z");
  std::vector<std::string> calls = Calls(
      {"CreateVirtualPartition", "MountVirtualPartition", "FormatDrive", "ChangeProductState"});
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_NE(calls[0].find(R"([20112]},{"vt":8200,"value":["0"])"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find(R"([20110]},{"vt":8200,"value":["Z"])"), std::string::npos) << calls[1];
  EXPECT_EQ(calls[2], ImageCall("C:\\\\ProgramData\\\\Karvesto\\\\Vyksystem.img", 536870912));
  EXPECT_EQ(calls[3], kMountCallText);
  EXPECT_EQ(
      calls[4],
      R"({"method":"FormatDrive","args":[{"vt":8,"value":"Z:"},{"vt":8,"value":"NTFS"},{"vt":8,"value":"Karvesto"},{"vt":19,"value":512},{"vt":3,"value":-1}]})");
  EXPECT_EQ(fs::file_size(imagePath()), 536870912u);
  auto z = vyk::win::find_drive(u'Z');
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->device, u"\\Device\\OTPVolumeZ");
  EXPECT_EQ(z->file_system, u"NTFS");
}

TEST_F(VirtualDiskTest, TheFormatIsRefusedWhenTheMountedDriveIsNoVirtualPartition) {
  // The service names C: as the mounted disk: nothing may format it.
  host_->setFeature(20109, "C");
  gui::CreateVirtualPartition d(app(), app()->mainDialog());
  d.show();
  Boxes boxes;
  d.accept();
  ASSERT_TRUE(SpinUntil([&] { return !boxes.texts.empty(); }, 30000));
  EXPECT_EQ(boxes.texts[0], "Format failed!");
  ASSERT_TRUE(SpinUntil([&] { return d.controlsEnabled(); }));
  EXPECT_TRUE(d.isVisible());
  std::vector<std::string> calls =
      Calls({"CreateVirtualPartition", "MountVirtualPartition", "FormatDrive"});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], kMountCallText);
  EXPECT_EQ(d.step(), 0);
}

TEST_F(VirtualDiskTest, AnExistingImageIsKeptOnNoAndGoesToTheTrashOnYes) {
  Image(imagePath());
  host_->setFeature(20108, "C:\\ProgramData\\Karvesto\\Vyksystem.img");
  {
    gui::CreateVirtualPartition d(app(), app()->mainDialog());
    d.show();
    Boxes boxes;
    boxes.question = "No";
    d.accept();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0],
              "Image file exist. Would you like to replace the existing image file?");
    EXPECT_TRUE(d.controlsEnabled());
    EXPECT_EQ(vyk::test::read_all(imagePath()), "image");
    EXPECT_TRUE(
        Calls({"CreateVirtualPartition", "MountVirtualPartition", "ChangeProductState"}).empty());
  }
  gui::CreateVirtualPartition d(app(), app()->mainDialog());
  d.show();
  Boxes boxes;
  d.accept();
  ASSERT_TRUE(SpinUntil([&] { return d.result() == QDialog::Accepted && !d.isVisible(); }, 30000))
      << d.step();
  EXPECT_NE(TrashInfo("Vyksystem.img").find("Path=" + imagePath().string()), std::string::npos);
  EXPECT_EQ(vyk::test::read_all(root_ / "data/Trash/files/Vyksystem.img"), "image");
  EXPECT_EQ(fs::file_size(imagePath()), 536870912u);
  std::vector<std::string> calls =
      Calls({"CreateVirtualPartition", "MountVirtualPartition", "FormatDrive"});
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], kMountCallText);  // the service notes the missing image first
  EXPECT_NE(calls[1].find("CreateVirtualPartition"), std::string::npos);
}

TEST_F(VirtualDiskTest, ARefusedCreationCallLeavesTheDialogUsable) {
  host_->failNext("CreateVirtualPartition", static_cast<HRESULT>(0x80004005), 1);
  gui::CreateVirtualPartition d(app(), app()->mainDialog());
  d.show();
  d.accept();
  EXPECT_TRUE(d.controlsEnabled());
  EXPECT_EQ(d.step(), 0);
  EXPECT_FALSE(app()->progressWin()->isShown());
}

// ---- the actions ----

TEST_F(VirtualDiskTest, CreateOpenAndRemoveAreRefusedInVirtualMode) {
  host_->setFeature(20102, "1");
  Image(imagePath());
  host_->setFeature(20108, "C:\\ProgramData\\Karvesto\\Vyksystem.img");
  Refresh();
  bool picked = false;
  gui::fileListPickers().openFile = [&](QWidget*, const QString&, const QString&, const QString&,
                                        QString*) {
    picked = true;
    return QString();
  };
  struct Case {
    int action;
    const char* text;
  } cases[] = {{3, "Please stop Virtual Mode before creating Virtual Disk."},
               {4, "Please stop Virtual Mode before opening Virtual Disk."},
               {2, "Please stop Virtual Mode before removing Virtual Disk."}};
  for (const Case& c : cases) {
    Boxes boxes;
    actions()->virtualDiskAction(c.action, "Z:");
    ASSERT_EQ(boxes.texts.size(), 1u) << c.action;
    EXPECT_EQ(boxes.texts[0], c.text);
    EXPECT_EQ(boxes.icons[0], QMessageBox::Warning);
  }
  EXPECT_FALSE(picked);
  EXPECT_TRUE(fs::exists(imagePath()));
  // Mount is not refused.
  actions()->virtualDiskAction(1, "Z:");
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  EXPECT_EQ(Calls({"MountVirtualPartition"}).size(), 1u);
}

// ---- the page ----

class VirtualDiskPageTest : public VirtualDiskTest {
 protected:
  void SetUp() override {
    VirtualDiskTest::SetUp();
    if (HasFatalFailure()) return;
    page_ = std::make_unique<gui::VirtualDiskPage>(nullptr);
    page_->setContext(7, app());
    page_->resize(442, 380);
    page_->show();
  }
  void TearDown() override {
    page_.reset();
    VirtualDiskTest::TearDown();
  }
  void Update() {
    Refresh();
    page_->updateControls();
  }
  std::string Links() { return page_->MountLabel->text().toStdString(); }
  void Shot(const char* name) {
    if (!std::getenv("VYK_KEEP_SHOTS")) return;
    SpinFor(50);  // the layout follows the new texts
    page_->grab().save(QString("/tmp/vykgui-vdisk-%1.png").arg(name));
  }
  std::vector<std::string> LetterWritesAndMounts() {
    std::vector<std::string> out;
    for (const std::string& c : Calls({"MountVirtualPartition", "ChangeProductState"}))
      if (c.find("ChangeProductState") == std::string::npos ||
          c.find("[20110]") != std::string::npos)
        out.push_back(c);
    return out;
  }
  std::unique_ptr<gui::VirtualDiskPage> page_;
};

TEST_F(VirtualDiskPageTest, EachStateShowsItsLinksStatusAndSpace) {
  struct Case {
    const char* name;
    bool image, mounted;
    std::string links, status;
    bool info;
  } cases[] = {
      {"none", false, false, R"(<a href="create">create</a>&nbsp;/&nbsp;<a href="open">open</a>)",
       "<b>Status:&nbsp;&nbsp;No Virtual Disk detected</b>", false},
      {"present", true, false,
       R"(<a href="mount">mount</a>&nbsp;/&nbsp;<a href="remove">remove</a>)",
       "<b>Status:&nbsp;&nbsp;Virtual Disk not mounted</b>", false},
      {"mounted", true, true, R"(<a href="dismount">dismount</a>)",
       "<b>Status:&nbsp;&nbsp;Virtual Disk mounted to Z:</b>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.image) Image(imagePath());
    host_->setFeature(20108, c.image ? "C:\\ProgramData\\Karvesto\\Vyksystem.img" : "");
    if (c.mounted) {
      host_->setFeature(20110, "Z");
      actions()->virtualDiskAction(1, "Z:");
      ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
    }
    Update();
    EXPECT_EQ(Links(), c.links);
    EXPECT_EQ(page_->PartitionStatusLabel->text().toStdString(), c.status);
    EXPECT_EQ(page_->DiskInfoWidget->isVisible(), c.info);
    EXPECT_EQ(page_->DescriptionStatusLabel->isVisible(), !c.info);
    if (c.info) {
      // The stand-in's disk is a folder of the machine: its file system's space.
      const VirtualDiskInfo& info = app()->controlState()->virtualDiskInfo();
      EXPECT_GT(info.totalBytes, 0u);
      EXPECT_EQ(page_->DiskSpaceLabel->text().toStdString(),
                std::to_string(info.freeBytes >> 20) + " MB free of " +
                    std::to_string(info.totalBytes >> 20) + " MB");
      EXPECT_EQ(page_->SpaceOnDiskProgressBar->value(),
                gui::virtualDiskUsedPercent(info.freeBytes, info.totalBytes));
      EXPECT_EQ(page_->DriveComboBox->currentText().toStdString(), "Z:");
    }
    Shot(c.name);
  }
  EXPECT_EQ(gui::virtualDiskUsedPercent(1 * kMiB, 3 * kMiB), 67);
  EXPECT_EQ(gui::virtualDiskUsedPercent(5, 0), 0);
  EXPECT_EQ(gui::virtualDiskUsedPercent(0, 5), 100);
}

TEST_F(VirtualDiskPageTest, TheToolsPageShowsTheVirtualDiskAsItsSecondTool) {
  app()->mainDialog()->activatePage(7, -1, -1);
  auto* tools = dynamic_cast<gui::ToolsPage*>(app()->mainDialog()->pageFor(7));
  ASSERT_NE(tools, nullptr);
  auto* disk = dynamic_cast<gui::VirtualDiskPage*>(tools->tool(1));
  ASSERT_NE(disk, nullptr);
  tools->VirtualDiskButton->click();
  EXPECT_TRUE(disk->isVisible());
  Image(imagePath());
  host_->setFeature(20108, "C:\\ProgramData\\Karvesto\\Vyksystem.img");
  Refresh();
  EXPECT_EQ(disk->MountLabel->text().toStdString(),
            R"(<a href="mount">mount</a>&nbsp;/&nbsp;<a href="remove">remove</a>)");
  if (std::getenv("VYK_KEEP_SHOTS")) {
    SpinFor(50);
    app()->mainDialog()->grab().save("/tmp/vykgui-vdisk-tools.png");
  }
}

TEST_F(VirtualDiskPageTest, OpenSendsTheChosenImageWithSizeZero) {
  fs::create_directories(root_ / "mnt/C/Images");
  Image(root_ / "mnt/C/Images/old.img");
  Update();
  QString start;
  gui::fileListPickers().openFile = [&](QWidget*, const QString& title, const QString& from,
                                        const QString& filters, QString* selected) {
    start = from;
    EXPECT_EQ(title.toStdString(), "Open image file");
    EXPECT_EQ(filters.toStdString(), "Image Files (*.img);;All Files (*.*)");
    EXPECT_EQ(selected->toStdString(), "Image Files (*.img)");
    return QString::fromStdString((root_ / "mnt/C/Images/old.img").string());
  };
  page_->handleMountLink("open");
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  EXPECT_EQ(start.toStdString(), imagePath().string());
  std::vector<std::string> calls = Calls({"CreateVirtualPartition"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], ImageCall("C:\\\\Images\\\\old.img", 0));
  Update();
  EXPECT_EQ(app()->controlState()->virtualDiskInfo().state, 2);

  // Cancelling the choice starts nothing; an unknown link does nothing.
  host_->setFeature(20108, "");
  Update();
  gui::fileListPickers().openFile = [](QWidget*, const QString&, const QString&, const QString&,
                                       QString*) { return QString(); };
  page_->handleMountLink("open");
  page_->handleMountLink("format");
  SpinFor(100);
  EXPECT_TRUE(Calls({"CreateVirtualPartition", "MountVirtualPartition", "DismountVirtualPartition"})
                  .empty());
}

TEST_F(VirtualDiskPageTest, RemovalTrashesOnlyARegularImageThenTellsTheService) {
  // A link in the image's place is not followed into the trash.
  fs::create_directories(root_ / "mnt/C/Images");
  Image(root_ / "mnt/C/Images/target.img");
  fs::create_symlink(root_ / "mnt/C/Images/target.img", root_ / "mnt/C/Images/link.img");
  host_->setFeature(20108, "C:\\Images\\link.img");
  Update();
  {
    Boxes boxes;
    page_->handleMountLink("remove");
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[1], "Error occurred during Virtual Disk image removal");
    EXPECT_TRUE(fs::is_symlink(root_ / "mnt/C/Images/link.img"));
    EXPECT_TRUE(Calls({"MountVirtualPartition"}).empty());
  }
  // No keeps the image.
  Image(imagePath());
  host_->setFeature(20108, "C:\\ProgramData\\Karvesto\\Vyksystem.img");
  Update();
  {
    Boxes boxes;
    boxes.question = "No";
    page_->handleMountLink("remove");
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0],
              "Your Virtual Disk may contain some data. Are you sure you want to remove it? Note: "
              "You can always "
              "recover the file later from Recycle Bin.");
    EXPECT_TRUE(fs::exists(imagePath()));
  }
  Boxes boxes;
  page_->handleMountLink("remove");
  ASSERT_TRUE(SpinUntil([&] { return Idle() && !Calls({"MountVirtualPartition"}).empty(); }));
  EXPECT_EQ(boxes.texts.size(), 1u);  // the question; the failed mount after it says nothing
  EXPECT_FALSE(fs::exists(imagePath()));
  EXPECT_NE(TrashInfo("Vyksystem.img").find("Path=" + imagePath().string()), std::string::npos);
  Update();
  EXPECT_EQ(app()->controlState()->virtualDiskInfo().state, 3);
}

TEST_F(VirtualDiskPageTest, MountWritesANewLetterOnlyAndAFailedDismountSaysTheDiskIsInUse) {
  Image(imagePath());
  host_->setFeature(20108, "C:\\ProgramData\\Karvesto\\Vyksystem.img");
  host_->setFeature(20110, "X");
  Update();
  ASSERT_EQ(page_->DriveComboBox->currentText().toStdString(), "X:");
  page_->handleMountLink("mount");
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  // The configured letter is not written again, and filling the boxes
  // from the state writes nothing back.
  std::vector<std::string> calls = Calls({"MountVirtualPartition", "ChangeProductState"});
  ASSERT_EQ(calls.size(), 1u) << calls[0];
  EXPECT_EQ(calls[0], kMountCallText);
  Update();
  EXPECT_EQ(vyk::win::find_drive(u'X')->device, u"\\Device\\OTPVolumeX");

  host_->setScript("DismountVirtualPartition", {{4, 1, 1, u"Dismounting of Virtual Disk", 0, u""},
                                                {4, 1, 1, u"Dismounting of Virtual Disk", 100,
                                                 u"Dismounting of Virtual Disk failed"}});
  Boxes boxes;
  page_->handleMountLink("dismount");
  ASSERT_TRUE(SpinUntil([&] { return !boxes.texts.empty(); }));
  EXPECT_EQ(boxes.texts[0],
            "The Virtual Disk is currently in use. Close any programs or windows that might be "
            "using the Virtual Disk, "
            "and then try again.");
  EXPECT_EQ(boxes.icons[0], QMessageBox::Information);
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  host_->setScript("DismountVirtualPartition", {{4, 1, 1, u"Dismounting of Virtual Disk", 100,
                                                 u"Dismounting of Virtual Disk succeeded"}});
  page_->handleMountLink("dismount");
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  Update();
  EXPECT_EQ(app()->controlState()->virtualDiskInfo().state, 2);
  EXPECT_FALSE(vyk::win::find_drive(u'X'));

  // Another letter chosen in the list is written before the mount.
  page_->DriveComboBox->setCurrentText("W:");
  page_->handleMountLink("mount");
  ASSERT_TRUE(SpinUntil([&] { return Idle(); }));
  calls = LetterWritesAndMounts();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find(R"([20110]},{"vt":8200,"value":["W"])"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1], kMountCallText);
  EXPECT_EQ(host_->feature(20109), "W");

  // The user's tick is written.
  page_->MountReadonlyCheckBox->click();
  calls = Calls({"ChangeProductState"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"([20112]},{"vt":8200,"value":["1"])"), std::string::npos) << calls[0];

  // Choosing a letter in the list writes it at once.
  page_->handleChangeDrive("Q:");
  calls = LetterWritesAndMounts();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"([20110]},{"vt":8200,"value":["Q"])"), std::string::npos) << calls[0];
}

}  // namespace
