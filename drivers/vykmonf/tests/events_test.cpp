// The file events over the replayer: which operation reports which class,
// what a refusal does to it, the attributes of the reports, and the caches
// behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "drivers/vykmonf/tests/fixture.h"

namespace vyk::test {
namespace {

using S = flt::ReplayStep;

std::string cls(ULONG c) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", c);
  return b;
}

std::vector<uint8_t> info_byte(uint8_t b) { return {b}; }

TEST_F(FileMonitorTest, EachClassIsReportedByItsOperationAndARefusalActsAsItSays) {
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  auto info = [](const std::string& open, FILE_INFORMATION_CLASS c, std::vector<uint8_t> b) {
    S s = step(S::SetInformation, open);
    s.info_class = c;
    s.info = std::move(b);
    return s;
  };
  auto control = [](S::Kind k, ULONG code) {
    S s = step(k, "f");
    s.code = code;
    return s;
  };
  S write = step(S::Write, "f");
  write.data = {'x', 'y'};
  S end_of_file = info("f", FileEndOfFileInformation, std::vector<uint8_t>(8, 0));
  S allocation = info("f", FileAllocationInformation, std::vector<uint8_t>(8, 0));
  S execute_open = open_step("f", u"\\f.txt", FILE_OPEN, FILE_GENERIC_READ | FILE_EXECUTE);
  const ACCESS_MASK rw = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  const ACCESS_MASK write_only = FILE_GENERIC_WRITE & ~FILE_READ_DATA;
  const S plain = open_step("f", u"\\f.txt", FILE_OPEN, rw | DELETE);
  struct Row {
    const char* what;
    ULONG event_class;
    std::vector<S> before;
    S trigger;
    NTSTATUS refused;            // the trigger's status when the class is refused
    const char* gone = nullptr;  // a file that must not be there afterwards
  };
  const std::vector<Row> rows = {
      {"delete",
       0x1,
       {plain},
       info("f", FileDispositionInformation, info_byte(1)),
       STATUS_ACCESS_DENIED},
      {"write", 0x2, {plain}, write, STATUS_ACCESS_DENIED},
      {"end of file", 0x2, {plain}, end_of_file, STATUS_ACCESS_DENIED},
      {"allocation", 0x2, {plain}, allocation, STATUS_ACCESS_DENIED},
      {"zero data", 0x2, {plain}, control(S::FileSystemControl, 0x980C8), STATUS_ACCESS_DENIED},
      {"rename",
       0x4,
       {plain},
       info("f", FileRenameInformation, flt::Replayer::rename_information(u"g.txt", false)),
       STATUS_ACCESS_DENIED},
      {"hard link",
       0x4,
       {plain},
       info("f", FileLinkInformation, flt::Replayer::rename_information(u"h.txt", false)),
       STATUS_ACCESS_DENIED},
      {"created",
       0x8,
       {},
       open_step("n", u"\\new8.txt", FILE_CREATE, rw),
       STATUS_ACCESS_DENIED,
       "new8.txt"},
      {"opened", 0x10, {}, open_step("n", u"\\f.txt"), STATUS_ACCESS_DENIED},
      {"opened if", 0x20, {}, open_step("n", u"\\f.txt", FILE_OPEN_IF), STATUS_SUCCESS},
      {"overwritten", 0x40, {}, open_step("n", u"\\f.txt", FILE_OVERWRITE, rw), STATUS_SUCCESS},
      {"overwritten if",
       0x80,
       {},
       open_step("n", u"\\f.txt", FILE_OVERWRITE_IF, rw),
       STATUS_SUCCESS},
      {"superseded", 0x100, {}, open_step("n", u"\\f.txt", FILE_SUPERSEDE, rw), STATUS_SUCCESS},
      {"cleanup of a read open", 0x200, {plain}, step(S::Cleanup, "f"), STATUS_SUCCESS},
      {"create",
       0x400,
       {},
       open_step("n", u"\\new4.txt", FILE_CREATE, rw),
       STATUS_ACCESS_DENIED,
       "new4.txt"},
      {"open to delete on close",
       0x800,
       {},
       open_step("n", u"\\f.txt", FILE_OPEN, rw | DELETE, 0x1000),
       STATUS_ACCESS_DENIED},
      {"open if", 0x1000, {}, open_step("n", u"\\f.txt", FILE_OPEN_IF), STATUS_ACCESS_DENIED},
      {"overwrite",
       0x2000,
       {},
       open_step("n", u"\\f.txt", FILE_OVERWRITE, rw),
       STATUS_ACCESS_DENIED},
      {"overwrite if",
       0x4000,
       {},
       open_step("n", u"\\f.txt", FILE_OVERWRITE_IF, rw),
       STATUS_ACCESS_DENIED},
      {"supersede",
       0x8000,
       {},
       open_step("n", u"\\f.txt", FILE_SUPERSEDE, rw),
       STATUS_ACCESS_DENIED},
      {"move file", 0x10000, {plain}, control(S::FileSystemControl, 0x90074), STATUS_ACCESS_DENIED},
      {"flush and hold",
       0x20000,
       {plain},
       control(S::DeviceControl, 0x53C000),
       STATUS_ACCESS_DENIED},
      {"cleanup of a written write-only open",
       0x40000,
       {open_step("f", u"\\f.txt", FILE_OPEN, write_only), write},
       step(S::Cleanup, "f"),
       STATUS_SUCCESS},
      {"section for execution",
       0x100000,
       {execute_open},
       step(S::SectionSync, "f"),
       STATUS_ACCESS_DENIED},
      {"lock volume",
       0x200000,
       {plain},
       control(S::FileSystemControl, 0x90018),
       STATUS_ACCESS_DENIED},
      {"dismount volume",
       0x200000,
       {plain},
       control(S::FileSystemControl, 0x90020),
       STATUS_ACCESS_DENIED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    write_file("f.txt", "content");
    for (const char* name : {"g.txt", "h.txt", "new4.txt", "new8.txt"})
      std::filesystem::remove(folder_ / name);
    replayer_ = std::make_unique<flt::Replayer>(*manager_, kVolume, folder_);
    for (NTSTATUS st : replayer().run(r.before)) ASSERT_EQ(st, STATUS_SUCCESS);
    reports();
    ctl({"refuse", cls(r.event_class), "*"});
    EXPECT_EQ(replayer().run(r.trigger), r.refused);
    ctl({"refuse", "none"});
    const std::vector<std::string> seen = reports();
    const std::string want = "class " + cls(r.event_class) + " name ";
    const auto hit = std::find_if(seen.begin(), seen.end(), [&](const std::string& l) {
      return l.rfind(want, 0) == 0 && l.find("answer refused") != std::string::npos;
    });
    EXPECT_NE(hit, seen.end()) << ::testing::PrintToString(seen);
    if (r.gone) {
      EXPECT_FALSE(exists(r.gone));
    }
    replayer_.reset();
  }
}

TEST_F(FileMonitorTest, APlainOpenReportsOnlyAtPostCreateAndACleanupOnce) {
  write_file("a.txt", "hello");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ASSERT_EQ(replayer().run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  EXPECT_EQ(reports(), std::vector<std::string>{
                           "class 0x10 name \\DEVICE\\HARDDISKVOLUME7\\A.TXT answer allowed"});
  ASSERT_EQ(replayer().run(step(S::Cleanup, "a")), STATUS_SUCCESS);
  EXPECT_EQ(reports(), std::vector<std::string>{
                           "class 0x200 name \\DEVICE\\HARDDISKVOLUME7\\A.TXT answer allowed"});
  ASSERT_EQ(replayer().run(step(S::Close, "a")), STATUS_SUCCESS);
  EXPECT_TRUE(reports().empty());
}

TEST_F(FileMonitorTest, AWrittenWriteOnlyOpenReportsItsCleanupOnceThroughAReadOpen) {
  write_file("w.txt", "old");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  S write = step(S::Write, "w");
  write.data = {'n', 'e', 'w', '!'};
  const ACCESS_MASK write_only = FILE_GENERIC_WRITE & ~FILE_READ_DATA;
  for (NTSTATUS st : replayer().run({open_step("w", u"\\w.txt", FILE_OPEN, write_only), write}))
    ASSERT_EQ(st, STATUS_SUCCESS);
  struct stat st_before;
  ASSERT_EQ(stat((folder_ / "w.txt").c_str(), &st_before), 0);
  ctl({"ask", "0x40000", "*", "5", "33", "34", "36", "38", "53"});
  reports();
  ASSERT_EQ(replayer().run(step(S::Cleanup, "w")), STATUS_SUCCESS);
  EXPECT_EQ(reports(), std::vector<std::string>{
                           "class 0x40000 name \\DEVICE\\HARDDISKVOLUME7\\W.TXT answer allowed"});
  const std::string asked = ctl({"dump", "asked"});
  // A read open (FILE_READ_DATA, FILE_OPEN with the backup options), the
  // written size, the content's digest and the modified byte.
  EXPECT_NE(asked.find("id 5 type 1 value 1\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("id 33 type 1 value 1\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("id 34 type 1 value 16480\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("id 36 type 12 value e79176ee652b9cda9eca2ff82606cf78\n"),
            std::string::npos)
      << asked;  // MD5 of "new!"
  EXPECT_NE(asked.find("id 38 type 7 value 4\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find("id 53 type 1 value 1"), std::string::npos) << asked;
  struct stat st_after;
  ASSERT_EQ(stat((folder_ / "w.txt").c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_atim.tv_sec, st_before.st_atim.tv_sec);
  EXPECT_EQ(st_after.st_atim.tv_nsec / 100, st_before.st_atim.tv_nsec / 100);  // FILETIME units
  EXPECT_EQ(record(u"\\DEVICE\\HARDDISKVOLUME7\\W.TXT").modified, 0);
  // Once: a second cleanup of the same kind finds the file unmodified.
  for (NTSTATUS st :
       replayer().run({step(S::Close, "w"), open_step("v", u"\\w.txt", FILE_OPEN, write_only),
                       step(S::Cleanup, "v")}))
    ASSERT_EQ(st, STATUS_SUCCESS);
  for (const std::string& l : reports()) EXPECT_EQ(l.find("0x40000"), std::string::npos) << l;
}

TEST_F(FileMonitorTest, DeviceControlsOtherThanFlushAndHoldPassUnreported) {
  write_file("a.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ASSERT_EQ(replayer().run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  reports();
  S other = step(S::DeviceControl, "a");
  other.code = 0x2D1400;
  EXPECT_EQ(replayer().run(other), STATUS_SUCCESS);
  S fsctl = step(S::FileSystemControl, "a");
  fsctl.code = 0x90018;
  fsctl.minor = 1;  // not a user or kernel request
  EXPECT_EQ(replayer().run(fsctl), STATUS_SUCCESS);
  EXPECT_TRUE(reports().empty());
}

TEST_F(FileMonitorTest, ARenameMovesDigestsToTheNewNamesRecord) {
  write_file("r.txt", "rename me");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"ask", "0x10", "*", "36"});
  ASSERT_EQ(replayer().run(open_step("r", u"\\r.txt", FILE_OPEN,
                                     FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE)),
            STATUS_SUCCESS);
  EXPECT_NE(ctl({"dump", "asked"}).find("id 36 type 12"), std::string::npos);
  const std::u16string old_name = u"\\DEVICE\\HARDDISKVOLUME7\\R.TXT";
  const std::u16string new_name = u"\\DEVICE\\HARDDISKVOLUME7\\SUB.TXT";
  EXPECT_EQ(record(old_name).flags & 0x2, 0x2u);
  ctl({"ask", "0x4", "*", "35", "39"});
  S rename = step(S::SetInformation, "r");
  rename.info_class = FileRenameInformation;
  rename.info = flt::Replayer::rename_information(u"sub.txt", false);
  ASSERT_EQ(replayer().run(rename), STATUS_SUCCESS);
  const std::string asked = ctl({"dump", "asked"});
  EXPECT_NE(asked.find("id 35 type 6 value \\DEVICE\\HARDDISKVOLUME7\\R.TXT"), std::string::npos)
      << asked;
  EXPECT_NE(asked.find("id 39 type 6 value \\DEVICE\\HARDDISKVOLUME7\\SUB.TXT"), std::string::npos)
      << asked;
  const Record moved = record(new_name), left = record(old_name);
  ASSERT_TRUE(moved.found);
  EXPECT_EQ(moved.flags & 0x2, 0x2u);
  EXPECT_EQ(moved.modified, 1);
  EXPECT_TRUE(left.found);
  EXPECT_EQ(left.flags, 0u);
}

TEST_F(FileMonitorTest, AttributesBelongToTheirClasses) {
  write_file("a.txt", "12345");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"ask", "0x10", "*", "2", "3", "4", "5", "33", "34", "35", "38", "39", "40", "41", "52", "53",
       "54", "55", "56"});
  ctl({"ask", "0x200", "*", "53", "39"});
  for (NTSTATUS st : replayer().run({open_step("a", u"\\a.txt"), step(S::Cleanup, "a")}))
    ASSERT_EQ(st, STATUS_SUCCESS);
  const std::string asked = ctl({"dump", "asked"});
  const std::string me = std::to_string(syscall(SYS_gettid));
  for (const std::string& want :
       {std::string("id 3 type 11 value 4242\n"), "id 4 type 11 value " + me + "\n",
        std::string("id 5 type 1 value 1179785\n"), std::string("id 33 type 1 value 1\n"),
        std::string("id 34 type 1 value 0\n"),
        std::string("id 35 type 6 value \\DEVICE\\HARDDISKVOLUME7\\A.TXT\n"),
        std::string("id 38 type 7 value 5\n"), std::string("id 39 type 0 value -\n"),
        std::string("id 41 type 0 value -\n"), std::string("id 52 type 0 value -\n"),
        std::string("id 53 type 0 value -\n"), std::string("id 54 type 1 value 8\n"),
        std::string("id 55 type 1 value 0\n"), std::string("id 56 type 0 value -\n"),
        std::string("id 53 type 1 value 0\n")})
    EXPECT_NE(asked.find(want), std::string::npos) << want << asked;
  EXPECT_NE(asked.find("id 2 type 7 value "), std::string::npos) << asked;
  EXPECT_NE(asked.find("id 40 type 1 value "), std::string::npos) << asked;
}

TEST_F(FileMonitorTest, ParameterAddressesPointIntoTheEventBody) {
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  drivers::MonitorProvider* p = provider();
  ASSERT_NE(p, nullptr);
  struct {
    drivers::MonitorEventFrame frame;
    void* words[5];
  } e{{0x10, 2, nullptr}, {}};
  e.frame.body = e.words;
  EXPECT_EQ(p->GetParameterAddress(&e.frame, 1), &e.words[0]);
  EXPECT_EQ(p->GetParameterAddress(&e.frame, 2), &e.words[1]);
  EXPECT_EQ(p->GetParameterAddress(&e.frame, 3), &e.frame.body);
  EXPECT_EQ(p->GetParameterAddress(&e.frame, 4), nullptr);
  EXPECT_EQ(p->GetParameterAddress(nullptr, 1), nullptr);
  EXPECT_EQ(p->Reserved(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(p->Request(3, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(p->Request(4, 0, 0), STATUS_UNSUCCESSFUL);  // no engine to load
  EXPECT_EQ(p->ThreadNotify(nullptr, 1, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(p->ThreadNotify(nullptr, 0, TRUE), STATUS_UNSUCCESSFUL);
}

TEST_F(FileMonitorTest, DigestsByNameNeedTheirBufferSize) {
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  auto* d = drivers::FileMonitorInterface<drivers::FileDigestInterface>(provider(), 2);
  auto* r = drivers::FileMonitorInterface<drivers::FileDigestRecordInterface>(provider(), 1);
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\DEVICE\\HARDDISKVOLUME7\\A.TXT");
  uint8_t out[320] = {};
  EXPECT_EQ(d->GetContentDigestByName(&name, out, 15), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(d->GetReadOnlyDigestByName(&name, out, 15), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r->GetDigestRecordByName(&name, out, 319), STATUS_UNSUCCESSFUL);
  drivers::MonitorEventFrame frame{0x10, 2, nullptr};
  EXPECT_EQ(r->GetEventDigestRecord(&frame, out, 319, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(FileMonitorTest, WithTheListenerOffNothingIsReported) {
  write_file("a.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"mask", "file", "0", "0xFFFFFFFF"});
  ctl({"refuse", "0xFFFFFFFF", "*"});
  for (NTSTATUS st : replayer().run({open_step("a", u"\\a.txt"), step(S::Cleanup, "a"),
                                     step(S::Close, "a"), open_step("n", u"\\n.txt", FILE_CREATE)}))
    EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(exists("n.txt"));
}

TEST_F(FileMonitorTest, OpensOfOnePathShareOneRecordWhateverTheirCase) {
  write_file("Same.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ULONG files = 0, streams = 0, volumes = 0;
  counts(&files, &streams, &volumes);
  EXPECT_EQ(volumes, 1u);
  for (NTSTATUS st : replayer().run({open_step("a", u"\\Same.txt"), open_step("b", u"\\SAME.TXT"),
                                     open_step("c", u"\\same.txt")}))
    ASSERT_EQ(st, STATUS_SUCCESS);
  counts(&files, &streams, &volumes);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(streams, 3u);
  for (NTSTATUS st :
       replayer().run({step(S::Cleanup, "a"), step(S::Cleanup, "b"), step(S::Cleanup, "c")}))
    ASSERT_EQ(st, STATUS_SUCCESS);
  counts(&files, &streams, &volumes);
  EXPECT_EQ(files, 1u);  // outlives its opens
  EXPECT_EQ(streams, 0u);
}

TEST_F(FileMonitorTest, TheFullCacheIsTrimmedAtTheTickByCreditAndOpens) {
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ctl({"mask", "file", "0", "0"});  // the caches only
  using Passes = LONG (*)();
  auto passes = reinterpret_cast<Passes>(rt().module_symbol(u"vykmonf", "VykmonfPrunePasses"));
  auto files = [&] {
    ULONG f = 0, s = 0, v = 0;
    counts(&f, &s, &v);
    return f;
  };
  // 9,998 files kept open, one opened three times, one once: 10,000.
  std::vector<S> steps;
  for (int i = 0; i < 9998; ++i) {
    const std::string name = "k" + std::to_string(i);
    write_file(name, "");
    steps.push_back(open_step(name, u"\\" + std::u16string(name.begin(), name.end())));
  }
  write_file("thrice", "3");
  write_file("once", "1");
  for (const char* open : {"t1", "t2", "t3"})
    for (S s : {open_step(open, u"\\thrice"), step(S::Cleanup, open), step(S::Close, open)})
      steps.push_back(s);
  const LONG before = passes();
  for (NTSTATUS st : replayer().run(steps)) ASSERT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(files(), 9999u);
  EXPECT_EQ(passes(), before);  // not over the limit yet
  for (NTSTATUS st :
       replayer().run({open_step("o", u"\\once"), step(S::Cleanup, "o"), step(S::Close, "o")}))
    ASSERT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(files(), 10000u);       // trimmed only at the next tick
  const auto after = [&](LONG n) {  // a hang limit of a minute
    for (int i = 0; i < 6000 && passes() < n; ++i) usleep(10000);
    EXPECT_GE(passes(), n);
  };
  const LONG start = passes();
  after(start + 1);
  EXPECT_FALSE(record(u"\\DEVICE\\HARDDISKVOLUME7\\ONCE").found);
  EXPECT_TRUE(record(u"\\DEVICE\\HARDDISKVOLUME7\\THRICE").found);
  EXPECT_TRUE(record(u"\\DEVICE\\HARDDISKVOLUME7\\K0").found);  // still open
  // Back at 10,000 with one more open file: the thrice-opened file outlives
  // the passes its credit allows.
  write_file("more", "");
  ASSERT_EQ(replayer().run(open_step("m", u"\\more")), STATUS_SUCCESS);
  EXPECT_EQ(files(), 10000u);
  const LONG next = passes();
  after(next + 1);
  EXPECT_TRUE(record(u"\\DEVICE\\HARDDISKVOLUME7\\THRICE").found);
  after(next + 2);
  EXPECT_FALSE(record(u"\\DEVICE\\HARDDISKVOLUME7\\THRICE").found);
  EXPECT_EQ(files(), 9999u);
}

TEST_F(FileMonitorTest, AVolumeWithoutPropertiesIsAttachedButNotFollowed) {
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  flt::VolumeSpec v = volume_spec();
  v.device = u"\\Device\\HarddiskVolume8";
  v.folder = dir_->path() / "other";
  v.properties_fail = true;
  std::filesystem::create_directories(v.folder);
  std::ofstream(v.folder / "a.txt") << "x";
  ASSERT_TRUE(manager_->mount(v));
  flt::Replayer other(*manager_, v.device, v.folder);
  ctl({"refuse", "0xFFFFFFFF", "*"});
  EXPECT_EQ(other.run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  EXPECT_TRUE(reports().empty());
  ULONG files = 0, streams = 0, volumes = 0;
  counts(&files, &streams, &volumes);
  EXPECT_EQ(volumes, 1u);
  EXPECT_EQ(files, 0u);
}

TEST_F(FileMonitorTest, ARawVolumeOpenIsReportedAndARefusalCancelsIt) {
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  flt::VolumeSpec v = volume_spec();
  v.device = u"\\Device\\HarddiskVolume9";
  v.folder = dir_->path() / "raw";
  v.file_system = FLT_FSTYPE_RAW;
  std::filesystem::create_directories(v.folder);
  std::ofstream(v.folder / "a.txt") << "x";
  ASSERT_TRUE(manager_->mount(v));
  flt::Replayer raw(*manager_, v.device, v.folder);
  ctl({"ask", "0x80000", "*", "35", "54"});
  EXPECT_EQ(raw.run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  ctl({"refuse", "0x80000", "*"});
  EXPECT_EQ(raw.run(open_step("b", u"\\a.txt")), STATUS_ACCESS_DENIED);
  const std::vector<std::string> seen = reports();
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "class 0x80000 name \\Device\\HarddiskVolume9\\a.txt answer allowed");
  const std::string asked = ctl({"dump", "asked"});
  EXPECT_NE(asked.find("id 54 type 1 value 8"), std::string::npos) << asked;
}

TEST_F(FileMonitorTest, AFailedNameCopyGivesAnEmptyNameWithHashZero) {
  write_file("a.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  rt().fail_nth_allocation(1, POOL_TAG("PxFN"));
  ctl({"ask", "0x10", "*", "35"});
  EXPECT_EQ(replayer().run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  rt().fail_nth_allocation(0);
  EXPECT_NE(ctl({"dump", "asked"}).find("id 35 type 6 value -\n"), std::string::npos)
      << ctl({"dump", "asked"});
  EXPECT_TRUE(record(u"").found);
}

TEST_F(FileMonitorTest, TheFileKeyIsSuperFastHashOfTheNamesBytes) {
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  using Fn = ULONG (*)(const char16_t*, ULONG);
  auto hash = reinterpret_cast<Fn>(rt().module_symbol(u"vykmonf", "VykmonfHash"));
  struct Case {
    std::u16string name;
    ULONG want;  // Paul Hsieh's SuperFastHash of the UTF-16LE bytes, seeded with their count
  };
  const Case cases[] = {
      {u"", 0},
      {u"A", 0xb5f0f464},
      {u"AB", 0xaa4dfa3b},
      {u"ABC", 0x1198565a},
      {u"ABCDE", 0x1328d3db},
      {u"\\DEVICE\\HARDDISKVOLUME1\\A.TXT", 0xbfad8e75},
      {u"\u00c4\u20ac", 0xf3bb0b7a},
      {u"\u00c4\u20acX", 0x94537e13},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hash(c.name.data(), static_cast<ULONG>(c.name.size())), c.want)
        << ::testing::PrintToString(std::string(c.name.begin(), c.name.end()));
}

TEST_F(FileMonitorTest, UnloadTearsDownInOrderAndLeavesNoPool) {
  write_file("a.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  EXPECT_NE(ctl({"dump", "providers"}).find("source 2 registered 0x1c01ff"), std::string::npos)
      << ctl({"dump", "providers"});
  ASSERT_EQ(replayer().run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  unload_monitor();
  const std::string state = ctl({"dump", "state"});
  EXPECT_NE(state.find("teardown 1 2 3\n"), std::string::npos) << state;
  EXPECT_NE(state.find("providers 0\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("blocks "), std::string::npos) << state;
  EXPECT_FALSE(manager_->attached(kVolume));
}

// A report still in the core's hands keeps the unload waiting: the monitor
// tears down and unregisters, then waits for the callback before it frees
// what the callback uses.
TEST_F(FileMonitorTest, UnloadWaitsForACallbackStillRunning) {
  write_file("a.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ASSERT_EQ(ctl({"hold", "0x10", "*\\A.TXT"}), "ok");
  std::future<NTSTATUS> open, unload;
  // Whatever fails, the held report goes before the futures are waited for.
  const std::shared_ptr<void> release(nullptr, [&](void*) { ctl({"release"}); });
  open = std::async(std::launch::async, [&] {
    return replayer().run({open_step("a", u"\\a.txt"), step(flt::ReplayStep::Cleanup, "a"),
                           step(flt::ReplayStep::Close, "a")})[0];
  });
  ASSERT_EQ(ctl({"wait-held"}), "ok");
  unload = std::async(std::launch::async, [&] { return rt().unload_driver(driver_); });
  // The unload runs up to the callback's wait.
  std::string state;
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < limit;) {
    state = ctl({"dump", "state"});
    if (state.find("providers 0\n") != std::string::npos) break;
    std::this_thread::yield();
  }
  EXPECT_NE(state.find("teardown 1 2 3\n"), std::string::npos) << state;
  EXPECT_NE(state.find("providers 0\n"), std::string::npos) << state;
  EXPECT_EQ(unload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(open.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  ASSERT_EQ(ctl({"release"}), "ok");
  EXPECT_EQ(open.get(), STATUS_SUCCESS);
  EXPECT_EQ(unload.get(), STATUS_SUCCESS) << log();
  driver_ = nullptr;
  loaded_ = false;
  replayer_.reset();
  state = ctl({"dump", "state"});
  EXPECT_NE(state.find("teardown 1 2 3\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("blocks "), std::string::npos) << state;
  EXPECT_FALSE(manager_->attached(kVolume));
}

TEST_F(FileMonitorTest, EachFailedStartStepRefusesTheStartAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"path copy", [&] { rt().fail_nth_allocation(1, POOL_TAG("ZlPG")); }},
      {"object", [&] { rt().fail_nth_allocation(1, POOL_TAG("ZlFH")); }},
      {"start of filtering", [&] { manager_->fail_next_start(STATUS_UNSUCCESSFUL); }},
      {"thread", [&] { rt().fail_nth_allocation(1, POOL_TAG("Thre")); }},
      {"provider registration", [&] { ctl({"fail-register"}); }},
      // Last: this runtime has one filter manager.
      {"filter registration", [&] { manager_.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_EQ(rt().load_driver_module(u"vykmonf", module("vykmonf.so")),
              STATUS_INSUFFICIENT_RESOURCES);
    rt().fail_nth_allocation(0);
    if (manager_) {
      EXPECT_FALSE(manager_->attached(kVolume));
    }
    const std::string state = ctl({"dump", "state"});
    EXPECT_NE(state.find("providers 0\n"), std::string::npos) << state;
    EXPECT_EQ(state.find("blocks "), std::string::npos) << state;
    for (const kernel::PoolBlockInfo& b : rt().pool_blocks())
      for (ULONG tag : {POOL_TAG("ZlFH"), POOL_TAG("ZlPG"), POOL_TAG("PxFN"), POOL_TAG("VolP"),
                        POOL_TAG("AvlT")})
        EXPECT_NE(b.tag, tag);
  }
}

TEST_F(FileMonitorTest, AWriteToAnOpenStillPendingIsNotReported) {
  write_file("p.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  S open = open_step("p", u"\\p.txt", FILE_OPEN, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
  open.caller = replayer().caller;
  open.caller.post_irql = DISPATCH_LEVEL;  // its post-create is skipped
  ASSERT_EQ(replayer().run(open), STATUS_SUCCESS);
  ctl({"refuse", "0xFFFFFFFF", "*"});
  S write = step(S::Write, "p");
  write.data = {'y'};
  EXPECT_EQ(replayer().run(write), STATUS_SUCCESS);
  EXPECT_EQ(replayer().run(step(S::Cleanup, "p")), STATUS_SUCCESS);
  EXPECT_TRUE(reports().empty());
  ULONG files = 0, streams = 0, volumes = 0;
  counts(&files, &streams, &volumes);
  EXPECT_EQ(streams, 0u);  // its cleanup removed it
}

TEST_F(FileMonitorTest, ALockVolumeRequestWithoutItsNamePassesUnreported) {
  write_file("a.txt", "x");
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  ASSERT_EQ(replayer().run(open_step("a", u"\\a.txt")), STATUS_SUCCESS);
  reports();
  ctl({"refuse", "0xFFFFFFFF", "*"});
  S lock = step(S::FileSystemControl, "a");
  lock.code = 0x90018;
  rt().fail_nth_allocation(1, POOL_TAG("FMfn"));  // the name's
  EXPECT_EQ(replayer().run(lock), STATUS_SUCCESS);
  rt().fail_nth_allocation(0);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(replayer().run(lock), STATUS_ACCESS_DENIED);
}

// Tracing of the file monitor's control GUID on, all flags, up to warnings.
void EnableTracingIn(kernel::Runtime& rt) {
  int64_t key = 0;
  bool created = false;
  EXPECT_EQ(rt.registry().open_key(
                u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\WMI\\Autologger\\"
                u"VykTrace\\{0C5118D2-F875-4D59-9005-9ABC2655E0D9}",
                true, &created, &key),
            STATUS_SUCCESS);
  const uint32_t on = 1, flags = 0xF, level = 3;
  rt.registry().set_value(key, u"Enabled", 4, &on, 4);
  rt.registry().set_value(key, u"EnableFlags", 4, &flags, 4);
  rt.registry().set_value(key, u"EnableLevel", 4, &level, 4);
}

TEST_F(FileMonitorTest, ATraceOfAFailedRegistration) {
  EnableTracingIn(rt());
  manager_.reset();
  EXPECT_EQ(rt().load_driver_module(u"vykmonf", module("vykmonf.so")),
            STATUS_INSUFFICIENT_RESOURCES);
  const std::string wpp = read_log("wpp.txt");
  EXPECT_NE(wpp.find("} 13 flags"), std::string::npos) << wpp;
  EXPECT_NE(wpp.find("} 10 flags"), std::string::npos) << wpp;
}

TEST_F(FileMonitorTest, TracePointsFireInTheirCases) {
  EnableTracingIn(rt());
  auto fired = [&](int point) {
    return read_log("wpp.txt").find("} " + std::to_string(point) + " flags") != std::string::npos;
  };
  // 12 and 10: the object; 13: the registration; 14: the start.
  rt().fail_nth_allocation(1, POOL_TAG("ZlFH"));
  EXPECT_EQ(rt().load_driver_module(u"vykmonf", module("vykmonf.so")),
            STATUS_INSUFFICIENT_RESOURCES);
  rt().fail_nth_allocation(0);
  EXPECT_TRUE(fired(12));
  EXPECT_TRUE(fired(10));
  EXPECT_FALSE(fired(13));
  manager_->fail_next_start(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rt().load_driver_module(u"vykmonf", module("vykmonf.so")),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(fired(14));
  ASSERT_EQ(load_monitor(), STATUS_SUCCESS) << log();
  write_file("a.txt", "x");
  flt::VolumeSpec raw_spec = volume_spec();
  raw_spec.device = u"\\Device\\HarddiskVolume9";
  raw_spec.folder = dir_->path() / "raw";
  raw_spec.file_system = FLT_FSTYPE_RAW;
  std::filesystem::create_directories(raw_spec.folder);
  std::ofstream(raw_spec.folder / "a.txt") << "x";
  ASSERT_TRUE(manager_->mount(raw_spec));
  flt::Replayer raw(*manager_, raw_spec.device, raw_spec.folder);
  struct Case {
    int point;
    std::function<void()> make;
  };
  auto fail_once = [&](ULONG tag, std::function<void()> f) {
    rt().fail_nth_allocation(1, tag);
    f();
    rt().fail_nth_allocation(0);
  };
  S raised = open_step("r1", u"\\a.txt");
  raised.caller = replayer().caller;
  raised.caller.irql = DISPATCH_LEVEL;
  S raised_post = open_step("r2", u"\\a.txt");
  raised_post.caller = replayer().caller;
  raised_post.caller.post_irql = DISPATCH_LEVEL;
  S rename = step(S::SetInformation, "r3");
  rename.info_class = FileRenameInformation;
  rename.info = flt::Replayer::rename_information(u"\\Device\\HarddiskVolume99\\x", false);
  const std::vector<Case> cases = {
      {10, [&] { replayer().run(raised); }},
      {11, [&] { replayer().run(raised_post); }},
      {15,
       [&] { fail_once(POOL_TAG("PxFN"), [&] { replayer().run(open_step("n1", u"\\a.txt")); }); }},
      {16,
       [&] { fail_once(POOL_TAG("AvlT"), [&] { replayer().run(open_step("n2", u"\\a.txt")); }); }},
      {17,
       [&] {
         fail_once(POOL_TAG("FMfn"),
                   [&] { replayer().run(open_step("n3", u"\\a.txt", FILE_OPEN_IF)); });
       }},
      {18, [&] { fail_once(POOL_TAG("FMfn"), [&] { raw.run(open_step("n4", u"\\a.txt")); }); }},
      {19,
       [&] { fail_once(POOL_TAG("FMfn"), [&] { replayer().run(open_step("n5", u"\\a.txt")); }); }},
      {20,
       [&] {
         replayer().run(open_step("r3", u"\\a.txt", FILE_OPEN, FILE_GENERIC_READ | DELETE));
         replayer().run(rename);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    if (c.point != 10) {
      EXPECT_FALSE(fired(c.point));
    }
    c.make();
    EXPECT_TRUE(fired(c.point)) << read_log("wpp.txt");
  }
  // Without a filter manager the registration fails (this runtime has one
  // filter manager: it comes last).
  unload_monitor();
  replayer_.reset();
  manager_.reset();
  rt().fail_nth_allocation(0);
}

}  // namespace
}  // namespace vyk::test
