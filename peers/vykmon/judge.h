// The core monitoring stand-in's judging entry: the monitoring drivers'
// providers report their operations through it (the export that reports an
// event calls it), and test control calls it directly.
#pragma once
#include <cstdint>
#include <string>

namespace vyk::peers::vykmon {

// What a monitoring driver's report is about. Each event class of a
// provider maps to one kind (kind_of):
//   file events (source 2):
//     open     0x10 opened, 0x20 opened-if, 0x200 cleanup of a read open,
//              0x1000 pre-create open-if, 0x80000 raw volume open
//     create   0x8 created, 0x400 pre-create create
//     write    0x2 write, 0x40 overwritten, 0x80 overwritten-if,
//              0x100 superseded, 0x2000 / 0x4000 / 0x8000 pre-create
//              overwrite, overwrite-if, supersede, 0x10000 move file,
//              0x20000 flush-and-hold device control, 0x40000 cleanup of
//              a modified file, 0x200000 volume lock or dismount
//     rename   0x4 rename or hard link
//     delete   0x1 delete disposition, 0x800 open with delete-on-close
//     execute  0x100000 section mapped for execution
//   network events (source 4): network, whatever the class.
// Module loads and process starts and exits come only through the judging
// entry (test control's report).
enum class OperationKind {
  none,
  open,
  create,
  write,
  rename,
  delete_,
  execute,
  network,
  module_load,
  process_start,
  process_exit
};
// The kind of a name ("write", "module-load", ...); none for another name.
OperationKind kind_named(const std::string& name);
OperationKind kind_of(uint32_t source, uint32_t event_class);
const char* kind_name(OperationKind kind);

struct Operation {
  OperationKind kind = OperationKind::none;
  uint32_t event_class = 0;  // the provider's class bit (0: not a provider's report)
  uint32_t source = 0;       // 2 file, 4 network
  int64_t pid = 0;
  uint64_t process_start = 0;  // FILETIME
  int64_t thread_id = 0;
  uint64_t time = 0;      // FILETIME; 0 = now
  std::u16string image;   // the acting process's image (NT path)
  std::u16string object;  // the file the operation is about (NT path)
};

struct Judgement {
  bool judged = false;    // false: a service thread, or nothing asked for a judgement
  bool detected = false;  // the object is on the verdict list: a detection record was queued
  bool deny = false;      // refused (option 22 on)
};

// Service threads are never judged. An operation of a thread marked as a
// scan thread (thread settings kind 1), or, while no policy is loaded, any
// operation while real-time protection (option 6) is on, on an object of
// the verdict list gives one detection record (rule 10201) on the channel;
// option 22 refuses it. With a policy loaded, other threads' operations
// are judged by its rules (policy.h).
Judgement judge(const Operation& op);

}  // namespace vyk::peers::vykmon
