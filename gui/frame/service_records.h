// The records the service calls fill: file lists, quarantine, uploads,
// snapshots, additional partitions, the client's configuration and the
// messages. Texts are UTF-16 as the service gives them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/frame/settings.h"  // FileListEntry

namespace gui {

// Start result codes of the scans and of the file saving.
enum StartResult : int { kStarted = 0, kStartFailed = 1, kStartAborted = 2, kStartError = 3 };

struct AdditionalPartitionEntry {
  std::u16string drive;  // "X:"
  bool protectedNow = false;
  bool protectOnReboot = false;
  bool userFlag = false;  // the interface's own; false when read
  bool operator==(const AdditionalPartitionEntry&) const = default;
};

// The fields the service fills, then the snapshot analysis's own: status
// 1 Clean, 2 Dangerous, 3 Expired, 4 Unknown; progress 1 Queued, 2
// Analyzing, 3 Skipped, 4 Cancelling, 5 Completed, 6 Forced; times in
// milliseconds since 1970. providerKey is the provider's name once the
// provider is known, else a copy of its id.
struct SnapshotInfo {
  std::u16string providerId;
  std::u16string snapshotId;
  int64_t date = 0;
  std::u16string name;
  std::u16string providerKey;
  int status = 4;
  int progress = 1;
  int malwareCount = 0;
  int64_t lastScan = 0;
  std::u16string revision;
  int64_t scanStart = 0;
  bool operator==(const SnapshotInfo&) const = default;
};

struct ClientConfig {
  uint32_t osMajor = 0, osMinor = 0, osBuild = 0;
  std::u16string servicePack, osLanguage, productName, productVersion, hostName;
  int32_t processorArchitecture = 0;
  uint32_t numberOfProcessors = 0;
  int32_t productType = 0;
  std::u16string hostIp;
  bool operator==(const ClientConfig&) const = default;
};

struct QuarantineItem {
  std::u16string guid;
  int64_t date = 0;
  std::u16string name;
  std::u16string extra;  // left empty here
  std::u16string purpose;
  int64_t size = 0;
  bool operator==(const QuarantineItem&) const = default;
};

struct UploadQueueItem {
  int64_t id = 0;
  std::u16string name;
  bool approved = false;
  int32_t required = 0;
  int32_t sent = 0;
  bool operator==(const UploadQueueItem&) const = default;
};

// One scan that reported a detection: 1 full, 2 quick, 3 mini, 4
// snapshot, 5 real-time, 6 other; its level; its start and the moment of
// the detection, milliseconds since 1970.
struct ScanDescriptor {
  int32_t scanType = 6;
  int32_t level = 3;
  int64_t start = 0;
  int64_t on = 0;
  bool operator==(const ScanDescriptor&) const = default;
};

// A restore analysis the service ran for a detection.
struct RestoreAnalysis {
  int64_t created = 0;
  std::u16string provider, name, snapshot, path;
  bool operator==(const RestoreAnalysis&) const = default;
};

// A Win32 error code and its text.
struct FailureInfo {
  int32_t code = 0;
  std::u16string details;
  bool operator==(const FailureInfo&) const = default;
};

// The outcome of a quarantine or restore operation.
struct OperationResult {
  bool fixed = false;
  bool failed = false;
  int32_t code = 0;
  std::u16string details;
  bool operator==(const OperationResult&) const = default;
};

struct SnapshotRef {
  std::u16string provider, snapshot;
  bool operator==(const SnapshotRef&) const = default;
};

// A place (file, registry value, task) where a detection was found.
struct MessageLocation {
  std::u16string area, fileName, hkeyRoot, subKey, valueName, tFolder, tName;
  bool operator==(const MessageLocation&) const = default;
};

// One connection of a network threat: direction 1 incoming, 2 outgoing,
// 0 not given; the process image as the message names it (native path)
// and what the store resolved of it.
struct NetworkEvent {
  int32_t direction = 0;
  std::u16string processImage, processPath, productName, displayName, signerName;
  int64_t time = 0;
  int32_t remotePort = 0;
  bool operator==(const NetworkEvent&) const = default;
};

struct NetworkThreatInfo {
  std::u16string remoteIp;
  std::vector<NetworkEvent> events;
  bool doNotNotify = false;
  bool operator==(const NetworkThreatInfo&) const = default;
};

// The parsed content of a detection message (the content readers fill
// it). Detection type 1 NotTrusted, 2 AvDetect, 3 NetworkThreat, 4 none.
struct MessageDetails {
  int32_t detectionType = 4;
  std::u16string file;
  std::u16string filePath;  // the file; its DOS form once the store prepared the record
  std::u16string firstAccessingProcessImage, lastAccessingProcessImage;
  std::u16string type, detectionId, accuracy, provider, snapshot, object, fid;
  bool locked = false;
  bool failed = false;
  bool fixed = false;
  bool critical = false;
  bool onRealSystem = false;  // the file lies on the real system volume
  bool hasAnalysis = false;
  RestoreAnalysis analysis;
  bool hasFailure = false;
  FailureInfo failure;  // the top-level Failed result
  bool hasQuarantineResult = false;
  OperationResult quarantineResult;
  bool hasRestoreResult = false;
  OperationResult restoreResult;
  bool onSnapshot = false;
  SnapshotRef snapshotRef;
  std::vector<MessageLocation> locations;
  std::vector<ScanDescriptor> scanDescriptors;
  NetworkThreatInfo networkThreat;
  bool operator==(const MessageDetails&) const = default;
};

// The in-memory pictures of a notice (gui/frame/messages/images.h): the
// last copy of a record that holds it unregisters and frees it.
class MessageImageResource;

// One message of the service. Kind: the interface's kind of the place
// (category): 1 security, 2 product, 3 reboot, 4 maintenance, 5 recovery,
// 6 home-page notice, 7 files commit, 8 untrusted program, 9 none.
struct MessageRecord {
  int64_t id = -1;
  bool valid = false;  // the service returned it
  std::u16string content;
  int32_t priority = 0;
  int64_t duration = 0;
  std::u16string status;  // "approved" for an active message
  int64_t activated = 0;
  int64_t inactivated = 0;
  int32_t category = 0;
  int32_t kind = 9;
  int64_t arrival = 0;
  int32_t count = 0;
  int32_t userStatus = -1;  // 1 read, 2 unread, 3 deleted, -1 unknown
  std::shared_ptr<MessageImageResource> imageResource;
  MessageDetails details;
  bool operator==(const MessageRecord&) const = default;
};

// Three list revisions from feature 0xFFFF001F.
struct RevisionTriple {
  int32_t first = 0, second = 0, third = 0;
  bool operator==(const RevisionTriple&) const = default;
};

}  // namespace gui
