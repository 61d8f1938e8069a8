// The one file API of user-mode code. Paths are Windows-form ("C:\x",
// "\??\C:\x", ...) and reach the host only through the path mapper
// (paths/paths.h); errors are Win32 codes (GetLastError).
//
// CreateFileW, ReadFile, WriteFile, SetFilePointerEx and CloseHandle are the
// ones of device/device.h: a path that names no device opens a file here,
// and the device calls hand a file's handle to this layer.
//
// Every host call below the API goes through a FileEnv, which tests replace
// (set_file_env) to make any call fail: the seam for I/O-failure tests.
#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/filetime.h"
#include "platform/base/wintypes.h"
#include "platform/win/sync/handle.h"

// CreateFileW's flag for a name that may be a link (see create_file).
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

namespace vyk::win {

// The host calls of the file API, each answering ERROR_SUCCESS or the Win32
// code of its failure. The default environment makes the system calls
// (EINTR retried, short transfers completed).
class FileEnv {
 public:
  virtual ~FileEnv() = default;
  virtual DWORD open(const std::string& host, int flags, mode_t mode, int* fd);
  // open, refused when any name on the way is a symbolic link (one call);
  // ERROR_NOT_SUPPORTED where the host cannot tell in one call.
  virtual DWORD open_no_links(const std::string& host, int flags, mode_t mode, int* fd);
  virtual DWORD read(int fd, void* buffer, size_t size, size_t* done);
  virtual DWORD pread(int fd, void* buffer, size_t size, uint64_t offset, size_t* done);
  virtual DWORD write(int fd, const void* buffer, size_t size, size_t* done);
  // Up to size bytes of in from in_offset to out's position, copied by the
  // host (*done 0 at the end of in); ERROR_NOT_SUPPORTED where it cannot
  // copy between the two files' file systems.
  virtual DWORD copy_range(int in, uint64_t in_offset, int out, size_t size, size_t* done);
  virtual DWORD sync(int fd);
  // The whole file system of fd.
  virtual DWORD sync_fs(int fd);
  virtual DWORD truncate(int fd, uint64_t size);
  // Real allocation of the first `size` bytes (ERROR_NOT_SUPPORTED where the
  // file system has none).
  virtual DWORD allocate(int fd, uint64_t size);
  virtual DWORD seek(int fd, int64_t offset, int whence, uint64_t* position);
  virtual DWORD stat(int fd, struct ::stat* st);
  virtual DWORD close(int fd);
  virtual DWORD lstat(const std::string& host, struct ::stat* st);
  virtual DWORD chmod(const std::string& host, mode_t mode);
  virtual DWORD rename(const std::string& from, const std::string& to, bool replace);
  virtual DWORD unlink(const std::string& host);
  virtual DWORD mkdir(const std::string& host, mode_t mode);
  virtual DWORD rmdir(const std::string& host);
  // The names in a folder, without "." and "..".
  virtual DWORD list(const std::string& host, std::vector<std::string>* names);
  // Extended attributes (ntfs-3g shows named streams as "user.<name>", the
  // security descriptor as "system.ntfs_acl", the short name as
  // "system.ntfs_dos_name" and the attribute bits as "system.ntfs_attrib").
  // A missing attribute gives ERROR_FILE_NOT_FOUND, a file system without
  // them ERROR_NOT_SUPPORTED.
  virtual DWORD get_xattr(int fd, const std::string& name, std::vector<uint8_t>* value);
  virtual DWORD get_xattr_at(const std::string& host, const std::string& name,
                             std::vector<uint8_t>* value);
  virtual DWORD set_xattr(int fd, const std::string& name, const void* value, size_t size);
  virtual DWORD set_xattr_at(const std::string& host, const std::string& name, const void* value,
                             size_t size);
  virtual DWORD list_xattr(int fd, std::vector<std::string>* names);
  virtual DWORD statvfs(int fd, struct ::statvfs* st);
};

// Forwards every call to `next`: derive from it and override the calls a
// test makes fail. "*next" must outlive the wrapper.
class FileEnvWrapper : public FileEnv {
 public:
  explicit FileEnvWrapper(FileEnv& next) : next_(next) {}
  DWORD open(const std::string& h, int f, mode_t m, int* fd) override {
    return next_.open(h, f, m, fd);
  }
  DWORD open_no_links(const std::string& h, int f, mode_t m, int* fd) override {
    return next_.open_no_links(h, f, m, fd);
  }
  DWORD copy_range(int in, uint64_t o, int out, size_t n, size_t* d) override {
    return next_.copy_range(in, o, out, n, d);
  }
  DWORD read(int fd, void* b, size_t n, size_t* d) override { return next_.read(fd, b, n, d); }
  DWORD pread(int fd, void* b, size_t n, uint64_t o, size_t* d) override {
    return next_.pread(fd, b, n, o, d);
  }
  DWORD write(int fd, const void* b, size_t n, size_t* d) override {
    return next_.write(fd, b, n, d);
  }
  DWORD sync(int fd) override { return next_.sync(fd); }
  DWORD sync_fs(int fd) override { return next_.sync_fs(fd); }
  DWORD truncate(int fd, uint64_t s) override { return next_.truncate(fd, s); }
  DWORD allocate(int fd, uint64_t s) override { return next_.allocate(fd, s); }
  DWORD seek(int fd, int64_t o, int w, uint64_t* p) override { return next_.seek(fd, o, w, p); }
  DWORD stat(int fd, struct ::stat* st) override { return next_.stat(fd, st); }
  DWORD close(int fd) override { return next_.close(fd); }
  DWORD lstat(const std::string& h, struct ::stat* st) override { return next_.lstat(h, st); }
  DWORD chmod(const std::string& h, mode_t m) override { return next_.chmod(h, m); }
  DWORD rename(const std::string& f, const std::string& t, bool r) override {
    return next_.rename(f, t, r);
  }
  DWORD unlink(const std::string& h) override { return next_.unlink(h); }
  DWORD mkdir(const std::string& h, mode_t m) override { return next_.mkdir(h, m); }
  DWORD rmdir(const std::string& h) override { return next_.rmdir(h); }
  DWORD list(const std::string& h, std::vector<std::string>* n) override {
    return next_.list(h, n);
  }
  DWORD get_xattr(int fd, const std::string& n, std::vector<uint8_t>* v) override {
    return next_.get_xattr(fd, n, v);
  }
  DWORD get_xattr_at(const std::string& h, const std::string& n, std::vector<uint8_t>* v) override {
    return next_.get_xattr_at(h, n, v);
  }
  DWORD set_xattr(int fd, const std::string& n, const void* v, size_t s) override {
    return next_.set_xattr(fd, n, v, s);
  }
  DWORD set_xattr_at(const std::string& h, const std::string& n, const void* v, size_t s) override {
    return next_.set_xattr_at(h, n, v, s);
  }
  DWORD list_xattr(int fd, std::vector<std::string>* n) override { return next_.list_xattr(fd, n); }
  DWORD statvfs(int fd, struct ::statvfs* st) override { return next_.statvfs(fd, st); }

