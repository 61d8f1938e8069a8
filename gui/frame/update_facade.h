// The interface's view of updates: it starts one through the service,
// follows the update progress events, keeps the version texts, tells
// whether definitions are known and current, raises the tray pop-up at the
// end of an update and asks before a scan that needs definitions.
#pragma once
#include <QObject>
#include <QString>
#include <cstdint>

#include "gui/frame/service_records.h"

class ControlState;
class QWidget;

namespace gui {

class PageContext;
class HostApiMediator;
class IMessageInfo;

// The status page's share of a running update.
class IProgressUpdate {
 public:
  virtual void updateProgress(int percent, bool lastSucceeded, bool startedByUser) = 0;
  virtual ~IProgressUpdate() = default;
};

class UpdateFacade : public QObject {
  Q_OBJECT
 public:
  explicit UpdateFacade(QObject* parent = nullptr);

  void init();
  void setProgressReceiver(IProgressUpdate* receiver) { receiver_ = receiver; }
  IProgressUpdate* progressReceiver() const { return receiver_; }
  // Where the end of an update is told; the application's tray pop-up
  // unless set.
  void setPopupTarget(IMessageInfo* target) { popup_target_ = target; }

  bool isUpdating() const { return updating_; }
  int progress() const { return progress_; }
  bool hasVersionInfo() const { return update_revision_ != 0 && definitions_time_ != 0; }
  bool areDefinitionsOutdated() const;
  QString shortVersionText() const { return short_version_; }
  QString fullVersionText() const { return full_version_; }
  bool lastUpdateSucceeded() const { return last_succeeded_; }
  bool isStartedByUser() const { return started_by_user_; }

  void startUpdate();
  void handleProgress(int kind, int tasks, int current, const QString& taskName, int completion,
                      const QString& item);
  void checkDefinitionsBeforeScan(QWidget* parent, int scanKind);
  void reloadVersionData();

 private:
  void setProgress(int percent);
  void updateFinished();
  static QString Tr(const char* text);

  PageContext* app_ = nullptr;
  ControlState* state_ = nullptr;
  HostApiMediator* mediator_ = nullptr;
  IProgressUpdate* receiver_ = nullptr;
  IMessageInfo* popup_target_ = nullptr;
  QString short_version_, full_version_, version_text_;
  int update_revision_ = 0;
  int64_t definitions_time_ = 0;
  int definitions_revision_ = 0;
  RevisionTriple lists_revision_{};
  bool updating_ = false;
  bool started_by_user_ = false;
  int event_count_ = 0;
  bool last_succeeded_ = true;
  bool failure_reported_ = false;
  int progress_ = 0;
  int last_handled_ = -1;
};

}  // namespace gui
