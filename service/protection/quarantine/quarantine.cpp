#include "service/protection/quarantine/quarantine.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/applog.h"
#include "platform/base/filetime.h"
#include "platform/base/le.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/native_files.h"
#include "platform/win/registry/registry.h"
#include "platform/win/uuid.h"

namespace {

constexpr size_t kMaxPath = 259;
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kMaxValueName = 256;
// Record layout.
constexpr size_t kFilePath = 16, kFileBackup = 536, kShortName = 1024, kKeyPath = 12,
                 kKeyBackup = 532;
constexpr size_t kTextChars = 260;
constexpr size_t kShortNameChars = 16;
constexpr size_t kBackupChars = (kShortName - kFileBackup) / 2;  // before the short name
// Header layout.
constexpr size_t kHeadGuid = 4, kHeadCreated = 20, kHeadName = 28;

class Tokens final : public QuarantineIdentity {
 public:
  bool Impersonate(HANDLE token) override { return ImpersonateLoggedOnUser(token) != FALSE; }
  void Revert() override { RevertToSelf(); }
};
Tokens g_tokens;

std::mutex g_mu;
std::u16string g_folder;                     // guarded by g_mu
QuarantineIdentity* g_identity = &g_tokens;  // guarded by g_mu

constexpr char16_t kUserSuffix[] = u".user";

QuarantineIdentity* identity() {
  std::lock_guard lock(g_mu);
  return g_identity;
}

// Runs f as the service and, when that fails and a token is known, once
// more as the token's user.
template <typename F>
DWORD Retry(HANDLE token, F f) {
  DWORD e = f();
  if (e == ERROR_SUCCESS || !token) return e;
  QuarantineIdentity* id = identity();
  if (!id || !id->Impersonate(token)) return e;
  e = f();
  id->Revert();
  return e;
}

// Runs f as the token's user where that can be done.
template <typename F>
DWORD AsUser(HANDLE token, F f) {
  QuarantineIdentity* id = identity();
  if (!id || !token || !id->Impersonate(token)) return f();
  DWORD e = f();
  id->Revert();
  return e;
}

DWORD LastError(DWORD fallback = ERROR_GEN_FAILURE) {
  DWORD e = ::GetLastError();
  return e ? e : fallback;
}

std::u16string ReadText(const uint8_t* at, size_t chars) {
  std::u16string s;
  for (size_t i = 0; i < chars; ++i) {
    char16_t c = char16_t(vyk::le16(at + 2 * i));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// True when a NUL ends the text inside its field.
bool TextEnds(const uint8_t* at, size_t chars) {
  for (size_t i = 0; i < chars; ++i)
    if (vyk::le16(at + 2 * i) == 0) return true;
  return false;
}

void WriteText(uint8_t* at, size_t chars, std::u16string_view s) {
  std::memset(at, 0, chars * 2);
  for (size_t i = 0; i < s.size() && i + 1 < chars; ++i) vyk::le16(at + 2 * i, s[i]);
}

OBJECT_ATTRIBUTES NtName(std::u16string& path, UNICODE_STRING* us) {
  us->Buffer = path.data();
  us->Length = USHORT(path.size() * 2);
  us->MaximumLength = us->Length;
  return OBJECT_ATTRIBUTES{sizeof(OBJECT_ATTRIBUTES), nullptr, us,
                           OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
}

// ---- whole-file I/O through the file API ----

class File {
 public:
  File() = default;
  explicit File(HANDLE h) : h_(h) {}
  ~File() { reset(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }
  HANDLE get() const { return h_; }
  // Lets go of a handle that someone else owns.
  void release() { h_ = INVALID_HANDLE_VALUE; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD write(const void* b, size_t n) {
    DWORD put = 0;
    if (!WriteFile(h_, b, DWORD(n), &put, nullptr)) return LastError();
    return put == n ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
  }
  DWORD read(void* b, size_t n, size_t* got) {
    DWORD r = 0;
    if (!ReadFile(h_, b, DWORD(n), &r, nullptr)) return LastError();
    *got = r;
    return ERROR_SUCCESS;
  }
  DWORD seek(uint64_t at) {
    LARGE_INTEGER d;
    d.QuadPart = int64_t(at);
    return SetFilePointerEx(h_, d, nullptr, FILE_BEGIN) ? ERROR_SUCCESS : LastError();
  }
  DWORD flush() { return FlushFileBuffers(h_) ? ERROR_SUCCESS : LastError(); }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

DWORD ReadWhole(const std::u16string& path, std::vector<uint8_t>* out) {
  File f(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f.ok()) return LastError();
  out->clear();
  uint8_t buf[kBlock];
  for (;;) {
    size_t got = 0;
    if (DWORD e = f.read(buf, sizeof buf, &got)) return e;
    if (!got) return ERROR_SUCCESS;
    out->insert(out->end(), buf, buf + got);
  }
}

DWORD WriteWhole(const std::u16string& path, std::vector<uint8_t> data) {
  ScrambleBytes(data.data(), data.size());
  File f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!f.ok()) return ERROR_ACCESS_DENIED;  // no backup file could be created
  if (DWORD e = f.write(data.data(), data.size())) return e;
  return f.flush();
}

// gzip (level 3, filtered) of scrambled bytes into an open file.
class GzWriter {
 public:
  explicit GzWriter(File* out) : out_(out) {
    ok_ = deflateInit2(&z_, 3, Z_DEFLATED, 15 + 16, 8, Z_FILTERED) == Z_OK;
  }
  ~GzWriter() {
    if (ok_) deflateEnd(&z_);
  }
  DWORD Write(uint8_t* data, size_t n, bool finish) {
    if (!ok_) return ERROR_NOT_ENOUGH_MEMORY;
    ScrambleBytes(data, n);
    z_.next_in = data;
    z_.avail_in = uInt(n);
    int rc;
    do {
      z_.next_out = buf_;
      z_.avail_out = sizeof buf_;
      rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return ERROR_INVALID_DATA;
      const size_t have = sizeof buf_ - z_.avail_out;
      // A short write of the compressed bytes is reported as a fault.
      if (have && out_->write(buf_, have)) return ERROR_READ_FAULT;
    } while (z_.avail_out == 0 || (finish && rc != Z_STREAM_END));
    return ERROR_SUCCESS;
  }

 private:
  File* out_;
  z_stream z_{};
  bool ok_ = false;
  uint8_t buf_[kBlock];
};

// The unscrambled content of a gzip backup, block by block.
class GzReader {
 public:
  explicit GzReader(File* in) : in_(in) { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
  ~GzReader() {
    if (ok_) inflateEnd(&z_);
  }
  // *got 0 at the end.
  DWORD Read(uint8_t* out, size_t n, size_t* got) {
    *got = 0;
    if (!ok_) return ERROR_NOT_ENOUGH_MEMORY;
    z_.next_out = out;
    z_.avail_out = uInt(n);
    while (z_.avail_out && !end_) {
      if (z_.avail_in == 0) {
        size_t r = 0;
        if (DWORD e = in_->read(buf_, sizeof buf_, &r)) return e;
        if (r == 0) return ERROR_HANDLE_EOF;  // cut short
        z_.next_in = buf_;
        z_.avail_in = uInt(r);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END)
        end_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return ERROR_INVALID_DATA;
    }
    *got = n - z_.avail_out;
    ScrambleBytes(out, *got);
    return ERROR_SUCCESS;
  }

 private:
  File* in_;
  z_stream z_{};
  bool ok_ = false;
  bool end_ = false;
  uint8_t buf_[kBlock];
};

// ---- file records ----

class FileRecord final : public QuarantineRecord {
 public:
  explicit FileRecord(const QuarantineImage& image) : QuarantineRecord(image) {}
  DWORD Save(HANDLE token) override;
  DWORD Remove(HANDLE token, bool verify) override;
  DWORD Undo(bool no_overwrite, HANDLE token, const char16_t* folder) override;

 private:
  bool native() const { return options() & kQuarantineNativePath; }
  DWORD Attributes(const std::u16string& path, bool as_native, DWORD* out) const;
  DWORD OpenRead(HANDLE token, File* out);
  DWORD StillSaved(HANDLE token, bool* same);
};

DWORD FileRecord::Attributes(const std::u16string& p, bool as_native, DWORD* out) const {
  if (as_native) {
    std::u16string name = p;
    UNICODE_STRING us;
    OBJECT_ATTRIBUTES oa = NtName(name, &us);
    FILE_BASIC_INFORMATION info{};
    const NTSTATUS s = NtQueryAttributesFile(&oa, &info);
    if (!NT_SUCCESS(s)) return vyk::win32_from_ntstatus(s);
    *out = info.FileAttributes;
    return ERROR_SUCCESS;
  }
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return LastError(ERROR_FILE_NOT_FOUND);
  *out = a;
  return ERROR_SUCCESS;
}

DWORD FileRecord::OpenRead(HANDLE token, File* out) {
  const std::u16string p = path();
  return Retry(token, [&]() -> DWORD {
    if (native()) {
      std::u16string name = p;
      UNICODE_STRING us;
      OBJECT_ATTRIBUTES oa = NtName(name, &us);
      IO_STATUS_BLOCK io{};
      HANDLE h = INVALID_HANDLE_VALUE;
      const NTSTATUS s = NtOpenFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &io, FILE_SHARE_READ,
                                    FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
      if (!NT_SUCCESS(s)) return vyk::win32_from_ntstatus(s);
      out->reset(h);
      return ERROR_SUCCESS;
    }
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    out->reset(h);
    return ERROR_SUCCESS;
  });
}

DWORD FileRecord::Save(HANDLE token) {
  if (GetState() & kQuarantineSaved) return ERROR_SUCCESS;
  const std::u16string p = path(), backup = backup_path();
  DWORD attributes = 0;
  if (DWORD e = Retry(token, [&] { return Attributes(p, native(), &attributes); })) return e;
  File out(CreateFileW(backup.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!out.ok()) {
    DeleteFileW(backup.c_str());
    return ERROR_ACCESS_DENIED;
  }
  DWORD e = ERROR_SUCCESS;
  {
    File in;
    // Security is copied only when the item opened as the service: a
    // user's open may not read it.
    e = OpenRead(nullptr, &in);
    bool as_user = false;
    if (e && token) {
      e = OpenRead(token, &in);
      as_user = e == ERROR_SUCCESS;
    }
    if (!e) {
      GzWriter gz(&out);
      std::vector<uint8_t> block(kBlock);
      LPVOID ctx = nullptr;
      for (;;) {
        DWORD got = 0;
        if (!BackupRead(in.get(), block.data(), DWORD(block.size()), &got, FALSE, !as_user, &ctx)) {
          e = LastError();
          break;
        }
        if ((e = gz.Write(block.data(), got, got == 0))) break;
        if (got == 0) break;
      }
      BackupRead(in.get(), nullptr, 0, nullptr, TRUE, FALSE, &ctx);
    }
  }
  if (!e) e = out.flush();
  out.reset();
  if (e) {
    DeleteFileW(backup.c_str());
    return e;
  }
  // The short name, from the folder listing.
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileW(p.c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    FindClose(f);
    if (fd.cAlternateFileName[0]) {
      WriteText(image_.data() + kShortName, kShortNameChars, fd.cAlternateFileName);
      vyk::le32(image_.data() + 8, options() | kQuarantineShortName);
    }
  }
  vyk::le32(image_.data() + 12, attributes);
  set_state(kQuarantineSaved, true);
  return ERROR_SUCCESS;
}

// Whether the file at the place holds the backup's data stream.
DWORD FileRecord::StillSaved(HANDLE token, bool* same) {
  *same = false;
  File item;
  if (OpenRead(token, &item)) return ERROR_SUCCESS;  // nothing there to remove
  File in(CreateFileW(backup_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      0, nullptr));
  if (!in.ok()) return LastError();
  GzReader gz(&in);
  std::vector<uint8_t> a(kBlock), b(kBlock);
  // Walk the stream heads to the data stream.
  for (;;) {
    uint8_t head[kStreamIdHeadSize];
    size_t got = 0;
    if (DWORD e = gz.Read(head, sizeof head, &got)) return e;
    if (got == 0) {  // no data stream: an empty file was saved
      DWORD r = 0;
      *same = ReadFile(item.get(), a.data(), 1, &r, nullptr) && r == 0;
      return ERROR_SUCCESS;
    }
    if (got != sizeof head) return ERROR_INVALID_DATA;
    uint64_t size = vyk::le64(head + 8);
    size += vyk::le32(head + 16);  // the name precedes the content
    if (vyk::le32(head) != BACKUP_DATA) {
      for (uint64_t left = size; left;) {
        size_t n = size_t(std::min<uint64_t>(left, kBlock));
        if (DWORD e = gz.Read(a.data(), n, &got)) return e;
        if (got != n) return ERROR_INVALID_DATA;
        left -= n;
      }
      continue;
    }
    for (uint64_t left = size; left;) {
      size_t n = size_t(std::min<uint64_t>(left, kBlock));
      if (DWORD e = gz.Read(a.data(), n, &got)) return e;
      if (got != n) return ERROR_INVALID_DATA;
      DWORD r = 0;
      if (!ReadFile(item.get(), b.data(), DWORD(n), &r, nullptr) || r != n ||
          std::memcmp(a.data(), b.data(), n))
        return ERROR_SUCCESS;
      left -= n;
    }
    DWORD r = 0;
    *same = ReadFile(item.get(), b.data(), 1, &r, nullptr) && r == 0;
    return ERROR_SUCCESS;
  }
}

DWORD FileRecord::Remove(HANDLE token, bool verify) {
  if (!(GetState() & kQuarantineSaved) || (GetState() & kQuarantineRemoved)) return ERROR_SUCCESS;
  if (verify) {
    bool same = false;
    if (DWORD e = StillSaved(token, &same)) return e;
    if (!same) {
      applog_write(4, "QuarantineFileRecord::Apply",
                   "the item at %s is no longer the one saved; left alone",
                   vyk::u8(path()).c_str());
      set_state(kQuarantineRemoved, true);
      return ERROR_SUCCESS;
    }
  }
  {
    File probe;
    if (OpenRead(token, &probe) == ERROR_SUCCESS) {
      DWORD flags = 0;
      if (GetVolumeInformationByHandleW(probe.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                        0) &&
          (flags & FILE_READ_ONLY_VOLUME))
        return QUARANTINE_READ_ONLY;
    }
  }
  const std::u16string p = path();
  const DWORD e = Retry(token, [&]() -> DWORD {
    if (native()) {
      std::u16string name = p;
      UNICODE_STRING us;
      OBJECT_ATTRIBUTES oa = NtName(name, &us);
      IO_STATUS_BLOCK io{};
      HANDLE h = INVALID_HANDLE_VALUE;
      NTSTATUS s = NtOpenFile(&h, DELETE | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &oa, &io,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
      if (!NT_SUCCESS(s)) return vyk::win32_from_ntstatus(s);
      FILE_BASIC_INFORMATION basic{};
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      s = NtSetInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation);
      FILE_DISPOSITION_INFORMATION del{TRUE};
      if (NT_SUCCESS(s))
        s = NtSetInformationFile(h, &io, &del, sizeof del, FileDispositionInformation);
      NtClose(h);
      return NT_SUCCESS(s) ? ERROR_SUCCESS : vyk::win32_from_ntstatus(s);
    }
    if (!SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL)) return LastError();
    return DeleteFileW(p.c_str()) ? ERROR_SUCCESS : LastError();
  });
  if (e) return QUARANTINE_RESTART_NEEDED;
  set_state(kQuarantineRemoved, true);
  return ERROR_SUCCESS;
}

DWORD FileRecord::Undo(bool no_overwrite, HANDLE token, const char16_t* folder) {
  if ((GetState() & (kQuarantineSaved | kQuarantineRemoved)) !=
      (kQuarantineSaved | kQuarantineRemoved))
    return ERROR_SUCCESS;
  if (!token) return ERROR_INVALID_PARAMETER;
  std::u16string target = path();
  if (folder) {
    const size_t cut = target.find_last_of(u'\\');
    if (cut == std::u16string::npos) return QUARANTINE_INTERNAL;
    std::u16string f(folder);
    if (!f.empty() && f.back() != u'\\') f += u'\\';
    target = f + target.substr(cut + 1);
    if (target.size() > kMaxPath) return ERROR_INVALID_PARAMETER;
  }
  const bool as_native = native() && !folder;
  if (no_overwrite) {
    DWORD a = 0;
    if (Retry(token, [&] { return Attributes(target, as_native, &a); }) == ERROR_SUCCESS)
      return ERROR_FILE_EXISTS;
  }
  File out;
  DWORD e = AsUser(token, [&]() -> DWORD {
    if (as_native) {
      std::u16string name = target;
      UNICODE_STRING us;
      OBJECT_ATTRIBUTES oa = NtName(name, &us);
      IO_STATUS_BLOCK io{};
      HANDLE h = INVALID_HANDLE_VALUE;
      const NTSTATUS s = NtCreateFile(
          &h, GENERIC_ALL, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_OVERWRITE_IF,
          FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
      if (!NT_SUCCESS(s)) return vyk::win32_from_ntstatus(s);
      out.reset(h);
      return ERROR_SUCCESS;
    }
    HANDLE h = CreateFileW(target.c_str(), GENERIC_ALL, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    out.reset(h);
    return ERROR_SUCCESS;
  });
  if (e) return e;
  {
    File in(CreateFileW(backup_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, 0, nullptr));
    if (!in.ok()) e = LastError();
    if (!e) {
      GzReader gz(&in);
      std::vector<uint8_t> block(kBlock);
      LPVOID ctx = nullptr;
      // Back at its own place the file gets its saved security again (its
      // owner and, on the machine's NTFS, its mode): a new file's would
      // leave it the service's, readable by nobody else.
      const BOOL security = folder ? FALSE : TRUE;
      for (;;) {
        size_t got = 0;
        if ((e = gz.Read(block.data(), block.size(), &got))) break;
        if (got == 0) break;
        DWORD put = 0;
        if (!BackupWrite(out.get(), block.data(), DWORD(got), &put, FALSE, security, &ctx)) {
          e = LastError();
          break;
        }
      }
      BackupWrite(out.get(), nullptr, 0, nullptr, TRUE, security, &ctx);
    }
  }
  if (!e) e = out.flush();
  if (!e && (options() & kQuarantineShortName)) {
    const std::u16string short_name = ReadText(image_.data() + kShortName, kShortNameChars);
    // A name the folder already uses for another file is not an error of
    // the restore: the file is back under its long name.
    if (!SetFileShortNameW(out.get(), short_name.c_str()))
      applog_write(4, "QuarantineFileRecord::Undo", "short name %s not restored: %u",
                   vyk::u8(short_name).c_str(), unsigned(::GetLastError()));
  }
  out.reset();
  if (!e) {
    const DWORD a = vyk::le32(image_.data() + 12);
    if (a && !SetFileAttributesW(target.c_str(), a)) e = LastError();
  }
  if (e) {
    // A half-written item must not stand in for the saved one.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(target.c_str());
    return e;
  }
  if (!folder) set_state(kQuarantineRemoved, false);
  return ERROR_SUCCESS;
}

// ---- registry records ----

HKEY RootOf(uint32_t root) { return reinterpret_cast<HKEY>(uintptr_t(root & ~0x300u)); }
REGSAM ViewOf(uint32_t root) {
  return (root & kQuarantineView64) ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

class RegKey {
 public:
  ~RegKey() {
    if (k_) RegCloseKey(k_);
  }
  HKEY* out() { return &k_; }
  HKEY get() const { return k_; }

 private:
  HKEY k_ = nullptr;
};

class KeyRecord final : public QuarantineRecord {
 public:
  explicit KeyRecord(const QuarantineImage& image) : QuarantineRecord(image) {}
  DWORD Save(HANDLE) override {
    if (GetState() & kQuarantineSaved) return ERROR_SUCCESS;
    const std::u16string backup = backup_path();
    RegKey k;
    if (LSTATUS e = RegOpenKeyExW(RootOf(options()), path().c_str(), 0,
                                  KEY_ALL_ACCESS | ViewOf(options()), k.out()))
      return e;
    DeleteFileW(backup.c_str());  // the save does not replace a file
    if (LSTATUS e = RegSaveKeyExW(k.get(), backup.c_str(), nullptr, REG_LATEST_FORMAT)) {
      DeleteFileW(backup.c_str());
      return e;
    }
    set_state(kQuarantineSaved, true);
    return ERROR_SUCCESS;
  }
  DWORD Remove(HANDLE, bool) override {
    if (!(GetState() & kQuarantineSaved) || (GetState() & kQuarantineRemoved)) return ERROR_SUCCESS;
    RegKey k;
    LSTATUS e = RegOpenKeyExW(RootOf(options()), path().c_str(), 0,
                              KEY_ALL_ACCESS | ViewOf(options()), k.out());
    if (e == ERROR_FILE_NOT_FOUND) {  // gone already
      set_state(kQuarantineRemoved, true);
      return ERROR_SUCCESS;
    }
    if (e || SHDeleteKeyW(k.get(), nullptr)) return QUARANTINE_RESTART_NEEDED;
    set_state(kQuarantineRemoved, true);
    return ERROR_SUCCESS;
  }
  DWORD Undo(bool no_overwrite, HANDLE, const char16_t*) override {
    if ((GetState() & (kQuarantineSaved | kQuarantineRemoved)) !=
        (kQuarantineSaved | kQuarantineRemoved))
      return ERROR_SUCCESS;
    RegKey k;
    LSTATUS e = RegOpenKeyExW(RootOf(options()), path().c_str(), 0,
                              KEY_ALL_ACCESS | ViewOf(options()), k.out());
    if (e == ERROR_SUCCESS && no_overwrite) return ERROR_FILE_EXISTS;
    if (e == ERROR_FILE_NOT_FOUND)
      e = RegCreateKeyExW(RootOf(options()), path().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS | ViewOf(options()), nullptr, k.out(), nullptr);
    if (e) return e;
    if ((e = RegRestoreKeyW(k.get(), backup_path().c_str(), REG_FORCE_RESTORE))) return e;
    set_state(kQuarantineRemoved, false);
    return ERROR_SUCCESS;
  }
};

class ValueRecord final : public QuarantineRecord {
 public:
  ValueRecord(const QuarantineImage& image, std::u16string name)
      : QuarantineRecord(image), name_(std::move(name)) {}
  std::u16string value_name() const override { return name_; }

  // A reloaded record's name, type and data, from its backup.
  DWORD Load() {
    std::vector<uint8_t> b;
    if (DWORD e = ReadWhole(backup_path(), &b)) return e;
    ScrambleBytes(b.data(), b.size());
    size_t end = 0;
    while (end + 1 < b.size() && vyk::le16(b.data() + end) != 0 && end / 2 <= kMaxValueName)
      end += 2;
    if (end + 6 > b.size() || vyk::le16(b.data() + end) != 0) return ERROR_INVALID_PARAMETER;
    name_ = ReadText(b.data(), end / 2);
    type_ = vyk::le32(b.data() + end + 2);
    data_.assign(b.begin() + ptrdiff_t(end + 6), b.end());
    return ERROR_SUCCESS;
  }

  DWORD Save(HANDLE) override {
    if (GetState() & kQuarantineSaved) return ERROR_SUCCESS;
    RegKey k;
    if (LSTATUS e = RegOpenKeyExW(RootOf(options()), path().c_str(), 0,
                                  KEY_QUERY_VALUE | ViewOf(options()), k.out()))
      return e;
    DWORD type = 0, size = 0;
    LSTATUS e = RegQueryValueExW(k.get(), name_.c_str(), nullptr, &type, nullptr, &size);
    std::vector<uint8_t> data(size);
    if (!e) e = RegQueryValueExW(k.get(), name_.c_str(), nullptr, &type, data.data(), &size);
    if (e) return e;
    data.resize(size);
    std::vector<uint8_t> b((name_.size() + 1) * 2 + 4);
    WriteText(b.data(), name_.size() + 1, name_);
    vyk::le32(b.data() + (name_.size() + 1) * 2, type);
    b.insert(b.end(), data.begin(), data.end());
    if ((e = WriteWhole(backup_path(), b))) {
      DeleteFileW(backup_path().c_str());
      return e;
    }
    type_ = type;
    data_ = std::move(data);
    set_state(kQuarantineSaved, true);
    return ERROR_SUCCESS;
  }
  DWORD Remove(HANDLE, bool verify) override {
    if (!(GetState() & kQuarantineSaved) || (GetState() & kQuarantineRemoved)) return ERROR_SUCCESS;
    RegKey k;
    if (RegOpenKeyExW(RootOf(options()), path().c_str(), 0, KEY_ALL_ACCESS | ViewOf(options()),
                      k.out()))
      return QUARANTINE_RESTART_NEEDED;
    if (verify) {
      DWORD type = 0, size = 0;
      std::vector<uint8_t> now;
      LSTATUS e = RegQueryValueExW(k.get(), name_.c_str(), nullptr, &type, nullptr, &size);
      if (!e) {
        now.resize(size);
        e = RegQueryValueExW(k.get(), name_.c_str(), nullptr, &type, now.data(), &size);
        now.resize(size);
      }
      if (e || type != type_ || now != data_) {  // gone, or another value stands there now
        set_state(kQuarantineRemoved, true);
        return ERROR_SUCCESS;
      }
    }
    if (RegDeleteValueW(k.get(), name_.c_str())) return QUARANTINE_RESTART_NEEDED;
    set_state(kQuarantineRemoved, true);
    return ERROR_SUCCESS;
  }
  DWORD Undo(bool no_overwrite, HANDLE, const char16_t*) override {
    if ((GetState() & (kQuarantineSaved | kQuarantineRemoved)) !=
        (kQuarantineSaved | kQuarantineRemoved))
      return ERROR_SUCCESS;
    RegKey k;
    if (LSTATUS e = RegOpenKeyExW(RootOf(options()), path().c_str(), 0,
                                  KEY_ALL_ACCESS | ViewOf(options()), k.out()))
      return e;
    if (no_overwrite && RegQueryValueExW(k.get(), name_.c_str(), nullptr, nullptr, nullptr,
                                         nullptr) == ERROR_SUCCESS)
      return ERROR_FILE_EXISTS;
    if (LSTATUS e =
            RegSetValueExW(k.get(), name_.c_str(), 0, type_, data_.data(), DWORD(data_.size())))
      return e;
    set_state(kQuarantineRemoved, false);
    return ERROR_SUCCESS;
  }

 private:
  std::u16string name_;
  uint32_t type_ = 0;
  std::vector<uint8_t> data_;
};

// Looks for a record's backup, at its recorded path or, when the folder
// was moved, under its name in the current folder.
DWORD FindBackup(QuarantineRecord* r) {
  const std::u16string b = r->backup_path();
  if (GetFileAttributesW(b.c_str()) != INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
  const DWORD missing = LastError(ERROR_FILE_NOT_FOUND);
  const size_t cut = b.find_last_of(u'\\');
  const std::u16string moved =
      QuarantineFolder() + u"\\" + (cut == std::u16string::npos ? b : b.substr(cut + 1));
  if (GetFileAttributesW(moved.c_str()) == INVALID_FILE_ATTRIBUTES) return missing;
  r->set_backup_path(moved);
  return ERROR_SUCCESS;
}

std::u16string TwoDigits(size_t i) { return {char16_t(u'0' + i / 10), char16_t(u'0' + i % 10)}; }

}  // namespace

void ScrambleBytes(void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] ^= kQuarantineScramble;
}

DWORD SetQuarantineFolder(std::u16string_view path) {
  std::u16string p(path);
  while (p.size() > 1 && p.back() == u'\\') p.pop_back();
  if (p.empty() || p.size() > kMaxQuarantineFolder) {
    std::lock_guard lock(g_mu);
    g_folder.clear();
    return ERROR_INVALID_PARAMETER;
  }
  {
    std::lock_guard lock(g_mu);
    g_folder = p;
  }
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_SUCCESS;
  if (!CreateDirectoryW(p.c_str(), nullptr)) return LastError();
  return ERROR_SUCCESS;
}

std::u16string QuarantineFolder() {
  std::lock_guard lock(g_mu);
  return g_folder;
}

void SetQuarantineIdentity(QuarantineIdentity* id) {
  std::lock_guard lock(g_mu);
  g_identity = id;
}

QuarantineIdentity* TokenQuarantineIdentity() { return &g_tokens; }

// ---- records ----

DWORD QuarantineRecord::Apply(HANDLE token) {
  if (DWORD e = Save(token)) return e;
  return Remove(token, false);
}

uint32_t QuarantineRecord::GetState() const { return vyk::le32(image_.data() + 4); }
uint32_t QuarantineRecord::kind() const { return vyk::le32(image_.data()); }
uint32_t QuarantineRecord::options() const { return vyk::le32(image_.data() + 8); }

void QuarantineRecord::set_state(uint32_t bits, bool on) {
  vyk::le32(image_.data() + 4, on ? GetState() | bits : GetState() & ~bits);
}

size_t QuarantineRecord::backup_offset() const {
  return kind() == kQuarantineFile ? kFileBackup : kKeyBackup;
}

std::u16string QuarantineRecord::path() const {
  return ReadText(image_.data() + (kind() == kQuarantineFile ? kFilePath : kKeyPath), kTextChars);
}

std::u16string QuarantineRecord::backup_path() const {
  return ReadText(image_.data() + backup_offset(),
                  kind() == kQuarantineFile ? kBackupChars : kTextChars);
}

void QuarantineRecord::set_backup_path(std::u16string_view p) {
  WriteText(image_.data() + backup_offset(), kind() == kQuarantineFile ? kBackupChars : kTextChars,
            p);
}

DWORD QuarantineRecord::DeleteBackup() {
  const std::u16string b = backup_path();
  if (DeleteFileW(b.c_str())) return ERROR_SUCCESS;
  return LastError();
}

bool QuarantineRecord::GetBackupSize(uint64_t* size) const {
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileW(backup_path().c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return false;
  FindClose(f);
  *size = (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  return true;
}

// ---- journals ----

QuarantineJournal::~QuarantineJournal() {
  for (auto& r : records_)
    if (discarded_) r->DeleteBackup();
  const bool drop = discarded_ || records_.empty();
  records_.clear();
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  if (drop && !path_.empty()) {
    DeleteFileW(path_.c_str());
    DeleteFileW((path_ + kUserSuffix).c_str());
  }
}

DWORD QuarantineJournal::Open(const GUID* guid, std::u16string_view name, HANDLE token,
                              QuarantineJournal** out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  const std::u16string folder = QuarantineFolder();
  if (folder.empty()) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<QuarantineJournal> j(new QuarantineJournal());
  j->token_ = token;
  if (!guid) {
    const RPC_STATUS s = UuidCreate(&j->guid_);
    if (s != RPC_S_OK && s != RPC_S_UUID_LOCAL_ONLY) return ERROR_GEN_FAILURE;
  } else {
    j->guid_ = *guid;
  }
  j->guid_text_ = vyk::guid_format16(j->guid_);
  j->path_ = folder + u"\\" + j->guid_text_ + u".Q";
  if (!guid) {
    j->name_ = std::u16string(name.substr(0, std::min(name.size(), kMaxPath)));
    j->created_ = vyk::unix_ms_from_ticks(vyk::now_ticks());
    j->file_ = CreateFileW(j->path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    if (j->file_ == INVALID_HANDLE_VALUE) {
      DWORD e = LastError();
      j->path_.clear();  // nothing of ours to delete
      return e;
    }
    std::vector<uint8_t> head(kQuarantineHeaderSize, 0);
    vyk::le32(head.data(), 1);
    std::memcpy(head.data() + kHeadGuid, &j->guid_, sizeof(GUID));
    vyk::le64(head.data() + kHeadCreated, uint64_t(j->created_));
    WriteText(head.data() + kHeadName, kTextChars, j->name_);
    ScrambleBytes(head.data(), head.size());
    File f(j->file_);
    DWORD e = f.write(head.data(), head.size());
    if (!e) e = f.flush();
    f.release();      // the journal keeps its own handle
    if (e) return e;  // closing the empty journal deletes it
    vyk::win::TokenIdentity user;
    if (token && vyk::win::token_identity(token, &user)) {
      const std::string sid = vyk::u8(vyk::win::user_sid_text_of(user.uid));
      File u(CreateFileW((j->path_ + kUserSuffix).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         0, nullptr));
      if (!u.ok()) return LastError();
      if ((e = u.write(sid.data(), sid.size())) || (e = u.flush())) return e;
    }
    *out = j.release();
    return ERROR_SUCCESS;
  }
  j->file_ = CreateFileW(j->path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (j->file_ == INVALID_HANDLE_VALUE) {
    DWORD e = LastError();
    j->path_.clear();
    return e;
  }
  // From here a failure must leave the file: mark it as not ours to drop.
  auto keep = [&](DWORD e) {
    j->path_.clear();
    return e;
  };
  std::vector<uint8_t> bytes;
  {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(j->file_, &size)) return keep(LastError());
    const uint64_t n = uint64_t(size.QuadPart);
    if (n <= kQuarantineHeaderSize || (n - kQuarantineHeaderSize) % kQuarantineRecordSize ||
        (n - kQuarantineHeaderSize) / kQuarantineRecordSize > kQuarantineMaxRecords)
      return keep(ERROR_INVALID_PARAMETER);
    bytes.resize(size_t(n));
    size_t got = 0;
    DWORD r = 0;
    while (got < bytes.size()) {
      if (!ReadFile(j->file_, bytes.data() + got, DWORD(bytes.size() - got), &r, nullptr))
        return keep(LastError());
      if (r == 0) return keep(ERROR_READ_FAULT);
      got += r;
    }
  }
  ScrambleBytes(bytes.data(), bytes.size());
  GUID stored;
  std::memcpy(&stored, bytes.data() + kHeadGuid, sizeof stored);
  if (vyk::le32(bytes.data()) != 1 || stored != j->guid_ ||
      !TextEnds(bytes.data() + kHeadName, kTextChars))
    return keep(ERROR_INVALID_PARAMETER);
  j->created_ = int64_t(vyk::le64(bytes.data() + kHeadCreated));
  j->name_ = ReadText(bytes.data() + kHeadName, kTextChars);
  const size_t count = (bytes.size() - kQuarantineHeaderSize) / kQuarantineRecordSize;
  std::vector<QuarantineImage> images(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(images[i].data(), bytes.data() + kQuarantineHeaderSize + i * kQuarantineRecordSize,
                kQuarantineRecordSize);
    const uint8_t* im = images[i].data();
    const uint32_t kind = vyk::le32(im), state = vyk::le32(im + 4), opts = vyk::le32(im + 8);
    if (!(state & kQuarantineSaved)) return keep(ERROR_INVALID_PARAMETER);
    if (state & kQuarantineUndoRecord) j->undo_ = true;
    const bool ok =
        kind == kQuarantineFile
            ? TextEnds(im + kFilePath, kTextChars) && TextEnds(im + kFileBackup, kBackupChars) &&
                  (!(opts & kQuarantineShortName) || TextEnds(im + kShortName, kShortNameChars))
            : TextEnds(im + kKeyPath, kTextChars) && TextEnds(im + kKeyBackup, kTextChars);
    if (!ok) return keep(ERROR_INVALID_PARAMETER);
  }
  DWORD last = ERROR_SUCCESS;
  bool restart = false, read_only = false;
  for (size_t i = 0; i < count; ++i) {
    last = AddRecord(j.get(), images[i], true, i);
    restart |= last == QUARANTINE_RESTART_NEEDED;
    read_only |= last == QUARANTINE_READ_ONLY;
  }
  if (last && last != QUARANTINE_RESTART_NEEDED && last != QUARANTINE_READ_ONLY) return keep(last);
  *out = j.release();
  return read_only ? QUARANTINE_READ_ONLY : restart ? QUARANTINE_RESTART_NEEDED : ERROR_SUCCESS;
}

DWORD QuarantineJournal::NewImage(uint32_t kind, uint32_t options, std::u16string_view p,
                                  QuarantineImage* image) const {
  if (p.size() > kMaxPath) return ERROR_INVALID_PARAMETER;
  if (records_.size() >= kQuarantineMaxRecords) return QUARANTINE_INTERNAL;
  const std::u16string backup = path_ + TwoDigits(records_.size());
  if (backup.size() >= kBackupChars) return ERROR_INVALID_PARAMETER;
  image->fill(0);
  vyk::le32(image->data(), kind);
  vyk::le32(image->data() + 4, undo_ ? kQuarantineUndoRecord : 0);
  vyk::le32(image->data() + 8, options);
  const bool file = kind == kQuarantineFile;
  WriteText(image->data() + (file ? kFilePath : kKeyPath), kTextChars, p);
  WriteText(image->data() + (file ? kFileBackup : kKeyBackup), file ? kBackupChars : kTextChars,
            backup);
  return ERROR_SUCCESS;
}

DWORD QuarantineJournal::AddFileRecord(QuarantineJournal* j, std::u16string_view p,
                                       uint32_t options) {
  if (!j) return ERROR_INVALID_PARAMETER;
  QuarantineImage im;
  if (DWORD e = j->NewImage(kQuarantineFile, options & kQuarantineNativePath, p, &im)) return e;
  return AddRecord(j, im, false);
}

DWORD QuarantineJournal::AddKeyRecord(QuarantineJournal* j, uint32_t root,
                                      std::u16string_view key) {
  if (!j) return ERROR_INVALID_PARAMETER;
  QuarantineImage im;
  if (DWORD e = j->NewImage(kQuarantineKey, root, key, &im)) return e;
  return AddRecord(j, im, false);
}

// A value record's name travels with its image until its object exists.
namespace {
thread_local std::u16string t_value_name;
}

DWORD QuarantineJournal::AddValueRecord(QuarantineJournal* j, uint32_t root,
                                        std::u16string_view key, std::u16string_view value) {
  if (!j || value.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  QuarantineImage im;
  if (DWORD e = j->NewImage(kQuarantineValue, root, key, &im)) return e;
  t_value_name = value;
  const DWORD e = AddRecord(j, im, false);
  t_value_name.clear();
  return e;
}

DWORD QuarantineJournal::WriteImage(size_t index, const QuarantineImage& image) {
  QuarantineImage scrambled = image;
  ScrambleBytes(scrambled.data(), scrambled.size());
  File f(file_);
  DWORD e = f.seek(kQuarantineHeaderSize + index * kQuarantineRecordSize);
  if (!e) e = f.write(scrambled.data(), scrambled.size());
  if (!e) e = f.flush();
  f.release();  // the handle stays the journal's
  return e;
}

DWORD QuarantineJournal::DropTail(size_t index) {
  File f(file_);
  DWORD e = f.seek(kQuarantineHeaderSize + index * kQuarantineRecordSize);
  if (!e && !SetEndOfFile(file_)) e = LastError();
  if (!e) e = f.flush();
  f.release();
  return e;
}

DWORD QuarantineJournal::AddRecord(QuarantineJournal* j, const QuarantineImage& image, bool reload,
                                   size_t reload_index) {
  if (!j) return ERROR_INVALID_PARAMETER;
  if (!reload && j->records_.size() >= kQuarantineMaxRecords) return QUARANTINE_INTERNAL;
  std::unique_ptr<QuarantineRecord> r;
  switch (vyk::le32(image.data())) {
    case kQuarantineFile:
      r.reset(new FileRecord(image));
      break;
    case kQuarantineKey:
      r.reset(new KeyRecord(image));
      break;
    case kQuarantineValue:
      r.reset(new ValueRecord(image, reload ? std::u16string() : t_value_name));
      break;
    default:
      return QUARANTINE_INTERNAL;
  }
  const size_t index = reload ? reload_index : j->records_.size();
  DWORD e = ERROR_SUCCESS;
  if (r->GetState() & kQuarantineSaved) e = FindBackup(r.get());
  if (!e && reload && r->kind() == kQuarantineValue) e = static_cast<ValueRecord*>(r.get())->Load();
  if (e) {
    if (reload) r->Undo(true, j->token_, nullptr);
    return e;
  }
  // Saved and recorded before the removal, recorded again after it.
  e = r->Save(j->token_);
  if (!e && !reload) e = j->WriteImage(index, r->GetImage());
  if (e) {
    if (reload) {
      r->Undo(true, j->token_, nullptr);
    } else if (j->DropTail(index) == ERROR_SUCCESS) {
      r->DeleteBackup();
    }  // else the image may stand in the journal: its backup must stay with it
    return e;
  }
  DWORD removal = r->Remove(j->token_, reload);
  if (removal && removal != QUARANTINE_RESTART_NEEDED && removal != QUARANTINE_READ_ONLY)
    e = removal;
  if (!e) e = j->WriteImage(index, r->GetImage());
  if (e && reload) {
    r->Undo(true, j->token_, nullptr);
    return e;
  }
  // A failed rewrite after the removal leaves the record saved but not
  // removed: reopening finds the item gone and marks it so.
  j->records_.push_back(std::move(r));
  if (e) return e;
  return removal;
}

DWORD QuarantineJournal::UndoRecord(QuarantineRecord* r, QuarantineJournal* undo,
                                    const char16_t* folder) {
  DWORD e = r->Undo(true, token_, folder);
  if (e != ERROR_FILE_EXISTS) return e;
  // Save what stands in the way into the undo journal, then overwrite it.
  const uint32_t kind = r->kind();
  if (kind == kQuarantineFile) {
    std::u16string target = r->path();
    if (folder) {
      std::u16string f(folder);
      if (!f.empty() && f.back() != u'\\') f += u'\\';
      target = f + target.substr(target.find_last_of(u'\\') + 1);
    }
    e = AddFileRecord(undo, target, folder ? 0 : r->options() & kQuarantineNativePath);
  } else if (kind == kQuarantineKey) {
    e = AddKeyRecord(undo, r->options(), r->path());
  } else {
    e = AddValueRecord(undo, r->options(), r->path(), r->value_name());
  }
  if (e) return e;
  return r->Undo(false, token_, folder);
}

void QuarantineJournal::Rollback(const std::vector<QuarantineRecord*>& undone,
                                 QuarantineJournal* undo, bool* undo_kept) {
  for (auto it = undone.rbegin(); it != undone.rend(); ++it) {
    QuarantineRecord* r = *it;
    if (DWORD e = r->Apply(token_))
      applog_write(2, "QuarantineJournal::Undo", "item %s could not be removed again: %u",
                   vyk::u8(r->path()).c_str(), unsigned(e));
    for (size_t i = 0; i < records_.size(); ++i)
      if (records_[i].get() == r) WriteImage(i, r->GetImage());
  }
  *undo_kept = false;
  for (auto& r : undo->records_) {
    if (DWORD e = r->Undo(true, token_, nullptr)) {
      applog_write(2, "QuarantineJournal::Undo", "replaced item %s could not be put back: %u",
                   vyk::u8(r->path()).c_str(), unsigned(e));
      *undo_kept = true;
    }
  }
}

DWORD QuarantineJournal::Undo(QuarantineJournal* j, const char16_t* folder) {
  if (!j) return ERROR_INVALID_PARAMETER;
  if (j->records_.empty()) {
    j->discarded_ = true;
    return ERROR_SUCCESS;
  }
  QuarantineJournal* undo = nullptr;
  if (DWORD e = Open(nullptr, u"Undo record for " + j->name_, nullptr, &undo)) return e;
  undo->undo_ = true;
  std::vector<QuarantineRecord*> undone;
  DWORD e = ERROR_SUCCESS;
  const size_t n = folder ? 1 : j->records_.size();
  for (size_t i = 0; i < n && !e; ++i) {
    e = j->UndoRecord(j->records_[i].get(), undo, folder);
    if (!e && !folder) undone.push_back(j->records_[i].get());
  }
  if (!e) {
    j->discarded_ = true;
    Close(undo);
    return ERROR_SUCCESS;
  }
  bool kept = false;
  j->Rollback(undone, undo, &kept);
  if (!kept) undo->discarded_ = true;
  Close(undo);
  return e;
}

void QuarantineJournal::MarkDiscarded(QuarantineJournal* j) {
  if (j) j->discarded_ = true;
}

void QuarantineJournal::Close(QuarantineJournal* j) { delete j; }

DWORD QuarantineJournal::GetInfo(QuarantineJournal* j, std::u16string* name, int64_t* created,
                                 uint64_t* size) {
  if (!j) return ERROR_INVALID_PARAMETER;
  if (name) *name = j->name_;
  if (created) *created = j->created_;
  if (size) {
    LARGE_INTEGER s{};
    *size = GetFileSizeEx(j->file_, &s) ? uint64_t(s.QuadPart) : 0;
    for (auto& r : j->records_) {
      uint64_t b = 0;
      if (r->GetBackupSize(&b)) *size += b;
    }
  }
  return ERROR_SUCCESS;
}

DWORD QuarantineJournal::ForEachRecord(QuarantineJournal* j, RecordCallback callback,
                                       void* context) {
  if (!j || !callback) return ERROR_INVALID_PARAMETER;
  for (auto& r : j->records_)
    if (!callback(r->GetImage(), context)) break;
  return ERROR_SUCCESS;
}

DWORD QuarantineJournal::GetGuid(QuarantineJournal* j, GUID* out) {
  if (!j || !out) return ERROR_INVALID_PARAMETER;
  *out = j->guid_;
  return ERROR_SUCCESS;
}

DWORD QuarantineJournal::GetUser(QuarantineJournal* j, std::u16string* sid) {
  if (!j || !sid) return ERROR_INVALID_PARAMETER;
  File f(CreateFileW((j->path_ + kUserSuffix).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr));
  if (!f.ok()) return LastError(ERROR_FILE_NOT_FOUND);
  char buf[64];
  size_t got = 0;
  if (DWORD e = f.read(buf, sizeof buf, &got)) return e;
  *sid = vyk::u16(std::string_view(buf, got));
  return sid->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

DWORD EnumerateQuarantineJournals(JournalCallback callback, void* context) {
  if (!callback) return ERROR_INVALID_PARAMETER;
  const std::u16string pattern = QuarantineFolder() + u"\\{*}.Q";
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
  do {
    const std::u16string n(fd.cFileName);
    if (n.size() < 5) continue;
    const auto g = vyk::guid_parse(std::u16string_view(n).substr(1, n.size() - 4));
    if (g && !callback(*g, context)) break;
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  return ERROR_SUCCESS;
}
