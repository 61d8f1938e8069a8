// The tools page's first tool: the list of files to save to the real disk,
// saving now, at log-off and at an interval, and the File Protection list.
// While the service saves, a progress panel takes the controls' place; it
// follows the service's file-saving events (kind 12) at most once per
// 200 ms and collects the failed files (kind 13) for the failed-files
// dialog.
#pragma once
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

#include "gui/frame/error_files.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/pages/protection/tools_page.h"
#include "ui_file_manager_page.h"

class QComboBox;
class QGridLayout;
class QGroupBox;
class QTimer;

namespace gui {

class ErrorFilesDialog;
class ProgressCommitWidget;

class FileManagerPage : public BaseToolPage, public ICallBackProgress, public Ui_FileManagerPage {
  Q_OBJECT
 public:
  explicit FileManagerPage(QWidget* parent);
  ~FileManagerPage() override;
  void connectControls() override;
  void updateControls() override;
  void retranslate() override;
  void showSubItem(int subItem) override;
  void progress(int progress, int numberOfTasks, int currentTask, const char16_t* currentTaskName,
                int currentTaskCompletion, const char16_t* analyzedItem) override;

  ProgressCommitWidget* progressCommitWidget() const { return progress_widget_; }
  const std::vector<FailedFileEntry>& errorFiles() const { return error_files_; }

  // The interval rows' minutes, in row order.
  static const int kIntervalMinutes[7];

 private slots:
  void handleLinkDefineListLabel(const QString& link);
  void handleClickSaveListPushButton();
  void handleLinkDefineFileProtListLabel(const QString& link);
  void handleClickSwitchProtectionPushButton();
  void handleSaveFilesLogoffCheckBox(int state);
  void handleCurrentIndexChangedAutoSaveTimeIntervalComboBox(int index);
  void handleLinkViewErrorLabel(const QString& link);
  void handleTimerProgressFilesQueueCommit();
  void handleTimerFlashButton();

 private:
  void updateSavingProgress();
  void fillAutoSaveIntervalComboBox();
  void updateAutoSaveIntervalComboBox();
  void updateErrorLabels();
  void updateSaveListLabel();
  void updateProtectionListLabel();
  void showErrorFiles();
  std::array<QWidget*, 7> connectedControls() const;

  ErrorFilesDialog* error_dialog_ = nullptr;  // the application's
  ProgressCommitWidget* progress_widget_ = nullptr;
  int64_t total_bytes_ = 0;
  int total_files_ = 0;
  int current_file_ = 0;
  QString current_item_;
  QTimer* progress_timer_ = nullptr;
  bool ready_ = true;
  bool pending_ = false;
  QTimer* flash_timer_ = nullptr;
  int flash_count_ = 0;
  QString saved_button_style_;
  std::vector<FailedFileEntry> error_files_;
  bool controls_ready_ = true;
  bool first_progress_ = true;
};

}  // namespace gui
