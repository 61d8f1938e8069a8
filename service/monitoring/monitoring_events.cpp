#include "service/monitoring/monitoring_events.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/lifecycle/event_messages.h"
#include "service/frame/messages/local_texts.h"
#include "service/frame/messages/queue_store.h"

namespace {

constexpr char kWho[] = "Monitoring::EventDataCallback";

constexpr int32_t kKindDetection = 0;
constexpr int32_t kKindNetwork = 1;
constexpr int32_t kKindNotTrusted = 2;

constexpr int32_t kRuleModuleLoad = 3001;
constexpr int32_t kRuleProcessStart = 3002;
constexpr int32_t kRuleProcessExit = 3003;
constexpr int32_t kRuleMalware = 3005;
constexpr int32_t kRuleGeneric = 3008;
constexpr int32_t kRuleFirstStartupModule = 3010;
constexpr int32_t kRuleFullScanDetection = 10219;

// Local message texts of the reports.
constexpr int32_t kTextTypeBase = 26;  // + type, up to "Packer" (26)
constexpr int32_t kTextAccuracyBase = 53;
constexpr int32_t kTextGenericMalware = 63;
constexpr int32_t kTextIdentifiedByMatching = 55;

std::u16string LocalText(int32_t id) {
  const char* t = GetLocalMessageText(id);
  return t ? vyk::u16(t) : std::u16string();
}

bool GenericRule(int32_t r) { return (r >= 10207 && r <= 10215) || (r >= 10220 && r <= 10228); }

// A text for a log line.
std::string Text(const std::u16string& s) { return Utf8(s); }

}  // namespace

// ---- the event queue ----

bool EventQueue::Push(BehaviourEvent event) {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.size() < kLimit) {
    events_.push_back(std::move(event));
    overflowed_ = false;
    return true;
  }
  if (!overflowed_) {
    overflowed_ = true;
    applog_write(4, kWho, "exceed %d events, some are lost", static_cast<int>(kLimit));
  }
  return false;
}

std::vector<BehaviourEvent> EventQueue::Take(size_t most) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = std::min(most, events_.size());
  std::vector<BehaviourEvent> out(std::make_move_iterator(events_.begin()),
                                  std::make_move_iterator(events_.begin() + static_cast<long>(n)));
  events_.erase(events_.begin(), events_.begin() + static_cast<long>(n));
  return out;
}

size_t EventQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

// ---- start-up modules ----

uint32_t StartupModules::Key(const FileSignature& module) {
  FileSignature image;
  std::memcpy(image.slot(0), module.slot(0), FileSignature::slot_size(0));
  uint32_t h = 0x811C9DC5u;
  for (uint8_t b : image.bytes) h = (h * 16777619u) ^ b;
  return h;
}

void StartupModules::Load(int32_t limit, bool no_user_at_start, DBHandlerGeneric* db) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = std::clamp(limit, 0, kMaxLimit);
  counts_.clear();
  if (no_user_at_start && db) {
    std::vector<int32_t> keys;
    GetFirstStartupModulesSignatures(*db, &keys);
    for (int32_t k : keys) counts_[static_cast<uint32_t>(k)] = kSaved;
    saved_ = counts_.size();
    counter_ = 0;
  } else {
    saved_ = 0;
    counter_ = 0x7FFFFFFF;
  }
}

bool StartupModules::Count(uint32_t key, bool* first) {
  *first = false;
  std::lock_guard<std::mutex> lock(mu_);
  if (counter_ >= static_cast<uint32_t>(limit_)) return false;
  ++counter_;
  uint32_t& c = counts_[key];
  *first = c == 0;
  ++c;
  return counter_ == static_cast<uint32_t>(limit_);
}

