// The events storing thread: moves the queued behaviour events into the
// behaviour store in batches of at most 1000, and bounds the store.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/applog.h"
#include "platform/win/sync/sync.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/hostapi/host_seams.h"
#include "service/monitoring/monitoring.h"
#include "service/monitoring/monitoring_layer.h"
#include "service/monitoring/monitoring_pieces.h"
#include "service/monitoring/sb_manager.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/quarantine/content_retrievers.h"

namespace {

constexpr char kWho[] = "Monitoring::EventsStoringThread";
constexpr size_t kBatch = 1000;
constexpr DWORD kIdleMs = 30000;
constexpr DWORD kBusyMs = 3000;
constexpr int64_t kCacheAgeMs = 18000000;

struct StoringArgs {
  EnginePieces* pieces;
  HANDLE stop;
  std::u16string db_path;
  bool register_thread;
};

}  // namespace

bool EnginePieces::EventsStoringThread(HANDLE stop, const std::u16string& db_path) {
  applog_write(1, kWho, "STARTED THREAD - %i", static_cast<int>(GetCurrentThreadId()));
  sb_manager::cache_t cache(&MonitoringLayer());
  DWORD timeout = kIdleMs;
  uint32_t sum = 0;
  bool first = true;
  try {
    for (;;) {
      const DWORD w = WaitForSingleObjectEx(stop, timeout, TRUE);
      if (w == WAIT_OBJECT_0) return true;
      if (w != WAIT_TIMEOUT && w != WAIT_IO_COMPLETION) {
        applog_write(2, kWho, "Wait returns %d, error %d", static_cast<int>(w),
                     static_cast<int>(GetLastError()));
        return false;
      }
      std::vector<BehaviourEvent> batch = events_.queue().Take(kBatch);
      EventExpiryLimits limits;
      {
        std::lock_guard<std::mutex> g(EventQueueLock());
        limits = EventExpiry();
      }
      timeout = events_.queue().size() ? kBusyMs : kIdleMs;
      if (batch.empty()) continue;
      // Taken events are stored now or never: a failure loses the batch.
      try {
        DBHandlerGeneric db(db_path);
        if (!db.OpenDB(true) || !db.db()) {
          applog_write(2, kWho, "%s", "database not available");
          continue;
        }
        sb_data_layer data(db.db());
        sb_manager store(&data, &MonitoringLayer());
        const int per_process = limits.limits[2];
        sum += store.analyze(&batch, cache, per_process);
        if (first || sum > 10u * static_cast<uint32_t>(std::max(per_process, 0))) {
          applog_write(7, kWho, "expire for %u events", sum);
          try {
            if (!first) cache.expire(kCacheAgeMs);
            store.expire(limits.limits[0], limits.limits[1], per_process, &cache);
          } catch (const std::exception& e) {
            applog_write(3, kWho, "expiration: %s", e.what());
          }
          sum = 0;
          first = false;
        }
      } catch (const std::exception& e) {
        applog_write(2, kWho, "%s", e.what());
      }
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
    return false;
  }
}

bool EnginePieces::StartStoring(std::u16string db_path) {
  if (storing_) return true;
  storing_stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!storing_stop_) return false;
  auto* args = new StoringArgs{this, storing_stop_, std::move(db_path), engine_.driver_present()};
  storing_ = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        std::unique_ptr<StoringArgs> a(static_cast<StoringArgs*>(p));
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
        const bool registered = a->register_thread && CoreDriverRegisterServiceThread(1);
        const bool ok = a->pieces->EventsStoringThread(a->stop, a->db_path);
        if (registered) CoreDriverRegisterServiceThread(0);
        return ok ? 1 : 0;
      },
      args, 0, nullptr);
  if (!storing_) {
    delete args;
    applog_write(2, "Monitoring::Init",
                 "unable to create storing thread, data collection is disabled: %d",
                 static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

void EnginePieces::SignalStoringStop() {
  if (!storing_) return;
  SetThreadPriority(storing_, THREAD_PRIORITY_ABOVE_NORMAL);
  SetEvent(storing_stop_);
}

void EnginePieces::WaitForStoring() {
  if (!storing_) return;
  constexpr char kStop[] = "Monitoring::Stop";
  SetEvent(storing_stop_);  // a stop without PrepareForStop still ends it
  applog_write(7, kStop, "wait begin");
  if (WaitForSingleObject(storing_, INFINITE) == WAIT_OBJECT_0)
    applog_write(7, kStop, "wait end");
  else
    applog_write(3, kStop, "wait err %d", static_cast<int>(GetLastError()));
  CloseHandle(storing_);
  storing_ = nullptr;
  CloseHandle(storing_stop_);
  storing_stop_ = nullptr;
}

namespace {

FileSignature SignatureOf(const std::vector<uint8_t>& record) {
  FileSignature s;
  std::memcpy(s.bytes, record.data(), std::min(record.size(), FileSignature::kSize));
  return s;
}

// The data requests' queries, on the upload code's own connection.
BehaviourStoreCalls StoreCalls(IMonitoring* engine) {
  BehaviourStoreCalls calls;
  calls.find_file_names = [](DBHandlerGeneric& db, const std::vector<uint8_t>& record,
                             int32_t limit) {
    std::vector<std::string> names;
    sb_data_layer data(db.db());
    sb_manager(&data, &MonitoringLayer()).find_file_names(SignatureOf(record), &names, limit);
    return names;
  };
  calls.find_process_and_events_info = [](DBHandlerGeneric& db, int32_t max_processes,
                                          int32_t max_events, int32_t first_rule,
                                          int32_t last_rule) {
    std::vector<BehaviourReport> out;
    sb_data_layer data(db.db());
    sb_data_layer::ProcessEvents map;
    sb_manager(&data, &MonitoringLayer())
        .find_process_and_events_info(&map, max_processes, max_events);
    // Newest process first, as the table gives them.
    for (auto it = map.rbegin(); it != map.rend(); ++it) {
      BehaviourReport r;
      r.process_id = it->first.os_pid;
      r.start_time = it->first.started_on;
      r.revision = it->first.revision;
      r.image_name = it->first.image;
      for (const StoredEvent& e : it->second) {
        const auto in_range = std::find_if(e.rules.begin(), e.rules.end(), [&](int32_t id) {
          return id >= first_rule && id <= last_rule;
        });
        BehaviourReportEvent ev;
        ev.rule_id = in_range != e.rules.end() ? *in_range : e.rules.front();
        ev.record.assign(e.signature.bytes, e.signature.bytes + FileSignature::kSize);
        r.events.push_back(std::move(ev));
        r.latest_event = std::max(r.latest_event, e.triggered_on);
      }
      out.push_back(std::move(r));
    }
    return out;
  };
  calls.match_signature_table = [engine](const BehaviourReportEvent& e) {
    return engine->MatchSignatureTable(SignatureOf(e.record));
  };
  return calls;
}

}  // namespace

void ServeBehaviourReports(IMonitoring* engine, const std::u16string* db_path) {
  if (!db_path) {
    SetBehaviourReportQuery(nullptr);
    SetBehaviourStoreCalls({});
    return;
  }
  SetBehaviourStoreCalls(StoreCalls(engine));
  // The upload code asks with its limit already one below the store's own.
  SetBehaviourReportQuery([path = *db_path](int64_t pid, int64_t started_ms, int32_t revision,
                                            int32_t limit, int32_t low, int32_t high) {
    std::vector<StoredBehaviourEvent> out;
    DBHandlerGeneric db(path);
    if (!db.OpenDB(true) || !db.db()) return out;
    try {
      sb_data_layer data(db.db());
      const int64_t row = data.find_process_id_stored(pid, started_ms, revision);
      if (row == -1) return out;
      std::vector<StoredEvent> events;
      data.find_events(row, &events, limit, low, high);
      for (size_t i = 0; i < events.size(); ++i) {
        const StoredEvent& e = events[i];
        StoredBehaviourEvent r;
        r.time = e.triggered_on;
        r.values = e.rules;
        r.position = static_cast<int64_t>(i);
        r.has_details = !e.signature.empty();
        for (size_t s = 0; s < 4; ++s)
          if (!e.signature.slot_empty(s))
            r.texts[s].assign(reinterpret_cast<const char*>(e.signature.slot(s)), 16);
        for (size_t s = 0; s < 3; ++s) r.numbers[s] = static_cast<int32_t>(e.signature.word(4 + s));
        if (!e.signature.slot_empty(7))
          r.long_text.assign(reinterpret_cast<const char*>(e.signature.slot(7)), 320);
        out.push_back(std::move(r));
      }
    } catch (const std::exception& ex) {
      applog_write(2, "sb_manager::find_events", "%s", ex.what());
      out.clear();
    }
    return out;
  });
}
