#include "service/comm/upload_impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "platform/win/sync/sync.h"
#include "service/comm/comm_records.h"
#include "service/comm/comm_session.h"
#include "service/comm/comm_upload.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/utility.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/lifecycle/handler_work.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/incoming_commands.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/parsers/xml_node.h"
#include "service/protection/quarantine/native_open.h"

namespace {

constexpr char kParamDataRequestActive[] = "SBDataRequestActive";
constexpr char kParamLastSuccessfulUpload[] = "LastSuccessfulUpload";
constexpr char kParamLastFailedUpload[] = "LastFailedUpload";
constexpr char kParamActualChunks[] = "LastUploadActualChunks";
constexpr char kParamPlannedChunks[] = "LastUploadPlannedChunks";
constexpr char kParamWindow[] = "SBMessagesProcessingWindow";

constexpr uint32_t kFeatureTimer = 8;
constexpr uint32_t kFeatureApproveFiles = 20205;
constexpr uint32_t kFeatureApproveReports = 20206;
constexpr uint32_t kFeatureMaxProcesses = 20210;
constexpr uint32_t kFeatureMaxFileSize = 20218;

constexpr int32_t kAnnounceType = 600;
constexpr int32_t kAnnouncePriority = 1;
constexpr size_t kHistory = 30;
constexpr int64_t kMaxPending = 128;

// The slots of a file signature record.
constexpr size_t kSlotSizes[10] = {16, 16, 16, 16, 4, 4, 4, 320, 4, 16};
size_t SlotOffset(size_t slot) {
  size_t at = 0;
  for (size_t i = 0; i < slot; ++i) at += kSlotSizes[i];
  return at;
}
constexpr size_t kSignatureSize = 16 * 4 + 4 * 3 + 320 + 4 + 16;

void WriteTime(DBHandlerGeneric& db, const char* name, int64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  db.SetParameter(name, b, sizeof b);
}

// Base64 of the standard alphabet, stopping at "=" or at the first other
// character.
std::vector<uint8_t> DecodeSlot(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/')
      clean += c;
    else
      break;
  }
  return Base64Decode(clean);
}

// The "a" of a sig: slot 0 for 0 or less, -1 when missing, not a number
// past 9.
int SlotIndex(const XmlItem* a) {
  if (!a) return -1;
  const std::string text = vyk::u8(a->value());
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v <= 0) return 0;
  if (v >= 10) return -1;
  return static_cast<int>(v);
}

void MergeAttributes(UploadAttributes* a, bool* fresh, const MsgRecord& m) {
  if (*fresh) {
    a->request_id = m.MsgId;
    a->priority = m.Priority;
    a->expiration = m.Inactivated;
    *fresh = false;
    return;
  }
  if (m.Priority > a->priority) {
    a->priority = m.Priority;
    a->request_id = m.MsgId;
  }
  if (m.Inactivated > a->expiration) a->expiration = m.Inactivated;
}

bool NativeTimeAndSize(const std::string& path, int64_t* modified_ms, int64_t* size) {
  constexpr const char* kWho = "get_file_time_and_size";
  const std::u16string wide = vyk::u16(path);
  HANDLE h = nullptr;
  const NTSTATUS s = OpenFileNative(&h, wide.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(s)) {
    applog_write(4, kWho, "open returns %ld for %.*s", static_cast<long>(s),
                 static_cast<int>(path.size()), path.c_str());
    return false;
  }
  FILETIME written{};
  LARGE_INTEGER length{};
  bool ok = true;
  if (!GetFileTime(h, nullptr, nullptr, &written)) {
    applog_write(4, kWho, "get time returns %d for %s", static_cast<int>(GetLastError()),
                 path.c_str());
    ok = false;
  } else if (!GetFileSizeEx(h, &length)) {
    applog_write(4, kWho, "GetFileSizeEx returns %d for %s", static_cast<int>(GetLastError()),
                 path.c_str());
    ok = false;
  }
  NtClose(h);
  if (!ok) return false;
  *modified_ms = FileTimeToUnixMs(written);
  *size = length.QuadPart;
  return true;
}

}  // namespace

std::string UploadReportKey(int64_t process_id, int64_t start_time, int64_t revision) {
  char key[80];
  std::snprintf(key, sizeof key, "%X:%llX:%llX:%X", 2u, static_cast<unsigned long long>(process_id),
                static_cast<unsigned long long>(start_time), static_cast<unsigned>(revision));
  return key;
}

// ---- the server link ----

