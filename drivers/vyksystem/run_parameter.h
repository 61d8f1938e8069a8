// The driver's configuration records as pure functions over bytes: the
// "Parameters" value (DriverParameters), the cipher key it names, and the
// run-parameter record (RunParameter) with its sealing. The driver and the
// service both use these, so the two sides cannot drift apart.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "drivers/vyksystem/idea.h"
#include "drivers/vyksystem/vyksystem_interface.h"
#include "drivers/vyksystem/vyksystem_log_codes.h"
#include "platform/base/status.h"

namespace vyksystem {

// ---- DriverParameters ----

// The driver reads the value into a 2048-byte partial-information buffer
// (a 12-byte header, then the data), so longer values do not fit.
constexpr size_t kParametersReadBuffer = 2048;
constexpr size_t kParametersMaxValueBytes = kParametersReadBuffer - 12;

struct ParametersResult {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG log_code = kLogNone;  // the error-log entry the driver writes
  DriverParameters params{};  // zeroed unless status succeeded
};

// Checks and copies the bytes of the "Parameters" value. A value shorter than
// the whole record, or too long for the driver's read buffer, fails with
// error-log code 1002 (the driver then stops starting up).
ParametersResult ParseDriverParameters(std::span<const uint8_t> value);

// The 16 key bytes named by a key text: the text up to its NUL (all 16 bytes
// when there is none), the rest filled with '9'.
std::array<uint8_t, kIdeaKeyBytes> CipherKeyBytes(std::span<const char, kKeyTextBytes> key_text);
IdeaKey CipherKeyFromText(std::span<const char, kKeyTextBytes> key_text);

// "\??\" followed by the path in a DriverParameters field, cut at its NUL, at
// the field's end and at max_chars characters.
std::u16string DriverNtPath(std::span<const char16_t> field, size_t max_chars);
// The run-parameter file as the driver opens it.
std::u16string RunParameterNtPath(const DriverParameters& params);

// What DriverEntry does with the value before it creates its devices: parse,
// prepare the key schedules and prove them. On failure `log_code` names the
// entry (1002 or 1004) and the driver goes no further.
struct StartupConfig {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG log_code = kLogNone;
  DriverParameters params{};
  IdeaKey key{};
};
StartupConfig PrepareStartupConfig(std::span<const uint8_t> parameters_value);

// ---- RunParameter ----

// Bytes 0..511 summed modulo 256, byte 128 counted as 0.
uint8_t RunParameterChecksum(const RunParameter& record);

// Applies the sealing rules to a copy of `record` (signature, magic, revision,
// marker, zeroed tail, checksum) and enciphers it: the 512 bytes that go to
// the head of the run-parameter file.
std::array<uint8_t, kRunParameterSize> SealRunParameter(const RunParameter& record,
                                                        const IdeaKey& key);
// Deciphers 512 file bytes without checking them (the service's reading).
RunParameter DecipherRunParameter(std::span<const uint8_t, kRunParameterSize> sealed,
                                  const IdeaKey& key);

enum class RunParameterCheck {
  kAccepted,
  kReadFailed,  // the file could not be read; nothing was checked
  kShortFile,   // the file holds fewer than 512 bytes
  kBadMagic,
  kBadChecksum,
};
RunParameterCheck CheckRunParameter(const RunParameter& record);

struct LocalTime {
  int weekday = 0;  // 0 = Sunday
  int hour = 0;     // 0..23
};

// What the driver knows of the machine when it loads the record.
struct BootEnvironment {
  bool safe_mode = false;
  // Local time of this start; asked only when the schedule is on. Empty means
  // the system clock.
  std::function<LocalTime()> local_time;
};
LocalTime SystemLocalTime();

// The driver's copy before a record is read: all zero, cache mode 1, no
// protection on boot.
RunParameter InitialRunParameter();

struct RunParameterOutcome {
  NTSTATUS status = STATUS_SUCCESS;  // what the load returns; failed read → its status
  RunParameterCheck check = RunParameterCheck::kAccepted;
  RunParameter copy{};  // the driver's copy afterwards, run-time flags included
  bool protect_on_boot = false;
  ULONG flags_set = 0;        // run-time flags this load added
  ULONG log_code = kLogNone;  // a bad record is not logged
};

// The driver's load of the record: `file_head` holds what the file read gave
// (up to 512 bytes; a shorter file is read as nothing), `read_status` the
// read's status. A rejected record leaves `current` unchanged; safe mode and
// the schedule then act on whichever copy the driver keeps.
RunParameterOutcome LoadRunParameter(NTSTATUS read_status, std::span<const uint8_t> file_head,
                                     const IdeaKey& key, const BootEnvironment& env,
                                     const RunParameter& current = InitialRunParameter());

// True when the schedule marks weekday * 24 + hour as '0' (unprotected).
bool IsUnprotectedHour(const RunParameter& record, LocalTime when);

}  // namespace vyksystem
