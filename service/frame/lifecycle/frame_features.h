// Feature reads of the frame's handlers through their (open) database
// handler.
#pragma once
#include <cstdint>
#include <string>

class DBHandlerGeneric;

// The stored value, else the feature table's default. False when the
// handler is null or not open, or the read fails.
bool ReadFeatureText(DBHandlerGeneric* db, uint32_t id, std::string* out);

// Milliseconds since 1970-01-01 UTC; tests replace the clock.
int64_t FrameNowMs();
void SetFrameClockForTest(int64_t (*now)());
