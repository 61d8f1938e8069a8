#include "common/restore_provider.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "common/applog.h"
#include "common/csv_reader.h"
#include "common/win_paths.h"
#include "platform/base/filetime.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/identity/trust.h"
#include "platform/win/process/process.h"
#include "platform/win/registry/registry.h"

namespace {

constexpr char kWho[] = "restore_provider_wrapper";
constexpr size_t kChunk = 1024;
constexpr size_t kMaxChunks = 307200;
// Under the temporary folder; only the service's own user may enter it.
constexpr char16_t kOutputFolder[] = u"vykprov";

std::string Utf8(const std::u16string& s) { return vyk::u8(s); }

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v = nullptr) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};

struct Key {
  HKEY k = nullptr;
  ~Key() {
    if (k) RegCloseKey(k);
  }
};

std::u16string ProviderKeyPath(const std::u16string& id) {
  return std::u16string(kRestoreProvidersKey) + id;
}

// A provider id names one subkey: no separator may lead elsewhere.
bool ValidProviderId(const std::u16string& id) {
  return !id.empty() && id.find(u'\\') == std::u16string::npos &&
         id.find(u'/') == std::u16string::npos;
}

// A string value of the key; empty when missing or not a text.
std::u16string ReadString(HKEY key, const char16_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size < 2) return {};
  std::u16string value(size / 2, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  value.resize(size / 2);
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return value;
}

int64_t Number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::string OutputOf(const RestoreProvider& p, const std::string& operation,
                     const std::vector<std::string>* args) {
  return restore_provider_wrapper::execute_cmd_and_get_output(p.provider_id, operation, args,
                                                              INFINITE);
}

}  // namespace

// ---- records and registration ----

RestoreProvider::RestoreProvider(const std::u16string& id) : provider_id(id) {
  if (!ValidProviderId(id)) return;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProviderKeyPath(id).c_str(), 0, KEY_READ, &key.k) !=
      ERROR_SUCCESS)
    return;
  display_name = ReadString(key.k, u"");
}

