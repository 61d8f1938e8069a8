// The file and folder chooser of the file lists: the machine's drives as
// the device path resolver knows them ("C:\", a mounted virtual disk), their
// folders and files read through the platform's file API, every path shown
// and returned in the DOS form ("C:\Users\..."). Nothing outside the
// machine's drives can be reached from it.
#pragma once
#include <QDialog>
#include <QString>
#include <QStringList>

class QComboBox;
class QTreeWidget;
class QTreeWidgetItem;
class QLineEdit;
class QDialogButtonBox;

namespace gui {

class MachinePicker : public QDialog {
 public:
  // Files: several existing files; Folder: one folder; OpenFile: one
  // existing file; SaveFile: a folder and a name typed in (the file may
  // be new).
  enum class Mode { Files, Folder, OpenFile, SaveFile };
  // start: a DOS folder or file to open at (its drive when it is gone).
  // filters: "List Files (*.lst)" and the like, the first one shown
  // unless `selected` names another; the files shown are those the
  // current filter takes.
  MachinePicker(QWidget* parent, const QString& title, Mode mode, const QString& start,
                const QStringList& filters = {}, const QString& selected = {});

  // The chosen DOS paths (files, or the one folder without a trailing "\"
  // unless it is a drive's root).
  QStringList chosen() const { return chosen_; }
  QString selectedFilter() const;
  QTreeWidget* tree() const { return tree_; }
  QLineEdit* nameEdit() const { return name_; }
  QComboBox* filterBox() const { return filter_; }
  // The item of a DOS path, its folders expanded on the way; null when
  // the path is not on the machine's drives.
  QTreeWidgetItem* reveal(const QString& dosPath);
  static bool isFolder(const QTreeWidgetItem* item);
  void accept() override;

  static QStringList chooseFiles(QWidget* parent, const QString& title, const QString& start);
  static QString chooseFolder(QWidget* parent, const QString& title, const QString& start);
  // One file to read, or a file to write (an existing one only after the
  // user agreed to replace it); *selected: the filter in use, in and out.
  static QString chooseOpenFile(QWidget* parent, const QString& title, const QString& start,
                                const QString& filters, QString* selected);
  static QString chooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                                const QString& filters, QString* selected);

 private:
  void fill(QTreeWidgetItem* folder);
  void refill(QTreeWidgetItem* folder);
  void updateOk();
  bool takes(const QString& name) const;
  // The folder the save goes to: the current item's, or the item itself.
  QTreeWidgetItem* targetFolder() const;
  QString savePath() const;

  Mode mode_;
  QTreeWidget* tree_;
  QLineEdit* path_;
  QLineEdit* name_ = nullptr;
  QComboBox* filter_ = nullptr;
  QDialogButtonBox* buttons_;
  QStringList chosen_;
};

}  // namespace gui
