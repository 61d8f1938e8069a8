// The object namespace, symbolic links, devices, file objects and handles.
#include <cstring>

#include "platform/base/utf.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

std::u16string str(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

// A device driver that records the requests its file objects bring.
struct Recorder {
  static inline std::vector<std::pair<UCHAR, std::u16string>> seen;
  static inline NTSTATUS create_status = STATUS_SUCCESS;
  static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    std::u16string name = s->FileObject ? str(s->FileObject->FileName) : u"";
    seen.emplace_back(s->MajorFunction, name);
    NTSTATUS st = s->MajorFunction == IRP_MJ_CREATE ? create_status : STATUS_SUCCESS;
    if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        s->Parameters.DeviceIoControl.IoControlCode == IOCTL_MOUNTDEV_QUERY_DEVICE_NAME) {
      const std::u16string name = u"\\Device\\HarddiskVolume1";
      auto* out = static_cast<MOUNTDEV_NAME*>(irp->AssociatedIrp.SystemBuffer);
      const ULONG room = s->Parameters.DeviceIoControl.OutputBufferLength;
      out->NameLength = static_cast<USHORT>(name.size() * 2);
      if (room < sizeof(USHORT) + name.size() * 2) {
        st = STATUS_BUFFER_OVERFLOW;
        irp->IoStatus.Information = sizeof(MOUNTDEV_NAME);
      } else {
        std::memcpy(out->Name, name.data(), name.size() * 2);
        irp->IoStatus.Information = sizeof(USHORT) + name.size() * 2;
      }
    } else if (s->MajorFunction == IRP_MJ_READ) {
      std::memset(irp->UserBuffer, 'r', s->Parameters.Read.Length);
      irp->IoStatus.Information = s->Parameters.Read.Length;
    } else {
      irp->IoStatus.Information = 0;
    }
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
  }
  static NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    for (auto& f : d->MajorFunction) f = Dispatch;
    return STATUS_SUCCESS;
  }
};

class ObjectTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Recorder::seen.clear();
    Recorder::create_status = STATUS_SUCCESS;
    ASSERT_EQ(rt().load_driver(u"Recorder", Recorder::Entry, &driver_), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume1");
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &volume_),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    if (rt_ && volume_) IoDeleteDevice(volume_);
    KernelTest::TearDown();
  }
  NTSTATUS open(const std::u16string& path, HANDLE* h,
                ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
    UNICODE_STRING name = us(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK iosb;
    return ZwCreateFile(h, FILE_GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                        options, nullptr, 0);
  }

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT volume_ = nullptr;
};

