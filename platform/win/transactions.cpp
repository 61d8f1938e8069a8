#include "platform/win/transactions.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"

namespace vyk::win {
namespace {

BOOL fail(DWORD e) {
  ::SetLastError(e);
  return FALSE;
}
BOOL done(DWORD e) {
  ::SetLastError(e);
  return e ? FALSE : TRUE;
}

// The host path of a Windows path whose every component below its volume's
// root is no link (the last one may be missing). ERROR_STOPPED_ON_SYMLINK
// for a link on the way; with last_no_link, for a link at the name itself.
// What the walk saw of the item: its lstat and whether it and its folder are
// there (parent false: not known).
// With kWalkLastAsSpelt (walk_flags), a last name missing as spelt is left
// so (last_as_spelt, the walk kept in *walk) for the caller to finish.
struct Seen {
  struct ::stat st {};
  bool exists = false;
  bool parent = false;
  bool last_as_spelt = false;
};
DWORD host_without_links(PCWSTR path, bool last_no_link, std::string* host, Seen* seen = nullptr,
                         DWORD walk_flags = 0, HostWalk* walk = nullptr) {
  if (!path) return ERROR_INVALID_PARAMETER;
  std::u16string_view p(path);
  if (!p.empty() && ((p.size() >= 2 && p[1] == u':') || p[0] == u'\\')) {
    // A Windows path: one walk finds the names and the links among them.
    ::SetLastError(ERROR_SUCCESS);
    auto w = walk_host_path(p, kMapAnyLetter | walk_flags);
    if (!w) {
      DWORD e = ::GetLastError();
      return e ? e : ERROR_PATH_NOT_FOUND;
    }
    if (seen) seen->last_as_spelt = w->last_as_spelt;
    if (walk) *walk = *w;
    *host = std::move(w->path);
    // Names past the first missing one were not looked at: nothing there.
    if (w->first_link < w->names && (last_no_link || w->first_link + 1 < w->names))
      return ERROR_STOPPED_ON_SYMLINK;
    if (seen) {
      seen->st = w->last;
      seen->exists = w->first_missing == w->names;
      seen->parent = w->names > 0 && w->first_missing + 1 >= w->names;
    }
    return ERROR_SUCCESS;
  }
  DWORD e = ERROR_SUCCESS;
  *host = host_file_path(path, &e);
  if (e) return e;
  for (size_t pos = host->find('/', 1);; pos = host->find('/', pos + 1)) {
    const bool last = pos == std::string::npos;
    if (last && !last_no_link) break;
    const std::string part = last ? *host : host->substr(0, pos);
    if (!part.empty() && part.size() > 1) {
      struct ::stat pst {};
      DWORD le = file_env().lstat(part, &pst);
      if (le == ERROR_SUCCESS && S_ISLNK(pst.st_mode)) return ERROR_STOPPED_ON_SYMLINK;
      if (le != ERROR_SUCCESS) break;  // the rest does not exist yet
    }
    if (last) break;
  }
  if (seen) seen->exists = file_env().lstat(*host, &seen->st) == ERROR_SUCCESS;
  return ERROR_SUCCESS;
}

std::string parent_of(const std::string& host) {
  size_t slash = host.find_last_of('/');
  return slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : host.substr(0, slash);
}

std::atomic<uint64_t> g_next_staging{1};
std::mutex g_live_mu;
std::unordered_set<std::string>& live_staging() {  // guarded by g_live_mu
  static std::unordered_set<std::string> s;
  return s;
}

// Every staged write takes the next number once its file is closed; a flush
// of a file system records the last number given before it began, so a
// staged file numbered at or below it is on the disk already.
std::atomic<uint64_t> g_write_seq{0};
std::mutex g_flushed_mu;
std::map<dev_t, uint64_t>& flushed_upto() {  // guarded by g_flushed_mu
  static std::map<dev_t, uint64_t> m;
  return m;
}
bool flushed(dev_t dev, uint64_t seq) {
  std::lock_guard<std::mutex> g(g_flushed_mu);
  auto it = flushed_upto().find(dev);
  return it != flushed_upto().end() && seq <= it->second;
}
void note_flushed(dev_t dev, uint64_t upto) {
  std::lock_guard<std::mutex> g(g_flushed_mu);
  uint64_t& v = flushed_upto()[dev];
  v = std::max(v, upto);
}

// Removes the staging files and folders of the folder that no live
// transaction owns: a crash left them.
// *others: the folder's other names.
void remove_left_staging(const std::string& folder, std::vector<std::string>* others = nullptr) {
  std::vector<std::string> names;
  if (file_env().list(folder, &names) != ERROR_SUCCESS) return;
  const size_t plen = std::strlen(kStagingPrefix);
  for (std::string& n : names) {
    if (n.compare(0, plen, kStagingPrefix) != 0) {
      if (others) others->push_back(std::move(n));
      continue;
    }
    const std::string full = folder + "/" + n;
    const long pid = std::strtol(n.c_str() + plen, nullptr, 10);
    {
      std::lock_guard<std::mutex> g(g_live_mu);
      if (live_staging().count(full)) continue;
    }
    if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) continue;
    remove_host_tree(full);
  }
}

// Pairs of devices (source, target folder) between which the host copies
// no data itself: their copies go through a buffer from the start.
std::mutex g_no_copy_range_mu;
std::set<std::pair<dev_t, dev_t>>& no_copy_range() {  // guarded by g_no_copy_range_mu
  static std::set<std::pair<dev_t, dev_t>> s;
  return s;
}

// Copies the open source into a new file at dest (never through a link),
// with the progress routine; the file is flushed when asked. dest_device:
// the device of dest's folder, 0 when not known.
// *written_device: the device the file went to.
DWORD copy_into(int in, const struct ::stat& st, const std::string& dest, dev_t dest_device,
                bool exclusive, bool flush, LPPROGRESS_ROUTINE progress, LPVOID data, BOOL* cancel,
                HANDLE src_handle, dev_t* written_device = nullptr) {
  int out = -1;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_TRUNC | O_CLOEXEC;
  if (exclusive) flags |= O_EXCL;
  DWORD e = file_env().open(dest, flags, st.st_mode & 07777, &out);
  if (e) return e;
  // The source's owner where the process may give it (refused otherwise),
  // then its mode (which a change of owner may have cut), each only where
  // the new file has another (a status call costs less than a change).
  struct ::stat ost {};
  const bool known = file_env().stat(out, &ost) == ERROR_SUCCESS;
  if (!dest_device && known) dest_device = ost.st_dev;
  if (written_device) *written_device = dest_device;
  bool chowned = false;
  if (!known || ost.st_uid != st.st_uid || ost.st_gid != st.st_gid)
    chowned = ::fchown(out, st.st_uid, st.st_gid) == 0;
  if (!known || chowned || (ost.st_mode & 07777) != (st.st_mode & 07777))
    ::fchmod(out, st.st_mode & 07777);
  std::unique_ptr<char[]> buf;
  LARGE_INTEGER total{}, moved{};
  total.QuadPart = st.st_size;
  uint64_t offset = 0;
  auto ask = [&](DWORD reason) {
    if (cancel && *cancel) return ERROR_REQUEST_ABORTED;
    if (!progress) return DWORD(ERROR_SUCCESS);
    moved.QuadPart = static_cast<int64_t>(offset);
    DWORD r = progress(total, moved, total, moved, 1, reason, src_handle, nullptr, data);
    if (r == PROGRESS_CANCEL || r == PROGRESS_STOP) return ERROR_REQUEST_ABORTED;
    if (r == PROGRESS_QUIET) progress = nullptr;
    return DWORD(ERROR_SUCCESS);
  };
  e = ask(CALLBACK_STREAM_SWITCH);
  // Up to the size the source had when it was opened (its times go with
  // it); a file that tells no size is read to its end. The host copies the
  // data itself where it can (one call for a small file).
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const std::pair<dev_t, dev_t> devices{st.st_dev, dest_device};
  bool in_kernel = size > 0;
  if (in_kernel && dest_device) {
    std::lock_guard<std::mutex> g(g_no_copy_range_mu);
    in_kernel = !no_copy_range().count(devices);
  }
  constexpr size_t kChunk = size_t(1) << 20;
  while (!e && (size == 0 || offset < size)) {
    size_t got = 0, put = 0;
    const size_t want =
        size ? static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset)) : kChunk;
    if (in_kernel) {
      e = file_env().copy_range(in, offset, out, want, &got);
      if (e == ERROR_NOT_SUPPORTED && got == 0) {
        in_kernel = false;
        e = ERROR_SUCCESS;
        if (dest_device) {
          std::lock_guard<std::mutex> g(g_no_copy_range_mu);
          no_copy_range().insert(devices);
        }
        continue;
      }
      if (e) break;
    } else {
      if (!buf) buf.reset(new char[kChunk]);
      if ((e = file_env().pread(in, buf.get(), want, offset, &got))) break;
      if (got && (e = file_env().write(out, buf.get(), got, &put))) break;
    }
    if (got == 0) break;
    offset += got;
    e = ask(CALLBACK_CHUNK_FINISHED);
  }
  if (!e) {
    timespec t[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, t);
    if (flush) e = file_env().sync(out);
  }
  file_env().close(out);
  if (e) file_env().unlink(dest);
  return e;
}

