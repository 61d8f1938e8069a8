// Feature values as they travel through the service, the names of the
// stored parameters, and the fixed record layout of feature lists kept in a
// parameter ("client_state", "LastConfigChanges").
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// {id; NUL-terminated 8-bit text}. Copied by value.
struct FeatureValue {
  static constexpr size_t kValueSize = 1024;

  uint32_t id = 0;
  char value[kValueSize] = {};

  FeatureValue() = default;
  FeatureValue(uint32_t feature_id, const char* text);
  // Null leaves the value unchanged. A text of 1024 bytes or more is cut at
  // the last whole UTF-8 character within 1023 bytes.
  void SetValue(const char* text);
};
static_assert(sizeof(FeatureValue) == 1028);
static_assert(offsetof(FeatureValue, value) == 4);

// Bytes of one stored record: the id little-endian, then the value field.
constexpr size_t kFeatureRecordBytes = 1028;

std::vector<uint8_t> FeatureListToBytes(const std::vector<FeatureValue>& list);
// Every whole record of the bytes; a trailing partial record is ignored.
// The value field is kept NUL-terminated whatever the bytes hold.
std::vector<FeatureValue> FeatureListFromBytes(const uint8_t* bytes, size_t size);

// Ids of the stored parameters (config table). Ids from kFirstParameterId to
// kLastParameterId without a name (0xFFFF0015) are not stored.
constexpr uint32_t kFirstParameterId = 0xFFFF0001;
constexpr uint32_t kLastParameterId = 0xFFFF0025;
constexpr uint32_t kParamInstallation = 0xFFFF0001;
constexpr uint32_t kParamClientState = 0xFFFF0007;
constexpr uint32_t kParamDatabaseVersion = 0xFFFF000C;
constexpr uint32_t kParamGuiQuickScanPostponed = 0xFFFF000F;
constexpr uint32_t kParamClientId = 0xFFFF0018;
constexpr uint32_t kParamLastConfigChanges = 0xFFFF001B;
constexpr uint32_t kParamHeavyOperationsPostponed = 0xFFFF0022;

// The config.name of a parameter id; null for an id without a name.
const char* GetParameterName(uint32_t id);