 protected:
  FileEnv& next_;
};

FileEnv& default_file_env();
FileEnv& file_env();
// Installs env (null: the default) and returns the one before. Swapped only
// while no other thread does file I/O (tests, between steps).
FileEnv* set_file_env(FileEnv* env);

// The host form of a Windows-form path (kMapAnyLetter: letters without a
// drive record map too, for a machine folder without a kernel); a path that
// is already a host path ("/...") stays as it is. Empty with
// ERROR_PATH_NOT_FOUND (or the mapper's code) in *error. A relative path
// stays relative to the working folder, with "/" for "\".
std::string host_file_path(std::u16string_view path, DWORD* error);

// The file half of CreateFileW (device.h calls it for paths that name no
// device). Dispositions as CreateFileW; FILE_FLAG_WRITE_THROUGH writes
// synchronously, FILE_FLAG_OPEN_REPARSE_POINT fails on a symbolic link at
// the name instead of following it; a new file gets mode 0600 unless `mode` says otherwise.
HANDLE create_file(PCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   mode_t mode = 0600);
// True for a handle of create_file (the device calls then come here).
bool is_file_handle(HANDLE h);
BOOL file_read(HANDLE h, void* buffer, DWORD size, DWORD* done, uint64_t* offset);
BOOL file_write(HANDLE h, const void* buffer, DWORD size, DWORD* done);
BOOL file_seek(HANDLE h, int64_t distance, uint64_t* position, DWORD method);
// Real allocation of the first `size` bytes, then the length `size`.
// kWritten: where the file system has no allocation call, the part beyond
// the present length is written with zeros, so that it reads as zeros from
// the sectors themselves. kUnwritten: where a longer length alone allocates
// clusters (ntfs-3g at the kernel host's mounts) they stay unwritten and
// read as zeros through the file system only; elsewhere as kWritten.
// ERROR_SUCCESS or the code.
enum class Allocation { kWritten, kUnwritten };
DWORD allocate_file(HANDLE h, uint64_t size, Allocation how = Allocation::kWritten);
// The host descriptor of a file handle, for host controls that have no call
// here (attribute flags); -1 for another handle. Owned by the handle.
int file_descriptor(HANDLE h);

// A folder that only the process's own user may enter: created 0700 when
// missing; an existing one must be a real folder (not a link) of that user,
// and is set to 0700. ERROR_SUCCESS or the code (ERROR_ACCESS_DENIED for a
// link or a folder of another user).
DWORD make_private_folder(std::u16string_view path);

// A new file for reading and writing that has no name in `folder`: unnamed
// from the start where the host has that (O_TMPFILE), else created
// exclusively under an unguessable name, never through a link, and
// unlinked at once. It is gone when its last handle is closed. Mode 0600.
HANDLE create_unnamed_file(std::u16string_view folder);

// The host path a file handle was opened with; empty for another handle.
std::string file_host_path(HANDLE h);

// A whole file written safely: a temporary beside it, written, flushed and
// renamed over the target (mode for a new file). ERROR_SUCCESS or the code.
DWORD write_file_whole(std::u16string_view path, const void* data, size_t size, mode_t mode = 0600);

// A file opened for appending (every write at its end), created with mode
// when missing. ERROR_SUCCESS or the code.
HANDLE open_for_append(PCWSTR path, mode_t mode);

// ---- whole folders and volumes (files_tree.cpp) ----
// These walk the host's folders themselves (relative to an open folder, so
// a link inside is never followed); they do not go through the FileEnv.

// Empties a folder; a link inside is removed as a link. keep(name) true
// keeps a file of that name, and the folders that still hold one. The first
// error (the rest is still tried), else ERROR_SUCCESS.
DWORD empty_folder(std::u16string_view folder,
                   const std::function<bool(std::string_view name)>& keep = {});
// Removes a file, a link (as a link) or a folder with everything in it.
// ERROR_FILE_NOT_FOUND when there is nothing at the path.
DWORD remove_tree(std::u16string_view path);
// The same for a host path.
DWORD remove_host_tree(std::string host);
// Copies a file, or a folder with everything in it (links as links), to
// `to`, replacing the files there.
DWORD copy_tree(std::u16string_view from, std::u16string_view to);
// Writes out what the file system of the folder at path holds in memory.
DWORD flush_volume(std::u16string_view path);

// A handle on a file or folder for the host controls that need the object
// itself (file_descriptor: attribute flags, a driver's path query); the API
// reads and writes nothing through it.
HANDLE open_for_query(PCWSTR path);

}  // namespace vyk::win

