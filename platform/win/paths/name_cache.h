// The names of large folders the path mapper has listed, kept exact by
// inotify so that a name missing as spelt is found without case without
// listing the folder again (a folder being filled with new files would
// otherwise be listed once for every file).
//
// A folder's names are read after its watch is in place, and every change
// reported before a lookup is applied before it answers: a change that
// completed before the lookup began is always seen. A folder is known by its
// device and inode, so a path that comes to name another folder starts
// afresh. A lost event (queue overflow) drops everything; a forked child
// never reads its parent's queue and starts its own.
#pragma once
#include <sys/stat.h>

#include <optional>
#include <string>

namespace vyk::win {

enum class NameLookup { kFound, kNone, kUnknown /* not cached: list the folder */ };

// The least name in the folder equal to n without case, when the folder's
// names are kept. st is the folder's lstat, taken by the caller just before
// (a directory, not a link to one).
NameLookup cached_name_without_case(const std::string& folder, const struct ::stat& st,
                                    const std::u16string& n, std::string* name);

// After the caller listed the folder itself and found it large: keeps its
// names from now on.
void remember_folder_names(const std::string& folder, const struct ::stat& st);

// Folders with fewer names than this are listed each time (cheap, and no
// watch is spent on them).
constexpr size_t kNameCacheMinNames = 64;

}  // namespace vyk::win
