#include "service/frame/db/feature_table.h"

#include <exception>
#include <vector>

#include "common/applog.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/parsers/regex.h"

namespace {

// The communication server this build talks to. Both must pass their own
// patterns (a host name needs a dotted final label of 2 to 6 letters).
constexpr const char kServerHost[] = "comm.karvesto.net";
constexpr const char kServerAddress[] = "127.0.0.1";

#define VYK_PAT_SWITCH uR"re([01])re"
#define VYK_PAT_TEXT uR"re(.{0,400})re"
#define VYK_PAT_ADDRESS \
  uR"re((^(?!0+\.0+\.0+\.0+)(?!255\.255+\.255\.255)(1?\d\d?|2[0-4]\d|25[0-5])\.(1?\d\d?|2[0-4]\d|25[0-5])\.(1?\d\d?|2[0-4]\d|25[0-5])\.(1?\d\d?|2[0-4]\d|25[0-5]))|(^(^(([0-9A-F]{1,4}(((:[0-9A-F]{1,4}){5}::[0-9A-F]{1,4})|((:[0-9A-F]{1,4}){4}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,1})|((:[0-9A-F]{1,4}){3}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,2})|((:[0-9A-F]{1,4}){2}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,3})|(:[0-9A-F]{1,4}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,4})|(::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,5})|(:[0-9A-F]{1,4}){7}))|^(::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,6}))|^::)|^((([0-9A-F]{1,4}(((:[0-9A-F]{1,4}){3}::([0-9A-F]{1,4}){1})|((:[0-9A-F]{1,4}){2}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,1})|((:[0-9A-F]{1,4}){1}::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,2})|(::[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,3})|((:[0-9A-F]{1,4}){0,5})))|([:]{2}[0-9A-F]{1,4}(:[0-9A-F]{1,4}){0,4})):|::)((25[0-5]|2[0-4][0-9]|[0-1]?[0-9]{0,2})\.){3}(25[0-5]|2[0-4][0-9]|[0-1]?[0-9]{0,2}))|(^([a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,6}))re"
#define VYK_PAT_PAIR uR"re((.{0})|((.{0,400})\/(.{0,400})))re"
#define VYK_PAT_NUMBER32 \
  uR"re(([0-9]{1,9})|(4(2(9(4(9(6(7(2(9[0-5]|[0-8][0-9])|[0-1][0-9]{2})|[0-6][0-9]{3})|[0-5][0-9]{4})|[0-8][0-9]{5})|[0-3][0-9]{6})|[0-8][0-9]{7})|[0-1][0-9]{8})|[0-3][0-9]{9}))re"
#define VYK_PAT_PERCENT uR"re(\d{1,2}|100)re"
#define VYK_PAT_DRIVE uR"re([A-Za-z])re"
#define VYK_PAT_PATH \
  uR"re(^(([a-zA-Z]:|\\)\\)?(((\.)|(\.\.)|([^\\/:\*\?"\|<>\. ](([^\\/:\*\?"\|<>\. ])|([^\\/:\*\?"\|<>]*[^\\/:\*\?"\|<>\. ]))?))\\)*[^\\/:\*\?"\|<>\. ](([^\\/:\*\?"\|<>\. ])|([^\\/:\*\?"\|<>]*[^\\/:\*\?"\|<>\. ]))?)re"
#define VYK_PAT_NUMBER64 \
  uR"re(([0-9]{1,19})|(1(8(4(4(6(7(4(4(0(7(3(7(0(9(5(5(1(6(1[0-5]|0[0-9])|[0-5][0-9]{2})|0[0-9]{3})|[0-4][0-9]{4})|[0-4][0-9]{5})|[0-8][0-9]{6}))|[0-6][0-9]{8})|[0-2][0-9]{9})|[0-6][0-9]{10}))|[0-3][0-9]{12})|[0-3][0-9]{13})|[0-6][0-9]{14})|[0-5][0-9]{15})|[0-3][0-9]{16})|[0-3][0-9]{17})|[0-7][0-9]{18})))re"
#define VYK_PAT_PORT \
  uR"re((?!0*$)([0-9]{1,4})|(6(5(5(3[0-5]|[0-2][0-9])|[0-4][0-9]{2})|[0-4][0-9]{3})|[0-5][0-9]{4}))re"
// Empty, or (address or simple name) ':' port 1..65535.
#define VYK_PAT_ENDPOINT \
  uR"re((.{0})|(()re" VYK_PAT_ADDRESS uR"re(|([A-Za-z][a-zA-Z0-9\-]*)):()re" VYK_PAT_PORT u"))"

constexpr FeatureTableEntry kTable[] = {
    {1, kServerHost, 1, 0, VYK_PAT_ADDRESS, 0},
    {13, kServerAddress, 1, 0, VYK_PAT_ADDRESS, 0},
    {2, "", 1, 0, VYK_PAT_ENDPOINT, 0},
    {3, "", 1, 0, VYK_PAT_PAIR, 0},
    {4, "3600000", 1, 0, VYK_PAT_NUMBER32, 0},
    {6, "3.2-b3", 3, 0, VYK_PAT_TEXT, 0},
    {8, "120000", 1, 0, VYK_PAT_NUMBER32, 0},
    {9, "21600000", 1, 0, VYK_PAT_NUMBER32, 0},
    {10, "20", 1, 0, VYK_PAT_PERCENT, 0},
    {7, "0", 1, 0, VYK_PAT_TEXT, 0},
    {14, "", 1, 0, VYK_PAT_TEXT, 0},
    {15, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {12, "33600", 1, 0, VYK_PAT_NUMBER32, 0},
    {5, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20100, "", 0, 0, VYK_PAT_SWITCH, 0},
    {20101, "", 0, 0, VYK_PAT_SWITCH, 0},
    {20102, "", 0, 0, VYK_PAT_SWITCH, 0},
    {20104, "", 0, 0, VYK_PAT_DRIVE, 0},
    {20105, "", 0, 0, VYK_PAT_TEXT, 0},
    {20106, "0", 1, 0, VYK_PAT_NUMBER32, 0},
    {20107, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20113, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20114, "50", 1, 0, VYK_PAT_PERCENT, 0},
    {20108, "", 0, 0, VYK_PAT_PATH, 0},
    {20109, "", 0, 0, VYK_PAT_DRIVE, 0},
    {20110, "", 1, 0, VYK_PAT_DRIVE, 0},
    {20111, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20112, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20116, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20115, "0", 1, 0, VYK_PAT_NUMBER32, 0},
    {20001, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20002, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20003, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20004, "", 1, 0, VYK_PAT_TEXT, 0},
    {20005, "", 0, 0, VYK_PAT_NUMBER64, 0},
    {20006, "0", 1, 0, VYK_PAT_NUMBER32, 0},
    {20007, "err", 1, 0, VYK_PAT_TEXT, 0},
    {20200, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20201, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20202, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20203, "2", 1, 0, VYK_PAT_NUMBER32, 0},
    {20205, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20206, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20209, "1000", 1, 0, VYK_PAT_NUMBER32, 0},
    {20210, "1000", 1, 0, VYK_PAT_NUMBER32, 0},
    {20211, "1000", 1, 0, VYK_PAT_NUMBER32, 0},
    {20212, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20213, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20214, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20215, "1", 1, 0, VYK_PAT_SWITCH, 0},
    {20216, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20217, "1000", 1, 0, VYK_PAT_NUMBER32, 0},
    {20218, "50", 1, 0, VYK_PAT_NUMBER32, 0},
    {20207, "32509603921312", 0, 0, VYK_PAT_NUMBER64, 0},
    {20208, "14400000", 1, 0, VYK_PAT_NUMBER32, 0},
    {20219, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {20220, "0", 1, 0, VYK_PAT_SWITCH, 0},
    {kFeatureTableEnd, "", 0, 0, nullptr, 0},
};

}  // namespace

const FeatureTableEntry* GetFeatureTable() { return kTable; }

const FeatureTableEntry* FindFeatureEntry(uint32_t id) {
  for (const FeatureTableEntry& e : kTable)
    if (e.id == id) return &e;
  return nullptr;
}

const char* GetFeatureDefault(uint32_t id) {
  const FeatureTableEntry* e = FindFeatureEntry(id);
  return e ? e->default_value : "";
}

uint32_t GetFeatureFlags(uint32_t id) {
  const FeatureTableEntry* e = FindFeatureEntry(id);
  return e ? e->flags : 0;
}

bool IsValidFeatureValue(std::u16string_view value, uint32_t id) {
  const FeatureTableEntry* e = FindFeatureEntry(id);
  if (!e) return true;
  if (!e->pattern) return false;
  try {
    RegexPattern re;
    re.Compile(e->pattern, 0);
    return re.MatchWhole(value).matched();
  } catch (const std::exception& ex) {
    applog_write(2, "IsValidFeatureValue", "%s", ex.what());
    return false;
  }
}

bool IsValidFeatureValue(const char16_t* value, uint32_t id) {
  return IsValidFeatureValue(value ? std::u16string_view(value) : std::u16string_view(), id);
}

bool WriteDefaultFeatures(const std::u16string& database_path) {
  DBHandlerGeneric db(database_path);
  if (!db.OpenDB(true)) return false;
  bool ok = true;
  for (const FeatureTableEntry& e : kTable) {
    if (e.id == kFeatureTableEnd) break;
    if ((e.flags & kFeatureWrittenAtInstall) && !db.SetFeature(e.id, e.default_value)) ok = false;
  }
  return ok;
}
