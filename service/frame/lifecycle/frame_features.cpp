#include "service/frame/lifecycle/frame_features.h"

#include <atomic>

#include "service/frame/db/db_handler.h"
#include "service/frame/db/feature_value.h"

namespace {
std::atomic<int64_t (*)()> g_clock{nullptr};
}

bool ReadFeatureText(DBHandlerGeneric* db, uint32_t id, std::string* out) {
  if (!db || !db->IsOpen()) return false;
  FeatureValue fv(id, "");
  if (!db->GetFeatures(&fv, 1)) return false;
  out->assign(fv.value);
  return true;
}

int64_t FrameNowMs() {
  auto clock = g_clock.load();
  return clock ? clock() : GetUnixTimeMs();
}

void SetFrameClockForTest(int64_t (*now)()) { g_clock = now; }
