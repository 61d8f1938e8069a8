// Requests from user mode: the requestor's ids, the handles it lends (events
// it waits on beside the driver, sections both sides map, host files) and
// copies to and from its memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/base/shared_event.h"
#include "platform/kernel/tests/fixture.h"

namespace vyk::kernel::test {
namespace {

class UserModeTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    slots_fd_ = ::memfd_create("slots", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(slots_fd_, 8192), 0);
    slots_ = static_cast<SharedEventSlot*>(
        ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, slots_fd_, 0));
    section_fd_ = ::memfd_create("section", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(section_fd_, 65536), 0);
    // Slot 70 lies on the second page.
    for (int i : {3, 70}) {
      slots_[i].refs = 1;
      slots_[i].magic = kSharedEventMagic;
      slots_[i].manual = i == 70;
    }
    requestor_.pid = ::getpid();
    requestor_.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    requestor_.lent = {{0x111, LentKind::event, 3 * 64, slots_fd_},
                       {0x222, LentKind::event, 70 * 64, slots_fd_},
                       {0x333, LentKind::section, 0, section_fd_},
                       {0x444, LentKind::file, 0, section_fd_}};
  }
  void TearDown() override {
    ::munmap(slots_, 8192);
    ::close(slots_fd_);
    ::close(section_fd_);
    KernelTest::TearDown();
  }
  static HANDLE h(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

  int slots_fd_ = -1, section_fd_ = -1;
  SharedEventSlot* slots_ = nullptr;
  Requestor requestor_;
};

TEST_F(UserModeTest, OnlyLentHandlesResolveAndOnlyAsTheirType) {
  PVOID o = nullptr;
  {
    RequestorScope scope(&requestor_);
    EXPECT_EQ(ObReferenceObjectByHandle(h(0x999), 0, nullptr, UserMode, &o, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ObReferenceObjectByHandle(h(0x111), 0, *MmSectionObjectType, UserMode, &o, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(PsGetCurrentProcessId(), h(static_cast<uintptr_t>(::getpid())));
    EXPECT_EQ(PsGetCurrentThreadId(), h(static_cast<uintptr_t>(requestor_.tid)));
  }
  // Outside a request there is no requestor: nothing lent resolves.
  EXPECT_EQ(ObReferenceObjectByHandle(h(0x111), 0, *ExEventObjectType, UserMode, &o, nullptr),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(PsGetCurrentProcessId(), h(4));
  // A slot its owner gave up is not taken.
  slots_[3].refs = 0;
  RequestorScope scope(&requestor_);
  EXPECT_EQ(ObReferenceObjectByHandle(h(0x111), 0, *ExEventObjectType, UserMode, &o, nullptr),
            STATUS_INVALID_HANDLE);
}

TEST_F(UserModeTest, LentEventsAreSetAndWaitedOnThroughTheirSlotsAndOutliveTheRequest) {
  PVOID autoreset = nullptr, manual = nullptr;
  {
    RequestorScope scope(&requestor_);
    ASSERT_EQ(
        ObReferenceObjectByHandle(h(0x111), 0, *ExEventObjectType, UserMode, &autoreset, nullptr),
        STATUS_SUCCESS);
    ASSERT_EQ(
        ObReferenceObjectByHandle(h(0x222), 0, *ExEventObjectType, UserMode, &manual, nullptr),
        STATUS_SUCCESS);
  }
  EXPECT_EQ(slots_[3].refs.load(), 2u);
  KeSetEvent(static_cast<PKEVENT>(autoreset), IO_NO_INCREMENT, FALSE);
  EXPECT_TRUE(shared_event_try_acquire(&slots_[3]));
  EXPECT_FALSE(shared_event_try_acquire(&slots_[3]));
  // The lender sets it from its side while the driver waits.
  std::thread lender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shared_event_set(&slots_[3], true);
  });
  LARGE_INTEGER second{.QuadPart = -10 * 1000 * 1000};
  EXPECT_EQ(KeWaitForSingleObject(autoreset, Executive, KernelMode, FALSE, &second), STATUS_WAIT_0);
  lender.join();
  LARGE_INTEGER short_wait{.QuadPart = -10 * 1000 * 20};
  EXPECT_EQ(KeWaitForSingleObject(autoreset, Executive, KernelMode, FALSE, &short_wait),
            STATUS_TIMEOUT);
  KeSetEvent(static_cast<PKEVENT>(manual), IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(manual)), 1);
  EXPECT_EQ(KeWaitForSingleObject(manual, Executive, KernelMode, FALSE, &short_wait),
            STATUS_WAIT_0);
  EXPECT_EQ(KeResetEvent(static_cast<PKEVENT>(manual)), 1);
  ObDereferenceObject(autoreset);
  ObDereferenceObject(manual);
  EXPECT_EQ(slots_[3].refs.load(), 1u);
  EXPECT_EQ(slots_[70].refs.load(), 1u);
}

TEST_F(UserModeTest, LentSectionsMapTheLendersMemory) {
  PVOID section = nullptr;
  {
    RequestorScope scope(&requestor_);
    ASSERT_EQ(
        ObReferenceObjectByHandle(h(0x333), 0, *MmSectionObjectType, UserMode, &section, nullptr),
        STATUS_SUCCESS);
  }
  void* mine = ::mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, section_fd_, 0);
  PVOID view = nullptr;
  SIZE_T size = 0;
  ASSERT_EQ(MmMapViewInSystemSpace(section, &view, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 65536u);
  std::memcpy(static_cast<char*>(view) + 100, "driver", 6);
  EXPECT_EQ(std::memcmp(static_cast<char*>(mine) + 100, "driver", 6), 0);
  ObDereferenceObject(section);  // the view stays
  EXPECT_EQ(MmUnmapViewInSystemSpace(view), STATUS_SUCCESS);
  EXPECT_EQ(MmUnmapViewInSystemSpace(view), STATUS_INVALID_PARAMETER);
  ::munmap(mine, 65536);
}

TEST_F(UserModeTest, CopiesReachTheRequestorsMemoryAndRefuseWhatIsNotMapped) {
  char source[32] = "from the requestor";
  char target[32] = {};
  RequestorScope scope(&requestor_);
  ASSERT_EQ(VykCopyFromRequestor(target, reinterpret_cast<uintptr_t>(source), sizeof source),
            STATUS_SUCCESS);
  EXPECT_STREQ(target, "from the requestor");
  ASSERT_EQ(VykCopyToRequestor(reinterpret_cast<uintptr_t>(source), "back", 5), STATUS_SUCCESS);
  EXPECT_STREQ(source, "back");
  EXPECT_EQ(VykCopyFromRequestor(target, 16, 8), STATUS_ACCESS_VIOLATION);
  PVOID file = nullptr;
  ASSERT_EQ(
      ObReferenceObjectByHandle(h(0x444), 0, *VykHostFileObjectType, UserMode, &file, nullptr),
      STATUS_SUCCESS);
  alignas(8) uint8_t buf[sizeof(OBJECT_NAME_INFORMATION) + 512];
  ULONG got = 0;
  auto* name = reinterpret_cast<POBJECT_NAME_INFORMATION>(buf);
  ASSERT_EQ(ObQueryNameString(file, name, sizeof buf, &got), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(name->Name.Buffer, name->Name.Length / 2).rfind(u"/memfd:section", 0),
            0u);
  ObDereferenceObject(file);
}

}  // namespace
}  // namespace vyk::kernel::test
