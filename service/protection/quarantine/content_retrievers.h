// Content retrievers: what the upload code reads its chunks through. Each
// says whether its data can be had and hands out a byte range of it; the
// pointer it gives stays valid until the next call on the same retriever.
// A retriever is used by one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

struct ContentChunk {
  int32_t size;         // > 0 bytes; 0 at the end; -1 on an error or a bad request
  const uint8_t* data;  // null unless size > 0
};

class data_content_retriever {
 public:
  virtual ~data_content_retriever() = default;
  virtual bool IsAvailable() { return true; }
  virtual ContentChunk Get(int32_t offset, int32_t length) {
    (void)offset;
    (void)length;
    return {-1, nullptr};
  }
};

// A file of the machine by its native path, opened and closed for every
// chunk so that no handle stays open between chunks.
class sfile_data_content_retriever final : public data_content_retriever {
 public:
  explicit sfile_data_content_retriever(std::u16string native_path)
      : path_(std::move(native_path)) {}
  bool IsAvailable() override;
  ContentChunk Get(int32_t offset, int32_t length) override;

 private:
  std::vector<uint8_t> buffer_;
  std::u16string path_;
};

// The data stream of a quarantined file, found by the path it had before
// it was quarantined (compared without case, in device form where it
// starts with a drive). The decompressing stream stays open between
// chunks; reads end at the data stream's end.
class quarantine_data_content_retriever final : public data_content_retriever {
 public:
  explicit quarantine_data_content_retriever(const std::u16string& path);
  ~quarantine_data_content_retriever() override;
  quarantine_data_content_retriever(const quarantine_data_content_retriever&) = delete;
  quarantine_data_content_retriever& operator=(const quarantine_data_content_retriever&) = delete;

  bool IsAvailable() override { return found_; }
  ContentChunk Get(int32_t offset, int32_t length) override;

 private:
  void FindDataStream();

  std::u16string path_;    // upper-cased
  std::u16string backup_;  // empty until found
  gzFile stream_ = nullptr;
  bool found_ = false;
  std::vector<uint8_t> buffer_;
  uint64_t data_offset_ = 0;
  uint64_t data_size_ = 0;
};

// ---- the behaviour event store ----

// One stored event of a process, as the store's report query gives it.
struct StoredBehaviourEvent {
  int64_t time = 0;  // ms since 1970
  std::vector<int32_t> values;
  bool has_details = false;
  std::string texts[4];  // at most 16 bytes each
  int32_t numbers[3] = {0, 0, 0};
  std::string long_text;  // at most 320 bytes
  int64_t position = 0;   // the record's position in the store
};

// The report query: the events of the process the key names (at most
// `limit`, codes first_code to last_code); empty when there is none.
using BehaviourReportQuery = std::function<std::vector<StoredBehaviourEvent>(
    int64_t first, int64_t second, int32_t third, int32_t limit, int32_t first_code,
    int32_t last_code)>;
// Installed by the monitoring engine; without one no report has records.
void SetBehaviourReportQuery(BehaviourReportQuery query);

// A stored behaviour report, encoded once at construction as an XDR value
// list (kind 4, at most 1024 items).
class sreport_data_content_retriever final : public data_content_retriever {
 public:
  sreport_data_content_retriever(int64_t first, int64_t second, int32_t third);
  bool IsAvailable() override { return !report_.empty(); }
  ContentChunk Get(int32_t offset, int32_t length) override;
  const std::vector<uint8_t>& encoded() const { return report_; }

 private:
  std::vector<uint8_t> report_;
};

// The time code step of an event `distance_ms` after the one before it.
int32_t BehaviourTimeStep(int64_t distance_ms);

// The upload factory's choice. A file source (kind 0, a UTF-8 path): the
// quarantined file when there is one, else the file on the disk; a report
// source (kind 1): "%X:%llX:%llX:%X" whose first number is 2. Null for any
// other kind or key.
std::unique_ptr<data_content_retriever> CreateContentRetriever(int32_t kind,
                                                               const std::string& source);
