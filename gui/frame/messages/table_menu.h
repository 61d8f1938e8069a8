// The right-click menu of a message table: "Copy" (the clicked cell's
// text) and "Open Containing Folder" (the file the clicked message
// names, while it exists). Any window that lists messages installs it
// on its table.
#pragma once
#include <QPoint>
#include <QString>
#include <QWidget>
#include <string>

class QAction;
class QMenu;
class QTableView;

namespace gui {

class PageContext;

class MsgsTableContextMenuHolder : public QWidget {
  Q_OBJECT
 public:
  // The context (not owned, may be null) gives the store and the service
  // that name a message's file.
  explicit MsgsTableContextMenuHolder(QWidget* parent, PageContext* context = nullptr);
  ~MsgsTableContextMenuHolder() override;

  void setContext(PageContext* context) { context_ = context; }
  // Watches the table's viewport for right clicks.
  void setTable(QTableView* table);
  void clearTable();

  QMenu* menu() const { return menu_; }
  QAction* copyAction() const { return copy_; }
  QAction* openFolderAction() const { return open_folder_; }
  const QString& rowText() const { return row_text_; }
  const std::u16string& filePath() const { return file_path_; }
  // The Windows path of the file a message names; empty when it has none
  // or the file went to quarantine.
  std::u16string messageFilePath(int64_t id) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 public slots:
  void showContextMenu();
  void handleCopyRowTextTriggered();
  void handleOpenFileLocationTriggered();

 private:
  PageContext* context_;
  QTableView* table_ = nullptr;
  QPoint press_;
  QString row_text_;
  QMenu* menu_;
  QAction* copy_;
  QAction* open_folder_;
  std::u16string file_path_;
};

}  // namespace gui
