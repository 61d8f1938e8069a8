#include "service/protection/quarantine/quarantine_ops.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <exception>
#include <memory>

#include "common/applog.h"
#include "common/restore_provider.h"
#include "common/strutil.h"
#include "common/win_files.h"
#include "common/win_paths.h"
#include "platform/base/utf.h"
#include "platform/com/server.h"
#include "platform/hosts/peer.h"
#include "platform/win/identity/identity.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"
#include "platform/win/sync/sync.h"
#include "platform/win/uuid.h"
#include "service/comm/xml_report.h"
#include "service/frame/core/command_data.h"
#include "service/frame/core/command_ids.h"
#include "service/frame/core/service_queue.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/resource_pool.h"
#include "service/frame/messages/frame_helpers.h"
#include "service/frame/messages/msg_store.h"
#include "service/protection/quarantine/quarantine.h"
#include "service/protection/quarantine/restoration.h"

namespace {

constexpr int32_t kProgressMove = 9;
constexpr int32_t kProgressRestore = 10;
constexpr int32_t kStateRequested = 1, kStateDone = 2, kStateFailed = 3;
constexpr uint32_t kView32 = 0x200;

void CloseToken(HANDLE token) {
  if (token) CloseHandle(token);
}

void ReleaseMove(void* p) {
  auto* r = static_cast<QuarantineMoveRequest*>(p);
  CloseToken(r->token);
  delete r;
}

void ReleaseRestore(void* p) {
  auto* r = static_cast<QuarantineRestoreRequest*>(p);
  CloseToken(r->token);
  delete r;
}

void PostProgress(ServiceQueue* queue, int32_t kind, int32_t tasks, int32_t current,
                  std::u16string_view name, int32_t completion, std::u16string_view item) {
  if (!queue) return;
  if (CommandData* r = CreateProgressData(kind, tasks, current, name, completion, item))
    queue->PostCommand(QCMD_PROGRESS, r);
}

std::u16string GuidText(const GUID& g) {
  char16_t* text = nullptr;
  if (UuidToStringW(&g, &text) != RPC_S_OK || !text) return {};
  std::u16string out(text);
  RpcStringFreeW(&text);
  return out;
}

// "X:" followed by "\" or the end.
bool HasDrive(std::u16string_view p) {
  return p.size() >= 2 && p[1] == u':' &&
         ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) &&
         (p.size() == 2 || p[2] == u'\\');
}

// The path of the journal's first file record; empty when it has none.
std::u16string FirstFilePath(QuarantineJournal* j) {
  for (size_t i = 0; i < j->record_count(); ++i)
    if (j->record(i)->kind() == kQuarantineFile) return j->record(i)->path();
  return {};
}

bool HoldsFile(QuarantineJournal* j, std::u16string_view path) {
  const std::u16string want = QuarantineComparablePath(path);
  for (size_t i = 0; i < j->record_count(); ++i) {
    QuarantineRecord* r = j->record(i);
    if (r->kind() == kQuarantineFile && QuarantineComparablePath(r->path()) == want) return true;
  }
  return false;
}

bool HoldsRegistryItem(QuarantineJournal* j, uint32_t kind, uint32_t root, std::u16string_view key,
                       std::u16string_view value) {
  const std::u16string k = strutil::utf16_upper(std::u16string(key)),
                       v = strutil::utf16_upper(std::u16string(value));
  for (size_t i = 0; i < j->record_count(); ++i) {
    QuarantineRecord* r = j->record(i);
    if (r->kind() == kind && r->options() == root && strutil::utf16_upper(r->path()) == k &&
        strutil::utf16_upper(r->value_name()) == v)
      return true;
  }
  return false;
}

bool IsAdministrator(const vyk::win::TokenIdentity& id) {
  const std::optional<gid_t> admin = vyk::hosts::admin_group();
  return id.uid == 0 ||
         (admin && (id.gid == *admin || std::count(id.groups.begin(), id.groups.end(), *admin)));
}

