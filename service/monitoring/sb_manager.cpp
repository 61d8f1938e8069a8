#include "service/monitoring/sb_manager.h"

#include <algorithm>
#include <exception>

#include "common/applog.h"
#include "platform/base/filetime.h"
#include "platform/win/sync/sync.h"
#include "service/frame/db/sqlite_db.h"

namespace {

// The calling thread at normal priority while it writes; the previous
// priority comes back afterwards.
class NormalPriority {
 public:
  NormalPriority() : before_(GetThreadPriority(GetCurrentThread())) {
    if (before_ != THREAD_PRIORITY_NORMAL && before_ != THREAD_PRIORITY_ERROR_RETURN)
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  }
  ~NormalPriority() {
    if (before_ != THREAD_PRIORITY_NORMAL && before_ != THREAD_PRIORITY_ERROR_RETURN)
      SetThreadPriority(GetCurrentThread(), before_);
  }
  NormalPriority(const NormalPriority&) = delete;
  NormalPriority& operator=(const NormalPriority&) = delete;

 private:
  int before_;
};

bool StoreCode(int32_t id) { return id >= 3000 && id <= 3999; }

long long L(int64_t v) { return static_cast<long long>(v); }

// The rule list's text for a trace line, built only when such lines are
// written.
std::string Trace(const std::vector<int32_t>& rules) {
  return applog_get_level() >= 7 ? RuleListText(rules) : std::string();
}

}  // namespace

// ---- the cache ----

sb_manager::cache_t::FileNode* sb_manager::cache_t::file_entry(const std::string& name,
                                                               const FileSignature& signature) {
  auto it = files_.find(FileIdentityView{name, signature});
  if (it == files_.end()) it = files_.emplace(FileIdentity{name, signature}, FileEntry{}).first;
  return &*it;
}

sb_manager::cache_t::ProcessEntry& sb_manager::cache_t::process_entry(const BehaviourEvent& e) {
  const int32_t revision = layer_->get_revision();
  auto [it, added] = processes_.try_emplace(ProcessKey{e.pid, e.process_start});
  ProcessEntry& p = it->second;
  if (added) {
    p.first_code = kFirstSeen;
  } else if (p.revision == revision) {
    return p;
  } else {
    p.pending_events.clear();
    p.pending_modules.clear();
    p.first_code = kNewRevision;
  }
  p.revision = revision;
  return p;
}

bool sb_manager::cache_t::process_started(const BehaviourEvent& e) {
  FileNode* file = file_entry(e.path, e.signature);
  file->second.last_use = e.time;
  ProcessEntry& p = processes_[ProcessKey{e.pid, e.process_start}];
  p.image = file;
  p.first_code = kProcessStart;
  p.revision = layer_->get_revision();
  p.held = layer_->match_signature(e.signature);
  return true;
}

bool sb_manager::cache_t::process_exited(const BehaviourEvent& e) {
  auto it = processes_.find(ProcessKey{e.pid, e.process_start});
  if (it == processes_.end()) return true;
  if (it->second.image) layer_->add_recent_file(it->second.image->first.name);
  processes_.erase(it);
  return true;
}

bool sb_manager::cache_t::module_load(const BehaviourEvent& e, int limit) {
  FileNode* file = file_entry(e.path, e.signature);
  file->second.last_use = e.time;
  ProcessEntry& p = process_entry(e);
  if (p.held) p.held = layer_->match_signature(e.signature);
  if (file->second.row != -1 && p.stored_modules.count(file->second.row)) return true;
  if (p.stored_modules.size() + p.pending_modules.size() >=
      static_cast<size_t>(std::max(limit, 0))) {
    applog_write(4, "sb_manager::cache_t::module_load", "skip module for PID %lld: %s", L(e.pid),
                 e.path.c_str());
    return false;
  }
  const bool pending = std::any_of(p.pending_modules.begin(), p.pending_modules.end(),
                                   [&](const PendingModule& m) { return m.file == file; });
  if (!pending) p.pending_modules.push_back({file, kModuleLoad, e.time});
  return true;
}

bool sb_manager::cache_t::hold_events(BehaviourEvent& e) {
  ProcessEntry& p = process_entry(e);
  if (p.held) {
    p.pending_events.push_back({e.rules, e.time, FileIdentity{e.path, e.signature}});
    e.rules.clear();
  }
  return true;
}

