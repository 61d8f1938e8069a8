#include "platform/win/paths/name_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/base/casefold.h"
#include "platform/base/utf.h"

namespace vyk::win {
namespace {

constexpr size_t kMaxFolders = 64;
constexpr size_t kMaxNames = 400000;  // over all folders
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

struct Key {
  dev_t dev;
  ino_t ino;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<uint64_t>()(uint64_t(k.dev) * 1000003u ^ uint64_t(k.ino));
  }
};

struct Folder {
  int wd = -1;
  size_t count = 0;
  std::unordered_map<std::u16string, std::set<std::string>>
      names;  // upper-cased -> names as on disk
  std::list<Key>::iterator lru;
};

std::u16string key_of(std::string_view name) { return vyk::u16_upcase(vyk::u16(name)); }

class Cache {
 public:
  NameLookup lookup(const std::string& path, const struct ::stat& st, const std::u16string& n,
                    std::string* out);
  void remember(const std::string& path, const struct ::stat& st);
  void forked() {
    // The queue is the parent's: never read it here (the descriptor is
    // left alone, it may already be another file's).
    fd_ = -1;
    failed_ = false;
    folders_.clear();
    by_wd_.clear();
    lru_.clear();
    total_ = 0;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    folders_.clear();
    by_wd_.clear();
    lru_.clear();
    total_ = 0;
  }
  void drop(std::unordered_map<Key, Folder, KeyHash>::iterator it, bool remove_watch) {
    if (remove_watch && it->second.wd >= 0) ::inotify_rm_watch(fd_, it->second.wd);
    by_wd_.erase(it->second.wd);
    lru_.erase(it->second.lru);
    total_ -= it->second.count;
    folders_.erase(it);
  }
  static void add(Folder& f, std::string_view name, size_t* total) {
    if (f.names[key_of(name)].emplace(name).second) ++f.count, ++*total;
  }
  static void remove(Folder& f, std::string_view name, size_t* total) {
    auto it = f.names.find(key_of(name));
    if (it == f.names.end() || !it->second.erase(std::string(name))) return;
    --f.count, --*total;
    if (it->second.empty()) f.names.erase(it);
  }
  // Applies every change reported so far; false when some were lost.
  bool drain();

  int fd_ = -1;
  bool failed_ = false;  // no inotify instance to be had: list each time
  std::unordered_map<Key, Folder, KeyHash> folders_;
  std::unordered_map<int, Key> by_wd_;
  std::list<Key> lru_;  // most recent first
  size_t total_ = 0;
};

bool Cache::drain() {
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) return false;
      auto w = by_wd_.find(ev->wd);
      if (w == by_wd_.end()) continue;  // a folder already dropped
      auto f = folders_.find(w->second);
      if (ev->mask & IN_IGNORED) {
        drop(f, false);  // the folder is gone or unmounted
        continue;
      }
      if (!ev->len) continue;
      std::string_view name(ev->name);
      if (ev->mask & (IN_CREATE | IN_MOVED_TO))
        add(f->second, name, &total_);
      else if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
        remove(f->second, name, &total_);
    }
  }
}

NameLookup Cache::lookup(const std::string&, const struct ::stat& st, const std::u16string& n,
                         std::string* out) {
  if (fd_ < 0 || folders_.empty()) return NameLookup::kUnknown;
  if (!drain()) {
    reset();
    return NameLookup::kUnknown;
  }
  auto it = folders_.find(Key{st.st_dev, st.st_ino});
  if (it == folders_.end()) return NameLookup::kUnknown;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  auto names = it->second.names.find(vyk::u16_upcase(n));
  if (names == it->second.names.end() || names->second.empty()) return NameLookup::kNone;
  *out = *names->second.begin();
  return NameLookup::kFound;
}

void Cache::remember(const std::string& path, const struct ::stat& st) {
  if (failed_) return;
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      failed_ = true;
      return;
    }
  } else if (!drain()) {
    reset();
    return;
  }
  const Key key{st.st_dev, st.st_ino};
  if (folders_.count(key)) return;
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct ::stat now {};
  if (::fstat(dir, &now) != 0 || now.st_dev != key.dev || now.st_ino != key.ino) {
    ::close(dir);
    return;
  }
  // The watch on the folder that is open, before its names are read: what
  // changes while they are read is reported and applied after them.
  const std::string self = "/proc/self/fd/" + std::to_string(dir);
  const int wd = ::inotify_add_watch(fd_, self.c_str(), kMask);
  if (wd < 0) {
    ::close(dir);
    return;
  }
  if (by_wd_.count(wd)) {  // the same folder under another key: cannot be
    ::close(dir);
    return;
  }
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    ::inotify_rm_watch(fd_, wd);
    return;
  }
  Folder f;
  f.wd = wd;
  size_t total = 0;
  bool whole = true;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      whole = errno == 0;
      break;
    }
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    add(f, e->d_name, &total);
  }
  ::closedir(d);
  if (!whole || f.count > kMaxNames) {
    ::inotify_rm_watch(fd_, wd);
    return;
  }
  while (!folders_.empty() && (folders_.size() >= kMaxFolders || total_ + f.count > kMaxNames))
    drop(folders_.find(lru_.back()), true);
  lru_.push_front(key);
  f.lru = lru_.begin();
  total_ += f.count;
  by_wd_[wd] = key;
  folders_.emplace(key, std::move(f));
}

std::mutex g_mu;  // guards g_cache
Cache g_cache;

std::once_flag g_atfork;

void lock_cache(std::unique_lock<std::mutex>* g) {
  // The lock is held across a fork, so the child's copy is whole; the
  // forking thread is the child's only one and gives it back.
  std::call_once(g_atfork, [] {
    ::pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); },
                     [] {
                       g_mu.unlock();
                       g_cache.forked();
                     });
  });
  *g = std::unique_lock<std::mutex>(g_mu);
}

}  // namespace

NameLookup cached_name_without_case(const std::string& folder, const struct ::stat& st,
                                    const std::u16string& n, std::string* name) {
  std::unique_lock<std::mutex> g;
  lock_cache(&g);
  return g_cache.lookup(folder, st, n, name);
}

void remember_folder_names(const std::string& folder, const struct ::stat& st) {
  std::unique_lock<std::mutex> g;
  lock_cache(&g);
  g_cache.remember(folder, st);
}

}  // namespace vyk::win
