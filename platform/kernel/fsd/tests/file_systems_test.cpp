#include "platform/kernel/fsd/file_systems.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/base/utf.h"
#include "platform/kernel/fs/fsctl.h"
#include "platform/kernel/fs/volume.h"
#include "platform/kernel/storage/tests/storage_fixture.h"
#include "tests/support/tools.h"

namespace vyk::kernel::fsd {
namespace {

using storage::test::kMiB;
namespace st = storage::test;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void random_file(const std::string& path, size_t n, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(x >> 24));
  }
}

class FileSystemsTest : public st::StorageTest {
 protected:
  void SetUp() override {
    st::StorageTest::SetUp();
    if (HasFatalFailure()) return;
    if (std::string why = vyk::test::tools_needed({"mkntfs", "ntfscp"}); !why.empty())
      GTEST_SKIP() << why << " (ntfs-3g)";
    // The NTFS partition, made apart and copied in: a file in two
    // fragments (written, a neighbour written, then grown over it).
    part_ = (dir_ / "part.img").string();
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string(),
                      big = (dir_ / "big").string();
    random_file(a, 40000, 1);
    random_file(b, 20000, 2);
    random_file(big, 300000, 3);
    ASSERT_TRUE(vyk::test::make_ntfs_image(part_, 8 << 20, "-c 4096 -p 2048 -H 255 -S 63"));
    ASSERT_TRUE(sh("ntfscp -q " + part_ + " " + a + " /Frag.bin && ntfscp -q " + part_ + " " + b +
                   " /b1 && ntfscp -q " + part_ + " " + big + " /Frag.bin"));
    ASSERT_TRUE(
        sh("dd if=" + part_ + " of=" + image_.string() + " bs=1M seek=1 conv=notrunc status=none"));
    stack_ = std::make_unique<storage::StorageStack>(rt());
    ASSERT_EQ(stack_->add_disk({image_, false, false}), STATUS_SUCCESS);
    ASSERT_EQ(stack_->start_volumes(), STATUS_SUCCESS);
  }
  void TearDown() override {
    fs_.reset();
    if (stack_) {
      for (const storage::VolumeInfo& v : stack_->volumes())
        if (!v.removed) stack_->remove_volume(v.number);
      stack_.reset();
    }
    st::StorageTest::TearDown();
  }
  void mount(Hooks hooks = {}) {
    fs_ = std::make_unique<FileSystems>(rt(), std::move(hooks));
    ASSERT_EQ(fs_->status(), STATUS_SUCCESS);
    ASSERT_EQ(fs_->mount(kVolume), STATUS_SUCCESS);
  }
  NTSTATUS open(const std::u16string& name, HANDLE* h,
                ACCESS_MASK access = FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE, ULONG disposition = FILE_OPEN,
                ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ULONG_PTR* info = nullptr) {
    UNICODE_STRING n = vyk::kernel::test::us(name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = ZwCreateFile(h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                              disposition, options, nullptr, 0);
    if (info) *info = iosb.Information;
    return s;
  }
  NTSTATUS fsctl(HANDLE h, ULONG code, void* in = nullptr, ULONG in_len = 0, void* out = nullptr,
                 ULONG out_len = 0, ULONG_PTR* info = nullptr) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s =
        ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, code, in, in_len, out, out_len);
    if (info) *info = iosb.Information;
    return s;
  }
  // The reader over the partition file itself, as the reference.
  std::unique_ptr<kfs::FsVolume> reference(std::unique_ptr<kfs::FileBlockDevice>* dev) {
    *dev = std::make_unique<kfs::FileBlockDevice>(image_.string(), false, 1 * kMiB, 8 * kMiB);
    std::unique_ptr<kfs::FsVolume> v;
    EXPECT_EQ(kfs::open_ntfs(**dev, &v), STATUS_SUCCESS);
    return v;
  }

  const std::u16string kVolume = u"\\Device\\HarddiskVolume1";
  std::string part_;
  std::unique_ptr<storage::StorageStack> stack_;
  std::unique_ptr<FileSystems> fs_;
};