DWORD open_source(PCWSTR existing, int* in, struct ::stat* st) {
  std::string src;
  DWORD e = ERROR_SUCCESS;
  // Most sources are named as on disk with no link anywhere on the way: one
  // open, refused by the host for a link. Anything else takes the walk.
  std::u16string_view p(existing ? existing : u"");
  std::optional<std::string> spelt;
  if ((p.size() >= 2 && p[1] == u':') || (!p.empty() && p[0] == u'\\'))
    spelt = spelt_host_path(p, kMapAnyLetter);
  if (!spelt ||
      file_env().open_no_links(*spelt, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, in) != ERROR_SUCCESS) {
    if ((e = host_without_links(existing, true, &src))) return e;
    if ((e = file_env().open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, in))) return e;
  }
  if ((e = file_env().stat(*in, st))) {
    file_env().close(*in);
    return e;
  }
  if (!S_ISREG(st->st_mode)) {
    file_env().close(*in);
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// The process id, asked once (and again in a forked child).
pid_t g_pid = 0;
pid_t own_pid() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_pid = ::getpid();
    ::pthread_atfork(nullptr, nullptr, [] { g_pid = ::getpid(); });
  });
  return g_pid;
}

std::string new_staging_name(const std::string& folder) {
  return folder + "/" + kStagingPrefix + std::to_string(own_pid()) + "." +
         std::to_string(g_next_staging++);
}

