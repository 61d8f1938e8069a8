#include "tools/vss/shadow_copies.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/tool_messages.h"
#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/native_files.h"
#include "platform/win/paths/drives.h"

namespace vss {
namespace {

constexpr uint8_t kCommonHeader[8] = {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC};
constexpr char16_t kShadowCopyDevice[] = u"\\Device\\HarddiskVolumeShadowCopy";
constexpr size_t kShadowCopyDeviceChars = 32;
// "System Volume Information\{GUID}{GUID}" with '?' for each digit.
std::u16string StoreFilePattern() {
  const std::u16string guid = u"{" + std::u16string(8, u'?') + u"-" + std::u16string(4, u'?') +
                              u"-" + std::u16string(4, u'?') + u"-" + std::u16string(4, u'?') +
                              u"-" + std::u16string(12, u'?') + u"}";
  return u"System Volume Information\\" + guid + guid;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// A conformant varying string at *pos or at a later 4-byte step from it;
// *pos moves past it, aligned to 4 bytes from where the search began.
bool ReadString(std::span<const uint8_t> f, size_t* pos, std::u16string* out) {
  const size_t start = *pos;
  for (size_t at = start; at + 12 <= f.size(); at += 4) {
    const uint32_t max = Le32(&f[at]), offset = Le32(&f[at + 4]), actual = Le32(&f[at + 8]);
    if (max != actual || offset != 0 || actual == 0) continue;
    const size_t left = f.size() - (at + 12);
    if (actual > left / 2) continue;
    const uint8_t* units = &f[at + 12];
    if (units[2 * (actual - 1)] != 0 || units[2 * (actual - 1) + 1] != 0) continue;
    out->clear();
    for (uint32_t i = 0; i < actual; ++i) {
      const char16_t c = static_cast<char16_t>(units[2 * i] | units[2 * i + 1] << 8);
      if (c == 0) break;
      *out += c;
    }
    const size_t used = at + 12 + 2 * static_cast<size_t>(actual) - start;
    *pos = start + (used + 3) / 4 * 4;
    return true;
  }
  return false;
}

std::u16string Upper(std::u16string s) { return vyk::u16_upcase(s); }

// The records' separator and fields.
class Records {
 public:
  void Add(const std::vector<std::u16string>& fields, bool trailing_comma = false) {
    if (count_++) text_ += "\r\n";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) text_ += ',';
      text_ += FormatField(fields[i]);
    }
    if (trailing_comma) text_ += ',';
  }
  std::string text() const { return text_; }

 private:
  std::string text_;
  size_t count_ = 0;
};

std::u16string Number(uint64_t v) { return vyk::u16(std::to_string(v)); }

bool Exists(const std::u16string& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* out) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || !h) return false;
  out->clear();
  uint8_t buf[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out->insert(out->end(), buf, buf + got);
    if (out->size() > (64u << 20)) {  // no metadata file is this large
      ok = false;
      break;
    }
  }
  CloseHandle(h);
  return ok;
}

// Step 4: the metadata of one copy; false drops the copy.
bool ReadMetadata(ShadowCopyRecord* r, uint32_t language, const LinkResolver& resolve) {
  const std::u16string folder = r->snapshot_path + u"\\System Volume Information\\SPP\\";
  if (!Exists(folder)) {
    r->sequence = kNoSequence;
    r->display_id = r->snapshot_path;
    r->type = 0;
    r->description = loadMessage(kMsgSystem, language);
    r->volume_name.clear();
    return true;
  }
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW((folder + u"snapshot*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE || !find) return false;
  const std::u16string name(fd.cFileName);
  FindClose(find);
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(folder + name, &bytes)) return false;
  auto m = ParseRestorePointMetadata(bytes);
  if (!m) return false;
  r->display_id.clear();
  r->sequence = m->sequence;
  r->created = m->created;
  r->type = m->type;
  r->description = m->description;
  if (std::u16string t = TypeText(m->type, language); !t.empty()) r->description += u" " + t;
  r->volume_name.clear();
  std::u16string v = m->volume_name;
  if (v.size() >= 5 && v.compare(0, 4, u"\\\\?\\") == 0) {
    v[1] = u'?';
    if (v.back() == u'\\') v.pop_back();
    if (auto target = resolve(v)) r->volume_name = *target;
  }
  return true;
}

}  // namespace