vyk_ul_comm::vyk_ul_comm(DBHandlerGeneric& db, CommSession* session) : db_(db), session_(session) {
  const int32_t actual =
      db.GetParameter(kParamActualChunks) ? db.GetParameterInt32(kParamActualChunks, 1) : 1;
  const int32_t planned =
      db.GetParameter(kParamPlannedChunks) ? db.GetParameterInt32(kParamPlannedChunks, 1) : 1;
  history_.assign(kHistory, {actual, planned});
}

void vyk_ul_comm::record(int32_t actual, int32_t planned) {
  while (history_.size() > kHistory) history_.pop_front();
  history_.emplace_back(actual, planned);
  int64_t sa = 0, sp = 0;
  for (const auto& [a, p] : history_) {
    sa += a;
    sp += p;
  }
  const int64_t n = static_cast<int64_t>(history_.size());
  db_.SetParameterInt32(kParamActualChunks, static_cast<int32_t>((n + sa - 1) / n));
  db_.SetParameterInt32(kParamPlannedChunks, static_cast<int32_t>((n + sp - 1) / n));
}

void vyk_ul_comm::create_announce(const std::vector<ul::announce_record>& batch) {
  if (batch.empty()) return;
  std::vector<announce_item> items(batch.size());
  std::vector<std::vector<announce_source>> sources(batch.size());
  int64_t expires = GetUnixTimeMs() + kDayMs;
  for (size_t i = 0; i < batch.size(); ++i) {
    const ul::announce_record& r = batch[i];
    if (r.blob.top_level > 3) throw std::logic_error("vyk_ul_comm::create_announce");
    announce_item& it = items[i];
    it.bottom_size = r.blob.btm_size;
    std::memcpy(it.bottom_checksum, r.blob.btm_cksum, 32);
    it.top_size = r.blob.top_size;
    std::memcpy(it.top_checksum, r.blob.top_cksum, 32);
    for (const ul::announce_entry& e : r.entries) {
      sources[i].push_back({(e.purpose & 0xFF) + r.blob.top_level * 256, e.request_id,
                            const_cast<char*>(e.metadata.c_str())});
      expires = std::max(expires, e.expired_on);
    }
    it.sources.len = static_cast<u_int>(sources[i].size());
    it.sources.val = sources[i].data();
  }
  announce body{static_cast<u_int>(items.size()), items.data()};
  EncodeAndAddMessage(db_, "outgoing", kAnnounceType, CommCodec(xdr_announce), nullptr,
                      kAnnouncePriority, expires, &body, 0, 0);
}

CommResult vyk_ul_comm::upload_chunks(ul::chunk_entry* first, uint32_t count, ChunkReaderFn reader,
                                      ChunkCancelFn cancel, void* arg, uint32_t* uploaded) {
  *uploaded = 0;
  if (count == 0) {
    record(1, 1);
    return COMM_OK;
  }
  if (!session_) {
    record(0, static_cast<int32_t>(count));
    return COMM_E_SYSTEM;
  }
  ChunkUploadJob job{};
  job.session = session_;
  job.list = {first, count, sizeof(ul::chunk_entry)};
  job.reader = reader;
  job.cancel = cancel;
  job.arg = arg;
  job.purpose = 0;
  job.total_chunks = static_cast<int32_t>(count);
  const CommResult r = CommUploadChunks(&job);
  if (r == COMM_OK) {
    *uploaded = static_cast<uint32_t>(job.success);
    record(job.success + job.rejected, job.selected);
  } else {
    record(0, static_cast<int32_t>(count));
  }
  return r;
}

// ---- UploadImpl ----

UploadImpl::UploadImpl(DBHandlerGeneric& db, CommSession* session, std::function<bool()> stop)
    : db_(db), comm_(db, session), manager_(db.connectionSlot(), factory_, comm_, std::move(stop)) {
  file_info_ = NativeTimeAndSize;
  ReloadSettings();
}

void UploadImpl::ReloadSettings() {
  if (auto v = db_.GetParameter(kParamWindow)) {
    const std::string text(v->begin(), v->end());
    window_ = std::strtoll(text.c_str(), nullptr, 10);
  }
  const int64_t mb = GetFeatureInt(&db_, kFeatureMaxFileSize);
  if (mb >= 0) max_size_ = mb * 1048576;
}

