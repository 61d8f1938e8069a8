// The file and folder chooser of the file lists: the machine's drives as
// the device path resolver knows them ("C:\", a mounted virtual disk), their
// folders and files read through the platform's file API, every path shown
// and returned in the DOS form ("C:\Users\..."). Nothing outside the
// machine's drives can be reached from it.
#pragma once
#include <QDialog>
#include <QString>
#include <QStringList>

class QTreeWidget;
class QTreeWidgetItem;
class QLineEdit;
class QDialogButtonBox;

namespace gui {

class MachinePicker : public QDialog {
 public:
  enum class Mode { Files, Folder };
  // start: a DOS folder to open at (its drive when it is gone).
  MachinePicker(QWidget* parent, const QString& title, Mode mode, const QString& start);

  // The chosen DOS paths (files, or the one folder without a trailing "\"
  // unless it is a drive's root).
  QStringList chosen() const { return chosen_; }
  QTreeWidget* tree() const { return tree_; }
  // The item of a DOS path, its folders expanded on the way; null when
  // the path is not on the machine's drives.
  QTreeWidgetItem* reveal(const QString& dosPath);
  void accept() override;

  static QStringList chooseFiles(QWidget* parent, const QString& title, const QString& start);
  static QString chooseFolder(QWidget* parent, const QString& title, const QString& start);

 private:
  void fill(QTreeWidgetItem* folder);
  void updateOk();

  Mode mode_;
  QTreeWidget* tree_;
  QLineEdit* path_;
  QDialogButtonBox* buttons_;
  QStringList chosen_;
};

}  // namespace gui