// Extents and free clusters asked the way the driver asks (4,112-byte
// buffers, repeated from the last answer) equal the reader's.
TEST_F(FileSystemsTest, RetrievalPointersAndBitmapThroughHandlesMatchTheReader) {
  mount();
  EXPECT_EQ(fs_->mount(u"\\Device\\HarddiskVolume2"), STATUS_UNRECOGNIZED_VOLUME)
      << "not formatted";
  std::unique_ptr<kfs::FileBlockDevice> dev;
  auto ref = reference(&dev);
  std::vector<kfs::Extent> want;
  ASSERT_EQ(ref->file_extents(u"Frag.bin", &want), STATUS_SUCCESS);
  ASSERT_GE(want.size(), 2u) << "the fixture should be fragmented";

  HANDLE h = nullptr;
  ASSERT_EQ(open(kVolume + u"\\FRAG.BIN", &h), STATUS_SUCCESS);  // names without case
  std::vector<kfs::Extent> got;
  std::vector<uint8_t> buf(4112);
  int64_t vcn = 0;
  NTSTATUS s;
  do {
    ULONG_PTR info = 0;
    s = fsctl(h, FSCTL_GET_RETRIEVAL_POINTERS, &vcn, 8, buf.data(), static_cast<ULONG>(buf.size()),
              &info);
    if (s != STATUS_SUCCESS && s != STATUS_BUFFER_OVERFLOW) break;
    kfs::RetrievalPointersHeader hd;
    std::memcpy(&hd, buf.data(), sizeof hd);
    int64_t prev = hd.starting_vcn;
    for (uint32_t i = 0; i < hd.extent_count; ++i) {
      kfs::RetrievalExtent e;
      std::memcpy(&e, buf.data() + 16 + i * 16, sizeof e);
      kfs::append_extent(
          got, {static_cast<uint64_t>(prev), e.lcn, static_cast<uint64_t>(e.next_vcn - prev)});
      prev = e.next_vcn;
    }
    vcn = prev;
  } while (s == STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(got, want);
  // A file handle has no bitmap, and the answer needs room.
  int64_t lcn = 0;
  EXPECT_EQ(fsctl(h, FSCTL_GET_VOLUME_BITMAP, &lcn, 8, buf.data(), 4112), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fsctl(h, FSCTL_GET_RETRIEVAL_POINTERS, &vcn, 8, buf.data(), 16),
            STATUS_BUFFER_TOO_SMALL);
  ZwClose(h);

  kfs::SizeInfo si;
  ASSERT_EQ(ref->size_info(&si), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\??\\HarddiskVolume1", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(open(kVolume, &h, FILE_READ_DATA | SYNCHRONIZE), STATUS_SUCCESS);
  uint64_t free = 0;
  lcn = 0;
  do {
    s = fsctl(h, FSCTL_GET_VOLUME_BITMAP, &lcn, 8, buf.data(), static_cast<ULONG>(buf.size()));
    if (s != STATUS_SUCCESS && s != STATUS_BUFFER_OVERFLOW) break;
    kfs::VolumeBitmapHeader hd;
    std::memcpy(&hd, buf.data(), sizeof hd);
    const uint64_t bits = std::min<uint64_t>(hd.bitmap_size, (buf.size() - 16) * 8);
    for (uint64_t i = 0; i < bits; ++i) free += !((buf[16 + i / 8] >> (i % 8)) & 1);
    lcn = hd.starting_lcn + static_cast<int64_t>(bits);
  } while (s == STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(s, STATUS_SUCCESS);
  EXPECT_EQ(free, si.free_clusters);
  // ntfs-3g's own tool reads the same partition independently.
  std::string out;
  if (std::FILE* p = ::popen(("ntfsinfo -m " + part_ + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
  }
  const size_t at = out.find("Free Clusters:");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::stoull(out.substr(at + 14)), free);

  FILE_FS_SIZE_INFORMATION fsi{};
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwQueryVolumeInformationFile(h, &iosb, &fsi, sizeof fsi, FileFsSizeInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(static_cast<uint64_t>(fsi.TotalAllocationUnits.QuadPart), si.total_clusters);
  EXPECT_EQ(static_cast<uint64_t>(fsi.AvailableAllocationUnits.QuadPart), si.free_clusters);
  EXPECT_EQ(fsi.SectorsPerAllocationUnit, 8u);
  EXPECT_EQ(fsi.BytesPerSector, 512u);

  // A volume handle reads the volume's sectors through its stack.
  std::vector<uint8_t> boot(512);
  LARGE_INTEGER off{};
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, boot.data(), 512, &off, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(boot.data() + 3, "NTFS    ", 8), 0);
  ZwClose(h);
}

// Without a host mount files open for queries only.
TEST_F(FileSystemsTest, WithoutHostMountFilesOpenForQueriesOnly) {
  mount();
  HANDLE h = nullptr;
  struct Case {
    const char16_t* path;
    ACCESS_MASK access;
    ULONG disposition;
    NTSTATUS want;
  } cases[] = {
      {u"\\b1", FILE_READ_ATTRIBUTES, FILE_OPEN, STATUS_SUCCESS},
      {u"\\missing", FILE_READ_ATTRIBUTES, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\nodir\\x", FILE_READ_ATTRIBUTES, FILE_OPEN, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\missing", FILE_READ_ATTRIBUTES | FILE_WRITE_DATA, FILE_OPEN_IF,
       STATUS_MEDIA_WRITE_PROTECTED},
      {u"\\b1", FILE_WRITE_DATA, FILE_OPEN, STATUS_MEDIA_WRITE_PROTECTED},
      {u"\\b1", FILE_READ_ATTRIBUTES, FILE_OVERWRITE_IF, STATUS_MEDIA_WRITE_PROTECTED},
      {u"\\..\\b1", FILE_READ_ATTRIBUTES, FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyk::u8(c.path));
    NTSTATUS s = open(kVolume + c.path, &h, c.access | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, c.disposition);
    EXPECT_EQ(s, c.want);
    if (NT_SUCCESS(s)) ZwClose(h);
  }
}

TEST_F(FileSystemsTest, LockDismountAndUnlockAsWindowsDoes) {
  bool host_busy = false;
  int dismounts = 0;
  Hooks hooks;
  hooks.busy = [&](const std::u16string&) { return host_busy; };
  hooks.dismounted = [&](const std::u16string& v) {
    EXPECT_EQ(v, kVolume);
    ++dismounts;
  };
  mount(std::move(hooks));
  HANDLE vol = nullptr, other = nullptr, file = nullptr;
  ASSERT_EQ(open(u"\\??\\HarddiskVolume1", &vol), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(open(kVolume, &vol, FILE_READ_DATA | SYNCHRONIZE), STATUS_SUCCESS);
  EXPECT_EQ(fsctl(vol, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);

  // Busy: a file open, another volume handle, or files in use in the mount.
  ASSERT_EQ(open(kVolume + u"\\b1", &file), STATUS_SUCCESS);
  EXPECT_EQ(fsctl(vol, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  ZwClose(file);
  ASSERT_EQ(open(kVolume, &other), STATUS_SUCCESS);
  EXPECT_EQ(fsctl(vol, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  ZwClose(other);
  host_busy = true;
  EXPECT_EQ(fsctl(vol, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  host_busy = false;

  ASSERT_EQ(fsctl(vol, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(fsctl(vol, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  EXPECT_EQ(open(kVolume + u"\\b1", &file), STATUS_ACCESS_DENIED);
  ASSERT_EQ(fsctl(vol, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
  ASSERT_EQ(open(kVolume + u"\\b1", &file), STATUS_SUCCESS);
  ZwClose(file);

  // Closing the locking handle releases the lock.
  ASSERT_EQ(fsctl(vol, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  ZwClose(vol);
  ASSERT_EQ(open(kVolume, &vol), STATUS_SUCCESS);

  // Locked and dismounted: old handles fail, new opens reach the raw volume,
  // the unlock mounts again.
  ASSERT_EQ(open(kVolume, &other), STATUS_SUCCESS);
  ZwClose(vol);
  ASSERT_EQ(fsctl(other, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  ASSERT_EQ(fsctl(other, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(dismounts, 1);
  EXPECT_FALSE(fs_->mounted(kVolume));
  FILE_FS_SIZE_INFORMATION fsi{};
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(ZwQueryVolumeInformationFile(other, &iosb, &fsi, sizeof fsi, FileFsSizeInformation),
            STATUS_VOLUME_DISMOUNTED);
  EXPECT_EQ(open(kVolume + u"\\b1", &file), STATUS_SUCCESS) << "the raw volume takes any name";
  ZwClose(file);
  ASSERT_EQ(fsctl(other, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_TRUE(fs_->mounted(kVolume));
  ZwClose(other);
  ASSERT_EQ(open(kVolume, &vol), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryVolumeInformationFile(vol, &iosb, &fsi, sizeof fsi, FileFsSizeInformation),
            STATUS_SUCCESS);
  ZwClose(vol);
}

// A volume handle opened before the mount keeps reading the raw volume:
// the file system that mounts afterwards never saw its open.
TEST_F(FileSystemsTest, AHandleOpenedBeforeTheMountStaysTheRawVolumes) {
  HANDLE early = nullptr;
  ASSERT_EQ(open(kVolume, &early, FILE_READ_DATA | SYNCHRONIZE), STATUS_SUCCESS);
  mount();
  std::vector<char> boot(512);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  ASSERT_EQ(ZwReadFile(early, nullptr, nullptr, nullptr, &iosb, boot.data(), 512, &at, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 512u);
  EXPECT_EQ(std::string(boot.data() + 3, 4), "NTFS");
  ZwClose(early);
  HANDLE late = nullptr;
  ASSERT_EQ(open(kVolume, &late, FILE_READ_DATA | SYNCHRONIZE), STATUS_SUCCESS);
  FILE_FS_SIZE_INFORMATION fsi{};
  EXPECT_EQ(ZwQueryVolumeInformationFile(late, &iosb, &fsi, sizeof fsi, FileFsSizeInformation),
            STATUS_SUCCESS)
      << "a handle opened after the mount is the file system's";
  ZwClose(late);
}

// With a host mount (a plain folder stands in for it here) files are read,
// written and created there, names matched without case, and opens share
// as Windows does.
TEST_F(FileSystemsTest, FilesGoThroughTheHostMount) {
  const std::filesystem::path host = dir_ / "mnt";
  std::filesystem::create_directories(host / "Folder");
  { std::ofstream(host / "Folder" / "Boot.dat") << "old"; }
  int flushes = 0;
  Hooks hooks;
  hooks.host_folder = [&](const std::u16string&, bool) { return host; };
  hooks.flush = [&](const std::u16string&) { ++flushes; };
  mount(std::move(hooks));

  HANDLE h = nullptr, h2 = nullptr;
  ULONG_PTR info = 0;
  const ACCESS_MASK rw = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
  ASSERT_EQ(open(kVolume + u"\\FOLDER\\boot.DAT", &h, rw, FILE_SHARE_READ, FILE_OPEN,
                 FILE_SYNCHRONOUS_IO_NONALERT, &info),
            STATUS_SUCCESS);
  EXPECT_EQ(info, FILE_OPENED);
  EXPECT_GE(flushes, 1);
  // Someone holds it without write sharing: a writer must wait.
  EXPECT_EQ(open(kVolume + u"\\Folder\\Boot.dat", &h2, rw, FILE_SHARE_READ | FILE_SHARE_WRITE),
            STATUS_SHARING_VIOLATION);
  char data[512];
  std::memset(data, 'x', sizeof data);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off{};
  ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, sizeof data, &off, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 512u);
  FILE_STANDARD_INFORMATION si{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &si, sizeof si, FileStandardInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(si.EndOfFile.QuadPart, 512);
  EXPECT_FALSE(si.Directory);
  ZwClose(h);
  EXPECT_EQ(std::filesystem::file_size(host / "Folder" / "Boot.dat"), 512u);

  struct Case {
    const char16_t* path;
    ULONG disposition;
    ULONG options;
    NTSTATUS want;
    ULONG_PTR info;
  } cases[] = {
      {u"\\new.bin", FILE_CREATE, 0, STATUS_SUCCESS, FILE_CREATED},
      {u"\\NEW.bin", FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION, 0},
      {u"\\new.bin", FILE_OVERWRITE_IF, 0, STATUS_SUCCESS, FILE_OVERWRITTEN},
      {u"\\gone.bin", FILE_OVERWRITE, 0, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"\\folder", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY, 0},
      {u"\\new.bin", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY, 0},
      {u"\\Sub", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_SUCCESS, FILE_CREATED},
      {u"\\sub\\inner.txt", FILE_OPEN_IF, 0, STATUS_SUCCESS, FILE_CREATED},
      {u"\\Sub\\..\\..\\escape", FILE_CREATE, 0, STATUS_OBJECT_NAME_INVALID, 0},
      {u"\\Sub/../../escape", FILE_CREATE, 0, STATUS_OBJECT_NAME_INVALID, 0},
      {u"\\new.bin:stream", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyk::u8(c.path));
    info = 99;
    NTSTATUS s = open(kVolume + c.path, &h, rw, 0, c.disposition,
                      FILE_SYNCHRONOUS_IO_NONALERT | c.options, &info);
    EXPECT_EQ(s, c.want);
    if (NT_SUCCESS(s)) {
      EXPECT_EQ(info, c.info);
      ZwClose(h);
    }
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(host / "Sub" / "inner.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
  // A link in the mount never leads the kernel out of it.
  { std::ofstream(dir_ / "outside.txt") << "host file"; }
  std::filesystem::create_symlink(dir_ / "outside.txt", host / "link.txt");
  std::filesystem::create_directory_symlink(dir_, host / "linkdir");
  EXPECT_EQ(open(kVolume + u"\\link.txt", &h, rw), STATUS_ACCESS_DENIED);
  EXPECT_EQ(open(kVolume + u"\\linkdir\\outside.txt", &h, rw), STATUS_ACCESS_DENIED);
  // Asked not to, an open follows no link at all, not even one inside the
  // mount, at the end of the name or on the way.
  std::filesystem::create_symlink("new.bin", host / "inner-link.bin");
  std::filesystem::create_directory_symlink("Sub", host / "inner-dir");
  EXPECT_EQ(open(kVolume + u"\\inner-link.bin", &h, rw), STATUS_SUCCESS);
  ZwClose(h);
  const ULONG no_links = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
  const ULONG both = FILE_SHARE_READ | FILE_SHARE_WRITE;
  EXPECT_EQ(open(kVolume + u"\\inner-link.bin", &h, rw, both, FILE_OPEN, no_links),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(open(kVolume + u"\\inner-dir\\inner.txt", &h, rw, both, FILE_OPEN, no_links),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(open(kVolume + u"\\new.bin", &h, rw, both, FILE_OPEN, no_links), STATUS_SUCCESS);
  ZwClose(h);
}

// Host libraries that open files by path reach a folder's files through the
// host path of its open handle, which names what was opened.
TEST_F(FileSystemsTest, TheHostPathOfAnOpenFolder) {
  const std::filesystem::path host = dir_ / "mnt";
  std::filesystem::create_directories(host / "Defs");
  { std::ofstream(host / "Defs" / "a.ndb") << "signatures"; }
  Hooks hooks;
  hooks.host_folder = [&](const std::u16string&, bool) { return host; };
  mount(std::move(hooks));
  HANDLE h = nullptr;
  ASSERT_EQ(open(kVolume + u"\\DEFS", &h, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ,
                 FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
            STATUS_SUCCESS);
  char path[64] = {};
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, path, sizeof path, FileVykHostPathInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, std::strlen(path) + 1);
  EXPECT_EQ(read_text(std::string(path) + "/a.ndb"), "signatures");
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, path, 4, FileVykHostPathInformation),
            STATUS_BUFFER_TOO_SMALL);
  ZwClose(h);
  // The volume itself has no host file.
  ASSERT_EQ(open(kVolume, &h), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, path, sizeof path, FileVykHostPathInformation),
            STATUS_NOT_SUPPORTED);
  ZwClose(h);
}

}  // namespace
}  // namespace vyk::kernel::fsd