void UploadImpl::ParseDataRequests() {
  constexpr const char* kWho = "UploadImpl::ParseDataRequests";
  applog_write(1, kWho, "Start");
  const int64_t now = GetUnixTimeMs();
  std::vector<MsgRecord*> messages =
      MsgListDataReqMessages(db_, now, window_ == -1 ? -1 : offset_, window_ == -1 ? -1 : window_);
  if (window_ != -1) {
    if (static_cast<int64_t>(messages.size()) == window_) {
      offset_ += window_;
    } else {
      const bool none = messages.empty() && offset_ != 0;
      offset_ = 0;
      if (none) messages = MsgListDataReqMessages(db_, now, 0, window_);
    }
  }
  struct Free {
    std::vector<MsgRecord*>& m;
    ~Free() {
      for (MsgRecord* r : m) FreeMsgRecord(r);
    }
  } free_them{messages};
  if (messages.empty()) return;
  FeatureValue f[3] = {
      {kFeatureApproveReports, ""}, {kFeatureApproveFiles, ""}, {kFeatureMaxProcesses, ""}};
  db_.GetFeatures(f, 3);
  const bool approve_reports = std::strcmp(f[0].value, "1") == 0;
  const bool approve_files = std::strcmp(f[1].value, "1") == 0;
  const int32_t max_processes = static_cast<int32_t>(std::strtol(f[2].value, nullptr, 10));

  bool reports = false, reports_fresh = true;
  UploadAttributes report_attr;
  std::map<std::vector<uint8_t>, std::pair<UploadAttributes, bool>>
      signatures;  // attributes, fresh
  for (MsgRecord* m : messages) {
    XmlDocument doc("UTF-8");
    const char* content = m->Content ? m->Content : "";
    if (doc.Parse(content, true) != 1 || !doc.root() || doc.root()->tag() != u"req") {
      applog_write(4, kWho, "Data request XML parsing failed for message %lld",
                   static_cast<long long>(m->MsgId));
      continue;
    }
    if (doc.FindNode(u"req.srep")) {
      reports = true;
      MergeAttributes(&report_attr, &reports_fresh, *m);
    }
    doc.FindNode(u"req.instlog");
    doc.FindNode(u"req.svclog");
    doc.FindNode(u"req.msinfo");
    for (XmlNode* node : doc.root()->GetChildren(u"sfile")) {
      std::vector<uint8_t> record(kSignatureSize, 0);
      bool valid = true;
      for (XmlNode* sig : node->GetChildren(u"sig")) {
        const int slot = SlotIndex(sig->GetAttribute(u"a"));
        if (slot < 0) {
          const XmlItem* a = sig->GetAttribute(u"a");
          applog_write(
              6, kWho, "msg %lld: invalid attribute: a=%u", static_cast<long long>(m->MsgId),
              a ? static_cast<unsigned>(std::strtoul(vyk::u8(a->value()).c_str(), nullptr, 10))
                : 0u);
          valid = false;
          break;
        }
        const XmlItem* v = sig->GetAttribute(u"v");
        const std::vector<uint8_t> bytes = DecodeSlot(v ? vyk::u8(v->value()) : std::string());
        if (bytes.size() != kSlotSizes[slot]) {
          applog_write(6, kWho, "msg %lld: invalid attribute: v=%s",
                       static_cast<long long>(m->MsgId), v ? vyk::u8(v->value()).c_str() : "");
          valid = false;
          break;
        }
        std::memcpy(record.data() + SlotOffset(static_cast<size_t>(slot)), bytes.data(),
                    bytes.size());
      }
      if (!valid) continue;
      auto [it, inserted] = signatures.try_emplace(record, UploadAttributes{}, true);
      MergeAttributes(&it->second.first, &it->second.second, *m);
      it->second.first.approved = approve_files;
    }
  }
  db_.SetParameterInt32(kParamDataRequestActive, reports ? 1 : 0);

  const BehaviourStoreCalls store = GetBehaviourStoreCalls();
  if (reports) {
    report_attr.approved = approve_reports;
    std::vector<BehaviourReport> list;
    if (store.find_process_and_events_info)
      list = store.find_process_and_events_info(db_, max_processes, 1024, 3000, 3999);
    for (const BehaviourReport& r : list) {
      if (!store.match_signature_table) {
        applog_write(3, kWho, "Error retrieving IMonitoring ptr");
        continue;
      }
      bool unmatched = false;
      for (const BehaviourReportEvent& e : r.events)
        if (!store.match_signature_table(e)) {
          unmatched = true;
          break;
        }
      if (!unmatched) continue;
      const std::string key = UploadReportKey(r.process_id, r.start_time, r.revision);
      UploadAttributes a = report_attr;
      a.modification = r.latest_event;
      try {
        manager_.submit({1, r.image_name, key}, a);
      } catch (const std::exception& e) {
        applog_write(2, kWho, "Submit sreport failed: %s (file `%s`, meta `%s`)", e.what(),
                     r.image_name.c_str(), key.c_str());
      }
    }
    if (!store.find_process_and_events_info)
      applog_write(3, kWho, "Error retrieving IMonitoring ptr");
  }

  std::set<std::string> handled;
  for (const auto& [record, attr] : signatures) {
    std::vector<std::string> names;
    if (store.find_file_names) names = store.find_file_names(db_, record, 10);
    for (const std::string& name : names) {
      if (name.empty() || !handled.insert(name).second) continue;
      int64_t modified = 0, size = 0;
      if (!file_info_(name, &modified, &size)) continue;
      if (max_size_ != -1 && size > max_size_) continue;
      UploadAttributes a = attr.first;
      a.modification = modified;
      try {
        manager_.submit({0, name, ""}, a);
      } catch (const std::exception& e) {
        applog_write(2, kWho, "Submit sfile failed: %s (file `%s`)", e.what(), name.c_str());
      }
    }
  }
}

