// The real and virtual system browser: the real system on the left, the
// virtual one on the right, each a folder tree above the items of the
// selected folder, read through a back end (browse_backends.h) of the file
// system or of HKLM\SOFTWARE. Single files and registry values are copied
// across from the tables' context menus; file copies run through the file
// copier while the real volume has a temporary drive letter of this
// process (RealSystemDrive).
#pragma once
#include <QDialog>
#include <QPixmap>
#include <QTimer>
#include <deque>
#include <map>
#include <string>

#include "gui/frame/interfaces.h"
#include "gui/pages/protection/browse_backends.h"
#include "gui/pages/protection/copy_dialogs.h"
#include "gui/pages/protection/file_copier.h"
#include "ui_browse_dialog.h"

class QAction;
class QDialogButtonBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QMenu;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace gui {
class PageContext;
}

// The real volume under a drive letter of this process while files are
// copied (the copier cannot address the device path).
class RealSystemDrive {
 public:
  // context: not owned, outlives the drive.
  explicit RealSystemDrive(gui::PageContext* context) : context_(context) {}
  ~RealSystemDrive() { close(); }
  RealSystemDrive(const RealSystemDrive&) = delete;
  RealSystemDrive& operator=(const RealSystemDrive&) = delete;

  bool open();
  void close();
  bool isOpen() const { return open_; }
  // The protected drive letter and ':', empty while closed.
  std::u16string virtualPrefix() const;
  const std::u16string& driveName() const { return drive_name_; }
  const std::u16string& devicePath() const { return device_path_; }

 private:
  gui::PageContext* context_;
  bool open_ = false;
  std::u16string device_path_;
  std::u16string drive_name_;
  std::u16string virtual_prefix_;
};

namespace gui {

class BrowseDialog;

class HandleStateCopier : public QObject {
  Q_OBJECT
 public:
  explicit HandleStateCopier(BrowseDialog* dialog) : dialog_(dialog) {}
 public slots:
  void handelStateChanged(QtFileCopier::State state);

 private:
  BrowseDialog* dialog_;
};

class BrowseDialog : public QDialog,
                     public Ui::BrowseDialog,
                     public IAdaptFileName,
                     public IActivate {
  Q_OBJECT
 public:
  // context: not owned, outlives the dialog.
  explicit BrowseDialog(PageContext* context, QWidget* parent = nullptr);
  ~BrowseDialog() override;

  // Not owned; the opener opens it before and closes it after.
  void setBrowseCallBack(IBrowseCallBack* backEnd);
  QString adaptFileName(const QString& path) override;
  void activate(int code) override;
  void setCopyState(int state);
  // Copies a value of the first key into the second (direct), or back from
  // the second (virtual) into the first (real) key of the same path.
  void copyRegistryValue(const std::u16string& first, const std::u16string& second,
                         const std::u16string& valueName, bool direct);

  bool isClosable() const { return closable_; }
  QtFileCopier* fileCopier() const { return copier_; }
  QtCopyDialog* copyDialog() const { return copy_dialog_; }
  RealSystemDrive* realSystemDrive() const { return drive_; }
  void refreshReal() { refreshTree(RealPartDirsTreeWidget); }
  void refreshVirtual() { refreshTree(VirtPartDirsTreeWidget); }

 public slots:
  void reject() override;

 private slots:
  void handleExternalCommand();
  void handleRealItemExpanded(QTreeWidgetItem* item);
  void handleRealItemCollapsed(QTreeWidgetItem* item);
  void handleRealCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  void handleShadowItemExpanded(QTreeWidgetItem* item);
  void handleShadowItemCollapsed(QTreeWidgetItem* item);
  void handleShadowCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  void handleRealContextMenuRequested(const QPoint& pos);
  void handleVirtContextMenuRequested(const QPoint& pos);
  void copyFileRealToVirt();
  void copyFileVirtToReal();
  void copyRegValueRealToVirt();
  void copyRegValueVirtToReal();

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  using Cache = std::map<std::u16string, BrowseContents>;
  void setupColumns();
  void fillRoots();
  void populateFolder(QTreeWidgetItem* item, Cache& cache);
  const BrowseContents& contentsOf(QTreeWidgetItem* item, Cache& cache);
  void fillFileTable(QTreeWidgetItem* item, Cache& cache, QTableWidget* table);
  void refreshTree(QTreeWidget* tree);
  void resyncFolder(QTreeWidgetItem* item, Cache& cache);
  QTreeWidgetItem* newFolderItem(QTreeWidgetItem* parent, const BrowseItem& folder);
  void expanded(QTreeWidgetItem* item, QTreeWidget* tree, Cache& cache, QTableWidget* table);
  void collapsed(QTreeWidgetItem* item, QTreeWidget* tree);
  Cache& cacheOf(QTreeWidget* tree) {
    return tree == RealPartDirsTreeWidget ? real_cache_ : virt_cache_;
  }
  QTableWidget* tableOf(QTreeWidget* tree) {
    return tree == RealPartDirsTreeWidget ? RealPartFilesTableWidget : VirtPartFilesTableWidget;
  }
  std::u16string selectedPath(QTreeWidget* tree) const;
  QString currentText(QTableWidget* table, int column) const;
  void setControlsEnabled(bool on);
  void forgetExpansion(QTreeWidgetItem* item);
  void showError(const QString& context, const char* text);

  IBrowseCallBack* back_end_ = nullptr;  // not owned
  Cache real_cache_;
  Cache virt_cache_;
  bool filling_ = false;
  int kind_ = 0;
  std::map<QString, std::pair<QPixmap, QString>> icons_;
  QTimer command_timer_;
  std::deque<int> commands_;
  QAction* real_action_;
  QAction* virt_action_;
  QMenu* real_menu_;
  QMenu* virt_menu_;
  std::map<QTreeWidgetItem*, bool> expansion_;
  QtFileCopier* copier_;
  QtCopyDialog* copy_dialog_;
  HandleStateCopier* watcher_;
  RealSystemDrive* drive_;
  BrowseRoots roots_;
  int last_direction_ = 0;
  bool closable_ = true;
};

}  // namespace gui
