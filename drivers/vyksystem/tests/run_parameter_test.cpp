#include "drivers/vyksystem/run_parameter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace vyksystem;

namespace {

// The key text as the service writes it: 15 characters and a NUL.
const char kKeyText[16] = "{5B0E7C21-94AF-";

IdeaKey TestKey() { return CipherKeyFromText(kKeyText); }

RunParameter Record(UCHAR protect_on_boot) {
  RunParameter r{};
  r.ProtectOnBoot = protect_on_boot;
  r.CacheMode = kCacheFile;
  r.VpDriveLetter = 'V';
  r.ShutdownAction = 1;
  r.BootPartitions[0] = 'E';
  std::memset(r.Schedule, '1', sizeof r.Schedule);
  return r;
}

std::vector<uint8_t> Sealed(const RunParameter& r) {
  const auto s = SealRunParameter(r, TestKey());
  return {s.begin(), s.end()};
}

// Re-enciphers a sealed record after changing one of its plain bytes.
std::vector<uint8_t> WithPlainByteChanged(const std::vector<uint8_t>& sealed, size_t offset,
                                          uint8_t delta) {
  std::vector<uint8_t> plain = sealed;
  TestKey().Decipher(plain);
  plain[offset] = static_cast<uint8_t>(plain[offset] + delta);
  TestKey().Encipher(plain);
  return plain;
}

BootEnvironment At(int weekday, int hour, bool safe_mode = false) {
  return BootEnvironment{safe_mode, [=] { return LocalTime{weekday, hour}; }};
}

}  // namespace

TEST(CipherKey, TextIsPaddedWithNines) {
  struct Row {
    const char* name;
    std::array<char, 16> text;
    std::string expected;
  };
  const Row rows[] = {
      {"sixteen characters, no NUL",
       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'},
       "ABCDEFGHIJKLMNOP"},
      {"fifteen and a NUL",
       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 0},
       "ABCDEFGHIJKLMNO9"},
      {"empty", {}, "9999999999999999"},
      {"bytes after the NUL are ignored",
       {'a', 'b', 0, 'x', 'y', 'z', 'x', 'y', 'z', 'x', 'y', 'z', 'x', 'y', 'z', 'x'},
       "ab99999999999999"},
  };
  for (const Row& r : rows) {
    const auto key = CipherKeyBytes(r.text);
    EXPECT_EQ(std::string(key.begin(), key.end()), r.expected) << r.name;
  }
}

TEST(RunParameterSeal, RoundTripAppliesSealingRules) {
  RunParameter r = Record(1);
  r.Zero449[10] = 0x77;  // the seal clears the tail
  r.Flags = 0x1;
  const auto sealed = Sealed(r);

  // Enciphered: the magic does not show in the file.
  uint32_t head;
  std::memcpy(&head, sealed.data(), 4);
  EXPECT_NE(head, kRunParameterMagic);

  const RunParameter back =
      DecipherRunParameter(std::span<const uint8_t, 512>(sealed.data(), 512), TestKey());
  EXPECT_EQ(back.Magic, kRunParameterMagic);
  EXPECT_EQ(back.Revision, kRunParameterRevision);
  EXPECT_EQ(back.Marker, kRunParameterMarker);
  EXPECT_EQ(back.Signature, kRecordSignature);
  EXPECT_EQ(back.Zero449[10], 0);
  EXPECT_EQ(back.Checksum, RunParameterChecksum(back));
  EXPECT_EQ(back.Flags, 0x1u);
  EXPECT_EQ(back.VpDriveLetter, 'V');
  EXPECT_EQ(back.BootPartitions[0], 'E');
  EXPECT_EQ(back.ShutdownAction, 1);

  const auto out = LoadRunParameter(STATUS_SUCCESS, sealed, TestKey(), BootEnvironment{});
  EXPECT_EQ(out.check, RunParameterCheck::kAccepted);
  EXPECT_TRUE(out.protect_on_boot);
  EXPECT_EQ(std::memcmp(&out.copy, &back, sizeof back), 0);
}

