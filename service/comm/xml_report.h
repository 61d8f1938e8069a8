// The service's XML report documents: detection reports, quarantine
// purposes, blocked programs, network threats and snapshot lists. Each is
// written and read through the XML node tree on one set of rules:
// - a document is its root element, no declaration; an element is "<tag",
//   its attributes in ascending name order (' name="value"'), ">", LF, its
//   text, LF, each child followed by LF, "</tag>"; children in ascending
//   tag order (UTF-16 units), equal tags in the order added;
// - free texts (paths, names, comments) are CDATA sections, with "]]>"
//   split across two sections; fixed words and numbers are written as they
//   are, with "&", "<", ">" and '"' escaped so that any value keeps the
//   document well-formed;
// - reading is tolerant: a malformed or truncated document gives what was
//   read before the fault; missing elements leave fields unchanged; texts
//   lose leading and trailing blanks and line breaks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/comm/startup_area.h"

class XmlNode;

class XmlReport {
 public:
  virtual ~XmlReport() = default;
  virtual bool load_xml(std::u16string_view text) = 0;
  virtual std::u16string to_xml() = 0;
};

namespace vyk::xml_report {

// Markup for an element's text: a CDATA section, or escaped text.
std::u16string Cdata(std::u16string_view value);
std::u16string Raw(std::u16string_view value);
// A child of parent with the given text (already markup).
XmlNode* AddElement(XmlNode* parent, std::u16string_view tag, std::u16string text = {});
// The element and its subtree as text.
std::u16string WriteElement(const XmlNode& node);
// The first child with that tag, or null.
XmlNode* Child(const XmlNode* node, std::u16string_view tag);
// Decimal with optional leading white space and sign; 0 when nothing reads.
int32_t ToInt32(std::u16string_view text);
int64_t ToInt64(std::u16string_view text);
std::u16string Int(int32_t v);    // "%i"
std::u16string Int64(int64_t v);  // "%lld"
// FILETIME ticks and milliseconds since 1970 (0 stays 0 both ways).
int64_t MsFromFiletime(int64_t ft);
int64_t FiletimeFromMs(int64_t ms);

}  // namespace vyk::xml_report

// A restore snapshot: where a good copy of a file lies.
struct SnapshotLocation {
  std::u16string provider;
  std::u16string uid;
  std::u16string snapshot;
  std::u16string name;
  int64_t created = 0;  // FILETIME
  std::u16string path;
};

struct RestoreAnalysisResult {
  bool critical = false;
  SnapshotLocation latest;
  int32_t state = 1;  // 1: no latest snapshot known; 0: latest is valid

  // Writes "Analyzed" under parent.
  void to_xml(XmlNode* parent) const;
  // Reads the "Analyzed" child of element, when there is one.
  void load_xml(const XmlNode* element);
};

struct ScanDescriptor {
  int32_t kind = 0;  // 0 real-time, 1 quick, 2 mini, 3 full, 4 on a snapshot
  int32_t level = 0;
  int64_t start = 0;  // ms since 1970
  int64_t on = 0;     // ms since 1970
  bool black_list = false;
};

class QuarantinePurposeReport : public XmlReport {
 public:
  bool load_xml(std::u16string_view text) override;
  std::u16string to_xml() override;

  std::u16string type;
  std::u16string id;
  std::u16string accuracy;
  std::u16string storage_guid;
};

class AVDetectReport : public QuarantinePurposeReport {
 public:
  static constexpr size_t kMaxDescriptorsOfKind = 100;

  AVDetectReport() = default;
  AVDetectReport(const AVDetectReport& other);
  AVDetectReport& operator=(const AVDetectReport& other);

  bool load_xml(std::u16string_view text) override;
  std::u16string to_xml() override;
  // Appends; when more than 100 of its kind are then held, the list is
  // sorted by start and the oldest go until 100 remain (of any kind).
  void AddScanDescriptor(const ScanDescriptor& d);

  RestoreAnalysisResult restore_analysis;
  std::u16string file;
  std::u16string snapshot_provider;
  std::u16string snapshot;
  bool quick_scan = false;
  bool full_scan = false;
  bool realtime_scan = false;
  std::u16string object;
  std::u16string fid;
  std::vector<ScanDescriptor> scan_descriptors;
  std::vector<std::unique_ptr<StartupAreas::Area>> locations;
  bool fixed = false;
  int32_t quarantine_state = 0;  // 0 nothing, 1 started, 2 done, 3 failed
  int32_t quarantine_code = 0;
  int32_t restore_state = 0;
  int32_t restore_code = 0;
  bool locked = false;
  bool on_snapshot = false;
  bool failed = false;
  int32_t failure_code = 0;
  std::u16string failure_details;
  std::u16string first_accessing_process_image;
  std::u16string last_accessing_process_image;
  int32_t exclusion_reason = -1;
  std::u16string exclusion_comment;
  bool monitoring_flag = false;  // the monitoring engine's own; not written
  int64_t message_id = 0;        // the stored message's; not written
  bool suppress = false;         // raised by the analysis itself: no message; not written
};

class NotTrustedProcessReport : public XmlReport {
 public:
  NotTrustedProcessReport() = default;
  explicit NotTrustedProcessReport(std::u16string path) { files.push_back(std::move(path)); }
  bool load_xml(std::u16string_view text) override;
  std::u16string to_xml() override;

  std::vector<std::u16string> files;
};

struct NetworkEvent {
  int64_t on = 0;
  int32_t direction = 1;
  std::u16string first_accessing_process_image;
  int32_t remote_port = 0;
};

class NetworkReport : public XmlReport {
 public:
  bool load_xml(std::u16string_view text) override;
  std::u16string to_xml() override;

  std::u16string remote_ip;
  std::vector<NetworkEvent> events;
  std::u16string fid;
};

class RestoreSnapshotsReport : public XmlReport {
 public:
  // Reads nothing: the list is only ever written.
  bool load_xml(std::u16string_view text) override;
  std::u16string to_xml() override;

  std::vector<SnapshotLocation> snapshots;
};
