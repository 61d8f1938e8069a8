// The panel of one file-saving run: automatic or manual, the total size,
// the percentage, the file being saved and the number of errors with a
// link to the failed files; Cancel for a manual run. It shows only what its
// owner gives it.
#pragma once
#include <QString>
#include <QWidget>
#include <cstdint>
#include "ui_progress_commit_widget.h"

class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace gui {

class PageActions;

class ProgressCommitWidget : public QWidget, public Ui_ProgressCommitWidget {
  Q_OBJECT
 public:
  explicit ProgressCommitWidget(QWidget* parent);
  ~ProgressCommitWidget() override;

  // None of the three is owned.
  void setReceivers(QWidget* owner, PageActions* action, QWidget* errorFiles);
  void setManual(bool manual);
  void setProgress(int64_t totalBytes, int percent, const QString& currentFile);
  void setErrorCount(int errors);

 private slots:
  void handleClickCancelPushButton();
  void handleLinkViewErrorLabel(const QString& link);

 private:
  QWidget* owner_ = nullptr;
  PageActions* action_ = nullptr;
  QWidget* error_files_ = nullptr;
};

}  // namespace gui