// The folded form of a Windows path and the split of its last name, for the
// folders a transaction stages whole; false for a path that is not plain
// (another separator, a stream, "." or ".."), which takes the full walk.
bool plain_split(std::u16string_view path, std::u16string* folder_key, std::u16string_view* name) {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  const size_t cut = path.rfind(u'\\');
  if (cut == std::u16string_view::npos || cut == 0) return false;
  *name = path.substr(cut + 1);
  if (name->empty() || *name == u"." || *name == u"..") return false;
  for (char16_t c : path)
    if (c == u'/' || c == 0) return false;
  for (char16_t c : *name)
    if (c == u':') return false;
  *folder_key = vyk::u16_upcase(path.substr(0, cut));
  return true;
}
// A name compared without case.
std::string name_key(std::string_view name) {
  bool plain = true;
  for (char c : name) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (!plain) return vyk::u8(vyk::u16_upcase(vyk::u16(name)));
  std::string key(name);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return key;
}
std::u16string path_key(std::u16string_view path) {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return vyk::u16_upcase(path);
}

class Transaction final : public HandleObject {
 public:
  enum Kind {
    kRename,     // a staged file over its target
    kRenameDir,  // a new folder staged whole under its name
    kInTree,     // a file written in such a folder (flushed before the rename)
    kUnlink,
    kRmdir,
    kAttributes,
    kNone  // replaced by a later copy
  };
  struct Op {
    Kind kind;
    std::string path;     // the target
    std::string staging;  // kRename, kRenameDir
    DWORD attributes = 0;
    std::u16string win;  // kAttributes: the Windows path
    uint64_t seq = 0;    // kRename, kInTree: the write's number
    dev_t dev = 0;       // and its device
  };
  // A folder made inside a staged folder: its host path there.
  struct Folder {
    std::string host;
    dev_t dev = 0;
  };

