#include <cstring>

#include "platform/base/le.h"
#include "platform/kernel/storage/tests/storage_fixture.h"

namespace vyk::kernel::storage::test {
namespace {

constexpr char16_t kMountedDevices[] = u"\\Registry\\Machine\\SYSTEM\\MountedDevices";

std::vector<uint8_t> unique_id(uint64_t offset) {
  std::vector<uint8_t> id(12);
  vyk::le32(id.data(), 0x1234abcd);
  vyk::le64(id.data() + 4, offset);
  return id;
}

class MountTest : public StorageTest {
 protected:
  void boot() {
    mount_ = std::make_unique<MountManager>(rt(), [this](char16_t l, const std::u16string& d,
                                                         bool created) {
      hook_.push_back(std::string(created ? "+" : "-") + static_cast<char>(l) + " " + vyk::u8(d));
    });
    stack_ = std::make_unique<StorageStack>(rt());
    ASSERT_EQ(stack_->add_disk({image_}), STATUS_SUCCESS);
    ASSERT_EQ(stack_->start_volumes(
                  [this](const VolumeInfo& v) { mount_->volume_arrived(v.device_name, true); }),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    stack_.reset();
    mount_.reset();
    StorageTest::TearDown();
  }
  void record(const std::u16string& link, const std::vector<uint8_t>& id) {
    int64_t key = 0;
    ASSERT_EQ(rt().registry().open_key(kMountedDevices, true, nullptr, &key), STATUS_SUCCESS);
    ASSERT_EQ(rt().registry().set_value(key, link, REG_BINARY, id.data(), id.size()),
              STATUS_SUCCESS);
  }
  std::vector<uint8_t> recorded(const std::u16string& link) {
    int64_t key = 0;
    RegistryBackend::Value v;
    if (!NT_SUCCESS(rt().registry().open_key(kMountedDevices, false, nullptr, &key))) return {};
    if (!NT_SUCCESS(rt().registry().query_value(key, link, &v))) return {};
    return v.data;
  }
  std::u16string link_target(const std::u16string& name) {
    PDEVICE_OBJECT d = reference_device_by_name(name);
    if (!d) return {};
    std::u16string n = object_name(d);
    ObDereferenceObject(d);
    return n;
  }
  NTSTATUS mm(ULONG code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
              ULONG_PTR* info = nullptr) {
    PDEVICE_OBJECT d = reference_device_by_name(u"\\Device\\MountPointManager");
    NTSTATUS st =
        ioctl(d, code, in.data(), static_cast<ULONG>(in.size()), out ? out->data() : nullptr,
              out ? static_cast<ULONG>(out->size()) : 0, info);
    ObDereferenceObject(d);
    return st;
  }
  std::unique_ptr<MountManager> mount_;
  std::unique_ptr<StorageStack> stack_;
  std::vector<std::string> hook_;
};

// A MOUNTMGR_MOUNT_POINT criterion followed by its strings.
std::vector<uint8_t> criteria(const std::u16string& link, const std::u16string& device) {
  std::vector<uint8_t> in(sizeof(MOUNTMGR_MOUNT_POINT));
  MOUNTMGR_MOUNT_POINT mp{};
  auto put = [&](const std::u16string& s, ULONG* off, USHORT* len) {
    if (s.empty()) return;
    *off = static_cast<ULONG>(in.size());
    *len = static_cast<USHORT>(s.size() * 2);
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    in.insert(in.end(), b, b + s.size() * 2);
  };
  put(link, &mp.SymbolicLinkNameOffset, &mp.SymbolicLinkNameLength);
  put(device, &mp.DeviceNameOffset, &mp.DeviceNameLength);
  std::memcpy(in.data(), &mp, sizeof mp);
  return in;
}

struct Parsed {
  std::u16string link, device;
  std::vector<uint8_t> id;
};
std::vector<Parsed> parse_points(const std::vector<uint8_t>& out) {
  std::vector<Parsed> v;
  const uint32_t n = vyk::le32(out.data() + 4);
  for (uint32_t i = 0; i < n; ++i) {
    MOUNTMGR_MOUNT_POINT mp;
    std::memcpy(&mp, out.data() + 8 + i * sizeof mp, sizeof mp);
    Parsed p;
    p.link.assign(reinterpret_cast<const char16_t*>(out.data() + mp.SymbolicLinkNameOffset),
                  mp.SymbolicLinkNameLength / 2);
    p.device.assign(reinterpret_cast<const char16_t*>(out.data() + mp.DeviceNameOffset),
                    mp.DeviceNameLength / 2);
    p.id.assign(out.data() + mp.UniqueIdOffset, out.data() + mp.UniqueIdOffset + mp.UniqueIdLength);
    v.push_back(p);
  }
  return v;
}

TEST_F(MountTest, RecordedLettersWinAndNewVolumesGetTheNextFreeOne) {
  record(u"\\DosDevices\\E:", unique_id(9 * kMiB));
  boot();
  EXPECT_EQ(link_target(u"\\??\\E:"), u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(link_target(u"\\DosDevices\\C:"), u"\\Device\\HarddiskVolume1");
  // The new choice is recorded for the next boot; the hook saw both letters.
  EXPECT_EQ(recorded(u"\\DosDevices\\C:"), unique_id(1 * kMiB));
  EXPECT_EQ(hook_, (std::vector<std::string>{"+C \\Device\\HarddiskVolume1",
                                             "+E \\Device\\HarddiskVolume2"}));
  UNICODE_STRING dos{};
  ASSERT_EQ(IoVolumeDeviceToDosName(stack_->volume(2)->pdo, &dos), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(dos.Buffer, dos.Length / 2), u"E:");
  ExFreePool(dos.Buffer);
}

TEST_F(MountTest, NoAutoMountLeavesNewVolumesWithoutLetters) {
  int64_t key = 0;
  ASSERT_EQ(rt().registry().open_key(
                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\MountMgr", true,
                nullptr, &key),
            STATUS_SUCCESS);
  const uint32_t one = 1;
  rt().registry().set_value(key, u"NoAutoMount", REG_DWORD, &one, 4);
  record(u"\\DosDevices\\C:", unique_id(1 * kMiB));
  boot();
  EXPECT_EQ(link_target(u"\\??\\C:"), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(mount_->letter_of(u"\\Device\\HarddiskVolume2"), std::nullopt);
}

TEST_F(MountTest, PointRequestsInTheirLayouts) {
  boot();
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(mm(IOCTL_MOUNTMGR_QUERY_POINTS, criteria({}, u"\\Device\\HarddiskVolume2"), &out),
            STATUS_SUCCESS);
  auto points = parse_points(out);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].link, u"\\DosDevices\\D:");
  EXPECT_EQ(points[0].id, unique_id(9 * kMiB));

  // Create: header, then the link name and the device name.
  const std::u16string link = u"\\DosDevices\\X:", device = u"\\Device\\HarddiskVolume2";
  std::vector<uint8_t> cp(8);
  MOUNTMGR_CREATE_POINT_INPUT in{8, static_cast<USHORT>(link.size() * 2),
                                 static_cast<USHORT>(8 + link.size() * 2),
                                 static_cast<USHORT>(device.size() * 2)};
  std::memcpy(cp.data(), &in, 8);
  for (const auto* s : {&link, &device}) {
    const auto* b = reinterpret_cast<const uint8_t*>(s->data());
    cp.insert(cp.end(), b, b + s->size() * 2);
  }
  ASSERT_EQ(mm(IOCTL_MOUNTMGR_CREATE_POINT, cp, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(link_target(u"\\??\\X:"), device);
  EXPECT_EQ(recorded(link), unique_id(9 * kMiB));
  EXPECT_EQ(mm(IOCTL_MOUNTMGR_CREATE_POINT, cp, nullptr), STATUS_OBJECT_NAME_COLLISION);

  ASSERT_EQ(mm(IOCTL_MOUNTMGR_QUERY_POINTS, criteria({}, device), &out), STATUS_SUCCESS);
  EXPECT_EQ(parse_points(out).size(), 2u);
  // Too small for the answer: only the size needed.
  std::vector<uint8_t> small(sizeof(MOUNTMGR_MOUNT_POINTS));
  ULONG_PTR info = 0;
  EXPECT_EQ(mm(IOCTL_MOUNTMGR_QUERY_POINTS, criteria({}, device), &small, &info),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(vyk::le32(small.data()), vyk::le32(out.data()));
  EXPECT_EQ(vyk::le32(small.data() + 4), 2u);

  // Delete by link ("\??\" form accepted): the deleted point is answered.
  ASSERT_EQ(mm(IOCTL_MOUNTMGR_DELETE_POINTS, criteria(u"\\??\\X:", {}), &out), STATUS_SUCCESS);
  points = parse_points(out);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].link, link);
  EXPECT_EQ(link_target(u"\\??\\X:"), u"");
  EXPECT_TRUE(recorded(link).empty());
  EXPECT_EQ(hook_.back(), "-X \\Device\\HarddiskVolume2");
  EXPECT_EQ(mm(IOCTL_MOUNTMGR_DELETE_POINTS, criteria(link, {}), &out),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MountTest, MalformedRequestsAreRefused) {
  boot();
  std::vector<uint8_t> out(4096);
  std::vector<uint8_t> past = criteria(u"\\DosDevices\\C:", {});
  past[0] = 200;  // link offset beyond the input
  struct Case {
    const char* what;
    ULONG code;
    std::vector<uint8_t> in;
  } cases[] = {
      {"offset past the input", IOCTL_MOUNTMGR_QUERY_POINTS, past},
      {"short criteria", IOCTL_MOUNTMGR_QUERY_POINTS, std::vector<uint8_t>(10)},
      {"delete without criteria", IOCTL_MOUNTMGR_DELETE_POINTS, criteria({}, {})},
      {"arrival with an odd length",
       IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION,
       {3, 0, 'x', 0, 'y'}},
      {"create of a non-letter link",
       IOCTL_MOUNTMGR_CREATE_POINT,
       {8, 0, 4, 0, 8, 0, 2, 0, 'a', 0, 'b', 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(mm(c.code, c.in, &out), STATUS_INVALID_PARAMETER) << c.what;
  EXPECT_EQ(link_target(u"\\??\\C:"), u"\\Device\\HarddiskVolume1");
}

TEST_F(MountTest, AnnouncedVolumesGetOnlyRecordedLetters) {
  boot();
  // Announcing a stack volume again changes nothing; an unknown name fails.
  std::u16string name = u"\\Device\\HarddiskVolume1";
  std::vector<uint8_t> in(2);
  vyk::le16(in.data(), static_cast<uint16_t>(name.size() * 2));
  const auto* b = reinterpret_cast<const uint8_t*>(name.data());
  in.insert(in.end(), b, b + name.size() * 2);
  EXPECT_EQ(mm(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, in, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(mount_->points().size(), 2u);
  name = u"\\Device\\Nothing";
  in.resize(2);
  vyk::le16(in.data(), static_cast<uint16_t>(name.size() * 2));
  b = reinterpret_cast<const uint8_t*>(name.data());
  in.insert(in.end(), b, b + name.size() * 2);
  EXPECT_EQ(mm(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, in, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace vyk::kernel::storage::test
