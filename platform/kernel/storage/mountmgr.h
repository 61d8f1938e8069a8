// The mount point manager: "\Device\MountPointManager" answers the volume
// arrival, create-point, delete-points and query-points requests in their
// Windows layouts, and keeps the drive-letter links "\??\X:".
//
// Letters come from the machine's configuration: the registry key
// "\Registry\Machine\SYSTEM\MountedDevices" holds one REG_BINARY value
// "\DosDevices\X:" per letter whose data is the volume's unique id (as the
// volume answers IOCTL_MOUNTDEV_QUERY_UNIQUE_ID). An arriving volume gets its
// recorded letter; a PnP volume without a record gets the next free letter
// from C: (unless "NoAutoMount" is set under the MountMgr service key), and
// that choice is recorded. Volumes announced by the arrival request (devices
// a driver creates itself) get only a recorded letter; their driver asks for
// one with the create-point request.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/kernel/runtime.h"

namespace vyk::kernel::storage {

class MountManager {
 public:
  // Called after a letter link was created or deleted (not under any lock;
  // PASSIVE_LEVEL): the host mirrors letters into the machine's drive table
  // and mounts or unmounts the volume's files there.
  using LinkHook = std::function<void(char16_t letter, const std::u16string& device, bool created)>;

  // Creates "\Driver\MountMgr" and its device. One per runtime.
  explicit MountManager(Runtime& rt, LinkHook hook = {});
  // Deletes the letter links it made (the records stay) and its device.
  ~MountManager();
  MountManager(const MountManager&) = delete;
  MountManager& operator=(const MountManager&) = delete;

  NTSTATUS status() const { return status_; }

  // A volume of the storage stack arrived (pnp) or a driver announced one.
  NTSTATUS volume_arrived(const std::u16string& device_name, bool pnp);
  // A volume went away: its letter links go (its records stay).
  void volume_removed(const std::u16string& device_name);

  struct Point {
    std::u16string link;  // "\DosDevices\X:"
    std::u16string device;
    std::vector<uint8_t> unique_id;
  };
  std::vector<Point> points() const;
  std::optional<char16_t> letter_of(const std::u16string& device_name) const;

  // For the dispatch routine.
  NTSTATUS dispatch_control(PIRP irp);

 private:
  struct Volume {
    std::u16string device;
    std::vector<uint8_t> unique_id;
  };
  NTSTATUS query_volume(const std::u16string& name, Volume* out);
  NTSTATUS create_point(char16_t letter, const Volume& v, bool record);
  NTSTATUS delete_point(const std::u16string& link_upper);
  std::optional<char16_t> recorded_letter(const std::vector<uint8_t>& unique_id);
  bool letter_taken(char16_t letter);
  NTSTATUS answer_points(PIRP irp, const std::vector<Point>& points);
  std::vector<Point> match(const uint8_t* in, ULONG in_len, NTSTATUS* st) const;

  Runtime& rt_;
  LinkHook hook_;
  NTSTATUS status_ = STATUS_SUCCESS;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::u16string, Point> points_;    // by upper-cased link; guarded by mu_
  std::map<std::u16string, Volume> volumes_;  // by upper-cased device; guarded by mu_
};

}  // namespace vyk::kernel::storage
