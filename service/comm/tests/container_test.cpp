// The signed update container: the reader over builder-made containers, the
// check's refusals with their texts, and the service's update files checked
// and walked through the installed calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "service/comm/container_calls.h"
#include "service/comm/master_key.h"
#include "service/comm/signed_container.h"
#include "service/comm/tests/pgp_fixture_dir.h"
#include "service/frame/db/tests/db_test_support.h"
#include "service/frame/messages/file_helpers.h"
#include "tests/support/run.h"

namespace {

namespace fs = std::filesystem;
using pgptest::Load;

std::string Check(const std::vector<uint8_t>& c) {
  const char* error = "untouched";
  const int rc =
      VerifySignedContainer(c.data(), c.size(), kMasterPublicKey, kMasterPublicKeySize, &error);
  if (rc == 0) return "";
  EXPECT_EQ(rc, -1);
  return error ? error : "(none)";
}

TEST(SignedContainerTest, TheReaderWalksTheTableInOrder) {
  const auto c = Load("c_good.upd");
  ContainerReader* r = container_open(c.data(), c.size());
  ASSERT_NE(r, nullptr);
  int32_t pair[2] = {};
  container_versions(r, pair);
  EXPECT_EQ(pair[0], 3);
  EXPECT_EQ(pair[1], 9);
  EXPECT_EQ(container_remaining(r), 4u);
  const int32_t ids[] = {-1, 0, 100, 101}, kinds[] = {0, 1, 7, 8};
  container_record rec{};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(container_next(r, &rec), 0);
    EXPECT_EQ(rec.id, ids[i]);
    EXPECT_EQ(rec.kind, kinds[i]);
  }
  EXPECT_EQ(container_next(r, &rec), -1);
  EXPECT_EQ(container_remaining(r), 0u);
  container_rewind(r);
  EXPECT_EQ(container_remaining(r), 4u);
  ASSERT_EQ(container_find(r, 0, &rec), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data()) + rec.offset, rec.size), "default");
  EXPECT_EQ(container_find(r, 55, &rec), -1);
  container_close(r);
}

