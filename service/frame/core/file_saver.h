// The file saver as the automation interface reaches it: one process-wide
// object that the file-saving handler sets while it runs.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

class FileSaver {
 public:
  virtual ~FileSaver() = default;
  // The sizes of the queued entries in queue order.
  virtual void GetQueueStatus(std::vector<uint64_t>* sizes) = 0;
  // False when a save is running or already asked for.
  virtual bool StartSaveOperation() = 0;
  virtual void CancelSaveOperation() = 0;
  virtual bool IsSaveOperationInProgress() = 0;
  // A file was saved in this service run.
  virtual bool HasSavedFile() = 0;
  // A file list was stored or virtual mode began: list 3 is read again.
  virtual void FileListChanged(int32_t list) = 0;
};

// Null clears it; it waits for calls in progress, so the object may go
// right after.
void SetFileSaver(FileSaver* saver);
// Runs fn with the saver; false (fn not run) without one.
bool WithFileSaver(const std::function<void(FileSaver&)>& fn);