TEST(RunParameterSeal, EveryChangedPlainByteIsRejected) {
  const auto sealed = Sealed(Record(1));
  for (size_t off = 0; off < kRunParameterSize; ++off) {
    const auto bad = WithPlainByteChanged(sealed, off, 1);
    const auto out = LoadRunParameter(STATUS_SUCCESS, bad, TestKey(), BootEnvironment{});
    ASSERT_NE(out.check, RunParameterCheck::kAccepted) << "offset " << off;
    ASSERT_FALSE(out.protect_on_boot) << "offset " << off;
  }
}

TEST(RunParameterSeal, FlippedFileByteOrWrongKeyIsRejected) {
  const auto sealed = Sealed(Record(1));
  for (size_t off : {0u, 100u, 128u, 300u, 511u}) {
    auto bad = sealed;
    bad[off] ^= 0x01;
    EXPECT_NE(LoadRunParameter(STATUS_SUCCESS, bad, TestKey(), BootEnvironment{}).check,
              RunParameterCheck::kAccepted)
        << "offset " << off;
  }
  const char other[16] = "{5B0E7C21-94AE-";
  EXPECT_EQ(
      LoadRunParameter(STATUS_SUCCESS, sealed, CipherKeyFromText(other), BootEnvironment{}).check,
      RunParameterCheck::kBadMagic);
}

TEST(RunParameterLoad, Decisions) {
  enum class File { kGood, kBadMagic, kChecksumOffByOne, kShort, kUnreadable };
  struct Row {
    const char* name;
    UCHAR protect_on_boot;
    UCHAR no_protection_in_safe_mode;
    bool schedule_on;
    char schedule_char;  // the character at the current hour
    bool safe_mode;
    File file;
    NTSTATUS status;
    RunParameterCheck check;
    bool protect;
    ULONG flags;
  };
  using C = RunParameterCheck;
  const Row rows[] = {
      {"protect on boot", 1, 0, false, '1', false, File::kGood, STATUS_SUCCESS, C::kAccepted, true,
       0},
      {"no protection on boot", 0, 0, false, '1', false, File::kGood, STATUS_SUCCESS, C::kAccepted,
       false, 0},
      {"safe mode switches protection off", 1, 1, false, '1', true, File::kGood, STATUS_SUCCESS,
       C::kAccepted, false, kFlagSafeModeNoProtection},
      {"safe mode flag even when already off", 0, 1, false, '1', true, File::kGood, STATUS_SUCCESS,
       C::kAccepted, false, kFlagSafeModeNoProtection},
      {"safe mode wins over the schedule", 0, 1, true, '1', true, File::kGood, STATUS_SUCCESS,
       C::kAccepted, false, kFlagSafeModeNoProtection},
      {"safe mode without byte 18", 1, 0, false, '1', true, File::kGood, STATUS_SUCCESS,
       C::kAccepted, true, 0},
      {"byte 18 outside safe mode", 1, 1, false, '1', false, File::kGood, STATUS_SUCCESS,
       C::kAccepted, true, 0},
      {"schedule switches off", 1, 0, true, '0', false, File::kGood, STATUS_SUCCESS, C::kAccepted,
       false, kFlagScheduleUnprotected},
      {"schedule switches on", 0, 0, true, '1', false, File::kGood, STATUS_SUCCESS, C::kAccepted,
       true, kFlagScheduleProtected},
      {"schedule agrees (off)", 0, 0, true, '0', false, File::kGood, STATUS_SUCCESS, C::kAccepted,
       false, 0},
      {"schedule agrees (on)", 1, 0, true, '1', false, File::kGood, STATUS_SUCCESS, C::kAccepted,
       true, 0},
      {"only '0' unprotects", 0, 0, true, 'x', false, File::kGood, STATUS_SUCCESS, C::kAccepted,
       true, kFlagScheduleProtected},
      {"schedule off ignores the hours", 1, 0, false, '0', false, File::kGood, STATUS_SUCCESS,
       C::kAccepted, true, 0},
      {"wrong magic", 1, 0, true, '1', false, File::kBadMagic, STATUS_SUCCESS, C::kBadMagic, false,
       0},
      {"checksum off by one", 1, 0, false, '1', false, File::kChecksumOffByOne, STATUS_SUCCESS,
       C::kBadChecksum, false, 0},
      {"file shorter than a record", 1, 0, false, '1', false, File::kShort, STATUS_SUCCESS,
       C::kShortFile, false, 0},
      {"file cannot be read", 1, 0, false, '1', false, File::kUnreadable,
       STATUS_OBJECT_NAME_NOT_FOUND, C::kReadFailed, false, 0},
  };
  const int weekday = 3, hour = 14;
  for (const Row& r : rows) {
    RunParameter rec = Record(r.protect_on_boot);
    rec.NoProtectionInSafeMode = r.no_protection_in_safe_mode;
    rec.ScheduleOn = r.schedule_on ? 1 : 0;
    rec.Schedule[weekday * 24 + hour] = r.schedule_char;
    std::vector<uint8_t> file = Sealed(rec);
    NTSTATUS read_status = STATUS_SUCCESS;
    switch (r.file) {
      case File::kGood:
        break;
      case File::kBadMagic:
        file = WithPlainByteChanged(file, 2, 1);
        break;
      case File::kChecksumOffByOne:
        file = WithPlainByteChanged(file, 128, 1);
        break;
      case File::kShort:
        file.resize(100);
        break;
      case File::kUnreadable:
        file.clear();
        read_status = STATUS_OBJECT_NAME_NOT_FOUND;
        break;
    }
    bool clock_asked = false;
    BootEnvironment env{r.safe_mode, [&] {
                          clock_asked = true;
                          return LocalTime{weekday, hour};
                        }};
    const auto out = LoadRunParameter(read_status, file, TestKey(), env);
    EXPECT_EQ(out.status, r.status) << r.name;
    EXPECT_EQ(out.check, r.check) << r.name;
    EXPECT_EQ(out.protect_on_boot, r.protect) << r.name;
    EXPECT_EQ(out.copy.ProtectOnBoot != 0, r.protect) << r.name;
    EXPECT_EQ(out.flags_set, r.flags) << r.name;
    EXPECT_EQ(out.copy.Flags & r.flags, r.flags) << r.name;
    EXPECT_EQ(out.log_code, kLogNone) << r.name;
    EXPECT_EQ(clock_asked, r.schedule_on && r.check == C::kAccepted &&
                               !(r.safe_mode && r.no_protection_in_safe_mode))
        << r.name;
    if (r.check != C::kAccepted) {
      // A rejected record leaves the copy as it was before the read.
      const RunParameter initial = InitialRunParameter();
      EXPECT_EQ(std::memcmp(&out.copy, &initial, sizeof initial), 0) << r.name;
      EXPECT_EQ(out.copy.CacheMode, kCacheFile) << r.name;
    }
  }
}

