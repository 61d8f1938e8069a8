// What the full restore wizard's three steps and the wizard offer each
// other, and the part of the message model the snapshot analysis reads.
#pragma once
#include <QString>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gui/frame/service_records.h"

namespace gui {

class PageContext;

// One detection found in a snapshot.
struct MalwareEntry {
  std::u16string location, type, name;
  bool operator==(const MalwareEntry&) const = default;
};

// The wizard, as its steps see it.
class IRestoreDialog {
 public:
  virtual void enableControls(bool on) = 0;
  virtual void reportState(int state) = 0;
  // A stopped analysis has ended.
  virtual void operationFinished() = 0;
  virtual void showErrorAndClose(const QString& text) = 0;
  // What the steps reach the program through.
  virtual PageContext* context() const = 0;
  virtual ~IRestoreDialog() = default;
};

// A step that shows one snapshot of the analysis.
class ICurentSnapshot {
 public:
  // The shown snapshot's results changed.
  virtual void updateSnapshot() = 0;
  virtual void setCurrentSnapshot(int row) = 0;
  virtual ~ICurentSnapshot() = default;
};

// The analysis's snapshots and their detections, by row.
class IAnalysisSnapshots {
 public:
  // The initial record for -1 or a row out of range.
  virtual SnapshotInfo snapshot(int index) = 0;
  virtual std::vector<MalwareEntry> malwares(int index) = 0;
  virtual ~IAnalysisSnapshots() = default;
};

// The message model's operations the analysis uses; the model tells the
// wizard (refreshAnalysis) when the messages asked for are in.
class IMessageModel {
 public:
  // Asks for the messages newer than the last ones read.
  virtual void readNewMessages() = 0;
  // An invalid record for an unknown id.
  virtual const MessageRecord& message(int64_t id) = 0;
  virtual const std::map<int64_t, MessageRecord>& messages() = 0;
  virtual ~IMessageModel() = default;
};

}  // namespace gui