bool sb_manager::cache_t::analyze(BehaviourEvent& e, int limit) {
  bool any = false;
  std::vector<int32_t> kept;
  const std::vector<int32_t> rules = e.rules;
  for (const int32_t id : rules) {
    if (!StoreCode(id)) {
      kept.push_back(id);
      continue;
    }
    switch (id) {
      case kModuleLoad:
        any |= module_load(e, limit);
        break;
      case kProcessStart:
        any |= process_started(e);
        break;
      case kProcessExit:
        any |= process_exited(e);
        break;
      case kMalware:
      case kGeneric:
        any |= process_started(e);
        kept.push_back(id);
        break;
      default:
        applog_write(4, "sb_manager::cache_t::analyze", "skip unknown R%d for PID %lld", id,
                     L(e.pid));
    }
  }
  e.rules = std::move(kept);
  if (!e.rules.empty()) hold_events(e);
  return any;
}

void sb_manager::cache_t::Journal::keep(ProcessEntry& p) {
  if (process) return;
  process = &p;
  image = p.image;
  row = p.row;
  first_code = p.first_code;
  count = p.count;
  held = p.held;
  pending_modules = p.pending_modules;
  pending_events = p.pending_events;
}

void sb_manager::cache_t::undo(const Journal& j) {
  for (FileNode* f : j.files) f->second.row = -1;
  for (auto [p, row] : j.modules) p->stored_modules.erase(row);
  if (ProcessEntry* p = j.process) {
    p->image = j.image;
    p->row = j.row;
    p->first_code = j.first_code;
    p->count = j.count;
    p->held = j.held;
    p->pending_modules = j.pending_modules;
    p->pending_events = j.pending_events;
  }
}

void sb_manager::cache_t::expire(int64_t max_age_ms) {
  std::vector<ProcessKey> running;
  if (layer_->get_running_processes(&running, static_cast<uint32_t>(2 * processes_.size()))) {
    std::sort(running.begin(), running.end());
    const size_t before = processes_.size();
    std::erase_if(processes_, [&](const auto& kv) {
      return !std::binary_search(running.begin(), running.end(), kv.first);
    });
    if (processes_.size() != before)
      applog_write(6, "sb_manager::cache_t::expire", "reduced process cache from %u to %u",
                   static_cast<unsigned>(before), static_cast<unsigned>(processes_.size()));
  }
  const int64_t cutoff = vyk::now_ticks() - max_age_ms * 10000;
  std::set<const FileNode*> used;
  for (const auto& [key, p] : processes_) {
    if (p.image) used.insert(p.image);
    for (const PendingModule& m : p.pending_modules) used.insert(m.file);
  }
  const size_t before = files_.size();
  std::erase_if(files_,
                [&](const FileNode& f) { return !used.count(&f) && f.second.last_use < cutoff; });
  if (files_.size() != before)
    applog_write(6, "sb_manager::cache_t::expire", "reduced file cache from %u to %u",
                 static_cast<unsigned>(before), static_cast<unsigned>(files_.size()));
}

// ---- the manager ----

uint32_t sb_manager::analyze(std::vector<BehaviourEvent>* batch, cache_t& cache, int limit) {
  uint32_t counted = 0, handled = 0;
  SQLiteDB& db = *data_->db();
  db.execDML("BEGIN ;");
  for (BehaviourEvent& e : *batch) {
    ++handled;
    cache.journal_.clear();
    savepoint_ = false;
    try {
      try {
        if (process_event(e, cache, limit)) ++counted;
        if (savepoint_) db.compileStatement("RELEASE sb_event ;").execDML();
      } catch (...) {
        // Only this event's rows go, and the row ids the cache took from them.
        cache.undo(cache.journal_);
        try {
          if (savepoint_) db.execDML("ROLLBACK TO sb_event ; RELEASE sb_event ;");
        } catch (...) {
        }
        throw;
      }
    } catch (const std::exception& ex) {
      applog_write(4, "sb_manager::analyze", "skip R%s for PID %lld: %s",
                   RuleListText(e.rules).c_str(), L(e.pid), ex.what());
    }
  }
  savepoint_ = false;
  cache.journal_.clear();
  batch->clear();
  if (raised_) {
    SetThreadPriority(GetCurrentThread(), priority_);
    raised_ = false;
  }
  try {
    db.execDML("COMMIT ;");
  } catch (...) {
    db.rollbackTransaction();
    forget_removed_rows(cache, true, true);
    throw;
  }
  if (handled) applog_write(7, "sb_manager::analyze", "processed %u of %u", counted, handled);
  return counted;
}

