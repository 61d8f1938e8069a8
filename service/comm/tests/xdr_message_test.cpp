// The message record's accessors, the encoder's buffer policy and the bound
// checks of the encoding side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_message.h"
#include "service/comm/comm_records.h"

namespace {

struct MessageDeleter {
  void operator()(CommMessage* m) const { CommMessageFree(m); }
};
using MessagePtr = std::unique_ptr<CommMessage, MessageDeleter>;

TEST(CommMessage, SettersGettersAndBytesRoundTrip) {
  MessagePtr m(CommMessageNew());
  ASSERT_TRUE(m);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CommMessageBytes(m.get(), &bytes, &length), COMM_OK);
  EXPECT_EQ(length, 32u);  // a fresh message: empty id and body
  free(bytes);

  const uint8_t first_id[] = {1, 2, 3, 4, 5};
  const uint8_t id[] = {9, 8};
  const uint8_t body[] = {'b', 'o', 'd', 'y', 0, 'x'};
  EXPECT_EQ(CommMessageSetCmd(m.get(), 300), COMM_OK);
  EXPECT_EQ(CommMessageSetPriority(m.get(), 10001), COMM_OK);
  EXPECT_EQ(CommMessageSetTimestamp(m.get(), 1700000000123), COMM_OK);
  EXPECT_EQ(CommMessageSetExpiration(m.get(), -1), COMM_OK);
  EXPECT_EQ(CommMessageSetMsgId(m.get(), first_id, sizeof first_id), COMM_OK);
  EXPECT_EQ(CommMessageSetMsgId(m.get(), id, sizeof id), COMM_OK);  // replaces
  EXPECT_EQ(CommMessageSetBody(m.get(), body, sizeof body), COMM_OK);

  ASSERT_EQ(CommMessageBytes(m.get(), &bytes, &length), COMM_OK);
  CommMessage* raw = nullptr;
  ASSERT_EQ(CommMessageFromBytes(bytes, length, &raw), COMM_OK);
  free(bytes);
  MessagePtr back(raw);

  int32_t cmd = 0;
  int64_t ts = 0, exp = 0;
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(CommMessageGetCmd(back.get(), &cmd), COMM_OK);
  EXPECT_EQ(cmd, 300);
  EXPECT_EQ(back->priority, 10001);
  CommMessageGetTimestamp(back.get(), &ts);
  CommMessageGetExpiration(back.get(), &exp);
  EXPECT_EQ(ts, 1700000000123);
  EXPECT_EQ(exp, -1);
  CommMessageGetMsgId(back.get(), &p, &n);
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), std::vector<uint8_t>(id, id + sizeof id));
  CommMessageGetBody(back.get(), &p, &n);
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), std::vector<uint8_t>(body, body + sizeof body));

  // An empty body replaces the old one.
  EXPECT_EQ(CommMessageSetBody(back.get(), body, 0), COMM_OK);
  CommMessageGetBody(back.get(), &p, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CommMessageSetBody(back.get(), nullptr, 3), COMM_E_SYSTEM);
}

TEST(CommMessage, FromBytesRefusesMalformedInput) {
  // Body length 8 with only 4 bytes after it.
  const uint8_t cut[] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,   3,   0,   0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 'a', 'b', 'c', 'd'};
  CommMessage* m = reinterpret_cast<CommMessage*>(1);
  EXPECT_EQ(CommMessageFromBytes(cut, sizeof cut, &m), COMM_E_FORMAT);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(CommMessageFromBytes(nullptr, 0, &m), COMM_E_FORMAT);
}

