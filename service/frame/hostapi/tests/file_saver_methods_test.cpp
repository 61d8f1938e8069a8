// The file-saver methods through the automation server, with and without
// the file saver's object.
#include <gtest/gtest.h>

#include "service/frame/core/file_saver.h"
#include "service/frame/hostapi/tests/hostapi_fixture.h"

namespace hostapitest {
namespace {

class FakeSaver final : public FileSaver {
 public:
  void GetQueueStatus(std::vector<uint64_t>* sizes) override { *sizes = sizes_; }
  bool StartSaveOperation() override { return !running_ && (running_ = true); }
  void CancelSaveOperation() override { ++cancels_; }
  bool IsSaveOperationInProgress() override { return running_; }
  bool HasSavedFile() override { return false; }
  void FileListChanged(int32_t) override {}
  std::vector<uint64_t> sizes_{1, 4294967296ull * 5 + 7, 42};
  bool running_ = false;
  int cancels_ = 0;
};

TEST_F(HostApiTest, FileSaverMethodsAnswerFromTheSaverAndFailWithoutIt) {
  StartServer(Context());
  std::vector<Variant> outs;
  EXPECT_EQ(Call("GetFMQueueStatus", {}, &outs), E_POINTER);
  EXPECT_EQ(Call("StartFMSaveOperation", {}), E_FAIL);
  EXPECT_EQ(Call("CancelFMSaveOperation", {}), E_FAIL);
  EXPECT_EQ(Call("IsFMSaveOperationInProgress", {}, &outs), E_POINTER);

  FakeSaver saver;
  SetFileSaver(&saver);
  outs.clear();
  ASSERT_EQ(Call("GetFMQueueStatus", {}, &outs), S_OK);
  ASSERT_EQ(outs.size(), 1u);
  ASSERT_EQ(outs[0]->vt, VT_ARRAY | VT_UI8);
  std::vector<uint64_t> got;
  for (LONG i = 0; i < static_cast<LONG>(outs[0]->parray->rgsabound[0].cElements); ++i) {
    ULONGLONG v = 0;
    ASSERT_EQ(SafeArrayGetElement(outs[0]->parray, &i, &v), S_OK);
    got.push_back(v);
  }
  EXPECT_EQ(got, saver.sizes_);

  EXPECT_EQ(Call("StartFMSaveOperation", {}), S_OK);
  EXPECT_EQ(Call("StartFMSaveOperation", {}), E_ABORT);
  outs.clear();
  ASSERT_EQ(Call("IsFMSaveOperationInProgress", {}, &outs), S_OK);
  EXPECT_EQ(outs[0]->vt, VT_BOOL);
  EXPECT_EQ(outs[0]->boolVal, VARIANT_TRUE);
  EXPECT_EQ(Call("CancelFMSaveOperation", {}), S_OK);
  EXPECT_EQ(saver.cancels_, 1);
  SetFileSaver(nullptr);
  EXPECT_EQ(Call("CancelFMSaveOperation", {}), E_FAIL);
}

}  // namespace
}  // namespace hostapitest
