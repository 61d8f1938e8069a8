// The records the service calls fill: file lists, quarantine, uploads,
// snapshots, additional partitions, the client's configuration and the
// messages. Texts are UTF-16 as the service gives them.
#pragma once
#include <cstdint>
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

// A scan that reported a detection: its kind (4 a snapshot scan), its
// start and the moment of the detection, milliseconds since 1970.
struct ScanDescriptorInfo {
  int type = 0;
  int64_t start = 0;
  int64_t on = 0;
  bool operator==(const ScanDescriptorInfo&) const = default;
};

// The parsed content of a message; the message views fill it. The
// snapshot analysis reads the detection type (2 AvDetect), the snapshot a
// detection was found on, the scans and the detected file.
struct MessageDetails {
  int detectionType = 0;  // 1 NotTrusted, 2 AvDetect, 3 NetworkThreat
  bool onSnapshot = false;
  std::u16string snapshotProviderId, snapshotId;
  std::vector<ScanDescriptorInfo> scans;
  std::u16string filePath, detectionTypeText, detectionName;
  bool operator==(const MessageDetails&) const = default;
};

struct MessageRecord {
  int64_t id = -1;
  bool valid = false;
  std::u16string content;
  int32_t priority = 0;
  int64_t duration = 0;
  std::u16string status;
  int64_t activated = 0;
  int64_t inactivated = 0;
  int32_t category = 0;
  int32_t kind = 9;
  int64_t arrival = 0;
  int32_t count = 0;
  int32_t userStatus = -1;  // 1 read, 2 unread, 3 deleted
  int32_t contentMarker = 0;
  MessageDetails details;
  bool operator==(const MessageRecord&) const = default;
};

// Three list revisions from feature 0xFFFF001F.
struct RevisionTriple {
  int32_t first = 0, second = 0, third = 0;
  bool operator==(const RevisionTriple&) const = default;
};

}  // namespace gui
