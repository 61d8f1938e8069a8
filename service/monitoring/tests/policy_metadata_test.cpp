// The revision metadata of a policy: the revision and the delayed-from
// list, and policies whose table is missing, inconsistent or points
// outside the blob (run under ASan, nothing outside the blob is read).
#include "service/monitoring/policy_metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes* b, size_t at, uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  std::memcpy(b->data() + at, &v, 4);
}

void PutText(Bytes* b, std::u16string_view s) {
  for (char16_t c : s) {
    b->push_back(static_cast<uint8_t>(c));
    b->push_back(static_cast<uint8_t>(c >> 8));
  }
  b->push_back(0);
  b->push_back(0);
}

// A record {type; length; bytes}.
Bytes Record(uint32_t type, const Bytes& body) {
  Bytes r;
  Put(&r, 0, type);
  Put(&r, 4, static_cast<uint32_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A metadata table of (name, value) entries, laid out as the policy
// compiler writes it; `tweak` may spoil it afterwards.
Bytes Metadata(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
  const uint32_t table = 32, table_size = static_cast<uint32_t>(entries.size() * 12);
  Bytes texts;
  std::vector<std::pair<uint32_t, uint32_t>> at;
  for (const auto& [name, value] : entries) {
    const uint32_t n = table + table_size + static_cast<uint32_t>(texts.size());
    PutText(&texts, name);
    const uint32_t v = table + table_size + static_cast<uint32_t>(texts.size());
    PutText(&texts, value);
    at.push_back({n, v});
  }
  Bytes r(table, 0);
  Put(&r, 0, kPolicyMetadataRecord);
  Put(&r, 8, table);
  Put(&r, 12, table_size);
  Put(&r, 16, table_size + static_cast<uint32_t>(texts.size()) + 32);
  for (size_t i = 0; i < at.size(); ++i) {
    Put(&r, table + i * 12, 0);
    Put(&r, table + i * 12 + 4, at[i].first);
    Put(&r, table + i * 12 + 8, at[i].second);
  }
  r.insert(r.end(), texts.begin(), texts.end());
  Put(&r, 4, static_cast<uint32_t>(r.size() - 8));
  return r;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Result {
  bool found;
  int32_t revision;
  std::vector<int32_t> delayed;
};

Result Read(const Bytes& blob) {
  // An exact-size copy, so ASan sees any read past its end.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[blob.size() ? blob.size() : 1]);
  std::memcpy(copy.get(), blob.data(), blob.size());
  Result r{};
  r.found = GetRevisionMetadata(copy.get(), blob.size(), &r.revision, &r.delayed);
  return r;
}

TEST(PolicyMetadataTest, ReadsTheRevisionAndTheDelayedFromList) {
  const Bytes rules = Record(3, Bytes(10, 0xAB));
  struct Case {
    std::u16string value;
    bool found;
    int32_t revision;
    std::vector<int32_t> delayed;
    const char* log;
  } cases[] = {
      {u"sreport_revision=7", true, 7, {}, nullptr},
      {u"sreport_revision=8, sreport_delayed_from=7,  sreport_delayed_from=5",
       true,
       8,
       {7, 5},
       nullptr},
      {u"sreport_delayed_from=7", false, 0, {7}, nullptr},
      {u"sreport_revision", false, 0, {}, "Wrong revision metadata format"},
      {u"colour=blue,sreport_revision=3",
       true,
       3,
       {},
       "Unknown revision metadata parameter `colour`"},
  };
  for (const Case& c : cases) {
    vyk::test::LogCapture log;
    const Result r =
        Read(Concat({rules, Metadata({{u"Author", u"x"}, {u"Revision", c.value}}), rules}));
    EXPECT_EQ(r.found, c.found) << std::string(c.value.begin(), c.value.end());
    EXPECT_EQ(r.revision, c.revision);
    EXPECT_EQ(r.delayed, c.delayed);
    if (c.log) {
      EXPECT_TRUE(log.has("Monitoring::GetRevisionMetadata", c.log)) << c.log;
    }
  }
}

TEST(PolicyMetadataTest, AMissingOrMalformedTableCountsAsAbsent) {
  const Bytes good = Metadata({{u"Revision", u"sreport_revision=7"}});
  const Bytes rules = Record(3, Bytes(10, 0));
  auto spoil = [&](size_t at, uint32_t v) {
    Bytes b = good;
    Put(&b, at, v);
    return b;
  };
  Bytes unterminated = good;
  unterminated[unterminated.size() - 2] = 'x';
  unterminated[unterminated.size() - 4] = 'x';
  Bytes short_blob(good.begin(), good.begin() + 40);
  const std::string consistency = "Policy metadata table consistency check failed";
  struct Case {
    const char* what;
    Bytes blob;
    std::string log;
  } cases[] = {
      {"no metadata", Concat({rules, rules}), "No metadata information present in loaded policy"},
      {"empty", {}, "No metadata information present in loaded policy"},
      {"a record past the blob", Concat({rules, short_blob}),
       "No metadata information present in loaded policy"},
      {"a length past the blob", Concat({rules, spoil(4, 0xFFFFFFF0)}), "No metadata information"},
      {"sizes disagree", spoil(28, 1000), consistency},
      {"entry table past the record", spoil(8, 0x7FFFFFF0), consistency},
      {"entry table size not whole entries", spoil(12, 13), consistency},
      {"text end past the record", spoil(16, 100000), consistency},
      {"name offset past the blob", spoil(32 + 4, 0xFFFFFF00), consistency},
      {"value offset inside the entry table", spoil(32 + 8, 36), consistency},
      {"not terminated", unterminated, "Policy metadata not zero terminated"},
      {"no texts", spoil(16, 12 + 32), ""},
  };
  for (const Case& c : cases) {
    vyk::test::LogCapture log;
    const Result r = Read(c.blob);
    EXPECT_FALSE(r.found) << c.what;
    EXPECT_EQ(r.revision, 0) << c.what;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.has("Monitoring::GetRevisionMetadata", c.log)) << c.what;
    }
  }
  EXPECT_TRUE(Read(Concat({rules, good})).found) << "the unspoilt table";
}

}  // namespace
