#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/frame/core/command_data.h"

namespace {

TEST(CommandData, SizesAndZeroedTrailingBytes) {
  for (uint32_t payload : {0u, 1u, 7u, 1028u}) {
    CommandData* r = CreateCommandData(payload);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->payload_size, payload);
    EXPECT_EQ(r->total_size, payload + 32);
    const auto* head = reinterpret_cast<const uint8_t*>(&r->head);
    for (size_t i = 0; i < sizeof r->head; ++i) EXPECT_EQ(head[i], 0) << i;
    for (uint32_t i = 0; i < payload + kCommandDataTrailing; ++i)
      ASSERT_EQ(r->payload()[i], 0) << i;
    FreeCommandData(r);
  }
  EXPECT_EQ(CreateCommandData(kMaxCommandPayload + 1), nullptr);
  FreeCommandData(nullptr);
}

TEST(CommandData, PayloadKinds) {
  CommandData* byte = CreateByteCommandData('K');
  EXPECT_EQ(byte->payload_size, 0u);
  EXPECT_EQ(byte->total_size, 32u);
  EXPECT_EQ(CommandByte(byte), 'K');
  FreeCommandData(byte);

  std::u16string path = u"C:\\Users\\Anna\\Documents";
  CommandData* p = CreatePathCommandData(path);
  EXPECT_EQ(p->payload_size, (path.size() + 1) * 2);
  EXPECT_EQ(CommandPath(p), path);
  FreeCommandData(p);

  int object = 0;
  CommandData* ptr = CreatePointerCommandData(&object, nullptr);
  EXPECT_EQ(ptr->payload_size, sizeof(void*));
  EXPECT_EQ(CommandPointer(ptr), &object);
  EXPECT_EQ(TakeCommandPointer(ptr), &object);
  FreeCommandData(ptr);
}

TEST(CommandData, FeatureListValuesAreBounded) {
  std::string longest(2000, 'x');
  CommandData* r = CreateFeatureListData({{8, "120000"}, {20201, longest}});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->payload_size, 2 * kFeatureRecordSize);
  EXPECT_EQ(FeatureListCount(r), 2u);
  const uint8_t* second = r->payload() + kFeatureRecordSize;
  uint32_t id;
  std::memcpy(&id, second, 4);
  EXPECT_EQ(id, 20201u);
  const char* value = reinterpret_cast<const char*>(second + 4);
  EXPECT_EQ(std::string(value), std::string(1023, 'x'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->payload() + 4)), "120000");
  FreeCommandData(r);
}

TEST(CommandData, ProgressTextsAreCutAndTerminated) {
  std::u16string name(150, u'n'), item(300, u'i');
  CommandData* r = CreateProgressData(3, 1, 1, name, 42, item);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->payload_size, 736u);
  auto* p = reinterpret_cast<const ProgressPayload*>(r->payload());
  EXPECT_EQ(p->kind, 3);
  EXPECT_EQ(p->task_completion, 42);
  EXPECT_EQ(std::u16string(p->task_name), std::u16string(99, u'n'));
  EXPECT_EQ(std::u16string(p->analysed_item), std::u16string(259, u'i'));
  FreeCommandData(r);

  r = CreateProgressData(2, 0, 0, u"Starting Virtual Mode", 0, u"");
  p = reinterpret_cast<const ProgressPayload*>(r->payload());
  EXPECT_EQ(std::u16string(p->task_name), u"Starting Virtual Mode");
  EXPECT_EQ(p->analysed_item[0], 0);
  FreeCommandData(r);
}

}  // namespace