std::optional<RestorePointMetadata> ParseRestorePointMetadata(std::span<const uint8_t> f) {
  // The header's first occurrence, beginning at least 9 bytes before the end.
  size_t s = 0;
  for (;; ++s) {
    if (s + 9 > f.size()) return std::nullopt;
    if (std::memcmp(&f[s], kCommonHeader, sizeof kCommonHeader) == 0) break;
  }
  if (f.size() < s + 72) return std::nullopt;
  if (Le32(&f[s + 8]) != f.size() - (s + 16) || Le32(&f[s + 12]) != 0) return std::nullopt;
  RestorePointMetadata m;
  m.sequence = static_cast<uint32_t>(Le64(&f[s + 32]));
  m.created = Le64(&f[s + 40]);
  m.type = static_cast<uint32_t>(Le64(&f[s + 48]));
  size_t pos = s + 72;
  std::u16string unused;
  if (!ReadString(f, &pos, &m.description)) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (!ReadString(f, &pos, &unused)) return std::nullopt;
  pos += 20;
  if (pos > f.size() || !ReadString(f, &pos, &m.volume_name)) return std::nullopt;
  return m;
}

std::u16string TypeText(uint32_t type, uint32_t language) {
  switch (type) {
    case 0:
      return loadMessage(kMsgInstall, language);
    case 1:
      return loadMessage(kMsgUninstall, language);
    case 6:
      return loadMessage(kMsgUndo, language);
    case 7:
    case 15:
      return loadMessage(kMsgSystem, language);
    case 16:
      return loadMessage(kMsgManual, language);
    default:
      return {};
  }
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::u16string>& args) {
  if (args.empty() || args.size() > 2) return std::nullopt;
  const std::u16string& sw = args[0];
  if (sw.size() != 2 || sw[0] != u'/') return std::nullopt;
  char16_t c = sw[1];
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  const std::u16string with_argument = u"QMLK", without = u"FRS";
  const bool has = args.size() == 2;
  if (with_argument.find(c) != std::u16string::npos) {
    if (!has) return std::nullopt;
  } else if (without.find(c) != std::u16string::npos) {
    if (has) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return CommandLine{static_cast<char>(c), has ? args[1] : std::u16string()};
}

std::optional<std::u16string> ResolveSymbolicLink(const std::u16string& name) {
  UNICODE_STRING n{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                   const_cast<char16_t*>(name.data())};
  OBJECT_ATTRIBUTES oa{sizeof(OBJECT_ATTRIBUTES), nullptr, &n,
                       OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
  HANDLE link = nullptr;
  if (NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &oa) != STATUS_SUCCESS)
    return std::nullopt;
  std::u16string target(260, u'\0');
  UNICODE_STRING t{0, static_cast<USHORT>(target.size() * 2), target.data()};
  ULONG need = 0;
  NTSTATUS st = NtQuerySymbolicLinkObject(link, &t, &need);
  if (st == STATUS_BUFFER_TOO_SMALL && need <= 0xFFFE) {
    target.assign(need / 2 + 1, u'\0');
    t = UNICODE_STRING{0, static_cast<USHORT>(target.size() * 2), target.data()};
    st = NtQuerySymbolicLinkObject(link, &t, &need);
  }
  NtClose(link);
  if (st != STATUS_SUCCESS) return std::nullopt;
  target.resize(t.Length / 2);
  while (!target.empty() && target.back() == u'\0') target.pop_back();
  return Upper(target);
}

std::vector<ShadowCopyRecord> DiscoverShadowCopies(const std::u16string* query_path,
                                                   uint32_t language, const LinkResolver& resolve) {
  std::vector<ShadowCopyRecord> out;
  const DWORD mask = GetLogicalDrives();
  for (int i = 2; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const char16_t letter = static_cast<char16_t>(u'A' + i);
    const std::u16string root = std::u16string(u"\\\\?\\") + letter + u":\\";
    if (GetDriveTypeW(root.c_str()) != vyk::win::DRIVE_FIXED) continue;
    auto device = resolve(std::u16string(u"\\??\\") + letter + u":");
    if (!device) continue;
    if (query_path) {
      const std::u16string prefix = *device + u"\\";
      if (query_path->compare(0, prefix.size(), prefix) != 0) continue;
    }
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW((root + StoreFilePattern()).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE || !find) continue;
    do {
      const std::u16string file(fd.cFileName);
      if (file.size() < 38 || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      auto snapshot = resolve(kShadowCopyDevice + file.substr(0, 38));
      if (!snapshot || snapshot->size() <= kShadowCopyDeviceChars) continue;
      ShadowCopyRecord r;
      r.volume_root = root;
      r.volume_device = *device;
      r.snapshot_path =
          u"\\\\?\\HarddiskVolumeShadowCopy" + snapshot->substr(kShadowCopyDeviceChars);
      r.snapshot_device = *snapshot;
      r.created = static_cast<uint64_t>(fd.ftCreationTime.dwHighDateTime) << 32 |
                  fd.ftCreationTime.dwLowDateTime;
      if (ReadMetadata(&r, language, resolve)) out.push_back(std::move(r));
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  return out;
}

std::string FormatField(const std::u16string& field) {
  std::u16string f = field;
  for (char16_t& c : f)
    if (c == u'\r' || c == u'\n') c = u' ';
  const std::string text = vyk::u8(f);
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string QueryFileRecords(const std::vector<ShadowCopyRecord>& copies,
                             const std::u16string& query_path,
                             const std::function<bool(const std::u16string&)>& exists) {
  Records out;
  for (const auto& r : copies) {
    const std::u16string id = r.sequence == kNoSequence ? r.display_id : Number(r.sequence);
    const std::u16string rest =
        query_path.substr(std::min(query_path.size(), r.volume_device.size()));
    if (exists(r.snapshot_path + rest))
      out.Add({id, Number(r.created), r.description, r.snapshot_device + rest});
    else
      out.Add({id, Number(r.created), r.description}, true);
  }
  return out.text();
}

namespace {

// For each sequence number the last record that passes, by sequence number.
std::string LastBySequence(const std::vector<ShadowCopyRecord>& copies,
                           const std::function<bool(const ShadowCopyRecord&)>& take) {
  std::map<uint32_t, const ShadowCopyRecord*> last;
  for (const auto& r : copies)
    if (take(r)) last[r.sequence] = &r;
  Records out;
  for (const auto& [seq, r] : last) out.Add({Number(seq), Number(r->created), r->description});
  return out.text();
}

}  // namespace

std::string RestorePointRecords(const std::vector<ShadowCopyRecord>& copies,
                                const std::vector<uint32_t>& restore_points) {
  return LastBySequence(copies, [&](const ShadowCopyRecord& r) {
    return !r.volume_name.empty() && std::find(restore_points.begin(), restore_points.end(),
                                               r.sequence) != restore_points.end();
  });
}

std::string UndoPointRecords(const std::vector<ShadowCopyRecord>& copies) {
  return LastBySequence(copies, [](const ShadowCopyRecord& r) { return r.type == kUndoPoint; });
}

std::string MountRecords(const std::vector<ShadowCopyRecord>& copies,
                         const std::u16string& snapshot_id) {
  Records out;
  const bool number = !snapshot_id.empty() && snapshot_id[0] >= u'0' && snapshot_id[0] <= u'9';
  const uint32_t seq =
      number ? static_cast<uint32_t>(std::strtoul(vyk::u8(snapshot_id).c_str(), nullptr, 10)) : 0;
  for (const auto& r : copies)
    if (number ? r.sequence == seq : r.snapshot_path == snapshot_id)
      out.Add({r.volume_device, r.snapshot_device});
  return out.text();
}

}  // namespace vss
