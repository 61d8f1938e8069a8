#include "drivers/vyksystem/run_parameter.h"

#include <cstring>
#include <ctime>

namespace vyksystem {

ParametersResult ParseDriverParameters(std::span<const uint8_t> value) {
  ParametersResult r;
  if (value.size() > kParametersMaxValueBytes) {
    // What the registry read into the driver's fixed buffer answers.
    r.status = STATUS_BUFFER_OVERFLOW;
    r.log_code = kLogParametersUnreadable;
    return r;
  }
  if (value.size() < sizeof(DriverParameters)) {
    // A cut value would leave the key, the paths and the excluded files
    // zero: the driver would protect without them. Refuse it whole.
    r.status = STATUS_INFO_LENGTH_MISMATCH;
    r.log_code = kLogParametersUnreadable;
    return r;
  }
  std::memcpy(&r.params, value.data(), sizeof(DriverParameters));
  return r;
}

std::array<uint8_t, kIdeaKeyBytes> CipherKeyBytes(std::span<const char, kKeyTextBytes> key_text) {
  std::array<uint8_t, kIdeaKeyBytes> key;
  key.fill('9');
  for (size_t i = 0; i < key_text.size() && key_text[i] != '\0'; ++i) {
    key[i] = static_cast<uint8_t>(key_text[i]);
  }
  return key;
}

IdeaKey CipherKeyFromText(std::span<const char, kKeyTextBytes> key_text) {
  const auto bytes = CipherKeyBytes(key_text);
  return IdeaKey::FromBytes(bytes);
}

std::u16string DriverNtPath(std::span<const char16_t> field, size_t max_chars) {
  std::u16string path = u"\\??\\";
  const size_t limit = field.size() < max_chars ? field.size() : max_chars;
  for (size_t i = 0; i < limit && field[i] != u'\0'; ++i) path.push_back(field[i]);
  return path;
}

std::u16string RunParameterNtPath(const DriverParameters& params) {
  return DriverNtPath(params.RunParameterPath, kPathMaxChars);
}

StartupConfig PrepareStartupConfig(std::span<const uint8_t> parameters_value) {
  StartupConfig c;
  ParametersResult p = ParseDriverParameters(parameters_value);
  if (!NT_SUCCESS(p.status)) {
    c.status = p.status;
    c.log_code = p.log_code;
    return c;
  }
  c.params = p.params;
  c.key = CipherKeyFromText(c.params.KeyText);
  if (!IdeaSelfTest(c.key)) {
    c.status = STATUS_INTERNAL_ERROR;
    c.log_code = kLogCipherSelfTestFailed;
  }
  return c;
}

uint8_t RunParameterChecksum(const RunParameter& record) {
  uint8_t bytes[kRunParameterSize];
  std::memcpy(bytes, &record, sizeof bytes);
  bytes[offsetof(RunParameter, Checksum)] = 0;
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

std::array<uint8_t, kRunParameterSize> SealRunParameter(const RunParameter& record,
                                                        const IdeaKey& key) {
  RunParameter r = record;
  r.Signature = kRecordSignature;
  r.Magic = kRunParameterMagic;
  r.Revision = kRunParameterRevision;
  r.Marker = kRunParameterMarker;
  std::memset(r.Zero449, 0, sizeof r.Zero449);
  r.Checksum = RunParameterChecksum(r);
  std::array<uint8_t, kRunParameterSize> out;
  std::memcpy(out.data(), &r, out.size());
  key.Encipher(out);
  return out;
}

RunParameter DecipherRunParameter(std::span<const uint8_t, kRunParameterSize> sealed,
                                  const IdeaKey& key) {
  std::array<uint8_t, kRunParameterSize> plain;
  std::memcpy(plain.data(), sealed.data(), plain.size());
  key.Decipher(plain);
  RunParameter r;
  std::memcpy(&r, plain.data(), sizeof r);
  return r;
}

RunParameterCheck CheckRunParameter(const RunParameter& record) {
  if (record.Magic != kRunParameterMagic) return RunParameterCheck::kBadMagic;
  if (record.Checksum != RunParameterChecksum(record)) return RunParameterCheck::kBadChecksum;
  return RunParameterCheck::kAccepted;
}

LocalTime SystemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return LocalTime{tm.tm_wday, tm.tm_hour};
}

RunParameter InitialRunParameter() {
  RunParameter r{};
  r.ProtectOnBoot = 0;
  r.CacheMode = kCacheFile;
  return r;
}

bool IsUnprotectedHour(const RunParameter& record, LocalTime when) {
  // A clock outside the week cannot name an hour; nothing is unprotected then.
  if (when.weekday < 0 || when.weekday > 6 || when.hour < 0 || when.hour > 23) return false;
  return record.Schedule[when.weekday * 24 + when.hour] == '0';
}

RunParameterOutcome LoadRunParameter(NTSTATUS read_status, std::span<const uint8_t> file_head,
                                     const IdeaKey& key, const BootEnvironment& env,
                                     const RunParameter& current) {
  RunParameterOutcome out;
  out.copy = current;
  if (!NT_SUCCESS(read_status)) {
    out.status = read_status;
    out.check = RunParameterCheck::kReadFailed;
    out.protect_on_boot = current.ProtectOnBoot != 0;
    return out;
  }

  if (file_head.size() < kRunParameterSize) {
    out.check = RunParameterCheck::kShortFile;
  } else {
    const RunParameter record = DecipherRunParameter(file_head.first<kRunParameterSize>(), key);
    out.check = CheckRunParameter(record);
    if (out.check == RunParameterCheck::kAccepted) out.copy = record;
  }

  RunParameter& c = out.copy;
  ULONG flags = 0;
  if (c.NoProtectionInSafeMode != 0 && env.safe_mode) {
    // Safe mode wins: the schedule is not consulted.
    flags |= kFlagSafeModeNoProtection;
    c.ProtectOnBoot = 0;
  } else if (c.ScheduleOn != 0) {
    const LocalTime now = env.local_time ? env.local_time() : SystemLocalTime();
    const bool unprotected = IsUnprotectedHour(c, now);
    if (unprotected && c.ProtectOnBoot != 0) {
      c.ProtectOnBoot = 0;
      flags |= kFlagScheduleUnprotected;
    } else if (!unprotected && c.ProtectOnBoot == 0) {
      c.ProtectOnBoot = 1;
      flags |= kFlagScheduleProtected;
    }
  }
  c.Flags |= flags;
  out.flags_set = flags;
  out.protect_on_boot = c.ProtectOnBoot != 0;
  return out;
}

}  // namespace vyksystem
