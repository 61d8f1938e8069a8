// The cache wiper: overwrites the disk cache file with random bytes in
// 32 KiB blocks and then deletes it, on a thread of its own. A stop between
// two blocks leaves the file and the working offset, which the service
// stores ("WipingWorkingOffset") so that the next run resumes there.
//
// Thread rules: Setup, Start, Stop, the offset's load and store and Reset
// are called by the owner (the Virtualization object) from one thread at a
// time. The working offset is changed only by the wiping thread while it
// runs and is read by the owner after Stop.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/win/sync/handle.h"

class DBHandlerGeneric;

class virt_cache_wiper {
 public:
  static constexpr uint32_t kBlockSize = 32768;

  virt_cache_wiper();
  // Stops and joins the thread.
  ~virt_cache_wiper();
  virt_cache_wiper(const virt_cache_wiper&) = delete;
  virt_cache_wiper& operator=(const virt_cache_wiper&) = delete;

  // file: 8-bit text in the file-system code page. "*db" must stay live
  // while the wiper uses it.
  void Setup(DBHandlerGeneric* db, std::string file, bool wipe_enabled);
  // The offset from "WipingWorkingOffset" when that parameter holds 8 bytes.
  void LoadOffset();
  // The offset as "WipingWorkingOffset".
  void StoreOffset();

  // Starts the wiping thread on the file; false when one was started
  // already or a stop was asked for.
  bool Start();
  // Asks the thread to stop after its current block and waits for it.
  void Stop();
  // Waits for the thread to end by itself.
  void Join();
  // After Stop: offset 0 and the file deleted (a new cache replaces it).
  void ResetAndDelete();

  // The stop event is set.
  bool StopRequested() const;
  uint64_t offset() const { return offset_.load(); }
  const std::string& file() const { return file_; }
  bool wipe_enabled() const { return wipe_enabled_; }
  bool started() const { return thread_.joinable(); }

 private:
  void WipingCacheThread();
  // Writes blocks from the offset on; true when the end was reached (or
  // writing failed), false when a stop ended it.
  bool Wipe(HANDLE file, uint64_t size);

  std::atomic<uint64_t> offset_{0};
  bool wipe_enabled_ = false;
  HANDLE stop_event_ = nullptr;  // manual reset
  std::thread thread_;
  std::string file_;
  DBHandlerGeneric* db_ = nullptr;
};