// Attempts run from the first buffer through nine doublings.
TEST(CommEncode, BufferGrowsToItsLastAttemptOnly) {
  struct Row {
    uint32_t hint;  // 0: CommEncode's own 4096 bytes
    uint32_t body;
    CommResult expect;
  };
  const Row rows[] = {
      {0, 2097152 - 32, COMM_OK},            // exactly 2 MiB
      {0, 2097152 - 32 + 1, COMM_E_MEMORY},  // one unit more
      {2, 1024 - 32, COMM_OK},               // 2 doubled nine times
      {2, 1024 - 32 + 1, COMM_E_MEMORY},
      {3, 2048 - 32, COMM_OK},  // rounded up to 4 first
      {3, 2048 - 32 + 1, COMM_E_MEMORY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.hint) + "/" + std::to_string(row.body));
    std::vector<char> body(row.body, 'z');
    CommMessage m{};
    m.body = {row.body, body.data()};
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 7;
    const CommResult rc = row.hint
                              ? CommEncodeWithHint(xdr_vyk_message, &m, row.hint, &bytes, &length)
                              : CommEncode(xdr_vyk_message, &m, &bytes, &length);
    EXPECT_EQ(rc, row.expect);
    if (rc == COMM_OK) {
      EXPECT_EQ(length, 32 + ((row.body + 3) & ~3u));
      free(bytes);
    } else {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
}

char* S(const char* text) { return const_cast<char*>(text); }

template <class T>
CommResult encode_result(bool_t (*proc)(XDR*, T*), const T& record, uint32_t hint = 0) {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  const CommResult rc = CommEncodeWithHint(proc, &record, hint, &bytes, &length);
  free(bytes);
  return rc;
}

TEST(CommEncode, RefusesRecordsBeyondTheirBounds) {
  std::vector<feature_value> features(1025, feature_value{1, nullptr});
  std::string long_value(1025, 'v');
  std::vector<announce_item> items(65);
  std::vector<announce_source> sources(1025);
  std::vector<comm_digest> digests(65537);
  std::vector<int32_t> ints(65);
  std::vector<value_item> values(1025);

  struct Row {
    const char* what;
    std::function<CommResult()> run;
  };
  const Row rows[] = {
      {"1025 features",
       [&] {
         return encode_result(xdr_feature_list, feature_list{1025, features.data()});
       }},
      {"feature value of 1025",
       [&] {
         feature_value v{1, long_value.data()};
         return encode_result(xdr_feature_list, feature_list{1, &v});
       }},
      {"65 announce items",
       [&] {
         return encode_result(xdr_announce, announce{65, items.data()});
       }},
      {"1025 announce sources",
       [&] {
         announce_item it{};
         it.sources = {1025, sources.data()};
         return encode_result(xdr_announce, announce{1, &it});
       }},
      {"65537 chunk digests",
       [&] {
         blob_data_presence p{};
         p.chunks = {65537, digests.data()};
         return encode_result(xdr_blob_data_presence, p, 4u << 20);
       }},
      {"65 refresh codes",
       [&] {
         return encode_result(xdr_refresh_list, refresh_list{65, ints.data()});
       }},
      {"17 places",
       [&] {
         user_message u{};
         u.places = {17, ints.data()};
         return encode_result(xdr_user_message, u);
       }},
      {"1025 values",
       [&] {
         return encode_result(xdr_vyk_value_list, value_list{1, {1025, values.data()}});
       }},
      {"value list kind 5",
       [&] {
         return encode_result(xdr_vyk_value_list, value_list{5, {}});
       }},
      {"value arm 7",
       [&] {
         value_item v{};
         v.data.kind = 7;
         return encode_result(xdr_vyk_value_list, value_list{4, {1, &v}});
       }},
      {"message key kind 0", [&] { return encode_result(xdr_message_key, message_key{}); }},
      {"status of 17",
       [&] {
         return encode_result(xdr_message_update, message_update{1, S("12345678901234567")});
       }},
      {"bytes without memory",
       [&] {
         CommMessage m{};
         m.body.len = 4;
         return encode_result(xdr_vyk_message, m);
       }},
  };
  for (const Row& row : rows) EXPECT_EQ(row.run(), COMM_E_MEMORY) << row.what;
  // The limits themselves encode.
  EXPECT_EQ(encode_result(xdr_feature_list, feature_list{1024, features.data()}), COMM_OK);
  EXPECT_EQ(encode_result(xdr_announce, announce{64, items.data()}), COMM_OK);
}

TEST(CommDecode, SavedStateFormsAreTold) {
  // The oldest form: lists alone, no version word, no Last-Modified.
  const uint8_t oldest[] = {0, 0, 0, 1, 0, 0, 0, 2, 'p', 't', 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 9, 0,   0,   0, 0};
  CommSavedState s{};
  ASSERT_EQ(CommDecode(xdr_vyk_session_state, &s, oldest, sizeof oldest), COMM_OK);
  EXPECT_EQ(s.version, 0u);
  ASSERT_NE(s.lists, nullptr);
  EXPECT_STREQ(s.lists->name, "pt");
  EXPECT_EQ(s.lists->seqno, 9u);
  EXPECT_EQ(s.lists->last_modified, nullptr);
  EXPECT_EQ(s.lists->next, nullptr);
  CommFree(xdr_vyk_session_state, &s);
  EXPECT_EQ(s.lists, nullptr);

  // A long chain decodes and frees without recursion.
  std::vector<uint8_t> many;
  const uint8_t head[] = {0x43, 0x4F, 0x30, 0x22};
  many.insert(many.end(), head, head + 4);
  for (int i = 0; i < 200000; ++i) {
    const uint8_t group[] = {0, 0, 0, 1, 0, 0, 0, 0};  // TRUE, empty name
    many.insert(many.end(), group, group + 8);
  }
  for (int i = 0; i < 5; ++i) many.insert(many.end(), {0, 0, 0, 0});
  ASSERT_EQ(CommDecode(xdr_vyk_session_state, &s, many.data(), static_cast<uint32_t>(many.size())),
            COMM_OK);
  size_t count = 0;
  for (comm_saved_group* g = s.groups; g; g = g->next) ++count;
  EXPECT_EQ(count, 200000u);
  uint8_t* again = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CommEncode(xdr_vyk_session_state, &s, &again, &length), COMM_OK);
  EXPECT_EQ(std::vector<uint8_t>(again, again + length), many);
  free(again);
  CommFree(xdr_vyk_session_state, &s);
}

}  // namespace
