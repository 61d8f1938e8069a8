#include "service/frame/hostapi/product_state.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/applog.h"
#include "service/frame/db/callback_slots.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_value.h"

namespace {

enum class Form { Bytes, Number, Triple };

Form FormOf(uint32_t id) {
  switch (id) {
    case 0xFFFF0009:
    case 0xFFFF0011:
    case 0xFFFF0012:
    case 0xFFFF0013:
    case 0xFFFF001A:
    case 0xFFFF001C:
    case 0xFFFF001D:
    case 0xFFFF001E:
    case 0xFFFF0023:
      return Form::Number;
    case 0xFFFF001F:
      return Form::Triple;
    default:
      return Form::Bytes;
  }
}

int32_t ReadI32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

bool IsParameterId(uint32_t id) { return id >= kFirstParameterId && id <= kLastParameterId; }

}  // namespace

std::string ParameterTextForm(uint32_t id, const std::vector<uint8_t>& blob) {
  char buf[64];
  switch (FormOf(id)) {
    case Form::Number:
      if (blob.size() == 4) {
        std::snprintf(buf, sizeof buf, "%i", ReadI32(blob.data()));
        return buf;
      }
      if (blob.size() == 8) {
        uint64_t lo = static_cast<uint32_t>(ReadI32(blob.data()));
        uint64_t hi = static_cast<uint32_t>(ReadI32(blob.data() + 4));
        std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(lo | hi << 32));
        return buf;
      }
      // Neither a 32- nor a 64-bit number: nothing sensible to show.
      return {};
    case Form::Triple:
      if (blob.size() != 12) return {};
      std::snprintf(buf, sizeof buf, "%i;%i;%i", ReadI32(blob.data()), ReadI32(blob.data() + 4),
                    ReadI32(blob.data() + 8));
      return buf;
    case Form::Bytes:
      break;
  }
  // Taken as a text: up to a NUL, as the readers of these values do.
  const char* p = reinterpret_cast<const char*>(blob.data());
  return std::string(p, strnlen(p, blob.size()));
}

bool ReadProductFeatures(DBHandlerGeneric& db, const CallbackSlots* slots,
                         std::vector<uint32_t>& ids, std::vector<std::string>& values) {
  constexpr const char* kWho = "COMApiHandlerImplGeneric::GetProductFeatures";
  values.clear();
  if (!db.IsOpen()) return false;
  if (ids.size() == 1 && ids[0] == static_cast<uint32_t>(0x7FFFFFFF)) {
    if (slots && !slots->SaveStates(db)) return false;
    std::vector<FeatureValue> all;
    if (!db.GetAllFeatures(&all)) return false;
    ids.clear();
    for (const auto& f : all) {
      ids.push_back(f.id);
      values.emplace_back(f.value);
    }
    return true;
  }

  std::vector<uint32_t> answered;
  std::vector<FeatureValue> features;
  try {
    for (uint32_t id : ids) {
      char text[1023] = {};
      if (slots && slots->QueryTextAny(id, text, sizeof text)) {
        text[sizeof text - 1] = 0;
        answered.push_back(id);
        values.emplace_back(text);
        continue;
      }
      if (!IsParameterId(id)) {
        features.emplace_back(id, "");
        continue;
      }
      const char* name = GetParameterName(id);
      std::string form;
      if (name) {
        if (auto blob = db.GetParameter(name)) form = ParameterTextForm(id, *blob);
      }
      answered.push_back(id);
      values.push_back(std::move(form));
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
    return false;
  }
  if (!features.empty()) {
    if (!db.GetFeatures(features.data(), features.size())) return false;
    for (const auto& f : features) {
      answered.push_back(f.id);
      values.emplace_back(f.value);
    }
  }
  if (answered.empty()) return false;
  ids = std::move(answered);
  return true;
}

bool WriteProductFeatures(DBHandlerGeneric& db, const std::vector<uint32_t>& ids,
                          const std::vector<std::string>& values) {
  constexpr const char* kWho = "COMApiHandlerImplGeneric::ChangeProductFeatures";
  if (!db.IsOpen() || ids.size() != values.size()) return false;
  std::vector<FeatureValue> features;
  try {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (IsParameterId(ids[i])) {
        const char* name = GetParameterName(ids[i]);
        if (!name) continue;  // an id without a name is not kept
        if (!db.SetParameter(name, values[i].data(), values[i].size())) return false;
      } else {
        features.emplace_back(ids[i], values[i].c_str());
      }
    }
  } catch (const std::exception& e) {
    applog_write(2, kWho, "%s", e.what());
    return false;
  }
  return db.SetFeatures(features);
}
