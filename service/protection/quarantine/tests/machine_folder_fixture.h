// A machine folder without a kernel (C: is VYK_ROOT/mnt/C, known as
// \Device\HarddiskVolume1) with a service database and the quarantine in
// C:\Q1, for the in-process tests of the quarantine and restoration sides.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/regstore.h"
#include "service/comm/xml_report.h"
#include "service/frame/messages/msg_store.h"
#include "service/frame/messages/tests/messages_fixture.h"
#include "service/protection/quarantine/quarantine.h"
#include "service/protection/quarantine/restoration.h"

namespace prottest {

class MachineFolderTest : public msgtest::MessagesTest {
 protected:
  void SetUp() override {
    msgtest::MessagesTest::SetUp();
    std::filesystem::create_directories(root_ / "mnt/C/data");
    vyk::reg::Store::reset_machine();
    vyk::win::DriveRecord c;
    c.letter = u'C';
    c.device = u"\\Device\\HarddiskVolume1";
    c.file_system = u"NTFS";
    ASSERT_EQ(vyk::win::set_drive(c), 0u);
    ASSERT_EQ(SetQuarantineFolder(u"C:\\Q1"), 0u);
  }
  void TearDown() override {
    vyk::reg::Store::reset_machine();
    msgtest::MessagesTest::TearDown();
  }
  std::filesystem::path Host(const std::string& rel) const { return root_ / "mnt/C" / rel; }
  AVDetectReport Stored(int64_t id) {
    AVDetectReport r;
    EXPECT_TRUE(LoadDetectionReport(vyk::u16(MsgGetContent(*db_, id)), &r))
        << MsgGetContent(*db_, id);
    return r;
  }
};

}  // namespace prottest
