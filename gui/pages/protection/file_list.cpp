#include "gui/pages/protection/file_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/protection/list_files.h"
#include "gui/pages/protection/machine_picker.h"
#include "platform/win/files.h"
#include "platform/win/paths/paths.h"

namespace gui {

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("gui::FileList", text); }
QString AppTr(const char* text) { return QCoreApplication::translate("gui::Application", text); }

const char kListFilter[] = "List Files (*.lst)";

QString ToWindows(const QString& hostPath) {
  auto w = vyk::win::from_host_path(hostPath.toStdString());
  return w ? QString::fromStdU16String(*w) : QString();
}

DWORD Attributes(const QString& windowsPath) {
  std::u16string p = windowsPath.toStdU16String();
  return ::GetFileAttributesW(p.c_str());
}

bool IsFolder(const QString& windowsPath) {
  DWORD a = Attributes(windowsPath);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool ByPath(const FileListEntry& a, const FileListEntry& b) { return a.path < b.path; }

// Folders first: a folder before a folder with a longer path and before
// any file; nothing else moves.
bool FoldersFirst(const FileListEntry& a, const FileListEntry& b) {
  if (a.type != 2) return false;
  return (b.type == 2 && b.path.size() > a.path.size()) || b.type == 1;
}

QString NameOf(const QString& windowsPath) {
  int slash = windowsPath.lastIndexOf(QLatin1Char('\\'));
  return slash < 0 ? windowsPath : windowsPath.mid(slash + 1);
}

QString FolderOf(const QString& windowsPath) {
  int slash = windowsPath.lastIndexOf(QLatin1Char('\\'));
  if (slash < 0) return windowsPath;
  if (slash == 2) return windowsPath.left(3);  // "C:\"
  return windowsPath.left(slash);
}

// The machine's drives, never the host's files.
QStringList DialogOpenFiles(QWidget* parent, const QString& title, const QString& folder) {
  return MachinePicker::chooseFiles(parent, title, folder);
}
QString DialogFolder(QWidget* parent, const QString& title, const QString& folder) {
  return MachinePicker::chooseFolder(parent, title, folder);
}
QString DialogSaveList(QWidget* parent, const QString& title, const QString& start,
                       const QString& filters, QString* selected) {
  return MachinePicker::chooseSaveFile(parent, title, start, filters, selected);
}
QString DialogOpenList(QWidget* parent, const QString& title, const QString& start,
                       const QString& filters, QString* selected) {
  return MachinePicker::chooseOpenFile(parent, title, start, filters, selected);
}
QString DialogSave(QWidget* parent, const QString& title, const QString& start,
                   const QString& filters, QString* selected) {
  return QFileDialog::getSaveFileName(parent, title, start, filters, selected);
}
QString DialogOpen(QWidget* parent, const QString& title, const QString& start,
                   const QString& filters, QString* selected) {
  return QFileDialog::getOpenFileName(parent, title, start, filters, selected);
}

}  // namespace

FileListPickers& fileListPickers() {
  static FileListPickers pickers{&DialogOpenFiles, &DialogFolder, &DialogSaveList,
                                 &DialogOpenList,  &DialogSave,   &DialogOpen};
  return pickers;
}

// ---- the editor ----

