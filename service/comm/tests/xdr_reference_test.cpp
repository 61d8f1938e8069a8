// Every wire format against an independent encoder (xdr_reference.py): the
// library's encodings are byte-identical, the reference bytes decode and
// re-encode unchanged, and what the reference marks as malformed (bounds
// one past their limit, bad union arms, forged lengths) is refused without
// allocating from the forged length.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/comm/comm_exchange.h"
#include "service/comm/comm_message.h"
#include "service/comm/comm_records.h"
#include "service/comm/tests/alloc_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct RefCase {
  std::string codec;
  std::string name;
  bool ok;
  Bytes bytes;
};

Bytes from_hex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return out;
}

const std::vector<RefCase>& reference_cases() {
  static const std::vector<RefCase> cases = [] {
    std::vector<RefCase> out;
    const std::string cmd = "python3 " VYK_SOURCE_DIR_PATH "/service/comm/tests/xdr_reference.py";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    std::string line;
    for (int c; (c = fgetc(pipe)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      char codec[64], name[64], expect[8];
      int used = 0;
      if (sscanf(line.c_str(), "%63s %63s %7s %n", codec, name, expect, &used) == 3)
        out.push_back({codec, name, strcmp(expect, "ok") == 0, from_hex(line.substr(used))});
      line.clear();
    }
    if (pclose(pipe) != 0) out.clear();
    return out;
  }();
  return cases;
}

const RefCase& ref(const std::string& codec, const std::string& name) {
  for (const RefCase& c : reference_cases())
    if (c.codec == codec && c.name == name) return c;
  static const RefCase missing{};
  ADD_FAILURE() << "no reference case " << codec << " " << name;
  return missing;
}

struct Codec {
  xdrproc_t proc;
  size_t size;
};

template <class T>
Codec codec_of(bool_t (*proc)(XDR*, T*)) {
  return {CommCodec(proc), sizeof(T)};
}

const std::map<std::string, Codec>& codecs() {
  static const std::map<std::string, Codec> table = {
      {"message", codec_of(xdr_vyk_message)},
      {"feature_list", codec_of(xdr_feature_list)},
      {"ping_body", codec_of(xdr_ping_body)},
      {"client_config", codec_of(xdr_client_config)},
      {"command_result", codec_of(xdr_command_result)},
      {"refresh_list", codec_of(xdr_refresh_list)},
      {"job_status_list", codec_of(xdr_job_status_list)},
      {"execution_result", codec_of(xdr_execution_result)},
      {"user_message", codec_of(xdr_user_message)},
      {"message_update", codec_of(xdr_message_update)},
      {"report_texts", codec_of(xdr_report_texts)},
      {"message_key", codec_of(xdr_message_key)},
      {"announce", codec_of(xdr_announce)},
      {"value_list", codec_of(xdr_vyk_value_list)},
      {"list_node", codec_of(xdr_list_node)},
      {"list_items", codec_of(xdr_list_items)},
      {"list_subtree", codec_of(xdr_list_subtree)},
      {"list_inner", codec_of(xdr_list_inner)},
      {"list_msgref", codec_of(xdr_list_msgref)},
      {"staging", codec_of(xdr_vyk_staging)},
      {"container_head", codec_of(xdr_container_head)},
      {"container_record", codec_of(xdr_container_record)},
      {"container_table", codec_of(xdr_container_table)},
      {"chunk_offer_req", codec_of(xdr_chunk_offer_req)},
      {"chunk_reply", codec_of(xdr_chunk_reply)},
      {"blob_data_presence", codec_of(xdr_blob_data_presence)},
      {"session_state", codec_of(xdr_vyk_session_state)},
  };
  return table;
}

// A zeroed record of any registered type.
struct Storage {
  alignas(std::max_align_t) unsigned char bytes[256] = {};
};

Bytes take(uint8_t* buffer, uint32_t length) {
  Bytes out(buffer, buffer + length);
  free(buffer);
  return out;
}

TEST(XdrReference, ReferenceRunsAndCoversEveryCodec) {
  ASSERT_FALSE(reference_cases().empty()) << "python3 reference encoder did not run";
  std::map<std::string, int> seen;
  for (const RefCase& c : reference_cases()) {
    ASSERT_TRUE(codecs().count(c.codec)) << c.codec;
    ++seen[c.codec];
  }
  EXPECT_EQ(seen.size(), codecs().size());
}

TEST(XdrReference, DecodesAsExpectedWithoutOversizedAllocation) {
  for (const RefCase& c : reference_cases()) {
    SCOPED_TRACE(c.codec + " " + c.name);
    const Codec& codec = codecs().at(c.codec);
    ASSERT_LE(codec.size, sizeof(Storage::bytes));
    Storage record;
    CommResult rc;
    size_t largest;
    {
      AllocProbe probe;
      rc = CommDecode(codec.proc, record.bytes, c.bytes.data(),
                      static_cast<uint32_t>(c.bytes.size()));
      largest = probe.largest();
    }
    EXPECT_EQ(rc, c.ok ? COMM_OK : COMM_E_FORMAT);
    // Nothing is sized beyond what the input could fill.
    EXPECT_LE(largest, 8 * c.bytes.size() + 4096);
    if (rc == COMM_OK) {
      uint8_t* again = nullptr;
      uint32_t length = 0;
      ASSERT_EQ(CommEncodeWithHint(codec.proc, record.bytes, static_cast<uint32_t>(c.bytes.size()),
                                   &again, &length),
                COMM_OK);
      EXPECT_EQ(take(again, length), c.bytes);
    }
    CommFree(codec.proc, record.bytes);
  }
}

TEST(XdrReference, EveryTruncationFails) {
  for (const RefCase& c : reference_cases()) {
    if (!c.ok || c.bytes.size() > 2048) continue;
    SCOPED_TRACE(c.codec + " " + c.name);
    const Codec& codec = codecs().at(c.codec);
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      Storage record;
      EXPECT_EQ(CommDecode(codec.proc, record.bytes, c.bytes.data(), static_cast<uint32_t>(cut)),
                COMM_E_FORMAT)
          << "prefix of " << cut;
      CommFree(codec.proc, record.bytes);
    }
  }
}

