// Chosen files of the virtual system written straight onto the real disk,
// past the virtualization: a worker thread copies the entries one after
// the other while the caller waits in a local event loop.
//
// Each file is written under a temporary name beside its target and
// renamed over it, so a failure leaves the real file as it was. A folder
// entry whose folder already exists on the real disk is left alone until
// every entry has been copied; only then are its files that the list does
// not hold removed (its subfolders stay), so a failure midway removes
// nothing.
#pragma once
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <string>
#include <utility>
#include <vector>

#include "gui/frame/settings.h"

namespace gui {

class HostApiMediator;

class CopyFilesWorker : public QThread {
  Q_OBJECT
 public:
  explicit CopyFilesWorker(QObject* parent) : QThread(parent) {}
  ~CopyFilesWorker() override { wait(); }

  // Set before start; read after endCopyFiles.
  std::vector<CopyEntry> entries;
  bool toReal = true;  // false: from the real to the virtual system
  std::u16string realRoot;
  std::u16string errorText;

 signals:
  void endCopyFiles();

 protected:
  void run() override;
};

class CopyFilesHolder : public QObject {
  Q_OBJECT
 public:
  CopyFilesHolder();
  ~CopyFilesHolder() override;
  CopyFilesWorker* worker() const { return worker_; }
  QEventLoop* loop() const { return loop_; }

 private slots:
  void handleEndCopyFiles();

 private:
  CopyFilesWorker* worker_;
  QEventLoop* loop_;
};

// True only when the list is not empty, the real volume could be reached
// and every entry was copied. A failure is shown unless quiet.
bool copyFilesToRealSystem(HostApiMediator* mediator, const std::vector<CopyEntry>& entries,
                           int direction, bool quiet);

// One item (no message): ERROR_SUCCESS or the Win32 code. A folder that
// exists already is added to `existingFolders` for the final clean-up.
unsigned copyItemToRealSystem(const std::u16string& source, const std::u16string& target,
                              std::vector<std::u16string>* existingFolders);

}  // namespace gui