void StartupModules::Save(DBHandlerGeneric& db) {
  std::lock_guard<std::mutex> lock(mu_);
  if (counts_.size() == saved_) return;
  while (counts_.size() > static_cast<size_t>(limit_)) {
    auto least = std::min_element(counts_.begin(), counts_.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    DeleteStartupModulesSignature(db, static_cast<int32_t>(least->first));
    counts_.erase(least);
  }
  for (auto& [key, count] : counts_) {
    if (static_cast<int32_t>(count) <= 0) continue;
    SaveStartupModulesSignature(db, static_cast<int32_t>(key));
    count += kSaved;
  }
  saved_ = counts_.size();
}

size_t StartupModules::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_.size();
}

int32_t StartupModules::limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

// ---- records ----

std::string MonitoringEvents::GeneratedName(int32_t rule, const FileSignature& b) {
  char letter = 0;
  if (rule >= 10207 && rule <= 10209)
    letter = 'A';
  else if (rule >= 10210 && rule <= 10212)
    letter = 'B';
  else if (rule >= 10213 && rule <= 10215)
    letter = 'C';
  else if (rule >= 10220 && rule <= 10222)
    letter = 'D';
  else if (rule >= 10223 && rule <= 10225)
    letter = 'E';
  else if (rule >= 10226 && rule <= 10228)
    letter = 'B';
  else
    return {};
  // The content's own slots only: the same file anywhere gives one name.
  FileSignature s = b;
  for (size_t slot : {4, 5, 6}) s.clear_slot(slot);
  const std::string fid = FidText(s);
  char out[64];
  // The drivers are 64-bit here, as under WOW64.
  std::snprintf(out, sizeof out, "W64/RCP_Generic.%c!%x", letter,
                SuperFastHash(fid.data(), fid.size()));
  return out;
}

bool MonitoringEvents::OnRecord(const void* data, uint32_t size) {
  EventRecord e;
  if (!DecodeEventRecord(data, size, &e)) return false;
  if (e.has_request) {
    host_.OnDriverRequestAnswer(static_cast<uint64_t>(e.request));
    return false;
  }
  try {
    for (auto [path, sig] : {std::pair{&e.path_a, &e.sig_a}, std::pair{&e.path_b, &e.sig_b}}) {
      if (path->empty() || sig->empty()) continue;
      const auto [name, folder] = MakePathKey(*path);
      sig->set_word(4, name);
      sig->set_word(5, folder);
    }
  } catch (const std::exception& ex) {
    applog_write(2, kWho, "%s", ex.what());
    return false;
  }
  Walk(e);
  return false;
}