// ---- the library's own encodings ----

char* S(const char* text) { return const_cast<char*>(text); }

template <class T>
Bytes encode(bool_t (*proc)(XDR*, T*), const T& record) {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(CommEncode(proc, &record, &bytes, &length), COMM_OK);
  return bytes ? take(bytes, length) : Bytes{};
}

void fill(char* out, size_t n, int first) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + i);
}

struct Built {
  const char* codec;
  const char* name;
  std::function<Bytes()> encode;
};

std::vector<Built> built_cases() {
  static char body[] = "hello", msgid[] = "\x01\x02\x03";
  static char block_a[16], block_c[16], block_d[16], block_e[16], block320[320];
  memset(block_a, 'A', 16);
  memset(block_c, 'C', 16);
  memset(block_d, 'D', 16);
  memset(block_e, 'E', 16);
  memset(block320, 7, 320);
  return {
      {"message", "empty", [] { return encode(xdr_vyk_message, CommMessage{}); }},
      {"message", "full",
       [] {
         CommMessage m{300, -2, 1700000000123, -1, {3, msgid}, {5, body}};
         return encode(xdr_vyk_message, m);
       }},
      {"feature_list", "three",
       [] {
         feature_value v[] = {{1, S("srv.example.com")}, {-65532, nullptr}, {20007, S("debug")}};
         return encode(xdr_feature_list, feature_list{3, v});
       }},
      {"ping_body", "empty", [] { return encode(xdr_ping_body, ping_body{S("")}); }},
      {"client_config", "full",
       [] {
         client_config c{6,
                         1,
                         7601,
                         S("Service Pack 1"),
                         S("English"),
                         S("Karvesto Bastionel 2011"),
                         S("3.2.12918.5857-REL14"),
                         S("host-1"),
                         0x0409ABCD,
                         4,
                         0x01000101,
                         S("10.0.0.5")};
         return encode(xdr_client_config, c);
       }},
      {"command_result", "reboot",
       [] {
         return encode(xdr_command_result, command_result{501, 1, S("rebooting")});
       }},
      {"refresh_list", "codes",
       [] {
         int32_t codes[] = {100, 101, 102, 205, 600};
         return encode(xdr_refresh_list, refresh_list{5, codes});
       }},
      {"job_status_list", "two",
       [] {
         job_status j[] = {{42, 1700000000000, 7, 0x01020304, -1, 0},
                           {INT64_MAX, 0, -1, INT32_MIN, 5, 6}};
         return encode(xdr_job_status_list, job_status_list{2, j});
       }},
      {"execution_result", "done",
       [] {
         std::string details(100, 'x');
         return encode(xdr_execution_result,
                       execution_result{123456789012, 1, S("done"), details.data()});
       }},
      {"user_message", "full",
       [] {
         int32_t places[] = {static_cast<int32_t>(0x80000004u), 5};
         user_message u{0x123456789, S("approved"), S("<m/>"), 1000,
                        2000,        20001,         86400000,  {2, places}};
         return encode(xdr_user_message, u);
       }},
      {"message_update", "deleted",
       [] {
         return encode(xdr_message_update, message_update{77, S("deleted")});
       }},
      {"report_texts", "exclusion",
       [] {
         return encode(xdr_report_texts, report_texts{S("fid-1"), S("20240101"), S("a comment")});
       }},
      {"message_key", "arm1",
       [] {
         return encode(xdr_message_key, message_key{1, 9, 9, {}});
       }},
      {"message_key", "arm2",
       [] {
         return encode(xdr_message_key, message_key{2, -5, 9, {}});
       }},
      {"message_key", "arm3",
       [] {
         return encode(xdr_message_key, message_key{3, 8, 9, {2, S("\xaa\xbb")}});
       }},
      {"message_key", "arm4",
       [] {
         return encode(xdr_message_key, message_key{4, 1, 2, {}});
       }},
      {"message_key", "arm5",
       [] {
         return encode(xdr_message_key, message_key{5, 0, 0, {5, S("abcde")}});
       }},
      {"announce", "one",
       [] {
         announce_source s[] = {{0x0201, 11, S("meta")}, {3, -1, S("")}};
         announce_item it{};
         it.bottom_size = 100;
         fill(it.bottom_checksum, 32, 0);
         it.top_size = 200;
         fill(it.top_checksum, 32, 32);
         it.sources = {2, s};
         return encode(xdr_announce, announce{1, &it});
       }},
      {"value_list", "arms",
       [] {
         value_item items[7] = {};
         items[0] = {1, 2, {}};
         items[1] = {3, 4, {}};
         items[1].data.kind = 1;
         items[1].data.number = 99;
         items[2] = {5, 6, {}};
         items[2].data.kind = 4;
         items[2].data.number = -7;
         items[3] = {7, 8, {}};
         items[3].data.kind = 2;
         items[3].data.block16[0] = block_a;
         items[3].data.block16[2] = block_c;
         items[4] = {9, 10, {}};
         items[4].data.kind = 3;
         items[4].data.block16[3] = block_d;
         memcpy(items[4].data.word4, "w001w002", 8);
         items[5] = {11, 12, {}};
         items[5].data.kind = 5;
         for (char*& b : items[5].data.block16) b = block_e;
         memcpy(items[5].data.word4, "w011w012w013", 12);
         items[6] = {13, 14, {}};
         items[6].data.kind = 6;
         memcpy(items[6].data.word4, "w111w222w333", 12);
         items[6].data.block320 = block320;
         value_list list{4, {7, items}};
         return encode(xdr_vyk_value_list, list);
       }},
      {"list_node", "leaf",
       [] {
         list_node n{1, 10, 20, 3, 4, {7, S("content")}, {3, S("sig")}};
         return encode(xdr_list_node, n);
       }},
      {"list_items", "two",
       [] {
         list_item items[] = {{1, {4, S("ref1")}}, {UINT64_MAX, {}}};
         return encode(xdr_list_items, list_items{2, items});
       }},
      {"list_subtree", "one",
       [] {
         return encode(xdr_list_subtree, list_subtree{1, 99, 7});
       }},
      {"list_inner", "last_items",
       [] {
         list_item last[] = {{49, {1, S("r")}}};
         list_items last_items{1, last};
         list_subtree subtrees[] = {{1, 10, 2}, {11, 50, 3}};
         list_inner inner{50, &last_items, {2, subtrees}};
         return encode(xdr_list_inner, inner);
       }},
      {"list_inner", "no_last",
       [] {
         return encode(xdr_list_inner, list_inner{5, nullptr, {}});
       }},
      {"list_msgref", "one",
       [] {
         return encode(xdr_list_msgref, list_msgref{S("/m/abc"), {2, S("\x01\x02")}});
       }},
      {"staging", "full",
       [] {
         comm_bytes image{9, S("IMGIMGIMG")}, partial{4, S("PART")};
         staging_pair failed[] = {{5, 6}, {6, 7}};
         StagingState s{&image, 7, &partial, 7, 8, 5000, {2, failed}};
         return encode(xdr_vyk_staging, s);
       }},
      {"staging", "empty", [] { return encode(xdr_vyk_staging, StagingState{}); }},
      {"container_head", "one",
       [] {
         return encode(xdr_container_head, container_head{8, 60});
       }},
      {"container_record", "key",
       [] {
         return encode(xdr_container_record, container_record{-1, 2, 0, 8, 100});
       }},
      {"container_table", "two",
       [] {
         container_record r[] = {{-1, 0, 0, 8, 100}, {0, 1, 0, 108, 7}};
         container_table t{1, 2, 7, 3, {9, S("signature")}, {2, r}};
         return encode(xdr_container_table, t);
       }},
      {"chunk_offer_req", "two",
       [] {
         chunk_offer_item items[2] = {};
         memset(items[0].digest, 0x11, 32);
         items[0].length = 30000;
         memset(items[1].digest, 0x22, 32);
         items[1].length = 2768;
         return encode(xdr_chunk_offer_req, chunk_offer_req{{2, items}, 2});
       }},
      {"chunk_reply", "wanted",
       [] {
         int32_t wanted[] = {0, 1}, unwanted[] = {2};
         return encode(xdr_chunk_reply, chunk_reply{0, 0, {2, wanted}, {1, unwanted}});
       }},
      {"chunk_reply", "busy",
       [] {
         return encode(xdr_chunk_reply, chunk_reply{3, 30, {}, {}});
       }},
      {"blob_data_presence", "two",
       [] {
         comm_digest d[2];
         memset(d[0].bytes, 0x44, 32);
         memset(d[1].bytes, 0x55, 32);
         blob_data_presence p{32769, {}, {2, d}};
         memset(p.digest, 0x33, 32);
         return encode(xdr_blob_data_presence, p);
       }},
      {"session_state", "current",
       [] {
         comm_saved_group g2{S("#-c"), nullptr}, g1{S("a"), &g2};
         comm_saved_list l2{S("grp"), (uint64_t{1} << 63) + 5, S(""), nullptr};
         comm_saved_list l1{S("client1"), 10, S("lm1"), &l2};
         comm_saved_method m2{3, nullptr, nullptr}, m1{3, S("proxy:8080"), &m2};
         CommSavedState s{kCommStateVersion, &g1, S("Wed, 01 Jan 2025 10:00:00 GMT"),
                          nullptr,           &l1, &m1};
         return encode(xdr_vyk_session_state, s);
       }},
      {"session_state", "old",
       [] {
         comm_saved_group g{S("g"), nullptr};
         comm_saved_list l{S("l"), 1, S("z"), nullptr};
         comm_saved_method ignored{3, S("never written"), nullptr};
         CommSavedState s{kCommStateVersionOld, &g, S("x"), S("y"), &l, &ignored};
         return encode(xdr_vyk_session_state, s);
       }},
      {"session_state", "oldest",
       [] {
         comm_saved_list l2{S("older"), 4, S("never written"), nullptr},
             l1{S("old"), 3, nullptr, &l2};
         CommSavedState s{0, nullptr, nullptr, nullptr, &l1, nullptr};
         return encode(xdr_vyk_session_state, s);
       }},
      {"session_state", "oldest_empty",
       [] { return encode(xdr_vyk_session_state, CommSavedState{}); }},
  };
}

TEST(XdrReference, EncodesLikeTheReference) {
  ASSERT_FALSE(reference_cases().empty());
  for (const Built& b : built_cases()) {
    SCOPED_TRACE(std::string(b.codec) + " " + b.name);
    EXPECT_EQ(b.encode(), ref(b.codec, b.name).bytes);
  }
}

}  // namespace
