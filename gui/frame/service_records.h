// The records the service calls fill: file lists, quarantine, uploads,
// snapshots, additional partitions, the client's configuration and the
// messages. Texts are UTF-16 as the service gives them.
#pragma once
#include <cstdint>
#include <string>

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

// The fields the service fills; the snapshot analysis adds its own.
struct SnapshotInfo {
  std::u16string providerId;
  std::u16string snapshotId;
  int64_t date = 0;
  std::u16string name;
  std::u16string providerKey;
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

// The parsed content of a message; the message views fill it.
struct MessageDetails {
  int32_t detectionType = 0;  // 1 NotTrusted, 2 AvDetect, 3 NetworkThreat
  bool locked = false, fixed = false, critical = false;  // marks of the detected object
  bool quarantineResult = false;
  uint32_t failureCode = 0;  // Win32 error of the top-level "Failed" result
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
