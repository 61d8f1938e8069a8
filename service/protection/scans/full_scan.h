// The FullScan handler's work. The scanning itself is the user interface's
// thread (the host interface marks it in the core monitoring driver); this
// side switches the driver's full-scan mode and answers the times of the
// last full scan, which the interface stores, through slot 4 of the
// callback slots.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

class CallbackSlots;
class DBHandlerGeneric;

constexpr uint32_t kParamLastFullScanStart = 0xFFFF0016;
constexpr uint32_t kParamLastFullScanFinish = 0xFFFF0017;
constexpr size_t kFullScanSlot = 4;

class FullScanSupport {
 public:
  // `db` is the handler's (main thread); may be null.
  explicit FullScanSupport(DBHandlerGeneric* db) : db_(db) {}
  // Clears slot 4 when it registered there.
  ~FullScanSupport();
  FullScanSupport(const FullScanSupport&) = delete;
  FullScanSupport& operator=(const FullScanSupport&) = delete;

  // Reads both times and registers the getters in slot 4; true.
  bool InitFullScanTimes(CallbackSlots& slots);
  // Reads both times again; a parameter that is missing keeps its value.
  void LoadFullScanTimes();
  // The driver's full-scan mode through the engine; false without one.
  bool StartFullScanMode(uint32_t thread_id);
  bool StopFullScanMode();

  // The getters: 0xFFFF0016 and 0xFFFF0017, else false.
  bool QueryTime(uint32_t id, int64_t* value) const;
  bool QueryText(uint32_t id, char* buffer, size_t size) const;

 private:
  void Read();

  DBHandlerGeneric* db_;
  CallbackSlots* slots_ = nullptr;
  mutable std::mutex mu_;
  int64_t start_ = 0;   // guarded by mu_
  int64_t finish_ = 0;  // guarded by mu_
};

// A stored time: decimal text as the interface writes it ("%lld"), else,
// for 8 bytes that are not such text, a little-endian number. False when
// it is neither.
bool ParseFullScanTime(const uint8_t* bytes, size_t size, int64_t* value);

// Installs the FullScan handler's work (the program does so at start).
void InstallFullScanHandler();
