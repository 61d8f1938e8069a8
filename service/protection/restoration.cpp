#include "service/protection/restoration.h"

#include <exception>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/parsers/xml_node.h"
#include "service/frame/messages/msg_store.h"

std::mutex RestorationImpl::update_mu_;

bool LoadDetectionReport(std::u16string_view text, AVDetectReport* report) {
  XmlDocument doc("UTF-8");
  doc.Parse(vyk::u8(text), true);
  if (!doc.FindNode(u"AvDetectReport.AvDetect") && !doc.FindNode(u"AvDetect")) return false;
  return report->load_xml(text);
}

void MessageFieldValues::ApplyTo(AVDetectReport* r) const {
  if (analysis_state) r->restore_analysis.state = *analysis_state;
  if (latest) r->restore_analysis.latest = *latest;
  if (quarantine_state) r->quarantine_state = *quarantine_state;
  if (restore_state) r->restore_state = *restore_state;
  if (critical) r->restore_analysis.critical = *critical;
  if (locked) r->locked = *locked;
  if (failed) r->failed = *failed;
  if (failure_code) r->failure_code = *failure_code;
  if (failure_details) r->failure_details = *failure_details;
  if (fixed) r->fixed = *fixed;
  if (storage_guid) r->storage_guid = *storage_guid;
  if (quarantine_code) r->quarantine_code = *quarantine_code;
  if (restore_code) r->restore_code = *restore_code;
  if (exclusion_reason) r->exclusion_reason = *exclusion_reason;
  if (exclusion_comment) r->exclusion_comment = *exclusion_comment;
}

bool RestorationImpl::UpdateMessageFieldsLocked(int64_t id, DBHandlerGeneric& db, const MessageFieldValues& values) {
  constexpr char kWho[] = "RestorationImpl::UpdateMessageFieldsLocked";
  std::lock_guard lock(update_mu_);
  std::string updated;
  try {
    const std::string content = MsgGetContent(db, id);
    AVDetectReport report;
    if (content.empty() || !LoadDetectionReport(vyk::u16(content), &report)) return false;
    values.ApplyTo(&report);
    updated = vyk::u8(report.to_xml());
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
    return false;
  }
  Messaging::Instance().SetContent(id, updated.c_str(), &db);
  applog_write(1, kWho, "//// MESSAGE UPDATED! /////////////////////////////////");
  applog_write(1, kWho, "%s", updated.c_str());
  applog_write(1, kWho, "///////////////////////////////////////////////////////");
  return true;
}