  ~Transaction() override { discard(); }

  // An existing folder a copy of this transaction walked to: its host path
  // and its names as listed then, by name_key.
  struct Known {
    std::string host;
    dev_t dev = 0;
    std::unordered_map<std::string, std::string> names;
  };

  void use_folder(const std::string& folder) {
    if (cleaned_.insert(folder).second) remove_left_staging(folder);
  }
  const Known* known(const std::u16string& key) const {
    auto it = known_.find(key);
    return it == known_.end() ? nullptr : &it->second;
  }
  // Lists the folder once (removing what a crash left), so that further
  // copies into it need no walk and no search without case.
  void know(std::u16string key, const std::string& host, dev_t dev) {
    if (known_.count(key)) return;
    Known k{host, dev, {}};
    std::vector<std::string> names;
    cleaned_.insert(host);
    remove_left_staging(host, &names);
    for (std::string& n : names) k.names.emplace(name_key(n), std::move(n));
    known_.emplace(std::move(key), std::move(k));
  }

  std::string stage(const std::string& target) {
    std::string s = new_staging_name(parent_of(target));
    std::lock_guard<std::mutex> g(g_live_mu);
    live_staging().insert(s);
    return s;
  }

  void add(Op op) {
    if (op.kind == kRename || op.kind == kInTree) {
      // A later copy to the same target, its name spelt in any case,
      // replaces the earlier one and keeps its name.
      auto [it, fresh] = renames_.try_emplace(key_of(op.path), ops_.size());
      if (!fresh) {
        Op& old = ops_[it->second];
        if (old.kind == kRename) drop_staging(old.staging);
        old.kind = kNone;
        op.path = old.path;
        it->second = ops_.size();
      }
    }
    ops_.push_back(std::move(op));
  }
  bool staged(const std::string& target) const { return renames_.count(key_of(target)) != 0; }
  // The target an earlier copy wrote under another case, else target.
  std::string spelling_of(const std::string& target) const {
    auto it = renames_.find(key_of(target));
    return it == renames_.end() ? target : ops_[it->second].path;
  }

  const Folder* folder(const std::u16string& key) const {
    auto it = folders_.find(key);
    return it == folders_.end() ? nullptr : &it->second;
  }
  void add_folder(std::u16string key, Folder f) {
    folder_names_.insert(key_of(f.host));
    folders_.emplace(std::move(key), std::move(f));
  }
  bool folder_named(const std::string& host) const {
    return folder_names_.count(key_of(host)) != 0;
  }
  void created(const std::string& folder) { created_.push_back(folder); }

  DWORD commit() {
    if (!active_) return ERROR_TRANSACTION_NOT_ACTIVE;
    active_ = false;
    // The staged data reaches the disk before any rename: one flush of the
    // file system for the whole transaction, none where a flush that began
    // after the last write has been made already.
    DWORD first = flush_staged();
    for (Op& o : ops_) {
      if (first) break;
      switch (o.kind) {
        case kRename:
        case kRenameDir: {
          // A folder that took the target's place refuses the rename; a new
          // folder never replaces what took its name meanwhile.
          first = file_env().rename(o.staging, o.path, o.kind == kRename);
          if (first == ERROR_DIRECTORY || first == ERROR_ALREADY_EXISTS)
            first = ERROR_ACCESS_DENIED;
          if (!first) {
            drop_live(o.staging);
            o.staging.clear();
          }
          break;
        }
        case kUnlink: {
          DWORD e = file_env().unlink(o.path);
          if (e && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) first = e;
          break;
        }
        case kRmdir: {
          DWORD e = file_env().rmdir(o.path);
          if (e && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) first = e;
          break;
        }
        case kInTree:
        case kNone:
          break;
        case kAttributes:
          if (!::SetFileAttributesW(o.win.c_str(), o.attributes) &&
              ::GetLastError() != ERROR_FILE_NOT_FOUND)
            first = ::GetLastError();
          break;
      }
    }
    // The renames and removals reach the disk with the next flush of the
    // file system (the caller's flush_volume).
    drop_all_staging();
    clear();
    return first;
  }

