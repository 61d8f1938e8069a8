#include "service/frame/lifecycle/event_messages.h"

#include <exception>
#include <mutex>

#include "common/applog.h"
#include "common/strutil.h"
#include "platform/base/utf.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/messages/messaging.h"
#include "service/frame/messages/msg_store.h"
#include "service/protection/quarantine/restoration.h"

EventMessageData::~EventMessageData() = default;

namespace {

void ReleaseEventMessage(void* object) { delete static_cast<EventMessageData*>(object); }

uint32_t Key(const std::u16string& text) { return SuperFastHash(text.data(), text.size() * 2); }

bool SameText(const std::u16string& a, const std::u16string& b) {
  return strutil::utf16_lower(a) == strutil::utf16_lower(b);
}

}  // namespace

CommandData* CreateEventMessageData(std::unique_ptr<AVDetectReport> report, int32_t kind,
                                    std::string content) {
  auto* e = new EventMessageData;
  e->report = std::move(report);
  e->kind = kind;
  e->content = std::move(content);
  CommandData* r = CreatePointerCommandData(e, ReleaseEventMessage);
  if (!r) delete e;
  return r;
}

EventMessageData* TakeEventMessageData(CommandData* record) {
  return static_cast<EventMessageData*>(TakeCommandPointer(record));
}

void EventMessages::LoadCache() {
  if (loaded_ || !db_) return;
  for (int64_t id :
       MsgListMessagesByCategories(*db_, GetUnixTimeMs(), -1, {kDetectionCategory}, false)) {
    const std::string content = MsgGetContent(*db_, id);
    if (content.empty()) continue;
    const std::u16string text = vyk::u16(content);
    AVDetectReport d;
    if (LoadDetectionReport(text, &d) && !d.file.empty()) {
      Insert(id, d.file);
      continue;
    }
    NetworkReport n;
    if (n.load_xml(text) && !n.remote_ip.empty()) Insert(id, n.remote_ip);
  }
  loaded_ = true;
}

int64_t EventMessages::Lookup(const std::u16string& text) const {
  auto it = cache_.find(Key(text));
  return it == cache_.end() ? 0 : it->second;
}

void EventMessages::Insert(int64_t id, const std::u16string& text) { cache_[Key(text)] = id; }

int64_t EventMessages::AddEventMessage(int32_t kind, AVDetectReport* report, std::string* content,
                                       int64_t duration_ms, int32_t priority, int32_t place,
                                       bool* analyse, int64_t* out_id) {
  constexpr char kWho[] = "MonitoringHandler::AddEventMessage";
  std::lock_guard<std::mutex> lock(RestorationImpl::MessageLock());
  int64_t rewrite = 0;
  std::u16string key;
  try {
    if (kind == kEventDetection && report && !report->file.empty()) {
      key = report->file;
      LoadCache();
      if (const int64_t found = Lookup(key)) {
        AVDetectReport stored;
        const std::string text = MsgGetContent(*db_, found);
        if (!text.empty() && LoadDetectionReport(vyk::u16(text), &stored) &&
            SameText(stored.file, report->file) && !stored.fixed) {
          std::vector<ScanDescriptor> mine = report->scan_descriptors;
          report->scan_descriptors = stored.scan_descriptors;
          if (!mine.empty()) report->AddScanDescriptor(mine.front());
          report->first_accessing_process_image = stored.first_accessing_process_image;
          report->quick_scan |= stored.quick_scan;
          report->full_scan |= stored.full_scan;
          report->realtime_scan |= stored.realtime_scan;
          report->on_snapshot |= stored.on_snapshot;
          if (stored.restore_analysis.state != 1) {
            report->restore_analysis = stored.restore_analysis;
            report->fixed = stored.fixed;
            report->quarantine_state = stored.quarantine_state;
            report->quarantine_code = stored.quarantine_code;
            report->restore_state = stored.restore_state;
            report->restore_code = stored.restore_code;
            report->locked = stored.locked;
            report->failure_details = stored.failure_details;
            if (analyse) *analyse = false;
          }
          *content = vyk::u8(report->to_xml());
          rewrite = found;
        }
      }
    } else if (kind == kEventNetworkThreat && !content->empty()) {
      NetworkReport incoming;
      incoming.load_xml(vyk::u16(*content));
      if (!incoming.remote_ip.empty()) {
        key = incoming.remote_ip;
        LoadCache();
        if (const int64_t found = Lookup(key)) {
          NetworkReport stored;
          const std::string text = MsgGetContent(*db_, found);
          if (!text.empty() && stored.load_xml(vyk::u16(text)) &&
              SameText(stored.remote_ip, incoming.remote_ip)) {
            stored.events.insert(stored.events.end(), incoming.events.begin(),
                                 incoming.events.end());
            if (stored.events.size() > kMaxNetworkEvents)
              stored.events.erase(
                  stored.events.begin(),
                  stored.events.begin() + long(stored.events.size() - kMaxNetworkEvents));
            *content = vyk::u8(stored.to_xml());
            rewrite = found;
          }
        }
      }
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
  }
  MsgRecord* record =
      Messaging::Instance().CreateLocalMessage(content->c_str(), duration_ms, priority, place, db_);
  if (!record) return kNoMessageId;
  const bool keyed = !key.empty();
  Messaging::Instance().StoreMessage(record, -1, false, out_id, rewrite, keyed, db_);
  if (!rewrite && keyed && *out_id != kNoMessageId) Insert(*out_id, key);
  const int64_t id = rewrite ? rewrite : *out_id;
  Messaging::FreeMessage(record);
  return id;
}

std::unique_ptr<AVDetectReport> EventMessages::Handle(EventMessageData& event) {
  int64_t out_id = kNoMessageId;
  bool analyse = true;
  const int32_t place = event.kind == 2 ? kEventCategory : kDetectionCategory;
  if (event.report && event.content.empty()) event.content = vyk::u8(event.report->to_xml());
  const int64_t id =
      AddEventMessage(event.kind, event.report.get(), &event.content, kEventMessageMs,
                      kEventMessagePriority, place, &analyse, &out_id);
  if (!event.report) return nullptr;
  const int64_t message_id = out_id != kNoMessageId ? out_id : id;
  if (message_id == kNoMessageId || event.report->on_snapshot || !analyse) return nullptr;
  event.report->message_id = message_id;
  return std::move(event.report);
}