TEST(RunParameterLoad, ScheduleIndexIsWeekdayTimes24PlusHour) {
  // '0' at a scattered set of hours, including both ends of the week and
  // both sides of each midnight, so a wrong index or weekday base shows.
  RunParameter rec = Record(1);
  rec.ScheduleOn = 1;
  auto unprotected = [](int i) { return i % 5 == 0 || i == 23 || i == 167; };
  for (int i = 0; i < 168; ++i) rec.Schedule[i] = unprotected(i) ? '0' : '1';
  const auto file = Sealed(rec);
  for (int weekday = 0; weekday < 7; ++weekday) {
    for (int hour = 0; hour < 24; ++hour) {
      const int i = weekday * 24 + hour;
      const auto out = LoadRunParameter(STATUS_SUCCESS, file, TestKey(), At(weekday, hour));
      ASSERT_EQ(out.protect_on_boot, !unprotected(i)) << "weekday " << weekday << " hour " << hour;
      ASSERT_EQ(out.flags_set, unprotected(i) ? kFlagScheduleUnprotected : 0u) << i;
    }
  }
  // A clock outside the week names no hour: the record's own choice stands.
  for (LocalTime bad : {LocalTime{7, 0}, LocalTime{-1, 0}, LocalTime{0, 24}}) {
    const auto out = LoadRunParameter(STATUS_SUCCESS, file, TestKey(), At(bad.weekday, bad.hour));
    EXPECT_TRUE(out.protect_on_boot);
    EXPECT_EQ(out.flags_set, 0u);
  }
}

