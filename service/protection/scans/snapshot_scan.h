// What a snapshot scan knows of its snapshot: where the provider keeps each
// live file (a mounted location under which the live volume's paths lie, or
// a list of copies) and its registry hives. It is also the analysis host
// through which the start-up areas analysis reads the snapshot.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/restore_provider.h"
#include "service/protection/scans/startup_analysis.h"

class SnapshotScanContext final : public StartupAreas::IAnalysisHost {
 public:
  SnapshotScanContext(std::u16string provider_id, std::u16string snapshot_id);
  // Releases the profile resolver.
  ~SnapshotScanContext() override;
  SnapshotScanContext(const SnapshotScanContext&) = delete;
  SnapshotScanContext& operator=(const SnapshotScanContext&) = delete;

  // Asks the provider to mount the snapshot; without mount rows, for the
  // snapshot's content. Mounted locations enter the process-wide table.
  // Then reads the machine's DOS device names.
  void Build();

  // The live path's file in the snapshot, in a form the file API opens
  // ("\\?\X:\..." where a DOS name leads there); empty when the snapshot
  // has none.
  std::u16string MapPath(const std::u16string& path) override;
  std::u16string GetHiveFile(const std::u16string& hive_path) override;
  void SetProfileResolver(StartupAreas::IProfileResolver* resolver) override;

  bool empty() const { return mounts_.empty() && path_map_.empty() && hives_.empty(); }

 private:
  std::u16string Finish(std::u16string path) const;
  void ReadDevices();

  RestoreProvider provider_;
  std::u16string provider_id_, snapshot_id_;
  std::vector<std::u16string> hives_;                               // upper case
  std::map<std::u16string, std::u16string> path_map_;               // upper case
  std::vector<std::pair<std::u16string, std::u16string>> mounts_;   // (live prefix, location)
  std::vector<std::pair<std::u16string, std::u16string>> devices_;  // (target, DOS name)
  StartupAreas::IProfileResolver* resolver_ = nullptr;
};

// Whether `prefix` leads `path` as whole components: it is followed by "\"
// or the end (or ends in "\" itself). Exact comparison.
bool IsPathPrefix(const std::u16string& path, const std::u16string& prefix);
