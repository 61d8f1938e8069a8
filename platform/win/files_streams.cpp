// Backup streams over the host's extended attributes, short names and
// volume flags: the calls of files.h that ntfs-3g gives a place to.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/base/le.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"

using namespace vyk::win;

namespace {

constexpr char kAcl[] = "system.ntfs_acl";
constexpr char kDosName[] = "system.ntfs_dos_name";
constexpr char kUser[] = "user.";
constexpr char16_t kDataSuffix[] = u":$DATA";

BOOL done(DWORD e) {
  ::SetLastError(e);
  return e == ERROR_SUCCESS;
}

int fd_of(HANDLE h) {
  const int fd = file_descriptor(h);
  if (fd < 0) ::SetLastError(ERROR_INVALID_HANDLE);
  return fd;
}

struct Stream {
  DWORD id;
  DWORD attributes;
  std::u16string name;        // ":x:$DATA" for a named stream
  std::vector<uint8_t> body;  // all but the data stream, which is read in place
  uint64_t size;
};

// Where a BackupRead is: the streams, the one being delivered, and how far
// into its head (plus name) and content.
struct ReadContext {
  std::vector<Stream> streams;
  size_t index = 0;
  std::vector<uint8_t> head;  // head and name of streams[index]
  uint64_t at = 0;            // bytes of streams[index] delivered, head included
};

std::vector<uint8_t> head_of(const Stream& s) {
  std::vector<uint8_t> h(kStreamIdHeadSize + s.name.size() * 2);
  vyk::le32(h.data(), s.id);
  vyk::le32(h.data() + 4, s.attributes);
  vyk::le64(h.data() + 8, s.size);
  vyk::le32(h.data() + 16, DWORD(s.name.size() * 2));
  for (size_t i = 0; i < s.name.size(); ++i) vyk::le16(h.data() + 20 + 2 * i, s.name[i]);
  return h;
}

DWORD list_streams(int fd, bool security, std::vector<Stream>* out) {
  FileEnv& env = file_env();
  struct ::stat st {};
  if (DWORD e = env.stat(fd, &st)) return e;
  if (security) {
    Stream s{BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY, {}, {}, 0};
    DWORD e = env.get_xattr(fd, kAcl, &s.body);
    if (e == ERROR_SUCCESS) {
      s.size = s.body.size();
      out->push_back(std::move(s));
    } else if (e != ERROR_NOT_SUPPORTED && e != ERROR_FILE_NOT_FOUND) {
      return e;
    }
  }
  out->push_back({BACKUP_DATA, STREAM_NORMAL_ATTRIBUTE, {}, {}, uint64_t(st.st_size)});
  std::vector<std::string> names;
  DWORD e = env.list_xattr(fd, &names);
  if (e == ERROR_NOT_SUPPORTED) return ERROR_SUCCESS;
  if (e) return e;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (n.compare(0, sizeof kUser - 1, kUser) != 0) continue;
    Stream s{BACKUP_ALTERNATE_DATA, STREAM_NORMAL_ATTRIBUTE, {}, {}, 0};
    s.name = u":" + vyk::u16(n.substr(sizeof kUser - 1)) + kDataSuffix;
    if (DWORD g = env.get_xattr(fd, n, &s.body)) return g;
    s.size = s.body.size();
    out->push_back(std::move(s));
  }
  return ERROR_SUCCESS;
}

// Where a BackupWrite is inside the stream it is given.
struct WriteContext {
  std::vector<uint8_t> head;  // head and name, as they arrive
  Stream stream{};
  bool in_body = false;
  uint64_t got = 0;  // content bytes of the current stream
};

DWORD finish_stream(int fd, WriteContext* c, bool security) {
  FileEnv& env = file_env();
  const Stream& s = c->stream;
  if (s.id == BACKUP_ALTERNATE_DATA) {
    std::u16string n = s.name;
    if (n.size() < 2 || n[0] != u':') return ERROR_INVALID_DATA;
    n = n.substr(1);
    if (n.size() >= 6 && n.compare(n.size() - 6, 6, kDataSuffix) == 0) n.resize(n.size() - 6);
    if (DWORD e = env.set_xattr(fd, kUser + vyk::u8(n), s.body.data(), s.body.size())) return e;
  } else if (s.id == BACKUP_SECURITY_DATA && security) {
    DWORD e = env.set_xattr(fd, kAcl, s.body.data(), s.body.size());
    if (e && e != ERROR_NOT_SUPPORTED) return e;
  }
  c->head.clear();
  c->in_body = false;
  c->got = 0;
  c->stream = Stream{};
  return ERROR_SUCCESS;
}

}  // namespace

BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD size, DWORD* got, BOOL abort,
                BOOL process_security, LPVOID* context) {
  if (got) *got = 0;
  if (!context) return done(ERROR_INVALID_PARAMETER);
  auto* c = static_cast<ReadContext*>(*context);
  if (abort) {
    delete c;
    *context = nullptr;
    return done(ERROR_SUCCESS);
  }
  const int fd = fd_of(file);
  if (fd < 0) return FALSE;
  if (!c) {
    auto fresh = std::make_unique<ReadContext>();
    if (DWORD e = list_streams(fd, process_security, &fresh->streams)) return done(e);
    if (!fresh->streams.empty()) fresh->head = head_of(fresh->streams[0]);
    c = fresh.release();
    *context = c;
  }
  DWORD n = 0;
  while (n < size && c->index < c->streams.size()) {
    const Stream& s = c->streams[c->index];
    if (c->at < c->head.size()) {
      const size_t k = std::min<size_t>(size - n, c->head.size() - c->at);
      std::memcpy(buffer + n, c->head.data() + c->at, k);
      n += DWORD(k);
      c->at += k;
      continue;
    }
    const uint64_t off = c->at - c->head.size();
    if (off < s.size) {
      const size_t k = size_t(std::min<uint64_t>(size - n, s.size - off));
      size_t r = 0;
      if (s.id == BACKUP_DATA) {
        if (DWORD e = file_env().pread(fd, buffer + n, k, off, &r)) return done(e);
        if (r == 0) return done(ERROR_HANDLE_EOF);  // the file shrank under us
      } else {
        std::memcpy(buffer + n, s.body.data() + off, k);
        r = k;
      }
      n += DWORD(r);
      c->at += r;
      continue;
    }
    if (++c->index < c->streams.size()) c->head = head_of(c->streams[c->index]);
    c->at = 0;
  }
  if (got) *got = n;
  return done(ERROR_SUCCESS);
}

BOOL BackupWrite(HANDLE file, const BYTE* buffer, DWORD size, DWORD* put, BOOL abort,
                 BOOL process_security, LPVOID* context) {
  if (put) *put = 0;
  if (!context) return done(ERROR_INVALID_PARAMETER);
  auto* c = static_cast<WriteContext*>(*context);
  if (abort) {
    delete c;
    *context = nullptr;
    return done(ERROR_SUCCESS);
  }
  const int fd = fd_of(file);
  if (fd < 0) return FALSE;
  if (!c) {
    c = new WriteContext();
    *context = c;
  }
  DWORD n = 0;
  while (n < size) {
    if (!c->in_body) {
      size_t want = kStreamIdHeadSize;
      if (c->head.size() >= kStreamIdHeadSize) want += vyk::le32(c->head.data() + 16);
      const size_t k = std::min<size_t>(size - n, want - c->head.size());
      c->head.insert(c->head.end(), buffer + n, buffer + n + k);
      n += DWORD(k);
      if (c->head.size() == kStreamIdHeadSize) {
        const DWORD name_size = vyk::le32(c->head.data() + 16);
        if (name_size % 2 || name_size > 2 * 32768) return done(ERROR_INVALID_DATA);
        if (name_size) continue;
      }
      if (c->head.size() < want) continue;
      Stream& s = c->stream;
      s.id = vyk::le32(c->head.data());
      s.attributes = vyk::le32(c->head.data() + 4);
      s.size = vyk::le64(c->head.data() + 8);
      s.name.clear();
      for (size_t i = kStreamIdHeadSize; i + 1 < c->head.size(); i += 2)
        s.name.push_back(char16_t(vyk::le16(c->head.data() + i)));
      // Named streams and security live in attributes, which hold 64 KiB.
      if ((s.id == BACKUP_ALTERNATE_DATA || s.id == BACKUP_SECURITY_DATA) && s.size > 65536)
        return done(ERROR_INVALID_DATA);
      c->in_body = true;
      if (s.size == 0)
        if (DWORD e = finish_stream(fd, c, process_security)) return done(e);
      continue;
    }
    Stream& s = c->stream;
    const size_t k = size_t(std::min<uint64_t>(size - n, s.size - c->got));
    if (s.id == BACKUP_DATA) {
      size_t w = 0;
      if (DWORD e = file_env().write(fd, buffer + n, k, &w)) return done(e);
    } else if (s.id == BACKUP_ALTERNATE_DATA || s.id == BACKUP_SECURITY_DATA) {
      s.body.insert(s.body.end(), buffer + n, buffer + n + k);
    }
    n += DWORD(k);
    c->got += k;
    if (put) *put = n;
    if (c->got == s.size)
      if (DWORD e = finish_stream(fd, c, process_security)) return done(e);
  }
  if (put) *put = n;
  return done(ERROR_SUCCESS);
}

BOOL SetFileShortNameW(HANDLE file, PCWSTR short_name) {
  const int fd = fd_of(file);
  if (fd < 0) return FALSE;
  if (!short_name || !*short_name || vyk::u16len(short_name) > 12)
    return done(ERROR_INVALID_PARAMETER);
  const std::string n = vyk::u8(short_name);
  DWORD e = file_env().set_xattr(fd, kDosName, n.data(), n.size());
  if (e == ERROR_INVALID_FUNCTION || e == ERROR_BAD_ARGUMENTS) e = ERROR_INVALID_PARAMETER;
  return done(e);
}

BOOL GetVolumeInformationByHandleW(HANDLE file, PWSTR, DWORD, DWORD*, DWORD*, DWORD* flags, PWSTR,
                                   DWORD) {
  const int fd = fd_of(file);
  if (fd < 0) return FALSE;
  struct ::statvfs st {};
  if (DWORD e = file_env().statvfs(fd, &st)) return done(e);
  if (flags) {
    std::vector<uint8_t> probe;
    DWORD streams =
        file_env().get_xattr(fd, kDosName, &probe) == ERROR_NOT_SUPPORTED ? 0 : FILE_NAMED_STREAMS;
    *flags =
        FILE_CASE_PRESERVED_NAMES | streams | ((st.f_flag & ST_RDONLY) ? FILE_READ_ONLY_VOLUME : 0);
  }
  return done(ERROR_SUCCESS);
}