TEST_F(ObjectTest, LinksResolveCaseInsensitivelyThroughDosDevices) {
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\C:");
  UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume1");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
  for (const char16_t* path : {u"\\??\\C:\\Windows\\x.sys", u"\\dosdevices\\c:\\Windows\\x.sys",
                               u"\\GLOBAL??\\c:\\Windows\\x.sys", u"\\SystemRoot\\x.sys"}) {
    HANDLE h;
    ASSERT_EQ(open(path, &h), STATUS_SUCCESS) << vyk::u8(path);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    ASSERT_GE(Recorder::seen.size(), 3u);
    auto created = Recorder::seen[Recorder::seen.size() - 3];
    EXPECT_EQ(created.first, IRP_MJ_CREATE);
    EXPECT_EQ(vyk::u8(created.second), "\\Windows\\x.sys");
  }
  // Query the target of the link as it was made.
  HANDLE h;
  UNICODE_STRING lower = RTL_CONSTANT_STRING(u"\\??\\c:");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &lower, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  ASSERT_EQ(ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &oa), STATUS_SUCCESS);
  WCHAR buf[64];
  UNICODE_STRING got{0, sizeof buf, buf};
  ULONG len = 0;
  ASSERT_EQ(ZwQuerySymbolicLinkObject(h, &got, &len), STATUS_SUCCESS);
  EXPECT_TRUE(RtlEqualUnicodeString(&got, &target, FALSE));
  UNICODE_STRING tiny{0, 8, buf};
  EXPECT_EQ(ZwQuerySymbolicLinkObject(h, &tiny, &len), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, target.Length);
  ZwClose(h);

  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(open(u"\\??\\C:", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ObjectTest, NamesThatLeadNowhere) {
  HANDLE h;
  EXPECT_EQ(open(u"\\Device\\NoSuch", &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(u"\\NoDir\\x", &h), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(open(u"Device\\HarddiskVolume1", &h), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(open(u"\\Device", &h), STATUS_OBJECT_TYPE_MISMATCH);
  // A loop of links ends.
  UNICODE_STRING a = RTL_CONSTANT_STRING(u"\\??\\A:"), b = RTL_CONSTANT_STRING(u"\\??\\B:");
  ASSERT_EQ(IoCreateSymbolicLink(&a, &b), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateSymbolicLink(&b, &a), STATUS_SUCCESS);
  EXPECT_EQ(open(u"\\??\\A:\\x", &h), STATUS_OBJECT_PATH_NOT_FOUND);
  IoDeleteSymbolicLink(&a);
  IoDeleteSymbolicLink(&b);
  // "\SystemRoot" leads into the system volume.
  EXPECT_EQ(open(u"\\SystemRoot", &h), STATUS_SUCCESS);
  ZwClose(h);
}

TEST_F(ObjectTest, DeviceNamesAreUniqueAndQueryable) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\device\\HARDDISKVOLUME1");
  PDEVICE_OBJECT d = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &d),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(d, nullptr);
  UNICODE_STRING dos = RTL_CONSTANT_STRING(u"\\DosDevices\\VYKTEST");
  ASSERT_EQ(IoCreateDevice(driver_, 400, &dos, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
  EXPECT_TRUE(d->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_EQ(d->StackSize, 1);
  EXPECT_EQ(driver_->DeviceObject, d) << "newest device first";
  EXPECT_EQ(d->NextDevice, volume_);
  alignas(8) uint8_t buf[256];
  auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buf);
  ULONG len;
  ASSERT_EQ(ObQueryNameString(d, info, sizeof buf, &len), STATUS_SUCCESS);
  EXPECT_EQ(str(info->Name), u"\\??\\VYKTEST");
  EXPECT_EQ(ObQueryNameString(d, info, 8, &len), STATUS_INFO_LENGTH_MISMATCH);
  auto names = list_directory(u"\\??");
  EXPECT_NE(std::find(names.begin(), names.end(), u"\\??\\VYKTEST"), names.end());
  IoDeleteDevice(d);
  EXPECT_EQ(driver_->DeviceObject, volume_);
}

TEST_F(ObjectTest, HandlesBringCleanupAndCloseAndKeepTheDevice) {
  HANDLE h;
  ASSERT_EQ(open(u"\\Device\\HarddiskVolume1\\f", &h), STATUS_SUCCESS);
  EXPECT_EQ(volume_->ReferenceCount, 1);
  PFILE_OBJECT file;
  ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode,
                                      reinterpret_cast<PVOID*>(&file), nullptr),
            STATUS_SUCCESS);
  PVOID wrong;
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &wrong, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);

  uint8_t data[4];
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, data, sizeof data, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(file->CurrentByteOffset.QuadPart, 4) << "a synchronous file advances";
  EXPECT_EQ(data[0], 'r');

  // The device goes from the namespace but lives while the file refers to it.
  IoDeleteDevice(volume_);
  PDEVICE_OBJECT gone = volume_;
  volume_ = nullptr;
  HANDLE again;
  EXPECT_EQ(open(u"\\Device\\HarddiskVolume1", &again), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);  // cleanup: the reference still holds the file
  ASSERT_EQ(Recorder::seen.back().first, IRP_MJ_CLEANUP);
  EXPECT_EQ(gone->ReferenceCount, 1);
  ObDereferenceObject(file);
  EXPECT_EQ(Recorder::seen.back().first, IRP_MJ_CLOSE);
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST_F(ObjectTest, FailedCreateSendsNothingMore) {
  Recorder::create_status = STATUS_ACCESS_DENIED;
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(open(u"\\Device\\HarddiskVolume1\\f", &h), STATUS_ACCESS_DENIED);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(Recorder::seen.size(), 1u);
  EXPECT_EQ(volume_->ReferenceCount, 0);
}

TEST_F(ObjectTest, VolumeDosNameComesFromTheDriveLetterLink) {
  UNICODE_STRING dos{};
  EXPECT_EQ(IoVolumeDeviceToDosName(volume_, &dos), STATUS_OBJECT_NAME_NOT_FOUND);
  UNICODE_STRING other = RTL_CONSTANT_STRING(u"\\DosDevices\\VYKSYSTEM");
  UNICODE_STRING letter = RTL_CONSTANT_STRING(u"\\DosDevices\\d:");
  UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\device\\harddiskvolume1");
  ASSERT_EQ(IoCreateSymbolicLink(&other, &target), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateSymbolicLink(&letter, &target), STATUS_SUCCESS);
  ASSERT_EQ(IoVolumeDeviceToDosName(volume_, &dos), STATUS_SUCCESS);
  EXPECT_EQ(str(dos), u"d:");
  ExFreePool(dos.Buffer);
  IoDeleteSymbolicLink(&letter);
  IoDeleteSymbolicLink(&other);
}

TEST_F(ObjectTest, AttachAndDetachMaintainTheStack) {
  PDEVICE_OBJECT f1, f2;
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &f1), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &f2), STATUS_SUCCESS);
  volume_->StackSize = 3;
  EXPECT_EQ(IoAttachDeviceToDeviceStack(f1, volume_), volume_);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(f2, volume_), f1) << "attaches on top of the stack";
  EXPECT_EQ(f1->StackSize, 4);
  EXPECT_EQ(f2->StackSize, 5);
  EXPECT_EQ(IoGetAttachedDevice(volume_), f2);
  IoDetachDevice(f1);
  IoDeleteDevice(f2);
  IoDetachDevice(volume_);
  IoDeleteDevice(f1);
  EXPECT_EQ(IoGetAttachedDevice(volume_), volume_);
}

}  // namespace
}  // namespace vyk::kernel::test
