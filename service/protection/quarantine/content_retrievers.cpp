#include "service/protection/quarantine/content_retrievers.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/applog.h"
#include "common/strutil.h"
#include "platform/base/le.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "service/comm/comm_codec.h"
#include "service/comm/comm_records.h"
#include "service/protection/quarantine/native_open.h"
#include "service/protection/quarantine/quarantine.h"
#include "service/protection/quarantine/quarantine_ops.h"

namespace {

constexpr int32_t kNoData = -1;

ContentChunk Fail() { return {kNoData, nullptr}; }

}  // namespace

// ---- the file retriever ----

bool sfile_data_content_retriever::IsAvailable() {
  HANDLE h = nullptr;
  if (!NT_SUCCESS(OpenFileNative(&h, path_.c_str(), FILE_READ_DATA, FILE_NON_DIRECTORY_FILE)))
    return false;
  NtClose(h);
  return true;
}

ContentChunk sfile_data_content_retriever::Get(int32_t offset, int32_t length) {
  constexpr char kWho[] = "sfile_data_content_retriever::get";
  if (offset < 0 || length <= 0) return Fail();
  ZwReadFileFn read = NativeReadFile();
  if (!read) return Fail();
  HANDLE h = nullptr;
  NTSTATUS s = OpenFileNative(&h, path_.c_str(), SYNCHRONIZE | FILE_READ_DATA,
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  if (!NT_SUCCESS(s)) {
    applog_write(7, kWho, "open returns %X for %s", unsigned(s), vyk::u8(path_).c_str());
    return Fail();
  }
  buffer_.resize(size_t(length));
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  s = read(h, nullptr, nullptr, nullptr, &io, buffer_.data(), ULONG(length), &at, nullptr);
  NtClose(h);
  if (NT_SUCCESS(s)) return {int32_t(io.Information), io.Information ? buffer_.data() : nullptr};
  if (s == STATUS_END_OF_FILE) return {0, nullptr};
  applog_write(7, kWho, "read returns %X for %s at %ld:%ld", unsigned(s), vyk::u8(path_).c_str(),
               long(offset), long(length));
  return Fail();
}

// ---- the quarantine retriever ----

quarantine_data_content_retriever::quarantine_data_content_retriever(const std::u16string& path)
    : path_(strutil::utf16_upper(path)) {
  struct Search {
    std::u16string wanted;
    std::u16string backup;
  } search{QuarantineComparablePath(path_), {}};
  EnumerateQuarantineJournals(
      [](const GUID& guid, void* context) {
        auto* s = static_cast<Search*>(context);
        QuarantineJournal* j = nullptr;
        if (QuarantineJournal::Open(&guid, u"", nullptr, &j) != ERROR_SUCCESS || !j) {
          if (j) QuarantineJournal::Close(j);
          return true;
        }
        for (size_t i = 0; i < j->record_count() && s->backup.empty(); ++i) {
          QuarantineRecord* r = j->record(i);
          if (r->kind() == kQuarantineFile && QuarantineComparablePath(r->path()) == s->wanted)
            s->backup = r->backup_path();
        }
        QuarantineJournal::Close(j);
        return s->backup.empty();
      },
      &search);
  backup_ = std::move(search.backup);
  if (!backup_.empty()) FindDataStream();
}

quarantine_data_content_retriever::~quarantine_data_content_retriever() {
  if (stream_) gzclose(stream_);
}

void quarantine_data_content_retriever::FindDataStream() {
  HANDLE h = CreateFileW(backup_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const int fd = vyk::win::file_descriptor(h);
  const int own = fd >= 0 ? ::dup(fd) : -1;
  CloseHandle(h);
  if (own < 0) return;
  stream_ = gzdopen(own, "rb");
  if (!stream_) {
    ::close(own);
    return;
  }
  gzbuffer(stream_, 1 << 17);
  // Stream heads from the start: a 20-byte head, the name, the content.
  uint64_t at = 0;
  for (;;) {
    uint8_t head[24];
    if (gzseek64(stream_, z_off64_t(at), SEEK_SET) < 0) return;
    const int got = gzread(stream_, head, sizeof head);
    if (got < 20) return;
    ScrambleBytes(head, size_t(got));
    const uint32_t id = vyk::le32(head);
    const uint64_t size = vyk::le64(head + 8);
    const uint32_t name_size = vyk::le32(head + 16);
    if (id == BACKUP_DATA) {
      data_offset_ = at + 20 + name_size;
      data_size_ = size;
      found_ = true;
      return;
    }
    at += 20 + uint64_t(name_size) + size;
  }
}

ContentChunk quarantine_data_content_retriever::Get(int32_t offset, int32_t length) {
  if (!stream_ || !found_ || offset < 0 || length <= 0) return Fail();
  if (uint64_t(offset) >= data_size_) return {0, nullptr};
  const uint64_t n = std::min<uint64_t>(uint64_t(length), data_size_ - uint64_t(offset));
  buffer_.resize(size_t(n));
  if (gzseek64(stream_, z_off64_t(data_offset_ + uint64_t(offset)), SEEK_SET) < 0)
    return {0, nullptr};
  const int got = gzread(stream_, buffer_.data(), unsigned(n));
  if (got < 0) return Fail();
  if (got == 0) return {0, nullptr};
  ScrambleBytes(buffer_.data(), size_t(got));
  return {got, buffer_.data()};
}

// ---- the report retriever ----

namespace {

std::mutex g_query_mu;
BehaviourReportQuery g_query;  // guarded by g_query_mu

constexpr size_t kMaxItems = 1024;

char* Block(const std::string& text, size_t size) {
  if (text.empty()) return nullptr;
  char* b = static_cast<char*>(std::calloc(1, size));
  if (b) std::memcpy(b, text.data(), std::min(text.size(), size));
  return b;
}

void PutWord(char word[4], int32_t v) { vyk::le32(word, uint32_t(v)); }

}  // namespace

void SetBehaviourReportQuery(BehaviourReportQuery query) {
  std::lock_guard<std::mutex> g(g_query_mu);
  g_query = std::move(query);
}

int32_t BehaviourTimeStep(int64_t d) {
  if (d < 0) d = -d;
  if (d <= 2000) return 0;
  if (d <= 120000) return 1;
  if (d <= 1200000) return 10;
  if (d <= 7200000) return 100;
  if (d <= 86400000) return 1000;
  return 10000;
}

sreport_data_content_retriever::sreport_data_content_retriever(int64_t first, int64_t second,
                                                               int32_t third) {
  constexpr char kWho[] = "sreport_data_content_retriever::sreport_data_content_retriever";
  BehaviourReportQuery query;
  {
    std::lock_guard<std::mutex> g(g_query_mu);
    query = g_query;
  }
  if (!query) return;
  const std::vector<StoredBehaviourEvent> events = query(first, second, third, 1023, 3000, 3999);
  if (events.empty() || events[0].values.size() > kMaxItems) return;
  std::vector<value_item> items;
  int32_t code = 0;
  int64_t reference = second;
  for (const StoredBehaviourEvent& e : events) {
    if (e.values.empty()) {
      applog_write(4, kWho, "empty rule for %lld:%lld, record at %lld", (long long)first,
                   (long long)second, (long long)e.position);
      continue;
    }
    if (items.size() + e.values.size() > kMaxItems) break;
    code += BehaviourTimeStep(e.time - reference);
    reference = e.time;
    const int32_t head = int32_t(items.size());
    value_item it{};
    it.first = code;
    it.second = e.values[0];
    if (e.has_details) {
      it.data.kind = 6;
      for (int i = 0; i < 4; ++i) it.data.block16[i] = Block(e.texts[i], 16);
      for (int i = 0; i < 3; ++i) PutWord(it.data.word4[i], e.numbers[i]);
      it.data.block320 = Block(e.long_text, 320);
    }
    items.push_back(it);
    for (size_t v = 1; v < e.values.size(); ++v) {
      value_item more{};
      more.first = head;
      more.second = e.values[v];
      more.data.kind = 4;
      more.data.number = e.values[v];
      items.push_back(more);
    }
  }
  value_list list{};
  list.kind = 4;
  list.items.len = u_int(items.size());
  list.items.val = items.data();
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (CommEncode(xdr_vyk_value_list, &list, &bytes, &size) == 0 && bytes)
    report_.assign(bytes, bytes + size);
  std::free(bytes);
  for (value_item& it : items) CommFree(xdr_value, &it.data);
}

ContentChunk sreport_data_content_retriever::Get(int32_t offset, int32_t length) {
  if (offset < 0 || length <= 0) return Fail();
  if (size_t(offset) >= report_.size()) return {0, nullptr};
  const size_t n = std::min(size_t(length), report_.size() - size_t(offset));
  return {int32_t(n), report_.data() + offset};
}

// ---- the factory ----

std::unique_ptr<data_content_retriever> CreateContentRetriever(int32_t kind,
                                                               const std::string& source) {
  if (kind == 0) {
    const std::u16string path = vyk::u16(source);
    auto q = std::make_unique<quarantine_data_content_retriever>(path);
    if (q->IsAvailable()) return q;
    return std::make_unique<sfile_data_content_retriever>(path);
  }
  if (kind != 1) return nullptr;
  unsigned int a = 0, d = 0;
  unsigned long long b = 0, c = 0;
  int used = 0;
  if (std::sscanf(source.c_str(), "%X:%llX:%llX:%X%n", &a, &b, &c, &d, &used) != 4 ||
      size_t(used) != source.size() || a != 2)
    return nullptr;
  return std::make_unique<sreport_data_content_retriever>(int64_t(b), int64_t(c), int32_t(d));
}
