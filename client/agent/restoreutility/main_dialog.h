// The recovery utility's window: one row per snapshot, a recovery folder
// per row, and the worker's run with its counters.
#pragma once
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/agent/restoreutility/recovery_engine.h"

namespace rcvr {

class MainDialog : public QDialog {
 public:
  MainDialog(uint32_t language, const std::u16string& title, ServiceCall call);
  ~MainDialog() override;

  // The list as built at start, and the engine (tests).
  QTreeWidget* list() const { return list_; }
  const RecoveryEngine& engine() const { return engine_; }

 protected:
  void reject() override;  // Close, Escape and the window's close box

 private:
  QString Text(uint32_t id) const;
  void Layout();
  void AddRow(SnapshotEntry& e);
  void RefreshRow(int row);
  void UpdateButtons();
  void ShowCounters();
  SnapshotEntry* Selected();
  void OnStartPause();
  void OnBrowse();
  void Explore(const std::u16string& folder);
  void Start(SnapshotEntry* e);
  void TogglePause();
  // On this thread, while the worker waits for it.
  void OnWorkerEvent(WorkerEvent kind);
  void EndOfRun();
  void StopWorker();

  const uint32_t language_;
  const std::u16string title_;
  RecoveryEngine engine_;
  std::vector<SnapshotEntry> rows_;

  QLabel* heading_;
  QTreeWidget* list_;
  QProgressBar* progress_;
  QLabel* counters_[4];
  QCheckBox* in_place_box_;
  QPushButton* start_;
  QPushButton* browse_;
  QPushButton* close_;
  QString formats_[4];
  QString status_texts_[5];

  int counts_[4] = {0, 0, 0, 0};  // folders, files, skipped, copied
  bool running_ = false;
  int running_row_ = -1;
  std::unique_ptr<RecoveryJob> job_;
  std::thread worker_;
  std::atomic<bool> finished_{true};
  // The worker waits at its next notice while paused.
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool closing_ = false;
};

}  // namespace rcvr