  DWORD rollback() {
    if (!active_) return ERROR_TRANSACTION_NOT_ACTIVE;
    discard();
    return ERROR_SUCCESS;
  }

  bool active() const { return active_; }

 protected:
  void on_last_handle_closed() override { discard(); }

 private:
  // Flushes the file systems of the staged files: one syncfs for each, else
  // each file's own flush.
  DWORD flush_staged() {
    std::map<dev_t, std::vector<const Op*>> due;
    for (const Op& o : ops_)
      if ((o.kind == kRename || o.kind == kInTree) && !(o.dev && flushed(o.dev, o.seq)))
        due[o.dev].push_back(&o);
    for (auto& [dev, staged] : due) {
      auto name = [](const Op* o) -> const std::string& {
        return o->kind == kRename ? o->staging : o->path;
      };
      int fd = -1;
      if (DWORD e = file_env().open(name(staged.front()), O_RDONLY | O_CLOEXEC, 0, &fd)) return e;
      const uint64_t upto = g_write_seq.load();
      DWORD e = ERROR_SUCCESS;
      if (staged.size() > 1 && file_env().sync_fs(fd) == ERROR_SUCCESS) {
        if (dev) note_flushed(dev, upto);
      } else {
        for (const Op* o : staged) {
          int f = -1;
          if ((e = file_env().open(name(o), O_RDONLY | O_CLOEXEC, 0, &f))) break;
          e = file_env().sync(f);
          file_env().close(f);
          if (e) break;
        }
      }
      file_env().close(fd);
      if (e) return e;
    }
    return ERROR_SUCCESS;
  }
  // A staged target's key: its folder as on disk, its name without case.
  static std::string key_of(const std::string& target) {
    const size_t cut = target.find_last_of('/') + 1;
    return target.substr(0, cut) + name_key(std::string_view(target).substr(cut));
  }
  void drop_all_staging() {
    for (Op& o : ops_) {
      if (o.staging.empty()) continue;
      if (o.kind == kRenameDir) {
        remove_host_tree(o.staging);
        drop_live(o.staging);
      } else if (o.kind == kRename) {
        drop_staging(o.staging);
      }
    }
  }
  void clear() {
    ops_.clear();
    renames_.clear();
    folders_.clear();
    folder_names_.clear();
    created_.clear();
  }
  void discard() {
    if (!active_) return;
    active_ = false;
    drop_all_staging();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) file_env().rmdir(*it);
    clear();
  }
  static void drop_live(const std::string& s) {
    std::lock_guard<std::mutex> g(g_live_mu);
    live_staging().erase(s);
  }
  static void drop_staging(const std::string& s) {
    file_env().unlink(s);
    drop_live(s);
  }

  bool active_ = true;
  std::vector<Op> ops_;
  std::unordered_map<std::string, size_t> renames_;  // target -> its copy in ops_
  std::unordered_map<std::u16string, Folder>
      folders_;                                   // path_key of a staged folder's Windows path
  std::unordered_set<std::string> folder_names_;  // their host paths, by key_of
  std::vector<std::string> created_;              // folders made in place
  std::set<std::string> cleaned_;
  std::unordered_map<std::u16string, Known> known_;  // by path_key
};

Transaction* tx_of(HANDLE h, ObjectRef& holder) {
  Transaction* t = resolve_as<Transaction>(h, holder);
  if (!t) ::SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

}  // namespace
}  // namespace vyk::win

using vyk::win::ObjectRef;
using vyk::win::Transaction;