// Whether the token's user may have the journal's items given to it
// elsewhere: the journal's own user, or an administrator.
bool MayTakeItems(QuarantineJournal* j, HANDLE token) {
  vyk::win::TokenIdentity id;
  if (!token || !vyk::win::token_identity(token, &id)) return false;
  if (IsAdministrator(id)) return true;
  std::u16string user;
  return QuarantineJournal::GetUser(j, &user) == ERROR_SUCCESS &&
         user == vyk::win::user_sid_text_of(id.uid);
}

std::u16string LastComponent(const std::u16string& path) {
  const size_t cut = path.find_last_of(u'\\');
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// "X:\..." of a path in DOS form ("\\?\X:\...", "\??\X:\..."); empty when it
// names no file on a drive of the machine (a host path, a share).
std::u16string DrivePath(std::u16string path) {
  if (path.rfind(u"\\\\?\\", 0) == 0 || path.rfind(u"\\??\\", 0) == 0) path.erase(0, 4);
  const bool letter = path.size() >= 4 && ((path[0] >= u'A' && path[0] <= u'Z') ||
                                           (path[0] >= u'a' && path[0] <= u'z'));
  if (!letter || path[1] != u':' || path[2] != u'\\') return {};
  return path;
}

// Whether the user could delete the file themselves: a regular file, reached
// from its drive's root without a link on the way, in a folder the user may
// write and search, and not another's in a sticky folder. A report that a
// user stored may name any file; the service's rights must not serve it.
bool UserMayDelete(const std::u16string& drive_path, const vyk::win::TokenIdentity& id) {
  const auto root = win::host_path(drive_path.substr(0, 3));
  const auto host = win::host_path(drive_path);
  if (!root || !host) return false;
  std::string base = *root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (host->size() <= base.size() + 1 || host->compare(0, base.size(), base) != 0 ||
      (*host)[base.size()] != '/')
    return false;
  const std::string rel = host->substr(base.size() + 1);
  const size_t slash = rel.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int top = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return false;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int dir = static_cast<int>(::syscall(SYS_openat2, top, parent.c_str(), &how, sizeof how));
  ::close(top);
  if (dir < 0) return false;
  struct stat d {
  }, f{};
  const bool found =
      ::fstat(dir, &d) == 0 && ::fstatat(dir, name.c_str(), &f, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(dir);
  if (!found || !S_ISREG(f.st_mode)) return false;
  const bool member =
      id.gid == d.st_gid || std::count(id.groups.begin(), id.groups.end(), d.st_gid);
  const unsigned bits = id.uid == d.st_uid ? (d.st_mode >> 6) & 7
                        : member           ? (d.st_mode >> 3) & 7
                                           : d.st_mode & 7;
  if ((bits & 3) != 3) return false;
  return !(d.st_mode & S_ISVTX) || f.st_uid == id.uid || d.st_uid == id.uid;
}

}  // namespace

// ---- records ----

CommandData* CreateMoveToQuarantineData(std::vector<int64_t> ids, bool restore, HANDLE token) {
  auto* r = new (std::nothrow) QuarantineMoveRequest;
  if (!r) return nullptr;
  r->message_ids = std::move(ids);
  r->restore = restore;
  r->token = token;
  CommandData* record = CreatePointerCommandData(r, ReleaseMove);
  if (!record) {
    r->token = nullptr;  // still the caller's
    delete r;
  }
  return record;
}

CommandData* CreateRestoreQuarantineData(std::vector<std::u16string> guids, bool exclude,
                                         std::u16string folder, HANDLE token) {
  auto* r = new (std::nothrow) QuarantineRestoreRequest;
  if (!r) return nullptr;
  r->guids = std::move(guids);
  r->exclude = exclude;
  r->folder = std::move(folder);
  r->token = token;
  CommandData* record = CreatePointerCommandData(r, ReleaseRestore);
  if (!record) {
    r->token = nullptr;
    delete r;
  }
  return record;
}

QuarantineMoveRequest* TakeMoveToQuarantineData(CommandData* record) {
  return static_cast<QuarantineMoveRequest*>(TakeCommandPointer(record));
}

QuarantineRestoreRequest* TakeRestoreQuarantineData(CommandData* record) {
  return static_cast<QuarantineRestoreRequest*>(TakeCommandPointer(record));
}

// ---- paths ----

std::u16string QuarantineComparablePath(std::u16string_view path) {
  std::u16string p(path);
  if (p.starts_with(u"\\??\\") && HasDrive(std::u16string_view(p).substr(4))) p.erase(0, 4);
  if (HasDrive(p)) {
    std::u16string device = win::get_device_path(p);
    if (!device.empty()) p = std::move(device);
  }
  return strutil::utf16_upper(p);
}

QuarantineImpl::QuarantineImpl(std::u16string database_path)
    : database_path_(std::move(database_path)) {}

bool QuarantineImpl::OpenDatabase(DBHandlerGeneric& db) const {
  SQLitePool* pool = GetConnectionPool();
  return db.OpenDB(!(pool && pool->path() == database_path_));
}

void QuarantineImpl::LoadDosDeviceTable() {
  std::vector<char16_t> names(1024);
  DWORD n = 0;
  for (;;) {
    n = QueryDosDeviceW(nullptr, names.data(), DWORD(names.size()));
    if (n || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 24)) break;
    names.resize(names.size() * 2);
  }
  for (size_t at = 0; at < n && names[at];) {
    const std::u16string name(names.data() + at);
    at += name.size() + 1;
    char16_t target[1024] = {};
    if (!QueryDosDeviceW(name.c_str(), target, 1024) || !target[0]) continue;
    dos_devices_.emplace_back(strutil::utf16_upper(name), strutil::utf16_upper(target));
  }
}