void MonitoringEvents::Walk(EventRecord& e) {
  BehaviourEvent ev;
  ev.pid = e.pid;
  ev.process_start = e.process_start;
  bool queue_it = false;
  const bool b_valid = PathValid(e.path_b, e.sig_b);
  auto file_b = [&] {
    ev.path = b_valid ? Utf8(e.path_b) : std::string();
    ev.signature = b_valid ? e.sig_b : FileSignature{};
  };
  try {
    for (const int32_t rule : e.rules) {
      std::unique_ptr<AVDetectReport> report;  // detections only
      int32_t kind = kKindDetection;
      std::string xml;
      bool detection = false;
      if (rule == 10000 || rule == 10001) {
        const std::u16string& path = !e.path_b.empty() ? e.path_b : e.path_a;
        if (path.empty()) {
          applog_write(4, kWho, "skip %d: not trusted", rule);
        } else {
          NotTrustedProcessReport r(path);
          xml = vyk::u8(r.to_xml());
          kind = kKindNotTrusted;
        }
      } else if (rule >= 10301 && rule <= 10400) {
        NetworkReport r;
        char ip[32];
        std::snprintf(ip, sizeof ip, "%i.%i.%i.%i", e.remote_ip[0], e.remote_ip[1], e.remote_ip[2],
                      e.remote_ip[3]);
        r.remote_ip = vyk::u16(ip);
        NetworkEvent n;
        n.on = GetUnixTimeMs();
        n.direction = rule <= 10303 ? 1 : 0;
        n.first_accessing_process_image = e.path_a;
        n.remote_port = e.remote_port;
        r.events.push_back(std::move(n));
        FileSignature address;
        std::memcpy(address.slot(8), e.remote_ip, 4);
        r.fid = vyk::u16(FidText(address));
        xml = vyk::u8(r.to_xml());
        kind = kKindNetwork;
      } else if (GenericRule(rule)) {
        if (!b_valid) {
          applog_write(4, kWho, "skip %d: file `%s`", rule, Text(e.path_b).c_str());
        } else {
          report = std::make_unique<AVDetectReport>();
          report->fid = vyk::u16(FidText(e.sig_b));
          report->file = e.path_b;
          report->type = LocalText(kTextGenericMalware);
          report->id = vyk::u16(GeneratedName(rule, e.sig_b));
          report->accuracy = LocalText(kTextIdentifiedByMatching);
          ev.rules.push_back(kRuleGeneric);
          detection = true;
        }
      } else if (rule >= 10201 && rule <= 10300) {
        if (e.path_b.empty() || e.type < 2) {
          applog_write(4, kWho, "skip %d: file `%s`, type %d, id `%s`, accuracy %d", rule,
                       Text(e.path_b).c_str(), e.type, e.name.c_str(), e.accuracy);
        } else {
          report = std::make_unique<AVDetectReport>();
          report->file = e.path_b;
          report->type = e.type <= 26 ? LocalText(kTextTypeBase + e.type) : std::u16string();
          report->id = vyk::u16(e.name);
          report->accuracy = e.accuracy >= 0 && e.accuracy <= 3
                                 ? LocalText(kTextAccuracyBase + e.accuracy)
                                 : std::u16string();
          if (rule == kRuleFullScanDetection) {
            applog_write(7, kWho, "Full scan detected malware");
            report->full_scan = true;
          }
          ev.rules.push_back(kRuleMalware);
          detection = true;
        }
      } else if (rule >= 1000 && rule <= 3000) {
        if (e.pid && e.process_start && e.time) {
          ev.rules.push_back(rule);
          ev.time = e.time;
          file_b();
          queue_it = true;
        } else {
          applog_write(4, kWho, "skip %d: pid %lld/%lld, at %lld", rule,
                       static_cast<long long>(e.pid), static_cast<long long>(e.process_start),
                       static_cast<long long>(e.time));
        }
      } else if (rule == kRuleModuleLoad) {
        if (e.pid && e.process_start && e.time && b_valid) {
          ev.rules.push_back(rule);
          bool first = false;
          if (startup_.Count(StartupModules::Key(e.sig_b), &first))
            host_.PostCommand(QCMD_SAVE_STARTUP_SIGNATURES, nullptr);
          if (first) ev.rules.push_back(kRuleFirstStartupModule);
          ev.time = e.time;
          file_b();
          queue_it = true;
        } else if (!e.sig_b.empty()) {
          applog_write(4, kWho, "skip %d: pid %lld/%lld, at %lld, name `%s`", rule,
                       static_cast<long long>(e.pid), static_cast<long long>(e.process_start),
                       static_cast<long long>(e.time), Text(e.path_b).c_str());
        }
      } else if (rule == kRuleProcessStart) {
        if (e.pid && e.process_start && !e.path_a.empty()) {
          ev.rules.push_back(rule);
          ev.time = e.process_start;
          ev.path = Utf8(e.path_a);
          ev.signature = e.sig_a;
          queue_it = true;
        } else {
          applog_write(4, kWho, "skip %d: pid %lld/%lld, name `%s`", rule,
                       static_cast<long long>(e.pid), static_cast<long long>(e.process_start),
                       Text(e.path_a).c_str());
        }
      } else if (rule == kRuleProcessExit) {
        if (e.pid && e.process_start) {
          ev.rules.push_back(rule);
          ev.time = e.process_start;
          ev.path.clear();
          ev.signature = FileSignature{};
          queue_it = true;
        } else {
          applog_write(4, kWho, "skip %d: pid %lld/%lld", rule, static_cast<long long>(e.pid),
                       static_cast<long long>(e.process_start));
        }
      } else {
        applog_write(4, kWho, "unknown rule %d", rule);
      }
      if (detection) {
        ev.pid = 0;
        ev.process_start = 0;
        ev.time = e.time;
        file_b();
        queue_it = true;
        if (!DetectionTail(e, report.get(), &xml)) xml.clear();
      }
      if (!xml.empty() && !(report && report->suppress))
        Post(std::move(report), kind, std::move(xml));
    }
  } catch (const std::exception& ex) {
    applog_write(2, kWho, "%s", ex.what());
    return;
  }
  if (!queue_it) return;
  std::sort(ev.rules.begin(), ev.rules.end());
  queue_.Push(std::move(ev));
}

