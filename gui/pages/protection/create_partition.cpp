#include "gui/pages/protection/create_partition.h"

#include <sys/stat.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/protection/file_list.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"

namespace gui {

namespace {

QString AppTr(const char* text) { return QCoreApplication::translate("gui::Application", text); }

constexpr uint64_t kMb = 1048576;
constexpr uint64_t kLeastUsable = 32 * kMb;
constexpr int kMinMb = 32;
constexpr int kMaxMb = 1048576;  // 1 TB
// The instruction asks for less; the removal's buffer holds 260.
constexpr int kMaxPathLength = 255;

struct ClusterRow {
  const char16_t* fileSystem;
  uint64_t fromMb, toMb;
  uint32_t bytes;
};
const ClusterRow kClusterRows[] = {
    {u"NTFS", 0, 512, 512},          {u"NTFS", 513, 1024, 1024},
    {u"NTFS", 1025, 2048, 2048},     {u"NTFS", 2049, 4294967295, 4096},
    {u"FAT32", 512, 8191, 4096},     {u"FAT32", 8192, 16383, 8192},
    {u"FAT32", 16384, 32767, 16384}, {u"FAT32", 32768, 4294967295, 32768},
};

bool SystemFreeSpace(const std::u16string& root, uint64_t* freeBytes) {
  return GetDiskFreeSpaceExW(root.c_str(), nullptr, nullptr, freeBytes) != 0;
}
FreeSpaceSeam g_free_space = &SystemFreeSpace;

QString HostOf(const QString& windowsPath) {
  auto host = vyk::win::to_host_path(windowsPath.toStdU16String());
  return host ? QString::fromStdString(*host) : QString();
}

// The volume device the letter names, "" when none.
std::u16string DeviceOf(char16_t letter) {
  const char16_t name[] = {letter, u':', 0};
  char16_t target[512] = {};
  if (QueryDosDeviceW(name, target, 512) == 0) return {};
  return target;
}

}  // namespace

uint32_t virtualDiskClusterSize(const std::u16string& fileSystem, uint64_t sizeMb) {
  for (const ClusterRow& r : kClusterRows)
    if (fileSystem == r.fileSystem && sizeMb >= r.fromMb && sizeMb <= r.toMb) return r.bytes;
  return 512;
}

bool moveVirtualDiskImageToTrash(const QString& windowsPath) {
  const QString host = HostOf(windowsPath);
  struct stat st {};
  if (host.isEmpty() || ::lstat(QFile::encodeName(host).constData(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  return QFile::moveToTrash(host);
}

void setFreeSpaceSeam(FreeSpaceSeam seam) { g_free_space = seam ? seam : &SystemFreeSpace; }

// ---- the dialog ----

QString CreateVirtualPartition::Tr(const char* text) {
  return QCoreApplication::translate("gui::CreateVirtualPartition", text);
}

CreateVirtualPartition::CreateVirtualPartition(PageContext* context, QWidget* parent)
    : QDialog(parent), context_(context) {
  setupUi(this);
  // The information box draws its style sheet background.
  WidgetInfo->setAttribute(Qt::WA_StyledBackground, true);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  image_path_ = Settings::commonDataFolder() + QStringLiteral("\\Vyksystem.img");
  connect(SelectFileImagePushButton, &QPushButton::clicked, this,
          &CreateVirtualPartition::selectFileImage);
  PathImageLineEdit->setText(image_path_);
  VolumeNameLineEdit->setText(QStringLiteral("Karvesto"));
  ButtonBox->button(QDialogButtonBox::Ok)->setText(AppTr("Ok"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(AppTr("Cancel"));
  fillDriveList();
  growToFit(this);
}

CreateVirtualPartition::~CreateVirtualPartition() {
  if (ProgressWin* progress = context_->progressWin()) progress->hideWindow();
}

void CreateVirtualPartition::fillDriveList() {
  HostApiMediator* mediator = context_->hostApi();
  if (!mediator || !mediator->isConnected()) return;
  int current = -1;
  const std::vector<QString> letters = virtualDiskDriveList(
      mediator->virtualDiskDriveLetter(), mediator->virtualDiskMountedLetter(), &current);
  for (const QString& l : letters) DriveComboBox->addItem(l);
  if (current >= 0) DriveComboBox->setCurrentIndex(current);
}

void CreateVirtualPartition::selectFileImage() {
  QString selected = Tr("Image Files (*.img)");
  const QString chosen =
      fileListPickers().saveFile(this, Tr("Open image file"), HostOf(image_path_),
                                 Tr("Image Files (*.img);;All Files (*.*)"), &selected);
  if (chosen.isEmpty()) return;
  // Only a place the machine's drives hold can become the image.
  auto windows = vyk::win::from_host_path(QDir::cleanPath(chosen).toStdString());
  if (!windows) return;
  image_path_ = QString::fromStdU16String(*windows);
  PathImageLineEdit->setText(image_path_);
}

void CreateVirtualPartition::setControlsEnabled(bool on) {
  controls_enabled_ = on;
  ButtonBox->button(QDialogButtonBox::Ok)->setEnabled(on);
  ButtonBox->button(QDialogButtonBox::Cancel)->setEnabled(on);
  // The window menu's Close has no X11 counterpart; closeEvent refuses.
}

void CreateVirtualPartition::closeEvent(QCloseEvent* e) {
  if (!controls_enabled_) return e->ignore();
  QDialog::closeEvent(e);
}

void CreateVirtualPartition::critical(const QString& text) {
  showMessage(this, text, QMessageBox::Critical);
}

void CreateVirtualPartition::accept() { replaceOrCreate(); }

void CreateVirtualPartition::replaceOrCreate() {
  setControlsEnabled(false);
  const QString path = QDir::toNativeSeparators(PathImageLineEdit->text());
  if (fileExists(path.toStdU16String())) {
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(),
                    Tr("Image file exist. Would you like to replace the existing image file?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)->setText(AppTr("Yes"));
    box.button(QMessageBox::No)->setText(AppTr("No"));
    box.setDefaultButton(QMessageBox::Yes);
    adjustMessageBoxText(&box);
    if (execModal(&box) != QMessageBox::Yes) return setControlsEnabled(true);
    if (!moveVirtualDiskImageToTrash(path)) {
      critical(Tr("Error occurred during Virtual Disk image removal"));
      return done(QDialog::Accepted);
    }
    // The service notes the missing image at its next mount.
    QThread::msleep(300);
    HostApiMediator* mediator = context_->hostApi();
    if (begin(4, 1, [&] { return mediator && mediator->mountVirtualPartition(); })) return;
    // Its outcome is not looked at: the creation goes on.
  }
  if (!startCreation()) setControlsEnabled(true);
}

bool CreateVirtualPartition::begin(int kind, int step, const std::function<bool()>& call) {
  ProgressWin* progress = context_->progressWin();
  if (progress) progress->setOperation(kind, this);
  step_ = step;
  if (!call()) {
    // A refused call brings no progress: nothing would end the wait.
    step_ = 0;
    if (progress) progress->setOperation(0, nullptr);
    return false;
  }
  if (progress) progress->showCentered(this);
  return true;
}

bool CreateVirtualPartition::startCreation() {
  const QString fileSystem = FileSystemTypeComboBox->currentText();
  const QString path = QDir::toNativeSeparators(PathImageLineEdit->text());
  const QString label = VolumeNameLineEdit->text();
  const QString drive = DriveComboBox->currentText();
  const QString letter = drive.left(1);
  const int sizeMb = SizeSpinBox->value();
  const int64_t sizeBytes = static_cast<int64_t>(sizeMb) * static_cast<int64_t>(kMb);
  const uint32_t cluster =
      virtualDiskClusterSize(fileSystem.toStdU16String(), static_cast<uint64_t>(sizeMb));

  if (path.isEmpty() || path.size() > kMaxPathLength) {
    critical(InstructionLabel->text());
    PathImageLineEdit->selectAll();
    PathImageLineEdit->setFocus();
    return false;
  }
  const QString root = QStringLiteral("%1:\\").arg(path.at(0));
  uint64_t freeBytes = 0;
  if (!g_free_space(root.toStdU16String(), &freeBytes)) freeBytes = 0;
  const uint64_t usable = freeBytes - freeBytes / 10;
  if (usable <= kLeastUsable) {
    critical(Tr("Impossible to create Virtual Disk on drive %1:\\ ").arg(path.at(0)) +
             QStringLiteral("\n") + Tr(" Not enough space left on device"));
    PathImageLineEdit->selectAll();
    PathImageLineEdit->setFocus();
    return false;
  }
  QString failure;
  int shown = sizeMb;
  if (static_cast<uint64_t>(sizeBytes) >= usable) {
    failure = Tr("Incorrect parameter virtual disk size");
    shown = static_cast<int>(std::min<uint64_t>(usable >> 20, 2147483647));
  }
  if (sizeMb < kMinMb || sizeMb > kMaxMb) {
    failure = Tr("Incorrect Virtual Disk size specified. The size should be between 32MB and 1TB.");
    shown = sizeMb;
  }
  if (!failure.isEmpty()) {
    critical(failure);
    SizeSpinBox->setValue(shown);
    SizeSpinBox->setFocus();
    SizeSpinBox->selectAll();
    return false;
  }

  HostApiMediator* mediator = context_->hostApi();
  if (!mediator) return false;
  if (mediator->isVirtualDiskReadOnly() == 1) mediator->setVirtualDiskReadOnly(false);
  if (!mediator->setVirtualDiskDriveLetter(letter.toStdU16String())) return false;

  if (!begin(6, 2,
             [&] { return mediator->createVirtualPartition(path.toStdU16String(), sizeBytes); }))
    return false;
  drive_ = drive.toStdU16String();
  file_system_ = fileSystem.toStdU16String();
  label_ = label.toStdU16String();
  cluster_size_ = cluster;
  return true;
}

bool CreateVirtualPartition::startMount() {
  HostApiMediator* mediator = context_->hostApi();
  return begin(4, 3, [&] { return mediator && mediator->mountVirtualPartition(); });
}

bool CreateVirtualPartition::startFormat() {
  HostApiMediator* mediator = context_->hostApi();
  if (!mediator) return false;
  // Only the drive the service mounted the disk under, and only while it
  // is the driver's virtual partition: a letter any client can write
  // must not send another volume to the format.
  const std::u16string mounted = mediator->virtualDiskMountedLetter();
  const char16_t letter =
      mounted.empty() ? 0 : static_cast<char16_t>(QChar(mounted[0]).toUpper().unicode());
  const std::u16string expected = u"\\Device\\OTPVolume" + std::u16string(1, letter);
  if (!letter || DeviceOf(letter) != expected) {
    critical(Tr("Format failed!"));
    return false;
  }
  if (drive_.empty()) drive_ = u"?:";
  drive_[0] = letter;
  return begin(3, 4, [&] {
    return mediator->formatDrive(drive_, file_system_, label_, cluster_size_, true);
  });
}

void CreateVirtualPartition::finishCreation() {
  if (HostApiMediator* mediator = context_->hostApi()) mediator->broadcastVirtualDiskChange(true);
  done(QDialog::Accepted);
}

void CreateVirtualPartition::lastActionFinished(bool failed, const char16_t* errorText) {
  const int step = step_;
  step_ = 0;
  const QString error = errorText ? QString::fromUtf16(errorText) : QString();
  auto fail = [&] {
    showMessage(this, error, QMessageBox::Critical);
    setControlsEnabled(true);
  };
  switch (step) {
    case 1:  // the mount's outcome only tells the service of the missing image
      if (!startCreation()) setControlsEnabled(true);
      break;
    case 2:
      if (failed) return fail();
      if (!startMount()) setControlsEnabled(true);
      break;
    case 3:
      if (failed) return fail();
      if (!startFormat()) setControlsEnabled(true);
      break;
    case 4:
      if (failed) return fail();
      setControlsEnabled(true);
      finishCreation();
      break;
    default:
      if (failed) fail();
      break;
  }
}

}  // namespace gui