std::u16string QuarantineImpl::DevicePathToDosPath(std::u16string_view path) const {
  std::u16string up = strutil::utf16_upper(std::u16string(path));
  for (const auto& [name, device] : dos_devices_) {
    if (!up.starts_with(device) || (up.size() > device.size() && up[device.size()] != u'\\'))
      continue;
    return u"\\\\?\\" + name + up.substr(device.size());
  }
  return up;
}

std::u16string QuarantineImpl::FindCleanCopy(const AVDetectReport& report) {
  const SnapshotLocation& latest = report.restore_analysis.latest;
  for (const std::u16string& id : restore_provider_wrapper::enum_restore_providers()) {
    if (id != latest.uid) continue;
    const RestoreProvider provider(id);
    std::vector<ProviderFileVersion> versions;
    restore_provider_wrapper::query_file(provider, vyk::u8(report.file), versions);
    const std::string snapshot = vyk::u8(latest.snapshot);
    for (const ProviderFileVersion& v : versions) {
      if (v.snapshot_id != snapshot) continue;
      std::vector<SnapshotMountPoint> mounts;
      restore_provider_wrapper::query_mount_point(provider, v.snapshot_id, mounts);
      return vyk::u16(v.path);
    }
    return {};
  }
  return {};
}

// ---- quarantining a detection ----