void UploadImpl::AnalyzeData() {
  try {
    const int64_t timer = GetFeatureInt(&db_, kFeatureTimer);
    const int64_t quarter = timer < 0 ? 0 : timer / 4;
    manager_.analyze(GetUnixTimeMs() + quarter);
  } catch (const std::exception& e) {
    applog_write(2, "UploadImpl::AnalyzeData", "%s", e.what());
  }
}

int32_t UploadImpl::AnnounceMaximum(uint32_t n) {
  const int32_t max = n <= kMaxPending ? static_cast<int32_t>((kMaxPending - n) * 64) : 64;
  return std::max(max, 64);
}

int32_t UploadImpl::AnnounceData(uint32_t n) {
  try {
    return manager_.announce(AnnounceMaximum(n));
  } catch (const std::exception& e) {
    applog_write(2, "UploadImpl::AnnounceData", "%s", e.what());
    return 0;
  }
}

CommResult UploadImpl::Upload(bool include_uploaded, uint32_t* uploaded) {
  *uploaded = 0;
  CommResult r = COMM_E_SYSTEM;
  try {
    r = manager_.upload(include_uploaded, uploaded);
    if (db_.GetParameterInt32(kParamDataRequestActive, 0) != 0)
      WriteTime(db_, r == COMM_OK ? kParamLastSuccessfulUpload : kParamLastFailedUpload,
                GetUnixTimeMs() / 1000 * 1000);
  } catch (const std::exception& e) {
    applog_write(2, "UploadImpl::Upload", "%s", e.what());
  }
  return r;
}

bool UploadImpl::AdvancePassCounter(uint32_t* counter) {
  *counter = (*counter + 1) % 32;
  return *counter == 0;
}

int64_t UploadImpl::CountPendingSources(bool all) {
  return manager_.data().count_sources_with_pending_chunks(all);
}

void UploadImpl::ResetUploadedChunks() { manager_.data().reset_uploaded(); }

void UploadImpl::ExpireUploads() {
  std::vector<MsgRecord*> messages = MsgListDataReqMessages(db_, GetUnixTimeMs(), -1, -1);
  std::vector<int64_t> ids;
  for (MsgRecord* m : messages) {
    ids.push_back(m->MsgId);
    FreeMsgRecord(m);
  }
  if (!ids.empty()) manager_.expire_uploads(86400000, ids);
}

void UploadImpl::ApproveSources(const std::vector<int64_t>& ids, bool approved) {
  try {
    manager_.approve_sources(ids, approved);
  } catch (const std::exception& e) {
    applog_write(2, "UploadImpl::ApproveSources", "%s", e.what());
  }
}

void UploadImpl::UploadFile(int64_t purpose, const std::u16string& file_name, bool approved,
                            int32_t priority, int64_t expiration, int64_t request_id,
                            const std::u16string& metadata, int64_t modification) {
  manager_.submit({static_cast<int32_t>(purpose), vyk::u8(file_name), vyk::u8(metadata)},
                  {approved, priority, expiration, request_id, modification});
}

void UploadImpl::GetUploadQueue(bool include_uploaded, bool files_only,
                                std::map<UploadKey, UploadQueueEntry>* out) {
  manager_.list_sources(files_only ? 0 : -1, include_uploaded, out);
}