BOOL GetFileAttributesExW(PCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  using namespace vyk::win;
  if (level != GetFileExInfoStandard || !info) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = ERROR_SUCCESS;
  std::string host = path ? host_file_path(path, &e) : (e = ERROR_INVALID_PARAMETER, std::string());
  if (e) return fail(e);
  struct ::stat st {};
  if ((e = file_env().lstat(host, &st))) return fail(e);
  // The attribute bits as GetFileAttributesW reads them, from the one
  // host path (NTFS keeps its own; elsewhere the type and the write bit).
  DWORD a = 0;
  std::vector<uint8_t> bits;
  if (S_ISLNK(st.st_mode)) {
    a = FILE_ATTRIBUTE_REPARSE_POINT;
  } else if (file_env().get_xattr_at(host, "system.ntfs_attrib", &bits) == ERROR_SUCCESS &&
             bits.size() == 4) {
    a = DWORD(bits[0]) | DWORD(bits[1]) << 8 | DWORD(bits[2]) << 16 | DWORD(bits[3]) << 24;
    if (!a) a = FILE_ATTRIBUTE_NORMAL;
  } else {
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    if (!a) a = FILE_ATTRIBUTE_NORMAL;
  }
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = a;
  d->ftCreationTime = vyk::filetime_from_ticks(vyk::ticks_from_timespec(st.st_ctim));
  d->ftLastAccessTime = vyk::filetime_from_ticks(vyk::ticks_from_timespec(st.st_atim));
  d->ftLastWriteTime = vyk::filetime_from_ticks(vyk::ticks_from_timespec(st.st_mtim));
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  return done(ERROR_SUCCESS);
}

