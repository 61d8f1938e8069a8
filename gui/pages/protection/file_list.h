// The one editor of every list of paths: File Protection (kind 1), the
// anti-malware exclusions (2), the local list (3), the files saved from
// Virtual Mode to the real disk (4), the full-scan targets (5) and the
// trusted hosts (6). The kind decides the source, the target on Ok, the
// buttons and the guards of additions. Paths are kept in Windows form;
// the file dialogs work on host paths through the path mapper.
#pragma once
#include <QDialog>
#include <QTimer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "gui/frame/interfaces.h"
#include "gui/frame/settings.h"
#include "ui_add_host_dialog.h"
#include "ui_file_list_dialog.h"

class ControlState;
class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace gui {

class PageContext;
class FileMatcher;
class HostApiMediator;

// What the user picks in the file dialogs; tests put their own here.
struct FileListPickers {
  // The list's own pickers: DOS paths on the machine's drives, starting at a
  // DOS folder; empty when nothing was chosen.
  std::function<QStringList(QWidget*, const QString& title, const QString& folder)> openFiles;
  std::function<QString(QWidget*, const QString& title, const QString& folder)> folder;
  // The list files of Export List and Import List: a DOS path on the
  // machine's drives (start: the last one, or a DOS folder) and the
  // selected filter.
  std::function<QString(QWidget*, const QString& title, const QString& start,
                        const QString& filters, QString* selected)>
      saveListFile;
  std::function<QString(QWidget*, const QString& title, const QString& start,
                        const QString& filters, QString* selected)>
      openListFile;
  // The virtual disk's image files: the chosen host path and the selected
  // filter.
  std::function<QString(QWidget*, const QString& title, const QString& start,
                        const QString& filters, QString* selected)>
      saveFile;
  std::function<QString(QWidget*, const QString& title, const QString& start,
                        const QString& filters, QString* selected)>
      openFile;
};
// The pickers in use (QFileDialog unless a test set others).
FileListPickers& fileListPickers();

class FileList : public QDialog, public Ui_FileListDialog, public IActivate {
  Q_OBJECT
 public:
  // context: not owned, outlives the editor.
  FileList(PageContext* context, QWidget* parent);
  ~FileList() override;
  void setListType(int kind);
  int listType() const { return kind_; }
  void activate(int code) override;
  void scheduleRunFirst();
  void accept() override;

  // Additions by Windows paths, as the dialogs' choices reach them.
  void addFiles(const QStringList& paths);
  void addFolder(const QString& path);
  void addHosts(const std::vector<std::u16string>& addresses);

  void fillList(const std::vector<FileListEntry>& entries, bool replace);
  std::vector<FileListEntry> collectEntries() const;
  void saveListFile(const QString& path);
  void loadListFile(const QString& path);
  void importOldListFile(const QString& path);
  const QString& currentListFile() const { return current_file_; }

  bool checkProtectedDrive(const QString& path);
  bool checkOnRealDisk(const QString& path);
  bool checkSystemPath(const QString& path);

 private slots:
  void handleAddFiles();
  void handleAddFolders();
  void handleDeleteElement();
  void handleSaveList();
  void handleLoadList();
  void handleUpdateList();
  void handleSelectionChanged();
  void handleExternalCommand();
  void handleTimerRunFileListFirst();

 private:
  void updateListInfo();
  void showCurrentFile();
  void warn(const QString& text);
  void readList(std::vector<FileListEntry>& out);

  int kind_ = 0;
  QString file_folder_;    // Windows form
  QString folder_folder_;  // Windows form
  QString export_path_;    // DOS paths on the machine's drives
  QString import_path_;
  QString current_file_;  // the current list file
  std::u16string protected_drive_;
  std::u16string real_prefix_;
  bool virtual_mode_ = false;
  bool holds_real_volume_ = false;
  bool read_failed_ = false;
  std::vector<FileListEntry> protection_system_paths_;
  std::vector<FileListEntry> saved_system_paths_;
  std::deque<int> commands_;
  QTimer command_timer_;
  FileMatcher* matcher_;
  PageContext* app_;
  ControlState* state_;
  HostApiMediator* mediator_;
  Settings* settings_;
};

class AddHostDialog : public QDialog, public Ui_AddHostDialog {
  Q_OBJECT
 public:
  explicit AddHostDialog(QWidget* parent);
  void accept() override;
  const std::vector<std::u16string>& addresses() const { return addresses_; }

 private:
  std::vector<std::u16string> addresses_;
};

// The DEFINE_LIST run's window: the editor of kind 4, shown by its
// first-run timer, told of the instance's commands while it lives; its end
// ends the run's loop.
class DefineListWindow {
 public:
  explicit DefineListWindow(PageContext* app);
  ~DefineListWindow();
  FileList& list() { return list_; }

 private:
  PageContext* app_;
  FileList list_;
};

}  // namespace gui
