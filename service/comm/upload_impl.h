// The service's face of the upload manager: the server's data requests
// turned into sources, the analysis and announcement steps with the
// service's batch sizes and deadlines, the upload pass of the server
// handler, and the automation methods' direct uploads, queue listing,
// content export and approval. Every user builds its own UploadImpl for one
// call, except the upload handler, whose message offset walks the data
// requests one window per command.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/comm/ul_manager.h"
#include "service/frame/hostapi/host_seams.h"

class DBHandlerGeneric;
struct CommSession;

// The server link: announcement messages into table outgoing and the chunk
// exchange on the session, with the history of the upload's availability
// (actual and planned chunks of the last 31 passes).
class vyk_ul_comm : public vyk_ul_comm_base {
 public:
  // session may be null (then nothing is exchanged).
  vyk_ul_comm(DBHandlerGeneric& db, CommSession* session);
  void create_announce(const std::vector<ul::announce_record>& batch) override;
  CommResult upload_chunks(ul::chunk_entry* first, uint32_t count, ChunkReaderFn reader,
                           ChunkCancelFn cancel, void* arg, uint32_t* uploaded) override;

 private:
  void record(int32_t actual, int32_t planned);

  DBHandlerGeneric& db_;
  CommSession* session_;
  std::deque<std::pair<int32_t, int32_t>> history_;
};

class UploadImpl final : public IUploadCalls {
 public:
  // db must be open and outlive the object; session and stop may be null.
  UploadImpl(DBHandlerGeneric& db, CommSession* session, std::function<bool()> stop = {});

  // The window ("SBMessagesProcessingWindow") and the size limit (feature
  // 20218, MB).
  void ReloadSettings();
  void ParseDataRequests();
  void AnalyzeData();
  // n: approved sources with chunks still to upload.
  int32_t AnnounceData(uint32_t n);
  // The announcement maximum for n: (128 - n) x 64, at least 64.
  static int32_t AnnounceMaximum(uint32_t n);
  CommResult Upload(bool include_uploaded, uint32_t* uploaded);
  // counter + 1 modulo 32; true when it came back to 0.
  static bool AdvancePassCounter(uint32_t* counter);
  int64_t CountPendingSources(bool all);
  void ResetUploadedChunks();
  void ExpireUploads();
  void ApproveSources(const std::vector<int64_t>& ids, bool approved);
  void UploadFile(int64_t purpose, const std::u16string& file_name, bool approved, int32_t priority,
                  int64_t expiration, int64_t request_id, const std::u16string& metadata,
                  int64_t modification);
  void GetUploadQueue(bool include_uploaded, bool files_only,
                      std::map<UploadKey, UploadQueueEntry>* out);
  // The source's content into the open file.
  bool GetUploadContent(int64_t source_id, HANDLE file);

  // The automation methods' seam.
  bool ListSources(bool include_uploaded, bool files_only, std::vector<UploadSource>* out) override;
  void Submit(int64_t purpose, const std::u16string& file_name,
              const UploadSourceAttributes& attributes, const std::string& metadata) override;
  bool ExportContent(int64_t upload_item_id, HANDLE file) override {
    return GetUploadContent(upload_item_id, file);
  }

  int64_t message_offset() const { return offset_; }
  int64_t message_window() const { return window_; }
  int64_t max_file_size() const { return max_size_; }
  ul_manager& manager() { return manager_; }
  // Tests: the file limit check and the time/size query of a native path.
  void set_file_info(
      std::function<bool(const std::string& path, int64_t* modified_ms, int64_t* size)> f) {
    file_info_ = std::move(f);
  }

 private:
  DBHandlerGeneric& db_;
  data_content_retriever_factory factory_;
  vyk_ul_comm comm_;
  ul_manager manager_;
  int64_t offset_ = 0;
  int64_t window_ = 100;
  int64_t max_size_ = -1;
  std::function<bool(const std::string&, int64_t*, int64_t*)> file_info_;
};

// The report key of a behaviour report source: "2:pid:start:revision" in
// upper-case hexadecimal.
std::string UploadReportKey(int64_t process_id, int64_t start_time, int64_t revision);

// Installs the upload handler's work, the automation methods' factory and
// the data requests' gate.
void InstallUploads();
