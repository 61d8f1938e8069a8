#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "platform/base/le.h"
#include "platform/kernel/fs/volume.h"
#include "platform/kernel/storage/block_adapter.h"
#include "platform/kernel/storage/records.h"
#include "platform/kernel/storage/tests/storage_fixture.h"

namespace vyk::kernel::storage::test {
namespace {

class StackTest : public StorageTest {
 protected:
  void start(bool removable = false, bool read_only = false) {
    stack_ = std::make_unique<StorageStack>(rt());
    ASSERT_EQ(stack_->add_disk({image_, removable, read_only}), STATUS_SUCCESS);
    ASSERT_EQ(stack_->start_volumes(), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (stack_) {
      for (const VolumeInfo& v : stack_->volumes())
        if (!v.removed) stack_->remove_volume(v.number);
      delete_drop_filter();
      stack_.reset();
    }
    StorageTest::TearDown();
  }
  PDEVICE_OBJECT dev(const std::u16string& name) {
    PDEVICE_OBJECT d = reference_device_by_name(name);
    if (d) ObDereferenceObject(d);  // the namespace keeps it
    return d;
  }
  std::unique_ptr<StorageStack> stack_;
};

TEST_F(StackTest, DevicesAnswerTheirExtentAndNumber) {
  start();
  struct Case {
    const char16_t* name;
    uint64_t start, length;
    ULONG partition;
  } cases[] = {
      {u"\\Device\\Harddisk0\\Partition0", 0, 24 * kMiB, 0},
      {u"\\Device\\Harddisk0\\DP(1)", 1 * kMiB, 8 * kMiB, 1},
      {u"\\Device\\Harddisk0\\Partition1", 1 * kMiB, 8 * kMiB, 1},  // the link leads to the volume
      {u"\\Device\\HarddiskVolume2", 9 * kMiB, 15 * kMiB, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyk::u8(c.name));
    PDEVICE_OBJECT d = dev(c.name);
    ASSERT_NE(d, nullptr);
    GET_LENGTH_INFORMATION li{};
    ASSERT_EQ(ioctl(d, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &li, sizeof li), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<uint64_t>(li.Length.QuadPart), c.length);
    PARTITION_INFORMATION_EX pi{};
    ASSERT_EQ(ioctl(d, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &pi, sizeof pi),
              STATUS_SUCCESS);
    EXPECT_EQ(static_cast<uint64_t>(pi.StartingOffset.QuadPart), c.start);
    EXPECT_EQ(pi.PartitionNumber, c.partition);
    PARTITION_INFORMATION p{};
    ASSERT_EQ(ioctl(d, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(p.HiddenSectors, c.start / 512);
    STORAGE_DEVICE_NUMBER n{};
    ASSERT_EQ(ioctl(d, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n), STATUS_SUCCESS);
    EXPECT_EQ(n.DeviceNumber, 0u);
    EXPECT_EQ(n.PartitionNumber, c.partition);
    DISK_GEOMETRY g{};
    ASSERT_EQ(ioctl(d, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g), STATUS_SUCCESS);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.MediaType, FixedMedia);
    EXPECT_EQ(ioctl(d, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g - 1),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ioctl(d, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  }
  PARTITION_INFORMATION_EX pi{};
  ASSERT_EQ(ioctl(dev(u"\\Device\\HarddiskVolume1"), IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0,
                  &pi, sizeof pi),
            STATUS_SUCCESS);
  EXPECT_EQ(pi.Mbr.PartitionType, 0x07);
  EXPECT_TRUE(pi.Mbr.BootIndicator);
  EXPECT_TRUE(pi.Mbr.RecognizedPartition);
  EXPECT_EQ(pi.Mbr.HiddenSectors, 2048u);

  uint8_t layout[8 + 4 * sizeof(PARTITION_INFORMATION)];
  ASSERT_EQ(ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout,
                  sizeof layout),
            STATUS_SUCCESS);
  EXPECT_EQ(vyk::le32(layout), 4u);
  EXPECT_EQ(vyk::le32(layout + 4), 0x1234abcdu);
  EXPECT_EQ(layout[8 + 24], 0x07);
  EXPECT_EQ(layout[8 + 32 + 24], 0x0c);
  EXPECT_EQ(
      ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout, 39),
      STATUS_BUFFER_TOO_SMALL);

  // The device descriptor names the disk by its signature.
  namespace sd = storage_device_descriptor;
  uint8_t query[kStoragePropertyQuerySize] = {};
  uint8_t desc[512] = {};
  ULONG_PTR got = 0;
  ASSERT_EQ(ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_STORAGE_QUERY_PROPERTY, query,
                  sizeof query, desc, sizeof desc, &got),
            STATUS_SUCCESS);
  ASSERT_GE(got, sd::kHeaderSize);
  EXPECT_EQ(vyk::le32(desc + sd::kSize), got);
  EXPECT_STREQ(reinterpret_cast<const char*>(desc + vyk::le32(desc + sd::kSerialNumberOffset)),
               "1234ABCD");
  EXPECT_STREQ(reinterpret_cast<const char*>(desc + vyk::le32(desc + sd::kProductIdOffset)),
               "DISK IMAGE");
  uint8_t head[8];
  ASSERT_EQ(ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_STORAGE_QUERY_PROPERTY, query,
                  sizeof query, head, sizeof head, &got),
            STATUS_SUCCESS);
  EXPECT_EQ(vyk::le32(head + sd::kSize), vyk::le32(desc + sd::kSize))
      << "a short buffer learns the size";
  query[0] = 1;  // an adapter property: not answered
  EXPECT_EQ(ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_STORAGE_QUERY_PROPERTY, query,
                  sizeof query, desc, sizeof desc),
            STATUS_NOT_SUPPORTED);
}

// A disk works until the machine's setting spins it down; its volumes
// answer for it.
TEST_F(StackTest, TheDiskPowerStateFollowsTheMachineSetting) {
  start();
  auto state = [&](const char16_t* device) {
    uint32_t on = 7;
    EXPECT_EQ(ioctl(dev(device), IOCTL_VYK_DEVICE_POWER_STATE, nullptr, 0, &on, sizeof on),
              STATUS_SUCCESS);
    return on;
  };
  EXPECT_EQ(state(u"\\Device\\Harddisk0\\DR0"), 1u);
  int64_t id = 0;
  ASSERT_EQ(rt().registry().open_key(
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\VykMachine", true,
                nullptr, &id),
            STATUS_SUCCESS);
  for (const auto& [mask, on] :
       std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {2, 1}, {0, 1}, {0xFFFFFFFF, 0}}) {
    ASSERT_EQ(rt().registry().set_value(id, u"SpunDownDisks", REG_DWORD, &mask, sizeof mask),
              STATUS_SUCCESS);
    EXPECT_EQ(state(u"\\Device\\Harddisk0\\DR0"), on) << mask;
    EXPECT_EQ(state(u"\\Device\\HarddiskVolume1"), on) << mask;
  }
  uint8_t small[2];
  EXPECT_EQ(ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_VYK_DEVICE_POWER_STATE, nullptr, 0, small,
                  sizeof small),
            STATUS_BUFFER_TOO_SMALL);
}

