// The message pages' actions of the main window's controller: status
// changes, deletion, exclusion with a reason, repair, export and the
// trusted hosts of network threats.
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <set>

#include "gui/frame/device_paths.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/reason_exclusion_dialog.h"
#include "gui/frame/messages/summaries.h"
#include "gui/frame/progress_win.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"
#include "gui/pages/antimalware/repair_run.h"
#include "gui/shell/application.h"
#include "gui/shell/main_dialog.h"
#include "gui/shell/main_dialog_action.h"
#include "platform/win/paths/paths.h"

namespace gui {

namespace {

constexpr int kTrustedHostsList = 24;

QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                        const QString& filter, QString* selectedFilter) {
  QFileDialog dialog(parent, caption, QFileInfo(proposed).absolutePath(), filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.selectFile(QFileInfo(proposed).fileName());
  if (execModal(&dialog) != QDialog::Accepted) return QString();
  if (selectedFilter) *selectedFilter = dialog.selectedNameFilter();
  return dialog.selectedFiles().value(0);
}

SaveFileNameSeam g_save_file_name = &AskSaveFileName;

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

}  // namespace

void setSaveFileNameSeam(SaveFileNameSeam seam) {
  g_save_file_name = seam ? seam : &AskSaveFileName;
}

void MainDialogAction::doMessagesAction(const std::vector<int64_t>& ids, int action,
                                        QWidget* parent) {
  switch (action) {
    case 1:
      if (message_model_) message_model_->deleteMessages(ids);
      break;
    case 2:
    case 3:
      if (message_model_) message_model_->setMessagesStatus(ids, action == 2 ? 1 : 2);
      break;
    case 4:
      excludeMessages(ids, main_dialog_, true);
      break;
    case 5:
      repairMessages(ids);
      break;
    case 6:
      exportMessages(ids, parent);
      break;
    case 8:
      excludeMessages(ids, parent ? parent : main_dialog_, false);
      break;
    case 9:
      untrustHosts(ids);
      break;
    default:
      break;
  }
}

void MainDialogAction::excludeMessages(const t_vec_messids& ids, QWidget* parent,
                                       bool deleteAfterwards) {
  if (ids.empty() || !message_model_) return;
  std::vector<std::u16string> objects;
  for (int64_t id : ids) {
    const MessageRecord& r = message_model_->message(id);
    if (!r.valid) continue;
    const MessageDetails& d = r.details;
    if (d.detectionType == 3)
      objects.push_back(d.networkThreat.remoteIp);
    else
      objects.push_back(d.onRealSystem ? toDisplayPath(Q(d.filePath)).toStdU16String()
                                       : d.filePath);
  }
  ReasonExclusionDlg dialog(parent);
  dialog.setObjects(objects);
  if (execModal(&dialog) != QDialog::Accepted) return;
  if (mediator_)
    mediator_->addToExcludedListWithComment(ids, dialog.reasonIndex(),
                                            dialog.comment().toStdU16String());
  if (deleteAfterwards) message_model_->deleteMessages(ids);
}

void MainDialogAction::repairMessages(const t_vec_messids& ids) {
  if (!message_model_) return;
  t_vec_messids repairable;
  for (int64_t id : ids)
    if (isRepairableDetection(message_model_->message(id))) repairable.push_back(id);
  if (repairable.empty()) return;
  if (repair_starter_)
    repair_starter_(repairable);
  else if (RepairController* repair = app_ ? app_->repairController() : nullptr)
    repair->startRepair(repairable);
}

// The hosts of the chosen network threats are no longer trusted: this is
// the network log's Deny, the counterpart of the exclusion's Allow.
void MainDialogAction::untrustHosts(const t_vec_messids& ids) {
  if (!message_model_ || !mediator_) return;
  std::set<std::u16string> hosts;
  for (int64_t id : ids) {
    const MessageRecord& r = message_model_->message(id);
    if (r.valid && r.kind == 1 && r.details.detectionType == 3 &&
        !r.details.networkThreat.remoteIp.empty())
      hosts.insert(r.details.networkThreat.remoteIp);
  }
  if (hosts.empty()) return;
  std::vector<FileListEntry> list;
  if (!mediator_->getFileList(kTrustedHostsList, list)) return;
  const size_t before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const FileListEntry& e) { return hosts.count(e.path) > 0; }),
             list.end());
  if (list.size() != before) mediator_->setFileList(kTrustedHostsList, list);
}

void MainDialogAction::exportMessages(const t_vec_messids& ids, QWidget* parent) {
  if (ids.empty()) return;
  if (!parent) parent = main_dialog_;
  std::u16string folder = settings_ ? settings_->exportFolder() : std::u16string();
  if (folder.empty()) folder = commonDocumentsFolder();
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  QString proposed;
  if (auto host = vyk::win::to_host_path(folder))
    proposed = QString::fromStdString(*host) + QStringLiteral("/VykMessages.xml");
  const QString filter = Tr("Message List (*.xml)");
  QString chosenFilter = filter;
  const QString chosen =
      g_save_file_name(parent, Tr("Save Message List As"), proposed, filter, &chosenFilter);
  if (chosen.isEmpty()) return;
  if (auto windows = vyk::win::from_host_path(QFileInfo(chosen).absolutePath().toStdString()))
    if (settings_) settings_->setExportFolder(*windows);
  if (chosenFilter != filter) return;
  ProgressWin* progress = app_ ? app_->progressWin() : nullptr;
  export_state_ = ExportState();
  if (progress) {
    progress->setOperation(7, this);
    progress->showCentered(parent);
  }
  export_timer_.start(100);
  export_worker_->start(chosen, ids);
}

void MainDialogAction::cancelLastAction() { export_worker_->cancel(); }

void MainDialogAction::handleExportChangeState(const gui::ExportState& state) {
  export_state_ = state;
  if (state.finished) handleTimerExportMessages();
}

void MainDialogAction::handleTimerExportMessages() {
  const ExportState s = export_state_;
  // 100 only once the file is written, so that the window closes on a
  // whole file.
  int completion = 100;
  if (!s.finished)
    completion =
        s.total > 0 ? std::min(99, static_cast<int>(std::ceil(s.done * 100.0 / s.total))) : 0;
  ProgressWin* progress = app_ ? app_->progressWin() : nullptr;
  bool ended = s.finished;
  if (progress && progress->isShown() && progress->operationKind() == 7)
    ended = progress->updateProgress(14, u"", completion, u"") || ended;
  if (!ended) return;
  export_timer_.stop();
  export_state_ = ExportState();
  if (s.lost) {
    gui::showMessage(main_dialog_,
                     Tr("The service stopped answering: the message list holds only the messages "
                        "exported before."),
                     QMessageBox::Critical);
  } else if (s.failed) {
    gui::showMessage(main_dialog_, Tr("The message list could not be saved."),
                     QMessageBox::Critical);
  }
}

void MainDialogAction::openMessageLink(int64_t id) {
  if (!message_model_) return;
  const MessageRecord& r = message_model_->message(id);
  if (!r.valid || r.kind != 1 || r.details.detectionType == 3 || r.details.fid.empty()) return;
  openUrl(adminViewLink(Q(r.details.fid)));
}

}  // namespace gui