DWORD QuarantineDetection(const AVDetectReport& report, HANDLE token, const GUID* guid,
                          std::optional<GUID>* pending, std::optional<GUID>* journal) {
  pending->reset();
  if (journal) journal->reset();
  if (report.fixed) return ERROR_SUCCESS;

  QuarantineJournal* j = nullptr;
  bool reopened = false, read_only = false, waits = false;
  if (guid) {
    // A pending detection keeps its one journal.
    const DWORD e = QuarantineJournal::Open(guid, u"", token, &j);
    if (j && (e == ERROR_SUCCESS || e == QUARANTINE_RESTART_NEEDED || e == QUARANTINE_READ_ONLY)) {
      reopened = true;
      waits = e == QUARANTINE_RESTART_NEEDED;
      read_only = e == QUARANTINE_READ_ONLY;
    } else if (j) {
      QuarantineJournal::Close(j);
      j = nullptr;
    }
  }
  if (!j) {
    QuarantinePurposeReport purpose;
    purpose.type = report.type;
    purpose.id = report.id;
    purpose.accuracy = report.accuracy;
    purpose.storage_guid = report.storage_guid;
    if (DWORD e = QuarantineJournal::Open(nullptr, purpose.to_xml(), token, &j)) return e;
  }

  // 6009 and 350 leave the item saved in place; they count as done here.
  auto counted = [&](DWORD e, bool in_use_waits) -> DWORD {
    if (e == QUARANTINE_READ_ONLY) return read_only = true, ERROR_SUCCESS;
    if (e == QUARANTINE_RESTART_NEEDED ||
        (in_use_waits && (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)))
      return waits = true, ERROR_SUCCESS;
    return e;
  };
  DWORD result = ERROR_SUCCESS;
  if (!(reopened && HoldsFile(j, report.file)))
    result = counted(QuarantineJournal::AddFileRecord(j, report.file, kQuarantineNativePath), true);
  // The walk stops at the first error: the callers get one code for the
  // detection, and nothing of it stays quarantined.
  for (size_t i = 0; i < report.locations.size() && !result; ++i) {
    const StartupAreas::Area& area = *report.locations[i];
    const int32_t kind = area.GetKind();
    const uint32_t root =
        uint32_t(area.GetRootKey()) | (kind == 2 || kind == 3 ? kView32 : kQuarantineView64);
    DWORD e = ERROR_SUCCESS;
    switch (kind) {
      case 0:
        if (!HoldsFile(j, area.GetFileName()))
          e = QuarantineJournal::AddFileRecord(j, area.GetFileName(), kQuarantineNativePath);
        break;
      case 2:
      case 6:
        if (!HoldsRegistryItem(j, kQuarantineKey, root, area.GetKeyPath(), u""))
          e = QuarantineJournal::AddKeyRecord(j, root, area.GetKeyPath());
        break;
      case 3:
      case 7:
        if (!HoldsRegistryItem(j, kQuarantineValue, root, area.GetKeyPath(), area.GetValueName()))
          e = QuarantineJournal::AddValueRecord(j, root, area.GetKeyPath(), area.GetValueName());
        break;
      default:
        e = ERROR_INVALID_PARAMETER;
        break;
    }
    result = counted(e, false);
  }

  if (result) {
    // Undone whole: what was taken out goes back and the journal goes.
    if (DWORD e = QuarantineJournal::Undo(j, nullptr))
      applog_write(2, "QuarantineDetection", "the journal could not be undone: %u", unsigned(e));
    QuarantineJournal::Close(j);
    return result;
  }
  GUID g{};
  const bool named = QuarantineJournal::GetGuid(j, &g) == ERROR_SUCCESS;
  if (waits && named) *pending = g;
  if (journal && named && j->record_count() > 0) *journal = g;
  QuarantineJournal::Close(j);
  return read_only ? QUARANTINE_READ_ONLY : waits ? QUARANTINE_RESTART_NEEDED : ERROR_SUCCESS;
}

// ---- the operations ----

