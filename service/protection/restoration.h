// The restoration side's rewriting of detection messages: one field update
// of a stored detection report at a time, for every part that writes an
// outcome into a message (the quarantine operations, the exclusions, the
// analysis of clean copies).
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/comm/xml_report.h"

class DBHandlerGeneric;

// One optional value per field; an absent value leaves the field as stored.
struct MessageFieldValues {
  std::optional<int32_t> analysis_state;
  std::optional<SnapshotLocation> latest;
  std::optional<int32_t> quarantine_state;
  std::optional<int32_t> restore_state;
  std::optional<bool> critical;
  std::optional<bool> locked;
  std::optional<bool> failed;
  std::optional<int32_t> failure_code;
  std::optional<std::u16string> failure_details;
  std::optional<bool> fixed;
  std::optional<std::u16string> storage_guid;
  std::optional<int32_t> quarantine_code;
  std::optional<int32_t> restore_code;
  std::optional<int32_t> exclusion_reason;
  std::optional<std::u16string> exclusion_comment;

  // Copies every given value into the report.
  void ApplyTo(AVDetectReport* report) const;
};

// The text as a detection report: false unless it holds the report's
// "AvDetect" element (report readers take anything and keep defaults).
bool LoadDetectionReport(std::u16string_view text, AVDetectReport* report);

class RestorationImpl {
 public:
  // Reads the message's report, sets the given fields and stores it as the
  // message's new content (the user interface is told). Every update of
  // every thread runs under one lock, so two writers never lose each
  // other's fields. False, and the message unchanged, when its content is
  // not a detection report.
  static bool UpdateMessageFieldsLocked(int64_t message_id, DBHandlerGeneric& db, const MessageFieldValues& values);

 private:
  static std::mutex update_mu_;  // serialises UpdateMessageFieldsLocked
};