// ---- the Win32 calls on files and folders ----

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Any out pointer may be null. The creation time is the one the system set
// (SetFileTime; kept in the "user.vyk.crtime" attribute, 8 bytes of
// little-endian FILETIME ticks, as Linux cannot set a birth time), else the
// file system's birth time, else the last write time.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
// Null times stay as they are. ERROR_NOT_SUPPORTED for a creation time on a
// file system without user attributes.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);
// On NTFS (ntfs-3g) the file's own attribute bits; elsewhere only
// FILE_ATTRIBUTE_READONLY and _DIRECTORY exist (the owner's write bit and the
// file type) and SetFileAttributesW sets READONLY alone.
DWORD GetFileAttributesW(PCWSTR path);
BOOL SetFileAttributesW(PCWSTR path, DWORD attributes);
BOOL CopyFileW(PCWSTR existing, PCWSTR target, BOOL fail_if_exists);
BOOL MoveFileExW(PCWSTR existing, PCWSTR target, DWORD flags);
BOOL DeleteFileW(PCWSTR path);
BOOL CreateDirectoryW(PCWSTR path, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(PCWSTR path);
// The path with every name as the file system stores it (the DOS form, or
// "\\?\" + it when so given; a closing '\' kept). The length without the NUL
// when it fits into size units, else the size needed with it (long_path
// untouched); 0 with ERROR_FILE_NOT_FOUND when a name is missing.
DWORD GetLongPathNameW(PCWSTR short_path, PWSTR long_path, DWORD size);

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char16_t cFileName[260];
  char16_t cAlternateFileName[14];
};
// pattern: a folder and a last component with '*' and '?' (matched without
// case). The handle is closed by FindClose.
HANDLE FindFirstFileW(PCWSTR pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

// ---- backup streams, short names, volumes ----

// BackupRead's stream records (WIN32_STREAM_ID): a 20-byte head, the name
// (UTF-16, dwStreamNameSize bytes), then Size bytes of content.
constexpr DWORD BACKUP_DATA = 0x00000001;
constexpr DWORD BACKUP_EA_DATA = 0x00000002;
constexpr DWORD BACKUP_SECURITY_DATA = 0x00000003;
constexpr DWORD BACKUP_ALTERNATE_DATA = 0x00000004;
constexpr DWORD STREAM_NORMAL_ATTRIBUTE = 0x00000000;
constexpr DWORD STREAM_CONTAINS_SECURITY = 0x00000002;
constexpr size_t kStreamIdHeadSize = 20;
// CreateFileW's flag for backup and restore opens (accepted; files open as usual).
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

// The file's backup stream, piece by piece: *context null at the start,
// *done 0 at the end; abort TRUE releases the context. Streams: the
// security descriptor (with process_security, where the file system keeps
// one: "system.ntfs_acl"), the data, then each named stream as
// ":<name>:$DATA".
BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD size, DWORD* done, BOOL abort,
                BOOL process_security, LPVOID* context);
// Writes a backup stream into a file opened for writing: the data from its
// start, named streams and (with process_security) the security descriptor
// as the file system keeps them. Other stream kinds are skipped. abort TRUE
// releases the context.
BOOL BackupWrite(HANDLE file, const BYTE* buffer, DWORD size, DWORD* done, BOOL abort,
                 BOOL process_security, LPVOID* context);

// Sets the short (8.3) name of an open file: ERROR_NOT_SUPPORTED where the
// file system keeps none, ERROR_INVALID_PARAMETER for a name it refuses.
BOOL SetFileShortNameW(HANDLE file, PCWSTR short_name);

constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_NAMED_STREAMS = 0x00040000;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
// Only the flags are filled (other outputs may be null and are left alone).
BOOL GetVolumeInformationByHandleW(HANDLE file, PWSTR name, DWORD name_size, DWORD* serial,
                                   DWORD* max_component, DWORD* flags, PWSTR fs_name,
                                   DWORD fs_name_size);
