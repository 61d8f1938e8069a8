// The engine's choice of files: signed lists and rows as the server writes
// them, and the cheapest plan from what the client holds.
#include <gtest/gtest.h>

#include "service/comm/update_plan.h"

namespace {

RevRow Row(int32_t from, int32_t to, int32_t size) {
  RevRow r;
  r.from = from;
  r.to = to;
  r.size = size;
  r.signature = {0xAB};
  return r;
}

HeldRevisions Current(int32_t revision) {
  HeldRevisions h;
  h.current = true;
  h.current_revision = revision;
  return h;
}

TEST(SignedListTest, SignedLinesEndAtTheBlankLineAndTheSignatureFollows) {
  std::string data;
  std::vector<uint8_t> sig;
  EXPECT_EQ(SplitSignedList("# comment\r\n1 1 10 x ab\r\n  2 2 20 x cd\r\n \t\r\n0a0B\r\nignored",
                            &data, &sig),
            COMM_OK);
  EXPECT_EQ(data, "1 1 10 x ab\r\n  2 2 20 x cd\r\n");
  EXPECT_EQ(sig, (std::vector<uint8_t>{0x0A, 0x0B}));

  const struct {
    const char* text;
    CommResult result;
  } cases[] = {
      {"1 1 10 x ab\r\n\r\n", COMM_E_VERIFY},             // no signature line
      {"1 1 10 x ab\r\n\r\n0a0b", COMM_E_VERIFY},         // the signature line unfinished
      {"1 1 10 x ab\r\n", COMM_E_VERIFY},                 // no blank line
      {"1 1 10 x ab\r1 2\r\n\r\n0a\r\n", COMM_E_FORMAT},  // CR without LF
      {"1 1 10 x ab\r\n\r\n0a0\r\n", COMM_E_FORMAT},      // odd hex
      {"1 1 10 x ab\r\n\r\nzz\r\n", COMM_E_FORMAT},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSignedList(c.text, &data, &sig), c.result) << c.text;
}

TEST(RevRowsTest, RowsNeedFiveTokensAndEndAtTheFirstEmptyLine) {
  std::vector<RevRow> rows;
  ASSERT_EQ(ParseRevRows("#c\r\n5 6 100 - 0a\r\n6\t7  200 z 0b0c\n\r\n1 1 1 1 1\r\n", &rows),
            COMM_OK);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].from, 6);
  EXPECT_EQ(rows[1].to, 7);
  EXPECT_EQ(rows[1].size, 200);
  EXPECT_EQ(rows[1].signature, (std::vector<uint8_t>{0x0B, 0x0C}));
  EXPECT_EQ(ParseRevRows("5 6 100 0a\r\n", &rows), COMM_E_FORMAT);  // four tokens
  EXPECT_EQ(ParseRevRows("5 6 100 - 0g\r\n", &rows), COMM_E_FORMAT);
  EXPECT_EQ(ParseRevRows("5 x 100 - 0a\r\n", &rows), COMM_E_FORMAT);
  ASSERT_EQ(ParseRevRows("", &rows), COMM_OK);
  EXPECT_TRUE(rows.empty());
}

TEST(UpdatePlanTest, TheCheapestWayFromWhatIsHeldIsChosen) {
  const struct {
    const char* what;
    std::vector<RevRow> rows;
    HeldRevisions held;
    UpdatePlan::Outcome outcome;
    const char* text;
  } cases[] = {
      {"patches from the held revision",
       {Row(5, 6, 100), Row(6, 7, 100)},
       Current(5),
       UpdatePlan::kWork,
       "diff 5-6\ndiff 6-7\n"},
      {"nothing held: the newest full image",
       {Row(7, 7, 5000), Row(5, 6, 10), Row(6, 7, 10)},
       HeldRevisions(),
       UpdatePlan::kWork,
       "full 7\n"},
      {"patches dearer than the full image",
       {Row(7, 7, 150), Row(5, 6, 100), Row(6, 7, 100)},
       Current(5),
       UpdatePlan::kWork,
       "full 7\n"},
      {"a direct patch cheaper than two",
       {Row(5, 6, 100), Row(6, 7, 100), Row(5, 7, 150)},
       Current(5),
       UpdatePlan::kWork,
       "diff 5-7\n"},
      {"already at the newest",
       {Row(7, 7, 5000), Row(6, 7, 10)},
       Current(7),
       UpdatePlan::kUpToDate,
       ""},
      {"at the newest, which has no full image",
       {Row(6, 7, 10)},
       Current(7),
       UpdatePlan::kUpToDate,
       ""},
      {"no full image and nothing held",
       {Row(5, 6, 10), Row(6, 7, 10)},
       HeldRevisions(),
       UpdatePlan::kNoPath,
       ""},
      {"no rows", {}, Current(5), UpdatePlan::kNothing, ""},
      {"only revisions below the one held", {Row(2, 3, 10)}, Current(5), UpdatePlan::kNothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UpdatePlan plan = PlanUpdate(c.rows, c.held);
    EXPECT_EQ(plan.outcome, c.outcome);
    if (c.outcome == UpdatePlan::kWork) {
      EXPECT_EQ(plan.text, c.text);
    }
  }
}

TEST(UpdatePlanTest, FailedPatchesPartialDownloadsAndTheStagingImageChangeThePlan) {
  const std::vector<RevRow> rows = {Row(7, 7, 500), Row(5, 6, 100), Row(6, 7, 100), Row(5, 7, 250)};
  HeldRevisions held = Current(5);
  EXPECT_EQ(PlanUpdate(rows, held).text, "diff 5-6\ndiff 6-7\n");

  // A patch whose signature failed is planned around.
  held.failed = {{6, 7}};
  EXPECT_EQ(PlanUpdate(rows, held).text, "diff 5-7\n");

  // Most of the full image already downloaded makes it the cheapest.
  held.failed.clear();
  held.partial = true;
  held.partial_from = held.partial_to = 7;
  held.partial_length = 400;
  const UpdatePlan partial = PlanUpdate(rows, held);
  EXPECT_EQ(partial.text, "full 7\n");
  EXPECT_EQ(partial.cost[partial.start], 100);
  EXPECT_TRUE(partial.full_over_held);

  // An image of 6 in staging starts there.
  HeldRevisions staged;
  staged.staging_image = true;
  staged.staging_revision = 6;
  const UpdatePlan from6 = PlanUpdate(rows, staged);
  EXPECT_EQ(from6.text, "diff 6-7\n");
  EXPECT_FALSE(from6.full);
  EXPECT_EQ(from6.files, (std::vector<std::pair<int32_t, int32_t>>{{6, 7}}));

  // The first of two rows of a pair gives the cost.
  const UpdatePlan twice =
      PlanUpdate({Row(5, 6, 100), Row(6, 7, 100), Row(5, 7, 150), Row(5, 7, 10)}, Current(5));
  EXPECT_EQ(twice.text, "diff 5-7\n");
  EXPECT_EQ(twice.cost[twice.start], 150);
  const std::string dumps = PlanDumps(rows, partial);
  EXPECT_NE(dumps.find("Rev. List\n7-7 500\n5-6 100\n"), std::string::npos) << dumps;
  EXPECT_NE(dumps.find("Rev. Vector\n        5        6        7\n"), std::string::npos) << dumps;
}

}  // namespace