std::vector<std::u16string> restore_provider_wrapper::enum_restore_providers() {
  std::vector<std::u16string> ids;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRestoreProvidersKey, 0, KEY_READ, &key.k) !=
      ERROR_SUCCESS) {
    applog_write(3, kWho, "Cannot access restore provider %s", Utf8(kRestoreProvidersKey).c_str());
    return ids;
  }
  DWORD count = 0;
  if (RegQueryInfoKeyW(key.k, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return ids;
  for (DWORD i = 0; i < count; ++i) {
    char16_t name[1024];
    DWORD chars = 1024;
    if (RegEnumKeyExW(key.k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      continue;
    ids.emplace_back(name, chars);
  }
  return ids;
}

// ---- verification ----

uint32_t ProviderVerifierKey(const std::string& path_utf8, uint64_t last_write) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(path_utf8.data()),
              static_cast<uInt>(path_utf8.size()));
  uint8_t time[8];
  for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(last_write >> (8 * i));
  crc = crc32(crc, time, 8);
  return static_cast<uint32_t>(crc);
}

bool ProviderVerifier::Key::operator<(const Key& o) const {
  return std::tie(crc, device, inode, change_ns) < std::tie(o.crc, o.device, o.inode, o.change_ns);
}

ProviderVerifier::ProviderVerifier() { InitializeCriticalSection(&cs_); }

ProviderVerifier& ProviderVerifier::Instance() {
  static ProviderVerifier* v = new ProviderVerifier();  // lives as long as the process
  return *v;
}

void ProviderVerifier::SetSignerFunction(SignerFunction fn) {
  EnterCriticalSection(&cs_);
  signer_ = std::move(fn);
  LeaveCriticalSection(&cs_);
}

void ProviderVerifier::Forget() {
  EnterCriticalSection(&cs_);
  verified_.clear();
  LeaveCriticalSection(&cs_);
}

bool ProviderVerifier::Verify(const std::string& path_utf8, int fd) {
  if (!enabled()) return true;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  // A user may set the last-write time back; the change time and the file's
  // identity it cannot.
  const uint64_t last_write = vyk::ticks_from_timespec(st.st_mtim);
  const Key key{ProviderVerifierKey(path_utf8, last_write), static_cast<uint64_t>(st.st_dev),
                static_cast<uint64_t>(st.st_ino),
                static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
  SignerFunction signer;
  EnterCriticalSection(&cs_);
  const bool known = std::binary_search(verified_.begin(), verified_.end(), key);
  signer = signer_;
  LeaveCriticalSection(&cs_);
  if (known) return true;
  std::u16string name;
  if (signer)
    name = signer(fd);
  else if (auto s = vyk::win::signer_of_program_fd(fd))
    name = *s;
  if (name.empty()) return false;
  EnterCriticalSection(&cs_);
  auto at = std::lower_bound(verified_.begin(), verified_.end(), key);
  if (at == verified_.end() || key < *at) verified_.insert(at, key);
  LeaveCriticalSection(&cs_);
  return true;
}

// ---- the command line ----

std::vector<std::u16string> SubstituteProviderArguments(const std::u16string& command_template,
                                                        const std::vector<std::string>* args) {
  std::vector<std::u16string> argv = vyk::win::split_command_line(command_template);
  if (!args || args->empty()) return argv;
  // Arguments are used while their placeholders occur in the template.
  size_t used = 0;
  while (used < args->size() &&
         command_template.find(u"%" + vyk::u16(std::to_string(used + 1))) != std::u16string::npos)
    ++used;
  if (used == 0) return argv;
  std::vector<std::u16string> values;
  for (size_t i = 0; i < used; ++i) values.push_back(vyk::u16((*args)[i]));
  for (std::u16string& arg : argv) {
    std::u16string out;
    for (size_t i = 0; i < arg.size();) {
      bool replaced = false;
      if (arg[i] == u'%') {
        // The longest number that names a used argument.
        for (size_t j = used; j >= 1 && !replaced; --j) {
          std::u16string mark = u"%" + vyk::u16(std::to_string(j));
          if (arg.compare(i, mark.size(), mark) == 0) {
            out += values[j - 1];
            i += mark.size();
            replaced = true;
          }
        }
      }
      if (!replaced) out += arg[i++];
    }
    arg = std::move(out);
  }
  return argv;
}

std::u16string ExtractProviderExecutable(const std::vector<std::u16string>& argv) {
  if (argv.empty()) return {};
  const std::u16string& p = argv[0];
  auto alpha = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (p.size() < 7 || !alpha(p[0]) || p[1] != u':' || p[2] != u'\\') return {};
  std::u16string tail = p.substr(p.size() - 4);
  for (char16_t& c : tail)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  if (tail != u".exe") return {};
  return p;
}

// ---- running ----

std::string restore_provider_wrapper::execute_cmd_and_get_output(
    const std::u16string& provider_id, const std::string& operation,
    const std::vector<std::string>* args, DWORD timeout_ms) {
  const std::string id = Utf8(provider_id);
  std::u16string command_template;
  if (ValidProviderId(provider_id)) {
    Key key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProviderKeyPath(provider_id).c_str(), 0, KEY_READ,
                      &key.k) == ERROR_SUCCESS)
      command_template = ReadString(key.k, vyk::u16(operation).c_str());
  }
  if (command_template.empty()) {
    applog_write(4, kWho, "Operation %s is not supported by provider %s", operation.c_str(),
                 id.c_str());
    return {};
  }
  // The program comes from the template itself, before any argument is in.
  const std::u16string program =
      ExtractProviderExecutable(vyk::win::split_command_line(command_template));
  if (program.empty()) {
    applog_write(3, kWho, "Cannot extract executable from %s", Utf8(command_template).c_str());
    return {};
  }
  const std::vector<std::u16string> argv = SubstituteProviderArguments(command_template, args);

  // Opened once: what is verified is what runs.
  Handle exe(CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr));
  if (!exe.ok()) {
    applog_write(3, kWho, "Cannot launch provider %s", Utf8(command_template).c_str());
    return {};
  }
  if (!ProviderVerifier::Instance().Verify(Utf8(program), vyk::win::file_descriptor(exe.h))) {
    applog_write(3, kWho, "Provider was not verified - %s", Utf8(program).c_str());
    return {};
  }

  char16_t temp[261] = {};
  DWORD n = win::os::GetTempPathW(261, temp);
  std::u16string folder = std::u16string(temp, n) + kOutputFolder;
  Handle output;
  DWORD e = vyk::win::make_private_folder(folder);
  if (e == ERROR_SUCCESS) {
    output.h = vyk::win::create_unnamed_file(folder);
    e = output.ok() ? ERROR_SUCCESS : GetLastError();
  }
  if (!output.ok()) {
    applog_write(2, kWho, "Cannot create provider's output file %s", Utf8(folder).c_str());
    (void)e;
    return {};
  }
  SetHandleInformation(output.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = output.h;
  si.hStdOutput = output.h;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (!vyk::win::create_process_from_file(exe.h, argv, TRUE, &si, &pi)) {
    applog_write(3, kWho, "Cannot launch provider %s", Utf8(command_template).c_str());
    return {};
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  WaitForSingleObject(process.h, timeout_ms);
  DWORD code = STILL_ACTIVE;
  if (!GetExitCodeProcess(process.h, &code) || code != 0) {
    // A provider still running is left to finish; its run counts as failed.
    applog_write(3, kWho, "Error code %i returned from restore provider %s", static_cast<int>(code),
                 id.c_str());
    return {};
  }

  std::string text;
  FlushFileBuffers(output.h);
  LARGE_INTEGER zero{};
  SetFilePointerEx(output.h, zero, nullptr, FILE_BEGIN);
  char chunk[kChunk];
  for (size_t i = 0; i < kMaxChunks; ++i) {
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    if (!ReadFile(output.h, chunk, kChunk, &got, nullptr) || got == 0) break;
    if (DWORD last = GetLastError(); last != ERROR_SUCCESS)
      applog_write(3, kWho, "Strange data - %s, error - %i", std::string(chunk, got).c_str(),
                   static_cast<int>(last));
    for (DWORD k = 0; k < got; ++k)
      if (chunk[k] != '\r') text += chunk[k];
  }
  return text;
}

// ---- parsing ----

std::vector<std::vector<std::string>> restore_provider_wrapper::ReadRows(
    const std::string& text, size_t min_columns, const std::u16string& provider_id,
    const std::string& operation) {
  std::vector<std::vector<std::string>> rows;
  if (text.empty()) return rows;
  CsvReader reader('"', CsvReader::kCsv, ',', '\n');
  if (!reader.Open(text)) return rows;
  std::vector<std::string> row;
  while (!reader.AtEnd()) {
    reader.ReadRow(row);
    if (row.size() < min_columns) {
      applog_write(3, kWho, "Insufficient output from provider %s int %s",
                   Utf8(provider_id).c_str(), operation.c_str());
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string restore_provider_wrapper::QueryOutput(const RestoreProvider& p,
                                                  const std::string& operation,
                                                  const std::vector<std::string>* args) {
  if (!p.preset_output.empty()) return p.preset_output;
  HANDLE lock = AcquireProviderLock();
  std::string text = OutputOf(p, operation, args);
  if (lock) CloseHandle(lock);
  return text;
}

bool restore_provider_wrapper::query_snapshots(const RestoreProvider& p,
                                               std::vector<ProviderSnapshot>& out, bool restore) {
  out.clear();
  const std::string op = restore ? "SVC.QueryRestoreSnapshots" : "SVC.QueryUndoSnapshots";
  for (auto& r : ReadRows(QueryOutput(p, op, nullptr), 3, p.provider_id, op))
    out.push_back({r[0], Number(r[1]), r[2]});
  return true;
}

bool restore_provider_wrapper::query_file(const RestoreProvider& p, const std::string& path,
                                          std::vector<ProviderFileVersion>& out) {
  out.clear();
  const std::string op = "SVC.QueryFile";
  std::vector<std::string> args{path};
  for (auto& r : ReadRows(QueryOutput(p, op, &args), 3, p.provider_id, op))
    out.push_back({r[0], Number(r[1]), r[2], r.size() > 3 ? r[3] : std::string()});
  return true;
}

bool restore_provider_wrapper::query_modified_files(const RestoreProvider& p,
                                                    const std::string& snapshot_id,
                                                    std::vector<SnapshotContentEntry>& out) {
  out.clear();
  const std::string op = "SVC.ListSnapshotContent";
  std::vector<std::string> args{snapshot_id};
  for (auto& r : ReadRows(QueryOutput(p, op, &args), 7, p.provider_id, op))
    out.push_back({r[0], r[1], static_cast<int32_t>(Number(r[2])), Number(r[3]), Number(r[4]),
                   Number(r[5]), Number(r[6])});
  return true;
}

bool restore_provider_wrapper::query_mount_point(const RestoreProvider& p,
                                                 const std::string& snapshot_id,
                                                 std::vector<SnapshotMountPoint>& out) {
  out.clear();
  const std::string op = "SVC.MountSnapshot";
  std::vector<std::string> args{snapshot_id};
  for (auto& r : ReadRows(QueryOutput(p, op, &args), 2, p.provider_id, op))
    out.push_back({r[0], r[1]});
  return true;
}

void restore_provider_wrapper::exclude(const RestoreProvider& p, const std::string& path) {
  std::vector<std::string> args{path};
  OutputOf(p, "SVC.Exclude", &args);
}

void restore_provider_wrapper::cleanup(const RestoreProvider& p) {
  if (IsProviderLockFree()) OutputOf(p, "SVC.Cleanup", nullptr);
}

void restore_provider_wrapper::notify_snapshot_processed(const RestoreProvider& p,
                                                         const std::string& snapshot_id) {
  std::vector<std::string> args{snapshot_id};
  OutputOf(p, "SVC.NotifySnapshotProcessed", &args);
}

// ---- the provider lock ----

HANDLE restore_provider_wrapper::AcquireProviderLock() {
  HANDLE h = CreateSemaphoreW(nullptr, 0, 100, kProviderLockName);
  if (!h) return nullptr;
  ReleaseSemaphore(h, 1, nullptr);  // beyond the maximum: ignored
  return h;
}

bool restore_provider_wrapper::IsProviderLockFree() {
  HANDLE h = CreateSemaphoreW(nullptr, 0, 100, kProviderLockName);
  if (!h) return false;
  const DWORD w = WaitForSingleObject(h, 0);
  // Only what the wait took is given back: a count made up here would read
  // as a running query to the next check.
  if (w == WAIT_OBJECT_0) ReleaseSemaphore(h, 1, nullptr);
  CloseHandle(h);
  return w == WAIT_TIMEOUT;
}