bool UploadImpl::GetUploadContent(int64_t source_id, HANDLE file) {
  ul::source_row src;
  if (!manager_.data().find_source(source_id, &src)) return false;
  std::unique_ptr<data_content_retriever> r =
      factory_.create(src.purpose, src.filename, src.metadata);
  if (!r || !r->IsAvailable()) return false;
  int64_t offset = 0;
  while (true) {
    if (offset > INT32_MAX) return false;
    const ContentChunk c =
        r->Get(static_cast<int32_t>(offset), static_cast<int32_t>(kCommChunkSize));
    if (c.size == 0) return true;
    if (c.size < 0 || !c.data) return false;
    DWORD written = 0;
    if (!WriteFile(file, c.data, static_cast<DWORD>(c.size), &written, nullptr) ||
        written != static_cast<DWORD>(c.size))
      return false;
    offset += c.size;
  }
}

bool UploadImpl::ListSources(bool include_uploaded, bool files_only,
                             std::vector<UploadSource>* out) {
  std::map<UploadKey, UploadQueueEntry> queue;
  GetUploadQueue(include_uploaded, files_only, &queue);
  out->clear();
  for (const auto& [key, e] : queue) {
    UploadSource s;
    s.id = e.source_id;
    s.purpose = key.purpose;
    s.name = key.filename;
    s.metadata = key.metadata;
    s.approved = e.approved;
    s.required = e.required;
    s.sent = e.sent;
    out->push_back(std::move(s));
  }
  return true;
}

void UploadImpl::Submit(int64_t purpose, const std::u16string& file_name,
                        const UploadSourceAttributes& a, const std::string& metadata) {
  UploadFile(purpose, file_name, a.approved, a.priority, a.expiration, a.request_id,
             vyk::u16(metadata), a.modification);
}

// ---- the upload handler's work ----

namespace {

class UploadWork final : public HandlerWork {
 public:
  explicit UploadWork(DBHandlerGeneric* db) : db_(db) {}

  void OnConfigurationChanged() override {
    if (Ready()) impl_->ReloadSettings();
  }

  void HandleCommand(int32_t id, CommandData* record) override {
    if (!Ready()) return;
    try {
      switch (id) {
        case QCMD_PROCESS_DATA_REQUESTS: {
          // The handler's gate has let the command through.
          const int64_t n = impl_->CountPendingSources(false);
          impl_->ParseDataRequests();
          impl_->AnalyzeData();
          impl_->AnnounceData(static_cast<uint32_t>(n));
          break;
        }
        case QCMD_SET_UPLOAD_STATUS: {
          if (!record || record->payload_size < 8) return;
          int32_t head[2];
          std::memcpy(head, record->payload(), sizeof head);
          const size_t count = std::min<size_t>(head[1] < 0 ? 0 : static_cast<size_t>(head[1]),
                                                (record->payload_size - 8) / 8);
          std::vector<int64_t> ids(count);
          if (count) std::memcpy(ids.data(), record->payload() + 8, 8 * count);
          impl_->ApproveSources(ids, head[0] != 0);
          break;
        }
        case QCMD_EXPIRE_UPLOADS:
          impl_->ExpireUploads();
          break;
        case QCMD_RESET_UPLOADED_CHUNKS:
          impl_->ResetUploadedChunks();
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      applog_write(2, "UploadHandler::HandleCommand", "%s", e.what());
    }
  }

 private:
  bool Ready() {
    if (impl_) return true;
    if (!db_ || !db_->db()) return false;
    impl_ = std::make_unique<UploadImpl>(*db_, nullptr);
    return true;
  }

  DBHandlerGeneric* db_;
  std::unique_ptr<UploadImpl> impl_;
};

}  // namespace

void InstallUploads() {
  SetHandlerWorkFactory("UploadHandler",
                        [](ServiceQueue&, const OptionMap&, DBHandlerGeneric* db,
                           CallbackSlots&) -> std::unique_ptr<HandlerWork> {
                          return std::make_unique<UploadWork>(db);
                        });
  SetUploadFactory([](DBHandlerGeneric& db, const UploadLimits&) -> std::unique_ptr<IUploadCalls> {
    return std::make_unique<UploadImpl>(db, nullptr);
  });
  SetPendingUploadCounter([](DBHandlerGeneric& db) {
    UploadImpl impl(db, nullptr);
    return impl.CountPendingSources(false);
  });
}