TEST(SignedContainerTest, MalformedHeadsAndTablesDoNotOpen) {
  for (const char* file : {"c_7.upd", "c_tl_past.upd"}) {
    SCOPED_TRACE(file);
    const auto c = Load(file);
    errno = 0;
    EXPECT_EQ(container_open(c.data(), c.size()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    const char* error = "untouched";
    EXPECT_EQ(
        VerifySignedContainer(c.data(), c.size(), kMasterPublicKey, kMasterPublicKeySize, &error),
        -1);
    EXPECT_EQ(error, nullptr);
  }
  // A table whose record count promises more than its bytes hold.
  auto c = Load("c_good.upd");
  const uint32_t t = uint32_t{c[0]} << 24 | uint32_t{c[1]} << 16 | uint32_t{c[2]} << 8 | c[3];
  const uint32_t l = uint32_t{c[4]} << 24 | uint32_t{c[5]} << 16 | uint32_t{c[6]} << 8 | c[7];
  const size_t count_at = t + l - 4 - 4 * 20;
  c[count_at] = 0x7F;
  EXPECT_EQ(container_open(c.data(), c.size()), nullptr);
}

TEST(SignedContainerTest, OnlyContainersWhoseSignatureCoversEveryRecordVerify) {
  const struct {
    const char* file;
    std::vector<std::string> errors;  // any of them; none: verifies
  } cases[] = {
      {"c_good.upd", {}},
      {"c_end_mark.upd", {}},
      {"c_1008.upd", {}},
      // The last record ends at 1,000, so the region at 1,008, past the end.
      {"c_1004.upd", {"update file is corrupt"}},
      {"c_other_signer.upd", {"key not signed with the master key"}},
      {"c_past_end.upd", {"update file is corrupt"}},
      {"c_empty.upd", {"cannot find public key in the update"}},
      // Signed from the first to the last record of the table, which leaves
      // out a record placed before (or after) them in the data.
      {"c_before.upd", {"hash mismatch in signature", "Invalid signature"}},
      {"c_after.upd", {"hash mismatch in signature", "Invalid signature"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string got = Check(Load(c.file));
    if (c.errors.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), got), c.errors.end()) << got;
  }
}

TEST(SignedContainerTest, AChangedByteInAnyRecordOrTheSignatureIsRefused) {
  const auto good = Load("c_good.upd");
  ASSERT_EQ(Check(good), "");
  ContainerReader* r = container_open(good.data(), good.size());
  ASSERT_NE(r, nullptr);
  container_record rec{};
  std::vector<container_record> records;
  while (container_next(r, &rec) == 0) records.push_back(rec);
  container_close(r);
  for (const auto& record : records) {
    for (int32_t at : {0, record.size / 2, record.size - 1}) {
      auto c = good;
      c[static_cast<size_t>(record.offset + at)] ^= 0x20;
      EXPECT_NE(Check(c), "") << "record " << record.id << " byte " << at;
    }
  }
  // The padding up to 16 bytes is signed too; the table's signature is not
  // in the region but is itself checked.
  const uint32_t t =
      uint32_t{good[0]} << 24 | uint32_t{good[1]} << 16 | uint32_t{good[2]} << 8 | good[3];
  auto c = good;
  c[t - 1] ^= 1;
  EXPECT_NE(Check(c), "");
  c = good;
  c[t + 16 + 4 + 30] ^= 1;
  EXPECT_NE(Check(c), "");
}

class UpdateFilesTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    folder_ = root_ / "mnt" / "C" / "cfg";
    fs::create_directories(folder_);
    SetSignedContainerCalls(ServiceSignedContainerCalls());
  }
  void TearDown() override {
    SetSignedContainerCalls({});
    DbTest::TearDown();
  }
  void Put(const std::vector<uint8_t>& c) {
    std::ofstream(folder_ / "vykmon.upd", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
  }
  fs::path folder_;
};

struct Seen {
  int32_t id, kind;
  std::string data;
};

TEST_F(UpdateFilesTest, AGoodUpdateFileVerifiesAndItsRecordsAreHandedOnInTableOrderUpToTheEndMark) {
  const auto c = Load("c_end_mark.upd");
  Put(c);
  UpdateFiles files(u"C:\\cfg");
  ASSERT_TRUE(files.MapFile(UpdateFiles::kCurrentUpdate));
  EXPECT_TRUE(files.VerifySignature(UpdateFiles::kCurrentUpdate));
  std::vector<Seen> seen;
  int32_t pair[2] = {};
  files.ForEachRecord(
      UpdateFiles::kCurrentUpdate, pair,
      [](int32_t id, const uint8_t* data, size_t size, void* ctx, int32_t kind) {
        static_cast<std::vector<Seen>*>(ctx)->push_back(
            {id, kind, std::string(reinterpret_cast<const char*>(data), size)});
        return true;
      },
      &seen);
  EXPECT_EQ(pair[0], 4);
  ASSERT_EQ(seen.size(), 3u) << "the walk ends at the end mark";
  EXPECT_EQ(seen[0].id, -1);
  EXPECT_EQ(seen[1].id, 0);
  EXPECT_EQ(seen[1].kind, 1);
  EXPECT_EQ(seen[1].data, "default");
  EXPECT_EQ(seen[2].id, 100);
  EXPECT_EQ(seen[2].kind, 7);
  EXPECT_EQ(seen[2].data.size(), 300u);

  // One changed byte inside any record, and the file no longer verifies.
  for (const auto& s : seen) {
    SCOPED_TRACE("record " + std::to_string(s.id));
    auto bad = c;
    const void* found = memmem(bad.data(), bad.size(), s.data.data(), s.data.size());
    ASSERT_NE(found, nullptr);
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(found) - bad.data());
    bad[at + s.data.size() / 2] ^= 0x01;
    files.UnmapFile(UpdateFiles::kCurrentUpdate);
    Put(bad);
    ASSERT_TRUE(files.MapFile(UpdateFiles::kCurrentUpdate));
    EXPECT_FALSE(files.VerifySignature(UpdateFiles::kCurrentUpdate)) << "record " << s.id;
  }
  // An empty record refuses without a check.
  files.UnmapFile(UpdateFiles::kCurrentUpdate);
  EXPECT_FALSE(files.VerifySignature(UpdateFiles::kCurrentUpdate));
}

TEST(MasterKeyTest, TheBuiltInKeyIsThePublicHalfOfTheStandInsMasterKey) {
  const std::string pub =
      vyk::test::read_all(VYK_SOURCE_DIR_PATH "/peers/commserver/keys/master.pub");
  ASSERT_EQ(pub.size(), kMasterPublicKeySize);
  EXPECT_EQ(std::memcmp(pub.data(), kMasterPublicKey, kMasterPublicKeySize), 0);
  // And the secret file's public numbers are the same key (gpg's reading).
  vyk::test::TempDir home("pgp-master");
  const std::string cmd = "gpg --homedir " + home.str() +
                          " --batch --quiet --import " VYK_SOURCE_DIR_PATH
                          "/peers/commserver/keys/master.sec 2>&1 && "
                          "gpg --homedir " +
                          home.str() +
                          " --batch --export | cmp - " VYK_SOURCE_DIR_PATH
                          "/peers/commserver/keys/master.pub && echo same; gpgconf --homedir " +
                          home.str() + " --kill gpg-agent";
  EXPECT_NE(vyk::test::run_command(cmd).find("same"), std::string::npos);
}

}  // namespace