bool QuarantineImpl::MoveToQuarantine(QuarantineMoveRequest& rq) {
  constexpr char kWho[] = "QuarantineImpl::MoveToQuarantine";
  ServiceThreadScope scope;
  if (rq.fixed) *rq.fixed = false;
  HANDLE token = rq.token;
  rq.token = nullptr;
  if (!token) token = OpenCallerToken();
  // Without a caller the service acts as itself; its own token still lets
  // an undo put the items back (the store undoes nothing without one).
  if (!token && !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_IMPERSONATE, &token))
    token = nullptr;

  DBHandlerGeneric db(database_path_);
  if (!OpenDatabase(db)) {
    PostProgress(rq.progress, kProgressMove, 0, 0, u"0", 0, u"");
    CloseToken(token);
    return true;
  }
  const int32_t n = int32_t(rq.message_ids.size());
  vyk::win::TokenIdentity caller;
  const bool administrator =
      token && vyk::win::token_identity(token, &caller) && IsAdministrator(caller);
  LoadDosDeviceTable();
  for (int32_t i = 0; i < n; ++i) {
    const int64_t id = rq.message_ids[size_t(i)];
    applog_write(7, kWho, "Parsing message with id %lld", static_cast<long long>(id));
    try {
      const std::string content = MsgGetContent(db, id);
      AVDetectReport r;
      if (!content.empty() && LoadDetectionReport(vyk::u16(content), &r)) {
        // Only files of the machine's drives, and for a user who is no
        // administrator only what that user could delete.
        bool allowed = true;
        auto check = [&](const std::u16string& file) {
          const std::u16string path = DrivePath(DevicePathToDosPath(file));
          if (path.empty() || (!administrator && !UserMayDelete(path, caller))) {
            applog_write(3, kWho, "%s is not the caller's to quarantine", vyk::u8(file).c_str());
            allowed = false;
          }
        };
        if (r.quarantine_state != kStateDone && !r.fixed) {
          check(r.file);
          for (const auto& area : r.locations) {
            if (area->GetKind() == 0)
              check(area->GetFileName());
            else if (!administrator)
              allowed = false;
          }
        }
        if (!allowed) {
          r.quarantine_state = kStateFailed;
          r.quarantine_code = int32_t(ERROR_ACCESS_DENIED);
        }
        bool quarantine_gave = false;
        auto mark_locked = [&] {
          if (rq.analysis)
            r.restore_analysis.critical = true;
          else
            r.locked = true;
        };
        if (allowed && r.quarantine_state != kStateDone) {
          r.quarantine_state = kStateRequested;
          const std::optional<GUID> stored =
              r.storage_guid.empty() ? std::nullopt : vyk::guid_parse(r.storage_guid);
          std::optional<GUID> pending, journal;
          const DWORD code =
              QuarantineDetection(r, token, stored ? &*stored : nullptr, &pending, &journal);
          if (pending)
            r.storage_guid = GuidText(*pending);
          else if (code == ERROR_SUCCESS && journal)
            r.storage_guid =
                GuidText(*journal);  // the message names the journal that keeps its items
          quarantine_gave = code != ERROR_SUCCESS || pending.has_value();
          if (quarantine_gave) {
            r.quarantine_state = kStateFailed;
            r.quarantine_code = int32_t(code);
          } else {
            r.quarantine_state = kStateDone;
          }
          if (pending || code == QUARANTINE_RESTART_NEEDED) mark_locked();
        }
        if (allowed && rq.restore && r.restore_state != kStateDone) {
          if (quarantine_gave) {
            r.restore_state = kStateRequested;
          } else {
            std::u16string source = FindCleanCopy(r);
            if (source.empty()) source = r.restore_analysis.latest.path;
            source = DevicePathToDosPath(source);
            const std::u16string target = DevicePathToDosPath(r.file);
            if (win::CopyFileNoBuffering(source.c_str(), target.c_str(), false, token)) {
              r.restore_state = kStateDone;
            } else {
              const DWORD e = ::GetLastError();
              r.restore_state = kStateFailed;
              r.restore_code = int32_t(e);
              if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) mark_locked();
            }
          }
        }
        if (r.quarantine_state == kStateRequested || r.quarantine_state == kStateFailed ||
            (rq.restore && r.restore_state != kStateDone)) {
          r.fixed = false;
          r.failed = true;
          r.failure_code = r.quarantine_code;
          r.failure_details.clear();
        } else {
          r.fixed = true;
          r.failed = false;
          if (rq.fixed) *rq.fixed = true;
        }
        MessageFieldValues v;
        v.quarantine_state = r.quarantine_state;
        v.restore_state = r.restore_state;
        v.critical = r.restore_analysis.critical;
        v.locked = r.locked;
        v.failed = r.failed;
        v.failure_code = r.failure_code;
        v.failure_details = r.failure_details;
        v.fixed = r.fixed;
        v.storage_guid = r.storage_guid;
        v.quarantine_code = r.quarantine_code;
        v.restore_code = r.restore_code;
        RestorationImpl::UpdateMessageFieldsLocked(id, db, v);
      }
    } catch (const std::exception& e) {
      applog_write(2, kWho, "%s", e.what());
    }
    PostProgress(rq.progress, kProgressMove, n, i + 1, vyk::u16(std::to_string(id)), 100, u"");
  }
  db.CloseDB();
  CloseToken(token);
  return true;
}