bool MonitoringEvents::DetectionTail(const EventRecord& e, AVDetectReport* report,
                                     std::string* xml) {
  const uint32_t tid = static_cast<uint32_t>(e.thread_id);
  host_.CallThreadCallback(tid, report);
  if (!e.path_a.empty()) {
    report->first_accessing_process_image = e.path_a;
    report->last_accessing_process_image = report->first_accessing_process_image;
  }
  report->object = vyk::u16(e.object);
  ScanDescriptor d;
  d.kind = 0;
  d.level = host_.GetProtectionLevel();
  d.start = host_.StartTime();
  const bool scan_thread = e.thread_id > 0 && host_.GetScanContext(tid, &d);
  if (!scan_thread && !report->on_snapshot) {
    // Outside a scan, a file inside a mounted snapshot was found there.
    auto [provider, snapshot] = host_.FindMountedSnapshot(report->file);
    if (!provider.empty() || !snapshot.empty()) {
      report->on_snapshot = true;
      report->snapshot_provider = std::move(provider);
      report->snapshot = std::move(snapshot);
      d.kind = 4;
    }
  }
  if (e.thread_id > 0) {
    d.on = GetUnixTimeMs();
    d.black_list = !report->fid.empty();
    report->AddScanDescriptor(d);
  }
  // Marked before the text is written, so the stored document says it.
  if (!report->full_scan && !report->quick_scan && !report->on_snapshot)
    report->realtime_scan = true;
  *xml = vyk::u8(report->to_xml());
  return !xml->empty();
}

void MonitoringEvents::Post(std::unique_ptr<AVDetectReport> report, int32_t kind, std::string xml) {
  if (CommandData* record = CreateEventMessageData(std::move(report), kind, std::move(xml)))
    host_.PostCommand(QCMD_ADD_EVENT_MESSAGE, record);
}

int MonitoringEvents::AVDetect(const char16_t* path) {
  if (!path || !*path) return 0;
  try {
    auto report = std::make_unique<AVDetectReport>();
    report->file = path;
    report->type = LocalText(kTextGenericMalware);
    report->id = u"AVDetect";
    report->accuracy = LocalText(kTextIdentifiedByMatching);
    ScanDescriptor d;
    auto [provider, snapshot] = host_.FindMountedSnapshot(report->file);
    if (!provider.empty() || !snapshot.empty()) {
      report->on_snapshot = true;
      report->snapshot_provider = std::move(provider);
      report->snapshot = std::move(snapshot);
      d.kind = 4;
    } else {
      report->realtime_scan = true;
      d.kind = 0;
    }
    d.level = host_.GetProtectionLevel();
    d.start = host_.StartTime();
    d.on = GetUnixTimeMs();
    report->AddScanDescriptor(d);
    std::string xml = vyk::u8(report->to_xml());
    if (!xml.empty()) Post(std::move(report), kKindDetection, std::move(xml));
  } catch (const std::exception& ex) {
    applog_write(2, "Monitoring::AVDetect", "%s", ex.what());
  }
  return 1;
}