FileList::FileList(PageContext* context, QWidget* parent) : QDialog(parent), app_(context) {
  setupUi(this);
  // The box's own buttons carry the program's words for them.
  ButtonBox->button(QDialogButtonBox::Ok)->setText(AppTr("Ok"));
  ButtonBox->button(QDialogButtonBox::Cancel)->setText(AppTr("Cancel"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowTitle(Tr("File list"));
  AddFilesPushButton->setIcon(actionIcon("document-open"));
  AddFoldersPushButton->setIcon(actionIcon("folder-new"));
  DeleteElementPushButton->setIcon(actionIcon("edit-delete"));
  ExportListPushButton->setIcon(actionIcon("document-save-as"));
  ImportListPushButton->setIcon(actionIcon("document-open"));
  UpdateListPushButton->setIcon(actionIcon("view-refresh"));
  FilesListWidget->setEnabled(false);
  for (QPushButton* b : {AddFilesPushButton, AddFoldersPushButton, DeleteElementPushButton,
                         ExportListPushButton, ImportListPushButton, UpdateListPushButton})
    b->setEnabled(false);
  CurrFileLabel->setText(Tr("Not defined"));
  state_ = app_ ? app_->controlState() : nullptr;
  mediator_ = app_ ? app_->hostApi() : nullptr;
  settings_ = app_ ? app_->settings() : nullptr;
  matcher_ = fileMatcher();
  for (const QString& p : temporaryFilePatterns()) matcher_->addPattern(p);
  if (state_)
    virtual_mode_ = state_->isVirtualModeActive();
  else if (mediator_ && mediator_->isConnected())
    virtual_mode_ = mediator_->isSessionLock() == 1 || mediator_->isProtectionOn() == 1;
  connect(AddFilesPushButton, &QPushButton::clicked, this, &FileList::handleAddFiles);
  connect(AddFoldersPushButton, &QPushButton::clicked, this, &FileList::handleAddFolders);
  connect(DeleteElementPushButton, &QPushButton::clicked, this, &FileList::handleDeleteElement);
  connect(ImportListPushButton, &QPushButton::clicked, this, &FileList::handleLoadList);
  connect(ExportListPushButton, &QPushButton::clicked, this, &FileList::handleSaveList);
  connect(UpdateListPushButton, &QPushButton::clicked, this, &FileList::handleUpdateList);
  connect(FilesListWidget, &QListWidget::itemSelectionChanged, this,
          &FileList::handleSelectionChanged);
  connect(&command_timer_, &QTimer::timeout, this, &FileList::handleExternalCommand);
}

FileList::~FileList() {
  releaseFileMatcher();
  if (holds_real_volume_ && mediator_) mediator_->releaseRealPartition();
  command_timer_.stop();
  for (QObject* o : std::initializer_list<QObject*>{
           AddFilesPushButton, AddFoldersPushButton, DeleteElementPushButton, ExportListPushButton,
           ImportListPushButton, UpdateListPushButton, FilesListWidget})
    o->disconnect(this);
}

void FileList::readList(std::vector<FileListEntry>& out) {
  auto service = [&](int id) {
    if (!mediator_ || !mediator_->getFileList(id, out)) read_failed_ = true;
  };
  switch (kind_) {
    case 1:
      service(1);
      break;
    case 2:
      service(2);
      break;
    case 3:
      if (settings_) out = settings_->localFileList();
      break;
    case 4:
      service(3);
      break;
    case 5:
      if (settings_) out = settings_->fullScanFileList();
      break;
    case 6:
      service(24);
      break;
    default:
      break;
  }
}

void FileList::setListType(int kind) {
  kind_ = kind;
  QString fallback = QString::fromStdU16String(commonDocumentsFolder());
  if (fallback.isEmpty()) fallback = QStringLiteral("C:\\");
  if (kind != 5 && kind != 6 && mediator_) {
    mediator_->getFileList(6, protection_system_paths_);
    mediator_->getFileList(4, saved_system_paths_);
    std::sort(protection_system_paths_.begin(), protection_system_paths_.end(), ByPath);
    std::sort(saved_system_paths_.begin(), saved_system_paths_.end(), ByPath);
    protected_drive_ = toUpper(mediator_->protectedDriveLetter());
  }
  static const char* const kTitles[] = {
      "File list",    "File Protection", "Exclude from AV scanning",
      "File List",    "File List",       "Full System Scan File List",
      "Trusted Hosts"};
  if (kind >= 1 && kind <= 6) setWindowTitle(Tr(kTitles[kind]));
  std::vector<FileListEntry> entries;
  readList(entries);
  if (kind == 4 && virtual_mode_ && mediator_) {
    std::u16string root;
    if (mediator_->acquireRealPartition(root, true)) {
      holds_real_volume_ = true;
      real_prefix_ = root;
    }
  }
  if (kind == 6) {
    AddFilesPushButton->setText(Tr("Add Host"));
    AddFoldersPushButton->hide();
    InfoGroupBox->hide();
  } else if (settings_) {
    file_folder_ = QString::fromStdU16String(settings_->currentFile(kind));
    if (file_folder_.isEmpty()) file_folder_ = fallback;
    folder_folder_ = QString::fromStdU16String(settings_->currentFolder(kind));
    if (folder_folder_.isEmpty()) folder_folder_ = fallback;
  }
  FilesListWidget->setEnabled(true);
  for (QPushButton* b :
       {AddFilesPushButton, AddFoldersPushButton, ImportListPushButton, ExportListPushButton})
    b->setEnabled(true);
  DeleteElementPushButton->setEnabled(false);
  UpdateListPushButton->setEnabled(false);
  fillList(entries, true);
}

std::vector<FileListEntry> FileList::collectEntries() const {
  std::vector<FileListEntry> out;
  for (int i = 0; i < FilesListWidget->count(); ++i) {
    QListWidgetItem* item = FilesListWidget->item(i);
    FileListEntry e;
    e.path = item->text().toStdU16String();
    e.enabled = kind_ == 3 ? item->checkState() == Qt::Checked : true;
    QVariant type = item->data(Qt::UserRole);
    e.type = type.isValid() ? type.toInt() : 0;
    out.push_back(e);
  }
  return out;
}

void FileList::fillList(const std::vector<FileListEntry>& entries, bool replace) {
  std::vector<FileListEntry> fresh = entries;
  std::sort(fresh.begin(), fresh.end(), ByPath);
  std::vector<FileListEntry> shown;
  if (!replace) {
    shown = collectEntries();
    std::sort(shown.begin(), shown.end(), ByPath);
  }
  std::vector<FileListEntry> merged;
  std::set_union(fresh.begin(), fresh.end(), shown.begin(), shown.end(), std::back_inserter(merged),
                 ByPath);
  // The kinds are known once the items are made; folders first needs them.
  for (FileListEntry& e : merged) {
    if (kind_ == 6) continue;
    e.type = IsFolder(QString::fromStdU16String(e.path)) ? 2 : 1;
  }
  std::stable_sort(merged.begin(), merged.end(), FoldersFirst);
  FilesListWidget->clear();
  for (const FileListEntry& e : merged) {
    auto* item = new QListWidgetItem(QString::fromStdU16String(e.path));
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (kind_ == 3) {
      item->setFlags(f | Qt::ItemIsUserCheckable);
      item->setCheckState(e.enabled ? Qt::Checked : Qt::Unchecked);
    } else {
      item->setFlags(f);
    }
    if (kind_ != 6) {
      item->setIcon(QIcon(e.type == 2 ? QStringLiteral(":/main/images/dir-16.png")
                                      : QStringLiteral(":/main/images/file-16.png")));
      item->setData(Qt::UserRole, e.type);
    }
    FilesListWidget->addItem(item);
  }
  FilesListWidget->update();
  updateListInfo();
}

void FileList::updateListInfo() {
  int files = 0, folders = 0;
  for (const FileListEntry& e : collectEntries()) {
    if (e.type == 1)
      ++files;
    else if (e.type == 2)
      ++folders;
  }
  if (files || folders)
    ListInfoLabel->setText(Tr("Total %1 files and %2 folders are defined").arg(files).arg(folders));
  else
    ListInfoLabel->setText(Tr("File and folder list is empty"));
}

void FileList::warn(const QString& text) { showMessage(this, text, QMessageBox::Warning); }

bool FileList::checkProtectedDrive(const QString& path) {
  if (!path.isEmpty() && !protected_drive_.empty() &&
      path.at(0).toUpper().unicode() == protected_drive_.front())
    return true;
  warn(
      Tr("You cannot add files or directories to the list from disks which are not protected by "
         "the Virtual "
         "Mode feature."));
  return false;
}

bool FileList::checkOnRealDisk(const QString& path) {
  if (!virtual_mode_) return true;
  QString folder = path.endsWith(QLatin1Char('\\')) ? path : FolderOf(path);
  int colon = folder.indexOf(QLatin1Char(':'));
  QString real = QString::fromStdU16String(real_prefix_) + folder.mid(colon + 1);
  if (!real_prefix_.empty() && colon >= 0 && Attributes(real) != INVALID_FILE_ATTRIBUTES)
    return true;
  warn(
      Tr("This file(s) location cannot be added to Auto Save list because it does not exist on "
         "real disk."));
  return false;
}

bool FileList::checkSystemPath(const QString& path) {
  bool refused = false;
  if (kind_ == 1) {
    for (const FileListEntry& e : protection_system_paths_)
      refused = refused || path.contains(QString::fromStdU16String(e.path), Qt::CaseInsensitive);
  } else if (kind_ == 3 || kind_ == 4) {
    for (const FileListEntry& e : saved_system_paths_)
      refused =
          refused || path.compare(QString::fromStdU16String(e.path), Qt::CaseInsensitive) == 0;
  }
  if (!refused) return true;
  warn(Tr("System files and folders cannot be added to the list:") + QStringLiteral("\n") +
       QStringLiteral("%1").arg(path));
  return false;
}

void FileList::handleAddFiles() {
  if (kind_ == 6) {
    AddHostDialog dialog(this);
    if (execModal(&dialog) == QDialog::Accepted) addHosts(dialog.addresses());
    return;
  }
  QStringList paths = fileListPickers().openFiles(this, Tr("Get files"), file_folder_);
  if (paths.isEmpty()) return;
  file_folder_ = FolderOf(paths.front());
  if (settings_) settings_->setCurrentFile(kind_, file_folder_.toStdU16String());
  addFiles(paths);
}

void FileList::addFiles(const QStringList& paths) {
  std::vector<FileListEntry> fresh;
  bool temporary = false;
  for (const QString& path : paths) {
    if (kind_ == 3 || kind_ == 4) {
      if (!checkProtectedDrive(path) || !checkOnRealDisk(path)) return;
      if (matcher_->matches(NameOf(path))) {
        temporary = true;
        continue;
      }
    }
    fresh.push_back({path.toStdU16String(), true, 0});
  }
  if (temporary)
    warn(
        Tr("Some file(s) you are adding seems to be a temporary type of files and is not admitted "
           "for Auto Save "
           "operation."));
  for (const FileListEntry& e : fresh)
    if (!checkSystemPath(QString::fromStdU16String(e.path))) return;
  fillList(fresh, false);
}

void FileList::handleAddFolders() {
  QString w = fileListPickers().folder(this, Tr("Get directory"), folder_folder_);
  if (w.isEmpty()) return;
  folder_folder_ = w;
  if (settings_) settings_->setCurrentFolder(kind_, w.toStdU16String());
  addFolder(w);
}

void FileList::addFolder(const QString& path) {
  QString folder = path;
  if (!folder.endsWith(QLatin1Char('\\'))) folder += QLatin1Char('\\');
  if (kind_ != 5 && !protected_drive_.empty() &&
      folder.toUpper() == QString::fromStdU16String(protected_drive_) + QStringLiteral(":\\")) {
    warn(Tr("You cannot add a root directory to the list"));
    return;
  }
  if ((kind_ == 3 || kind_ == 4) && (!checkProtectedDrive(folder) || !checkOnRealDisk(folder)))
    return;
  if (!checkSystemPath(folder)) return;
  fillList({{folder.toStdU16String(), true, 0}}, false);
}

void FileList::addHosts(const std::vector<std::u16string>& addresses) {
  std::vector<FileListEntry> fresh;
  for (const std::u16string& a : addresses) fresh.push_back({a, true, 0});
  fillList(fresh, false);
}

void FileList::handleDeleteElement() {
  for (QListWidgetItem* item : FilesListWidget->selectedItems()) delete item;
  FilesListWidget->update();
  updateListInfo();
}

void FileList::handleSelectionChanged() {
  DeleteElementPushButton->setEnabled(!FilesListWidget->selectedItems().isEmpty());
}

void FileList::accept() {
  // A list that could not be read is not stored: Ok would replace the
  // service's list with what little was shown.
  if (read_failed_) {
    showMessage(this, Tr("The list could not be read from the service, so it cannot be stored."),
                QMessageBox::Warning);
    QDialog::accept();
    return;
  }
  std::vector<FileListEntry> entries = collectEntries();
  switch (kind_) {
    case 1:
      if (mediator_) mediator_->setFileList(1, entries);
      if (state_) state_->refreshFileLists();
      break;
    case 2:
      if (mediator_) mediator_->setFileList(2, entries);
      break;
    case 3:
      std::stable_sort(entries.begin(), entries.end(), FoldersFirst);
      if (settings_) settings_->setLocalFileList(entries);
      break;
    case 4:
      if (mediator_) mediator_->setFileList(3, entries);
      if (state_) state_->refreshFileLists();
      break;
    case 5:
      std::stable_sort(entries.begin(), entries.end(), FoldersFirst);
      if (settings_) settings_->setFullScanFileList(entries);
      break;
    case 6:
      if (mediator_) mediator_->setFileList(24, entries);
      break;
    default:
      break;
  }
  QDialog::accept();
}

void FileList::activate(int code) {
  commands_.push_back(code);
  command_timer_.start(100);
}

void FileList::handleExternalCommand() {
  command_timer_.stop();
  while (!commands_.empty()) {
    int code = commands_.front();
    commands_.pop_front();
    if (code == 1) {
      raise();
      activateWindow();
    }
  }
}

void FileList::scheduleRunFirst() {
  QTimer::singleShot(100, this, &FileList::handleTimerRunFileListFirst);
}

void FileList::handleTimerRunFileListFirst() {
  if (kind_ == 4)
    show();
  else if (app_)
    app_->quit();
}

// ---- list files ----

void FileList::showCurrentFile() {
  // A host path (a test's) is shown as the machine sees it.
  QString shown = ToWindows(current_file_);
  CurrFileLabel->setText(shown.isEmpty() ? QDir::toNativeSeparators(current_file_) : shown);
  UpdateListPushButton->setEnabled(true);
}

void FileList::saveListFile(const QString& path) {
  if (!writeListFile(path, collectEntries())) {
    warn(Tr("The list file could not be saved."));
    return;
  }
  current_file_ = path;
  showCurrentFile();
}

void FileList::loadListFile(const QString& path) {
  std::vector<FileListEntry> entries;
  bool refused = false;
  if (!readListFile(path, false, &entries, &refused)) return;
  if (refused)
    warn(Tr("The list file format is incorrect. Only properly defined objects have been loaded."));
  current_file_ = path;
  showCurrentFile();
  fillList(entries, true);
}

void FileList::importOldListFile(const QString& path) {
  std::vector<FileListEntry> entries;
  bool refused = false;
  if (!readListFile(path, true, &entries, &refused)) return;
  if (refused)
    warn(Tr("The list file format is incorrect. Only properly defined objects have been loaded."));
  fillList(entries, true);
}

void FileList::handleSaveList() {
  if (FilesListWidget->count() == 0) return;
  QString selected = Tr(kListFilter);
  // On the machine's drives, never the host's files.
  QString path = fileListPickers().saveListFile(
      this, Tr("Save files list"), export_path_.isEmpty() ? file_folder_ : export_path_,
      Tr(kListFilter), &selected);
  if (path.isEmpty()) return;
  export_path_ = path;
  if (selected == Tr(kListFilter)) saveListFile(path);
}

void FileList::handleLoadList() {
  QString lists = Tr(kListFilter);
  QString old = Tr("%1 2.x File Lists (*.txt)").arg(productShortName());
  QString selected = lists;
  QString path = fileListPickers().openListFile(
      this, Tr("Load files list"), import_path_.isEmpty() ? file_folder_ : import_path_,
      lists + QStringLiteral(";;") + old, &selected);
  if (path.isEmpty()) return;
  import_path_ = path;
  if (selected == old)
    importOldListFile(path);
  else if (selected == lists)
    loadListFile(path);
}

void FileList::handleUpdateList() {
  if (!current_file_.isEmpty()) saveListFile(current_file_);
}

// ---- trusted hosts ----

AddHostDialog::AddHostDialog(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  // The box's own buttons carry the program's words for them.
  AddHostButtonBox->button(QDialogButtonBox::Ok)->setText(AppTr("Ok"));
  AddHostButtonBox->button(QDialogButtonBox::Cancel)->setText(AppTr("Cancel"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

void AddHostDialog::accept() {
  addresses_.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  QByteArray name = IpAddressLineEdit->text().toUtf8();
  int rc = getaddrinfo(name.constData(), "0", &hints, &found);
  if (rc == 0) {
    for (addrinfo* a = found; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* bytes = nullptr;
      if (a->ai_family == AF_INET)
        bytes = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
      else if (a->ai_family == AF_INET6)
        bytes = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (bytes && inet_ntop(a->ai_family, bytes, text, sizeof text))
        addresses_.push_back(QString::fromLatin1(text).toStdU16String());
    }
    freeaddrinfo(found);
  } else {
    const char* text;
    switch (rc) {
      case EAI_FAMILY:
        text = "Address family not supported by protocol family.";
        break;
      case EAI_NONAME:
        text = "Host not found.";
        break;
      case EAI_AGAIN:
        text = "Nonauthoritative host not found.";
        break;
      case EAI_FAIL:
        text = "This is a nonrecoverable error.";
        break;
#ifdef EAI_NODATA
      case EAI_NODATA:
        text = "The requested name is valid, but no data of the requested type was found.";
        break;
#endif
      default:
        text = "Internal error.";
        break;
    }
    QMessageBox box(QMessageBox::Critical, productName(),
                    QCoreApplication::translate("gui::AddHostDialog", text), QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(AppTr("Ok"));
    adjustMessageBoxText(&box);
    execModal(&box);
  }
  QDialog::accept();
}

// ---- the DEFINE_LIST run ----

DefineListWindow::DefineListWindow(PageContext* app) : app_(app), list_(app, nullptr) {
  list_.setListType(4);
  app_->addCommandListener(&list_);
  QObject::connect(&list_, &QDialog::finished, qApp, [app] { app->quit(); });
  list_.scheduleRunFirst();
}

DefineListWindow::~DefineListWindow() { app_->removeCommandListener(&list_); }

}  // namespace gui