namespace {

struct Listing {
  HANDLE token;
  QuarantineListing* out;
};

bool EnumerateStorage(const GUID& guid, void* context) {
  auto* l = static_cast<Listing*>(context);
  QuarantineJournal* j = nullptr;
  try {
    const std::u16string text = GuidText(guid);
    const DWORD e = QuarantineJournal::Open(&guid, u"", l->token, &j);
    if (e) {
      if (j) QuarantineJournal::Close(j);
      return true;
    }
    const std::u16string path = FirstFilePath(j);
    std::u16string name;
    int64_t created = 0;
    uint64_t size = 0;
    if (path.empty() || QuarantineJournal::GetInfo(j, &name, &created, &size)) {
      QuarantineJournal::Close(j);
      return true;
    }
    l->out->guids.push_back(text);
    l->out->created.push_back(created);
    l->out->paths.push_back(path);
    l->out->names.push_back(name);
    l->out->sizes.push_back(size);
    QuarantineJournal::Close(j);
    return true;
  } catch (const std::exception& e) {
    applog_write(2, "EnumerateStorage", "%s", e.what());
    if (j) QuarantineJournal::Close(j);
    *l->out = QuarantineListing{};
    return false;
  }
}

}  // namespace

bool QuarantineImpl::GetQuarantine(QuarantineListing* out) {
  ServiceThreadScope scope;
  *out = QuarantineListing{};
  Listing l{OpenCallerToken(), out};
  EnumerateQuarantineJournals(EnumerateStorage, &l);
  CloseToken(l.token);
  return true;
}

bool QuarantineImpl::RestoreQuarantine(const std::vector<std::u16string>& guids, bool exclude,
                                       const ExclusionTarget& target, const char16_t* folder,
                                       std::vector<int32_t>* results, ServiceQueue* progress,
                                       HANDLE token) {
  constexpr char kWho[] = "QuarantineImpl::RestoreQuarantine";
  ServiceThreadScope scope;
  if (!token) token = OpenCallerToken();
  const std::u16string into = folder ? std::u16string(folder) : std::u16string();
  const int32_t n = int32_t(guids.size());
  results->clear();
  for (int32_t i = 0; i < n; ++i) {
    const std::u16string& text = guids[size_t(i)];
    GUID g{};
    DWORD result = DWORD(UuidFromStringW(text.c_str(), &g));
    const bool parsed = result == RPC_S_OK;
    std::u16string recorded;
    if (parsed) {
      QuarantineJournal* j = nullptr;
      const DWORD opened = QuarantineJournal::Open(&g, u"", token, &j);
      result = opened == QUARANTINE_RESTART_NEEDED || opened == QUARANTINE_READ_ONLY ? ERROR_SUCCESS
                                                                                     : opened;
      if (j) {
        if (!result) {
          recorded = FirstFilePath(j);
          // Only the journal's user (or an administrator) may take its
          // items anywhere but back to their places.
          if (!into.empty() && !MayTakeItems(j, token)) {
            applog_write(3, kWho, "restore of %s into a folder refused for this caller",
                         vyk::u8(text).c_str());
            result = ERROR_ACCESS_DENIED;
          } else {
            result = QuarantineJournal::Undo(j, into.empty() ? nullptr : into.c_str());
          }
        }
        QuarantineJournal::Close(j);
      }
    }
    results->push_back(int32_t(result));
    if (parsed) {
      std::u16string restored = recorded;
      if (!into.empty()) {
        std::u16string f = into;
        if (!f.empty() && f.back() == u'\\') f.pop_back();
        restored = strutil::utf16_upper(win::get_device_path(f + u"\\" + LastComponent(recorded)));
      }
      if (result == ERROR_SUCCESS && exclude && !restored.empty() && target)
        target(restored, token);
    }
    PostProgress(progress, kProgressRestore, n, i + 1, vyk::u16(std::to_string(int32_t(result))),
                 100, text);
  }
  CloseToken(token);
  return true;
}

bool QuarantineImpl::CleanQuarantine(const std::vector<std::u16string>& guids) {
  ServiceThreadScope scope;
  HANDLE token = OpenCallerToken();
  for (const std::u16string& text : guids) {
    GUID g{};
    if (UuidFromStringW(text.c_str(), &g) != RPC_S_OK) continue;
    QuarantineJournal* j = nullptr;
    QuarantineJournal::Open(&g, u"", token, &j);
    if (!j) continue;
    QuarantineJournal::MarkDiscarded(j);
    QuarantineJournal::Close(j);
  }
  CloseToken(token);
  return true;
}