TEST_F(StackTest, VolumesAnswerMountDeviceQueries) {
  start();
  PDEVICE_OBJECT v = dev(u"\\Device\\HarddiskVolume1");
  uint8_t out[256];
  ULONG_PTR info = 0;
  ASSERT_EQ(ioctl(v, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, out, sizeof out, &info),
            STATUS_SUCCESS);
  const std::u16string want = u"\\Device\\HarddiskVolume1";
  ASSERT_EQ(vyk::le16(out), want.size() * 2);
  EXPECT_EQ(std::memcmp(out + 2, want.data(), want.size() * 2), 0);
  // Too small: the length alone, with the overflow warning.
  EXPECT_EQ(ioctl(v, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, out, 4, &info),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info, 4u);
  EXPECT_EQ(vyk::le16(out), want.size() * 2);
  ASSERT_EQ(ioctl(v, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, out, sizeof out, &info),
            STATUS_SUCCESS);
  ASSERT_EQ(vyk::le16(out), 12);
  EXPECT_EQ(vyk::le32(out + 2), 0x1234abcdu);
  EXPECT_EQ(vyk::le64(out + 6), 1 * kMiB);
  EXPECT_EQ(ioctl(v, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, nullptr, 0, out, sizeof out),
            STATUS_NOT_FOUND);
  VOLUME_DISK_EXTENTS e{};
  ASSERT_EQ(ioctl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &e, sizeof e),
            STATUS_SUCCESS);
  EXPECT_EQ(e.NumberOfDiskExtents, 1u);
  EXPECT_EQ(static_cast<uint64_t>(e.Extents[0].ExtentLength.QuadPart), 8 * kMiB);
  EXPECT_TRUE(stack_->volume(1)->online);
  // The disk itself is no mount device.
  EXPECT_EQ(ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0,
                  out, sizeof out),
            STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(StackTest, LayoutChangesReachTheMbrOrAreRefusedWhole) {
  start();
  const uint8_t type = 0x07;
  ASSERT_EQ(
      ioctl(dev(u"\\Device\\HarddiskVolume2"), IOCTL_DISK_SET_PARTITION_INFO, &type, 1, nullptr, 0),
      STATUS_SUCCESS);
  EXPECT_EQ(read_image(image_, 446 + 16 + 4, 1)[0], 0x07);
  EXPECT_EQ(stack_->volume(2)->type, 0x07);

  // Two partitions that overlap: nothing is written.
  const auto before = read_image(image_, 0, 512);
  uint8_t layout[8 + 2 * sizeof(PARTITION_INFORMATION)] = {};
  vyk::le32(layout, 2);
  vyk::le32(layout + 4, 0x55aa55aa);
  for (int i = 0; i < 2; ++i) {
    PARTITION_INFORMATION p{};
    p.StartingOffset.QuadPart = static_cast<int64_t>((1 + i) * kMiB);
    p.PartitionLength.QuadPart = static_cast<int64_t>(4 * kMiB);
    p.PartitionType = 0x07;
    std::memcpy(layout + 8 + i * sizeof p, &p, sizeof p);
  }
  EXPECT_EQ(ioctl(dev(u"\\Device\\Harddisk0\\DR0"), IOCTL_DISK_SET_DRIVE_LAYOUT, layout,
                  sizeof layout, nullptr, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(read_image(image_, 0, 512), before);
  // Layout requests are for the disk, not for a volume.
  EXPECT_EQ(ioctl(dev(u"\\Device\\HarddiskVolume1"), IOCTL_DISK_SET_DRIVE_LAYOUT, layout,
                  sizeof layout, nullptr, 0),
            STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(StackTest, TransfersReachTheImageAndCheckTheirBounds) {
  start();
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  PDEVICE_OBJECT vol = dev(u"\\Device\\HarddiskVolume1");
  ULONG_PTR info = 0;
  ASSERT_EQ(rw(vol, true, data.data(), 4096, 64 * 1024, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 4096u);
  EXPECT_EQ(read_image(image_, 1 * kMiB + 64 * 1024, 4096), data);
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(rw(dev(u"\\Device\\Harddisk0\\DP(1)"), false, back.data(), 4096, 64 * 1024),
            STATUS_SUCCESS);
  EXPECT_EQ(back, data);

  struct Bad {
    int64_t offset;
    ULONG length;
  } bad[] = {{100, 512},
             {0, 100},
             {static_cast<int64_t>(8 * kMiB), 512},
             {static_cast<int64_t>(8 * kMiB - 512), 1024}};
  for (const Bad& b : bad)
    EXPECT_EQ(rw(vol, false, back.data(), b.length, b.offset), STATUS_INVALID_PARAMETER)
        << b.offset << "+" << b.length;
}

TEST_F(StackTest, ReadOnlyImageRefusesWrites) {
  start(false, true);
  PDEVICE_OBJECT vol = dev(u"\\Device\\HarddiskVolume1");
  std::vector<uint8_t> data(512, 0xAB);
  EXPECT_EQ(rw(vol, true, data.data(), 512, 0), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(ioctl(vol, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0),
            STATUS_MEDIA_WRITE_PROTECTED);
}

TEST_F(StackTest, WholeDiskFilterNeverSeesVolumeWrites) {
  stack_ = std::make_unique<StorageStack>(rt());
  ASSERT_EQ(stack_->add_disk({image_}), STATUS_SUCCESS);
  ASSERT_EQ(rt().load_driver(u"DiskDrop", DropWritesEntry), STATUS_SUCCESS);
  ASSERT_EQ(stack_->start_volumes(), STATUS_SUCCESS);
  std::vector<uint8_t> data(512, 0x5A);
  // Through the whole disk the filter swallows the write ...
  PDEVICE_OBJECT disk_top = top_of(u"\\Device\\Harddisk0\\Partition0");
  ASSERT_EQ(disk_top, drop_filter_device());
  ASSERT_EQ(rw(disk_top, true, data.data(), 512, 1 * kMiB), STATUS_SUCCESS);
  ObDereferenceObject(disk_top);
  EXPECT_NE(read_image(image_, 1 * kMiB, 512), data);
  // ... but the volume's own write goes below it.
  PDEVICE_OBJECT vol_top = top_of(u"\\Device\\HarddiskVolume1");
  ASSERT_EQ(rw(vol_top, true, data.data(), 512, 0), STATUS_SUCCESS);
  ObDereferenceObject(vol_top);
  EXPECT_EQ(read_image(image_, 1 * kMiB, 512), data);
}

struct Order {
  std::mutex mu;
  std::vector<int> done;
  std::set<std::thread::id> threads;
  std::vector<KIRQL> irqls;
};

NTSTATUS record_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* o = static_cast<Order*>(context);
  {
    std::lock_guard<std::mutex> lock(o->mu);
    o->done.push_back(
        static_cast<int>(reinterpret_cast<intptr_t>(irp->Tail.Overlay.DriverContext[0])));
    o->threads.insert(std::this_thread::get_id());
    o->irqls.push_back(KeGetCurrentIrql());
  }
  IoFreeMdl(irp->MdlAddress);
  irp->MdlAddress = nullptr;
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Disk completions in the completion pool's test mode (out of order, on its
// threads) and by default (at once, in order, on the sending thread); both
// at DISPATCH_LEVEL, and the request always answers STATUS_PENDING.
class CompletionModeTest : public StackTest, public ::testing::WithParamInterface<bool> {
 protected:
  void configure(Runtime::Options& o) override { o.pooled_disk_completions = GetParam(); }
};

TEST_P(CompletionModeTest, LowerCompletionsArriveAsTheModeSays) {
  const bool pooled = GetParam();
  start();
  PDEVICE_OBJECT vol = dev(u"\\Device\\HarddiskVolume1");
  constexpr int kCount = 16;
  std::vector<std::vector<uint8_t>> bufs(kCount, std::vector<uint8_t>(512));
  Order order;
  rt().completion_pool().pause();
  for (int i = 0; i < kCount; ++i) {
    PIRP irp = IoAllocateIrp(vol->StackSize + 1, FALSE);
    ASSERT_NE(irp, nullptr);
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(static_cast<intptr_t>(i));
    PMDL mdl = IoAllocateMdl(bufs[i].data(), 512, FALSE, FALSE, irp);
    MmBuildMdlForNonPagedPool(mdl);
    IoSetNextIrpStackLocation(irp);  // a location of our own for the completion routine
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_READ;
    s->Parameters.Read.Length = 512;
    s->Parameters.Read.ByteOffset.QuadPart = i * 512;
    IoSetCompletionRoutine(irp, record_completion, &order, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(vol, irp), STATUS_PENDING);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    if (!pooled) {
      EXPECT_EQ(order.done.size(), static_cast<size_t>(i + 1)) << "not completed at once";
    }
  }
  rt().completion_pool().resume();
  rt().completion_pool().drain();
  ASSERT_EQ(order.done.size(), static_cast<size_t>(kCount));
  std::vector<int> sorted = order.done;
  std::sort(sorted.begin(), sorted.end());
  if (pooled) {
    EXPECT_NE(order.done, sorted);
    EXPECT_FALSE(order.threads.count(std::this_thread::get_id()));
  } else {
    EXPECT_EQ(order.done, sorted);
    EXPECT_EQ(order.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  for (KIRQL irql : order.irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(Modes, CompletionModeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pooled" : "Direct"; });

TEST_F(StackTest, InjectedFaults) {
  start();
  PDEVICE_OBJECT vol = dev(u"\\Device\\HarddiskVolume1");
  const uint64_t first = 2048;  // the volume's first sector on the disk
  struct Case {
    const char* what;
    FaultPlan plan;
    bool write;
    int64_t offset;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR info;
  } cases[] = {
      {"a read over the bad sector",
       {{{first + 9, FaultPlan::Op::Any, STATUS_DEVICE_DATA_ERROR}}},
       false,
       4096,
       4096,
       STATUS_DEVICE_DATA_ERROR,
       0},
      {"a read beside it",
       {{{first + 9, FaultPlan::Op::Any, STATUS_DEVICE_DATA_ERROR}}},
       false,
       8192,
       4096,
       STATUS_SUCCESS,
       4096},
      {"a write-only fault on a read",
       {{{first + 9, FaultPlan::Op::Write, STATUS_IO_DEVICE_ERROR}}},
       false,
       4096,
       4096,
       STATUS_SUCCESS,
       4096},
      {"a write-only fault on a write",
       {{{first + 9, FaultPlan::Op::Write, STATUS_IO_DEVICE_ERROR}}},
       true,
       4096,
       4096,
       STATUS_IO_DEVICE_ERROR,
       0},
      {"a short transfer", {{}, 1, 1536}, false, 0, 4096, STATUS_SUCCESS, 1536},
  };
  std::vector<uint8_t> buf(4096);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    stack_->image(0)->set_faults(c.plan);
    ULONG_PTR info = 99;
    EXPECT_EQ(rw(vol, c.write, buf.data(), c.length, c.offset, &info), c.status);
    EXPECT_EQ(info, c.info);
  }
  // The short transfer was a one-off.
  ULONG_PTR info = 0;
  EXPECT_EQ(rw(vol, false, buf.data(), 4096, 0, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 4096u);

  FaultPlan slow;
  slow.delay = std::chrono::milliseconds(150);
  stack_->image(0)->set_faults(slow);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rw(vol, false, buf.data(), 512, 0), STATUS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  stack_->image(0)->clear_faults();
}

TEST_F(StackTest, UpperFiltersComeFromTheRegistryAndFollowPnp) {
  set_upper_filters(rt(), {u"VolFilt", u"NotLoaded"});
  ASSERT_EQ(rt().load_driver(u"VolFilt", VolumeFilterEntry), STATUS_SUCCESS);
  start(/*removable=*/true);
  auto events = filter_log().take();
  // AddDevice per volume with the physical device, then the start through the filter.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "add \\Device\\HarddiskVolume1 0x1");
  EXPECT_EQ(events[1], "pnp 0");
  EXPECT_EQ(events[2], "add \\Device\\HarddiskVolume2 0x1");
  PDEVICE_OBJECT top = top_of(u"\\Device\\HarddiskVolume1");
  EXPECT_NE(top, dev(u"\\Device\\HarddiskVolume1"));
  ObDereferenceObject(top);

  EXPECT_EQ(stack_->usage_notification(1, DeviceUsageTypePaging, true), STATUS_SUCCESS);
  EXPECT_EQ(stack_->volume(1)->paging_files, 1u);
  EXPECT_EQ(stack_->usage_notification(1, DeviceUsageTypePaging, false), STATUS_SUCCESS);
  EXPECT_EQ(stack_->volume(1)->paging_files, 0u);
  EXPECT_EQ(stack_->set_power(1, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(stack_->volume(1)->power, PowerDeviceD3);
  EXPECT_EQ(stack_->flush_all(), STATUS_SUCCESS);
  EXPECT_EQ(filter_log().take(),
            (std::vector<std::string>{"usage 1", "usage 0", "power 4", "flush", "flush"}));

  EXPECT_EQ(stack_->remove_volume(1), STATUS_SUCCESS);
  EXPECT_EQ(filter_log().take(), (std::vector<std::string>{"pnp 1", "pnp 2"}));
  EXPECT_EQ(dev(u"\\Device\\HarddiskVolume1"), nullptr);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(stack_->remove_volume(1), STATUS_NO_SUCH_DEVICE);
}

TEST_F(StackTest, VolumeBacksAFileSystemReader) {
  ASSERT_TRUE(format_ntfs(image_, 1 * kMiB, 8 * kMiB));
  start();
  DeviceBlockDevice block(dev(u"\\Device\\HarddiskVolume1"));
  ASSERT_EQ(block.status(), STATUS_SUCCESS);
  EXPECT_EQ(block.size(), 8 * kMiB);
  std::unique_ptr<vyk::kfs::FsVolume> fs;
  ASSERT_EQ(vyk::kfs::open_ntfs(block, &fs), STATUS_SUCCESS);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->total_clusters() * 4096,
            8 * kMiB - 4096);  // the last cluster holds the boot sector copy
}

// A power cut loses what was written since the last flush, or tears each
// such write at a sector boundary; the n-th write can fail on its own.
TEST_F(StorageTest, PowerCutLosesOrTearsUnflushedWrites) {
  auto sectors_of = [](uint8_t fill, size_t n) {
    return std::vector<uint8_t>(n * kSectorSize, fill);
  };
  auto read = [](DiskImage& d, uint64_t sector, size_t n) {
    std::vector<uint8_t> v(n * kSectorSize);
    uint32_t moved = 0;
    EXPECT_EQ(
        d.transfer(false, sector * kSectorSize, v.data(), static_cast<uint32_t>(v.size()), &moved),
        STATUS_SUCCESS);
    return v;
  };
  auto write = [](DiskImage& d, uint64_t sector, std::vector<uint8_t> data) {
    uint32_t moved = 0;
    return d.transfer(true, sector * kSectorSize, data.data(), static_cast<uint32_t>(data.size()),
                      &moved);
  };
  DiskImage disk(image_, false);
  ASSERT_EQ(disk.status(), STATUS_SUCCESS);
  ASSERT_EQ(write(disk, 8, sectors_of(0, 120)), STATUS_SUCCESS);

  FaultPlan drop;
  drop.cut_after_writes = 4;
  disk.set_faults(drop);
  ASSERT_EQ(write(disk, 10, sectors_of(1, 4)), STATUS_SUCCESS);
  ASSERT_EQ(disk.flush(), STATUS_SUCCESS);
  ASSERT_EQ(write(disk, 12, sectors_of(2, 4)), STATUS_SUCCESS);
  ASSERT_EQ(write(disk, 11, sectors_of(3, 2)), STATUS_SUCCESS);
  EXPECT_EQ(read(disk, 12, 1), sectors_of(3, 1)) << "unflushed writes are read back before the cut";
  EXPECT_FALSE(disk.powered_off());
  ASSERT_EQ(write(disk, 20, sectors_of(4, 1)), STATUS_SUCCESS);  // the fourth: the power goes
  EXPECT_TRUE(disk.powered_off());
  uint32_t moved = 0;
  std::vector<uint8_t> buf(kSectorSize);
  EXPECT_EQ(disk.transfer(false, 0, buf.data(), kSectorSize, &moved), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(disk.flush(), STATUS_NO_SUCH_DEVICE);
  disk.clear_faults();
  EXPECT_EQ(read(disk, 10, 4), sectors_of(1, 4));
  EXPECT_EQ(read(disk, 14, 2), sectors_of(0, 2));
  EXPECT_EQ(read(disk, 20, 1), sectors_of(0, 1));

  // Torn: each unflushed write keeps a prefix of its sectors; over a few
  // seeds every length from none to all shows up.
  std::set<size_t> kept_lengths;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    FaultPlan tear;
    tear.cut = FaultPlan::Cut::Tear;
    tear.tear_seed = seed;
    tear.track_unflushed = true;
    disk.set_faults(tear);
    ASSERT_EQ(write(disk, 100, sectors_of(0, 8)), STATUS_SUCCESS);
    ASSERT_EQ(disk.flush(), STATUS_SUCCESS);
    ASSERT_EQ(write(disk, 100, sectors_of(7, 4)), STATUS_SUCCESS);
    disk.power_cut();
    disk.clear_faults();
    const std::vector<uint8_t> after = read(disk, 100, 8);
    size_t kept = 0;
    while (kept < 4 && after[kept * kSectorSize] == 7) ++kept;
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + kept * kSectorSize, after.end()),
              sectors_of(0, 8 - kept))
        << "seed " << seed << ": not a prefix";
    kept_lengths.insert(kept);
  }
  EXPECT_EQ(kept_lengths, (std::set<size_t>{0, 1, 2, 3, 4}));

  // The third write fails alone and changes nothing.
  FaultPlan nth;
  nth.fail_write = 3;
  nth.fail_write_status = STATUS_DEVICE_DATA_ERROR;
  disk.set_faults(nth);
  ASSERT_EQ(write(disk, 30, sectors_of(5, 1)), STATUS_SUCCESS);
  ASSERT_EQ(write(disk, 31, sectors_of(5, 1)), STATUS_SUCCESS);
  EXPECT_EQ(write(disk, 32, sectors_of(5, 1)), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(write(disk, 33, sectors_of(5, 1)), STATUS_SUCCESS);
  EXPECT_EQ(read(disk, 32, 1), sectors_of(0, 1));
  EXPECT_EQ(disk.writes(), 3u);
}

}  // namespace
}  // namespace vyk::kernel::storage::test
