// The floor of a FUSE export: one image file exported as the file "disk"
// through libfuse with the kernel host's own settings (high-level API,
// direct_io, the same multithreaded loop), each read and write a pread or
// pwrite, fsync an fdatasync. drive_bench mounts ntfs-3g on it to tell what
// FUSE itself costs against a plain image and what the stack adds.
//   fuse_passthru IMAGE MOUNTPOINT [direct|cache|writeback]   (until unmounted)
// cache: reads through the kernel's page cache, writes still sent at once;
// writeback: the kernel's write-back cache as well (what each would gain).
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum class Mode { Direct, Cache, Writeback } g_mode = Mode::Direct;
int g_fd = -1;
off_t g_size = 0;

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = g_size;
  st->st_blksize = 4096;
  st->st_blocks = g_size / 512;
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "disk", nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  fi->direct_io = g_mode == Mode::Direct;
  fi->keep_cache = g_mode != Mode::Direct;
  return 0;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info*) {
  ssize_t n = ::pread(g_fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info*) {
  if (off >= g_size) return size ? -ENOSPC : 0;
  if (static_cast<off_t>(size) > g_size - off) size = static_cast<size_t>(g_size - off);
  ssize_t n = ::pwrite(g_fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_fsync(const char*, int, fuse_file_info*) { return ::fdatasync(g_fd) ? -errno : 0; }

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  if (g_mode == Mode::Writeback && (conn->capable & FUSE_CAP_WRITEBACK_CACHE))
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  else
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // The size never changes: cached pages need no attribute check per read.
  if (g_mode != Mode::Direct) conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  cfg->direct_io = g_mode == Mode::Direct;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = g_mode == Mode::Direct ? 0 : 3600;
  cfg->entry_timeout = g_mode == Mode::Direct ? 0 : 3600;
  cfg->use_ino = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: fuse_passthru IMAGE MOUNTPOINT [direct|cache|writeback]\n");
    return 2;
  }
  if (argc == 4) {
    const std::string m = argv[3];
    g_mode = m == "cache" ? Mode::Cache : m == "writeback" ? Mode::Writeback : Mode::Direct;
  }
  g_fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (g_fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat st {};
  ::fstat(g_fd, &st);
  g_size = st.st_size;
  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.fsync = op_fsync;
  ops.init = op_init;
  const char* fargv[] = {"fuse_passthru", "-o",
                         "fsname=passthru,subtype=passthru,default_permissions", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fargv));
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!f || fuse_mount(f, argv[2]) != 0) return 1;
  fuse_set_signal_handlers(fuse_get_session(f));
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 16);
  fuse_loop_cfg_set_idle_threads(cfg, 4);
  int rc = fuse_loop_mt(f, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  return rc ? 1 : 0;
}