void sb_manager::raise_priority() {
  if (raised_) return;
  priority_ = GetThreadPriority(GetCurrentThread());
  if (priority_ != THREAD_PRIORITY_NORMAL && priority_ != THREAD_PRIORITY_ERROR_RETURN) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    raised_ = true;
  }
}

void sb_manager::begin_writes() {
  if (savepoint_) return;
  raise_priority();
  data_->db()->compileStatement("SAVEPOINT sb_event ;").execDML();
  savepoint_ = true;
}

bool sb_manager::process_event(BehaviourEvent& e, cache_t& cache, int limit) {
  const bool a = cache.analyze(e, limit);
  bool b = false;
  if (!e.rules.empty()) b = suspicious_event(e, cache, limit);
  return a || b;
}

bool sb_manager::suspicious_event(BehaviourEvent& e, cache_t& cache, int limit) {
  ProcessEntry& p = cache.process_entry(e);
  if (p.count > limit) {
    applog_write(7, "sb_manager::suspicious_event", "ignore R%s for PID %lld",
                 Trace(e.rules).c_str(), L(e.pid));
    return false;
  }
  cache.journal_.keep(p);
  if (p.row == -1) {
    begin_writes();
    load_process_info(e, cache, p);
    if (p.row == -1) return false;
    p.held = layer_->match_signature(e.signature);
    if (p.held) {
      p.pending_events.push_back({e.rules, e.time, FileIdentity{e.path, e.signature}});
      return true;
    }
  }
  // Most events write their own row only.
  const bool one_row = p.first_code == -1 && p.pending_modules.empty() &&
                       (p.held || p.pending_events.empty()) &&
                       (e.path.empty() || cache.known_row(e.path, e.signature));
  if (one_row)
    raise_priority();
  else
    begin_writes();
  if (p.first_code != -1) {
    FileIdentity image;
    data_->find_process_image(e.pid, StoreTime(e.process_start), p.revision, &image.name,
                              &image.signature);
    save_suspicious_event(cache, e.pid, p.row, {p.first_code}, image,
                          p.first_code == kProcessStart ? e.process_start : e.time);
    p.first_code = -1;
  }
  if (!p.pending_modules.empty()) save_module_load(e, cache, p, limit);
  if (!p.held && !p.pending_events.empty()) {
    for (const cache_t::PendingEvent& held : p.pending_events)
      save_suspicious_event(cache, e.pid, p.row, held.rules, held.file, held.time);
    // Written once: they do not come again before the next event.
    p.pending_events.clear();
  }
  save_suspicious_event(cache, e.pid, p.row, e.rules, FileIdentity{e.path, e.signature}, e.time);
  ++p.count;
  return true;
}

void sb_manager::load_process_info(const BehaviourEvent& e, cache_t& cache, ProcessEntry& p) {
  const char* source = "cache";
  if (!p.image) {
    if (p.no_info) return;
    FileIdentity image;
    if (!layer_->query_process(ProcessKey{e.pid, e.process_start}, &image.name, &image.signature)) {
      p.no_info = true;
      applog_write(4, "sb_manager::load_process_info",
                   "cannot get info for PID %lld, skip R%s at %lld", L(e.pid),
                   RuleListText(e.rules).c_str(), L(e.time));
      return;
    }
    p.image = cache.file_entry(image.name, image.signature);
    p.image->second.last_use = e.time;
    source = "live";
  }
  cache_t::FileNode* image = p.image;
  if (image->second.row == -1) {
    image->second.row = store_file(image->first, e.time);
    cache.journal_.files.push_back(image);
  }
  const int64_t row = data_->find_process_id(e.pid, e.process_start, p.revision);
  if (row != -1) {
    p.row = row;
    std::set<int64_t> modules;
    data_->load_module_file_ids(row, kModuleLoad, &modules);
    for (int64_t m : modules)
      if (p.stored_modules.insert(m).second) cache.journal_.modules.push_back({&p, m});
  } else {
    p.row = data_->insert_process(e.pid, e.process_start, p.revision, image->second.row);
  }
  applog_write(7, "sb_manager::load_process_info", "PID %lld P%lld F%lld %s: %s", L(e.pid),
               L(p.row), L(image->second.row), source, image->first.name.c_str());
  p.image = nullptr;
}

