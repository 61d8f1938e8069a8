// The core monitoring stand-in's judging entry: the monitoring drivers'
// providers report their operations through it (the export that reports an
// event calls it), and test control calls it directly.
#pragma once
#include <cstdint>
#include <string>

namespace vyk::peers::vykmon {

struct Operation {
  int64_t pid = 0;
  uint64_t process_start = 0;  // FILETIME
  int64_t thread_id = 0;
  uint64_t time = 0;           // FILETIME; 0 = now
  std::u16string image;        // the acting process's image (NT path)
  std::u16string object;       // the file the operation is about (NT path)
};

struct Judgement {
  bool judged = false;    // false: a service thread, or nothing asked for a judgement
  bool detected = false;  // the object is on the verdict list: a detection record was queued
  bool deny = false;      // refused (option 22 on)
};

// Service threads are never judged. An operation of a thread marked as a
// scan thread (thread settings kind 1), or any operation while real-time
// protection (option 6) is on, on an object of the verdict list gives one
// detection record (rule 10201) on the channel; option 22 refuses it.
Judgement judge(const Operation& op);

}  // namespace vyk::peers::vykmon