BOOL CopyFileExW(PCWSTR existing, PCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID data,
                 BOOL* cancel, DWORD flags) {
  using namespace vyk::win;
  DriveTableSnapshot once;  // one reading for both paths
  std::string dest;
  Seen seen;
  HostWalk walk;
  DWORD e = host_without_links(target, true, &dest, &seen, 0, &walk);
  if (e) return fail(e);
  if (seen.exists && (flags & COPY_FILE_FAIL_IF_EXISTS)) return fail(ERROR_FILE_EXISTS);
  if (seen.exists && S_ISDIR(seen.st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  int in = -1;
  struct ::stat st {};
  if ((e = open_source(existing, &in, &st))) return fail(e);
  // Written beside the target and renamed over it: an existing target is
  // never left half written.
  const std::string staging = new_staging_name(parent_of(dest));
  e = copy_into(in, st, staging, walk.have_folder ? walk.folder.st_dev : 0, true, true, progress,
                data, cancel, nullptr);
  file_env().close(in);
  if (!e && (e = file_env().rename(staging, dest, !(flags & COPY_FILE_FAIL_IF_EXISTS))))
    file_env().unlink(staging);
  return done(e);
}

namespace vyk::win {
namespace {
// A folder at host with the mode and owner of the template folder (when one
// is given and the process may give them), else 0700.
DWORD make_folder(PCWSTR template_folder, const std::string& host) {
  mode_t mode = 0700;
  struct ::stat tst {};
  bool have_template = false;
  if (template_folder) {
    DWORD e = ERROR_SUCCESS;
    std::string t = host_file_path(template_folder, &e);
    if (!e && ::stat(t.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode)) {
      mode = tst.st_mode & 07777;
      have_template = true;
    }
  }
  if (DWORD e = file_env().mkdir(host, mode)) return e;
  if (have_template) {
    if (::geteuid() == 0) (void)!::lchown(host.c_str(), tst.st_uid, tst.st_gid);
    file_env().chmod(host, mode);
  }
  return ERROR_SUCCESS;
}
}  // namespace
}  // namespace vyk::win

BOOL CreateDirectoryExW(PCWSTR template_folder, PCWSTR path, LPSECURITY_ATTRIBUTES) {
  using namespace vyk::win;
  std::string host;
  DWORD e = host_without_links(path, true, &host);
  if (e) return fail(e);
  return done(make_folder(template_folder, host));
}

HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES, GUID*, DWORD, DWORD, DWORD, DWORD, PWSTR) {
  ::SetLastError(ERROR_SUCCESS);
  return vyk::win::publish(new Transaction());
}

BOOL CommitTransaction(HANDLE transaction) {
  ObjectRef holder;
  Transaction* t = vyk::win::tx_of(transaction, holder);
  if (!t) return FALSE;
  return vyk::win::done(t->commit());
}

BOOL RollbackTransaction(HANDLE transaction) {
  ObjectRef holder;
  Transaction* t = vyk::win::tx_of(transaction, holder);
  if (!t) return FALSE;
  return vyk::win::done(t->rollback());
}

BOOL CopyFileTransactedW(PCWSTR existing, PCWSTR target, LPPROGRESS_ROUTINE progress, LPVOID data,
                         BOOL* cancel, DWORD flags, HANDLE transaction) {
  using namespace vyk::win;
  ObjectRef holder;
  Transaction* t = tx_of(transaction, holder);
  if (!t) return FALSE;
  if (!t->active()) return fail(ERROR_TRANSACTION_NOT_ACTIVE);
  DriveTableSnapshot once;  // one reading for both paths
  std::u16string folder_key;
  std::u16string_view name;
  if (target && plain_split(target, &folder_key, &name)) {
    if (const Transaction::Folder* f = t->folder(folder_key)) {
      // A folder staged whole: nothing else is there, and nobody else sees
      // it until the commit; the file goes in under its own name.
      std::string dest = f->host + "/" + vyk::u8(name);
      if (t->folder_named(dest)) return fail(ERROR_ACCESS_DENIED);
      const bool again = t->staged(dest);
      if (again && (flags & COPY_FILE_FAIL_IF_EXISTS)) return fail(ERROR_FILE_EXISTS);
      dest = t->spelling_of(dest);
      int in = -1;
      struct ::stat st {};
      DWORD e = open_source(existing, &in, &st);
      if (e) return fail(e);
      e = copy_into(in, st, dest, f->dev, !again, false, progress, data, cancel, nullptr);
      file_env().close(in);
      if (e) return fail(e);
      t->add({Transaction::kInTree, dest, {}, 0, {}, ++g_write_seq, f->dev});
      return done(ERROR_SUCCESS);
    }
  }
  std::string dest;
  Seen seen;
  dev_t folder_device = 0;
  DWORD e = ERROR_SUCCESS;
  const Transaction::Known* k = folder_key.empty() ? nullptr : t->known(folder_key);
  if (k) {
    // A folder walked to before in this transaction: its names as listed
    // give the spelling and what is there. A name that came after the
    // listing is looked at only where it must not be replaced; else the
    // commit's rename replaces a file or a link itself (never writing
    // through it) and fails on a folder.
    const std::string spelt = vyk::u8(name);
    auto it = k->names.find(name_key(spelt));
    dest = k->host + "/" + (it == k->names.end() ? spelt : it->second);
    if (it != k->names.end() || (flags & COPY_FILE_FAIL_IF_EXISTS)) {
      e = file_env().lstat(dest, &seen.st);
      if (e && e != ERROR_FILE_NOT_FOUND) return fail(e);
      seen.exists = !e;
      if (seen.exists && S_ISLNK(seen.st.st_mode)) return fail(ERROR_STOPPED_ON_SYMLINK);
    }
    seen.parent = true;
    folder_device = k->dev;
  } else {
    HostWalk walk;
    if ((e = host_without_links(target, true, &dest, &seen, kWalkLastAsSpelt, &walk)))
      return fail(e);
    if (seen.last_as_spelt) {
      finish_last_name(&walk);
      if (walk.first_link < walk.names) return fail(ERROR_STOPPED_ON_SYMLINK);
      dest = walk.path;
      seen.exists = walk.first_missing == walk.names;
      if (seen.exists) seen.st = walk.last;
    }
    folder_device = walk.have_folder ? walk.folder.st_dev : 0;
  }
  const bool exists = seen.exists || t->staged(dest);
  if (exists && (flags & COPY_FILE_FAIL_IF_EXISTS)) return fail(ERROR_FILE_EXISTS);
  if (seen.exists && S_ISDIR(seen.st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  struct ::stat pst {};
  if (!seen.parent && (e = file_env().lstat(parent_of(dest), &pst)))
    return fail(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
  int in = -1;
  struct ::stat st {};
  if ((e = open_source(existing, &in, &st))) return fail(e);
  if (!k && !folder_key.empty()) t->know(folder_key, parent_of(dest), folder_device);
  t->use_folder(parent_of(dest));
  const std::string staging = t->stage(dest);
  // Flushed at the commit, all at once.
  dev_t dev = 0;
  e = copy_into(in, st, staging, folder_device, true, false, progress, data, cancel, nullptr, &dev);
  file_env().close(in);
  if (e) {
    std::lock_guard<std::mutex> g(g_live_mu);
    live_staging().erase(staging);
    return fail(e);
  }
  t->add({Transaction::kRename, dest, staging, 0, {}, ++g_write_seq, dev});
  return done(ERROR_SUCCESS);
}

BOOL DeleteFileTransactedW(PCWSTR path, HANDLE transaction) {
  using namespace vyk::win;
  ObjectRef holder;
  Transaction* t = tx_of(transaction, holder);
  if (!t) return FALSE;
  if (!t->active()) return fail(ERROR_TRANSACTION_NOT_ACTIVE);
  std::string host;
  DWORD e = host_without_links(path, false, &host);
  if (e) return fail(e);
  struct ::stat st {};
  if ((e = file_env().lstat(host, &st))) return fail(e);
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  t->use_folder(parent_of(host));
  t->add({Transaction::kUnlink, host, {}, 0, {}});
  return done(ERROR_SUCCESS);
}

BOOL CreateDirectoryTransactedW(PCWSTR template_folder, PCWSTR path, LPSECURITY_ATTRIBUTES,
                                HANDLE transaction) {
  using namespace vyk::win;
  ObjectRef holder;
  Transaction* t = tx_of(transaction, holder);
  if (!t) return FALSE;
  if (!t->active()) return fail(ERROR_TRANSACTION_NOT_ACTIVE);
  std::u16string folder_key;
  std::u16string_view name;
  const bool plain = path && plain_split(path, &folder_key, &name);
  if (plain) {
    if (const Transaction::Folder* f = t->folder(folder_key)) {
      // Inside a folder staged whole: made under its own name.
      const std::string host = f->host + "/" + vyk::u8(name);
      if (t->folder_named(host) || t->staged(host)) return fail(ERROR_ALREADY_EXISTS);
      if (DWORD e = make_folder(template_folder, host)) return fail(e);
      t->add_folder(path_key(path), {host, f->dev});
      return done(ERROR_SUCCESS);
    }
  }
  std::string host;
  Seen seen;
  DWORD e = host_without_links(path, true, &host, &seen);
  if (e) return fail(e);
  if (seen.exists) return fail(ERROR_ALREADY_EXISTS);
  struct ::stat pst {};
  if ((e = file_env().lstat(parent_of(host), &pst)))
    return fail(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
  if (!plain) {
    // Made at once (later calls could not find it staged), and removed
    // again by a rollback.
    if ((e = make_folder(template_folder, host))) return fail(e);
    t->created(host);
    return done(ERROR_SUCCESS);
  }
  // A new folder is made whole under a staging name and takes its own with
  // one rename at the commit: until then nobody sees it or its contents.
  t->use_folder(parent_of(host));
  const std::string staging = t->stage(host);
  if ((e = make_folder(template_folder, staging))) {
    std::lock_guard<std::mutex> g(g_live_mu);
    live_staging().erase(staging);
    return fail(e);
  }
  t->add({Transaction::kRenameDir, host, staging, 0, {}, 0, pst.st_dev});
  t->add_folder(path_key(path), {staging, pst.st_dev});
  return done(ERROR_SUCCESS);
}

BOOL RemoveDirectoryTransactedW(PCWSTR path, HANDLE transaction) {
  using namespace vyk::win;
  ObjectRef holder;
  Transaction* t = tx_of(transaction, holder);
  if (!t) return FALSE;
  if (!t->active()) return fail(ERROR_TRANSACTION_NOT_ACTIVE);
  std::string host;
  DWORD e = host_without_links(path, true, &host);
  if (e) return fail(e);
  struct ::stat st {};
  if ((e = file_env().lstat(host, &st)))
    return fail(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  t->use_folder(host);
  t->add({Transaction::kRmdir, host, {}, 0, {}});
  return done(ERROR_SUCCESS);
}

BOOL SetFileAttributesTransactedW(PCWSTR path, DWORD attributes, HANDLE transaction) {
  using namespace vyk::win;
  ObjectRef holder;
  Transaction* t = tx_of(transaction, holder);
  if (!t) return FALSE;
  if (!t->active()) return fail(ERROR_TRANSACTION_NOT_ACTIVE);
  std::string host;
  DWORD e = host_without_links(path, true, &host);
  if (e) return fail(e);
  struct ::stat st {};
  if ((e = file_env().lstat(host, &st))) return fail(e);
  t->add({Transaction::kAttributes, host, {}, attributes, path});
  return done(ERROR_SUCCESS);
}