void sb_manager::save_module_load(const BehaviourEvent& e, cache_t& cache, ProcessEntry& p,
                                  int limit) {
  constexpr char kWho[] = "sb_manager::save_module_load";
  for (const cache_t::PendingModule& m : p.pending_modules) {
    cache_t::FileEntry& f = m.file->second;
    if (f.row == -1) {
      f.row = store_file(m.file->first, m.time);
      cache.journal_.files.push_back(m.file);
    }
    if (!p.stored_modules.insert(f.row).second) continue;
    cache.journal_.modules.push_back({&p, f.row});
    if (p.count > limit) {
      applog_write(7, kWho, "ignore PID %lld P%lld F%lld: %s", L(e.pid), L(p.row), L(f.row),
                   m.file->first.name.c_str());
      continue;
    }
    data_->insert_event(p.row, {m.code}, m.time, f.row);
    applog_write(7, kWho, "PID %lld P%lld F%lld: %s", L(e.pid), L(p.row), L(f.row),
                 m.file->first.name.c_str());
  }
  p.pending_modules.clear();
}

void sb_manager::save_suspicious_event(cache_t& cache, int64_t pid, int64_t process_row,
                                       const std::vector<int32_t>& rules, const FileIdentity& file,
                                       int64_t time) {
  constexpr char kWho[] = "sb_manager::save_suspicious_event";
  if (file.name.empty()) {
    data_->insert_event(process_row, rules, time, -1);
    applog_write(7, kWho, "PID %lld P%lld R%s ", L(pid), L(process_row), Trace(rules).c_str());
    return;
  }
  cache_t::FileNode* node = cache.file_entry(file.name, file.signature);
  node->second.last_use = time;
  if (node->second.row == -1) {
    node->second.row = store_file(file, time);
    cache.journal_.files.push_back(node);
  }
  data_->insert_event(process_row, rules, time, node->second.row);
  applog_write(7, kWho, "PID %lld P%lld R%s F%lld: %s", L(pid), L(process_row),
               Trace(rules).c_str(), L(node->second.row), file.name.c_str());
}

int64_t sb_manager::store_file(const FileIdentity& file, int64_t time) {
  const int64_t row = data_->find_file_id(file);
  if (row == -1) return data_->insert_file(file, time);
  data_->touch_file(row, time);
  return row;
}

void sb_manager::expire(int files, int processes, int events, cache_t* cache) {
  NormalPriority normal;
  const int p = data_->expire_processes(processes);
  const int e = data_->expire_events(events);
  const int f = data_->expire_files(files);
  if (p || e || f)
    applog_write(6, "sb_manager::expire", "removed %d processes, %d events, %d files", p, e, f);
  if (cache && (p || f)) forget_removed_rows(*cache, p != 0, f != 0);
}

void sb_manager::forget_removed_rows(cache_t& cache, bool processes, bool files) {
  SQLiteDB& db = *data_->db();
  auto exists = [&](const char* sql, int64_t id) {
    SQLiteStatement st = db.compileStatement(sql);
    st.bind(1, id);
    return !st.execQuery().eof();
  };
  if (files)
    for (auto& [identity, f] : cache.files_)
      if (f.row != -1 && !exists("SELECT 1 FROM sb_file WHERE id = ? ;", f.row)) f.row = -1;
  if (processes)
    for (auto& [key, p] : cache.processes_)
      if (p.row != -1 && !exists("SELECT 1 FROM sb_process WHERE id = ? ;", p.row)) {
        // Written again from its next event on, as a process first seen now.
        p.row = -1;
        p.count = 0;
        p.stored_modules.clear();
        if (p.first_code == -1) p.first_code = kFirstSeen;
      }
}

void sb_manager::find_events(int64_t os_pid, int64_t started_ms, int32_t revision,
                             std::vector<StoredEvent>* out, int limit) {
  const int64_t row = data_->find_process_id_stored(os_pid, started_ms, revision);
  if (row == -1) {
    out->clear();
    return;
  }
  data_->find_events(row, out, limit - 1, 3000, 3999);
}