TEST(RunParameterLoad, RunTimeFlagsJoinTheStoredFlagWord) {
  RunParameter rec = Record(1);
  rec.Flags = 0x3;
  rec.ScheduleOn = 1;
  rec.Schedule[0] = '0';
  const auto out = LoadRunParameter(STATUS_SUCCESS, Sealed(rec), TestKey(), At(0, 0));
  EXPECT_EQ(out.copy.Flags, 0x3u | kFlagScheduleUnprotected);
}

TEST(DriverParametersParse, ValueLength) {
  struct Row {
    size_t length;
    NTSTATUS status;
    ULONG log_code;
  };
  const Row rows[] = {
      {0, STATUS_INFO_LENGTH_MISMATCH, kLogParametersUnreadable},
      {1, STATUS_INFO_LENGTH_MISMATCH, kLogParametersUnreadable},
      {1563, STATUS_INFO_LENGTH_MISMATCH, kLogParametersUnreadable},
      {1564, STATUS_SUCCESS, kLogNone},
      {2036, STATUS_SUCCESS, kLogNone},  // longer values are cut to the record
      {2037, STATUS_BUFFER_OVERFLOW, kLogParametersUnreadable},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> value(r.length, 0x41);
    if (r.length >= 1564) {
      value[1562] = 0x55;
      value[1563] = 0xAA;
    }
    const auto out = ParseDriverParameters(value);
    EXPECT_EQ(out.status, r.status) << r.length;
    EXPECT_EQ(out.log_code, r.log_code) << r.length;
    if (NT_SUCCESS(r.status)) {
      EXPECT_EQ(out.params.SystemDriveLetter, 'A');
      EXPECT_EQ(out.params.Signature, kRecordSignature);
    } else {
      EXPECT_EQ(out.params.SystemDriveLetter, 0);
    }
  }
}

TEST(DriverParametersParse, StartupConfigAgreesWithTheServiceSeal) {
  // The service writes the key text into the value and seals with it; the
  // driver derives its key from the value alone.
  DriverParameters p{};
  p.SystemDriveLetter = 'C';
  std::memcpy(p.KeyText, kKeyText, sizeof p.KeyText);
  std::memcpy(p.RunParameterPath, u"C:\\Karvesto\\Vyksystem.dat", 52);
  p.Signature = kRecordSignature;
  std::vector<uint8_t> value(sizeof p);
  std::memcpy(value.data(), &p, sizeof p);

  const StartupConfig cfg = PrepareStartupConfig(value);
  ASSERT_EQ(cfg.status, STATUS_SUCCESS);
  EXPECT_EQ(cfg.log_code, kLogNone);
  EXPECT_EQ(RunParameterNtPath(cfg.params), u"\\??\\C:\\Karvesto\\Vyksystem.dat");

  const auto sealed = SealRunParameter(Record(1), CipherKeyFromText(p.KeyText));
  const auto out = LoadRunParameter(STATUS_SUCCESS, sealed, cfg.key, BootEnvironment{});
  EXPECT_EQ(out.check, RunParameterCheck::kAccepted);
  EXPECT_TRUE(out.protect_on_boot);

  value.resize(1000);
  const StartupConfig cut = PrepareStartupConfig(value);
  EXPECT_EQ(cut.status, STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(cut.log_code, kLogParametersUnreadable);
}

TEST(DriverParametersParse, NtPathsAreCutToTheDriversLimits) {
  DriverParameters p{};
  for (auto& c : p.RunParameterPath) c = u'a';  // fills the field, no NUL
  EXPECT_EQ(RunParameterNtPath(p), u"\\??\\" + std::u16string(kPathMaxChars, u'a'));
  p.RunParameterPath[5] = 0;
  EXPECT_EQ(RunParameterNtPath(p), u"\\??\\aaaaa");
  for (auto& c : p.HiberFilePath) c = u'h';
  EXPECT_EQ(DriverNtPath(p.HiberFilePath, kShortPathMaxChars),
            u"\\??\\" + std::u16string(59, u'h'));
  EXPECT_EQ(DriverNtPath(p.HiberFilePath, 1000), u"\\??\\" + std::u16string(64, u'h'));
}
