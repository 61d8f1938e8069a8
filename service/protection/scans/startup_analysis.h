// The start-up areas analysis that the quick and snapshot scans run. The
// analyzer belongs to the monitoring engine, which installs it here; until
// it does, an analysis finds nothing and counts as done.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/comm/startup_area.h"

namespace StartupAreas {

using AreaList = std::vector<std::unique_ptr<Area>>;
// Lower-case native file path -> the items that refer to that file.
using AreaMap = std::map<std::u16string, AreaList>;

// Names a user's profile folder from a SID. The analyzer owns it; the host
// calls Release(1) when it is done with it.
class IProfileResolver {
 public:
  virtual std::u16string ProfileFolder(const std::u16string& sid) = 0;
  virtual void Release(int32_t flag) = 0;

 protected:
  virtual ~IProfileResolver() = default;
};

// What an analysis of another system than the live one asks of its host
// (a snapshot scan): where a live path's file lies in the analysed image,
// and which file holds a live hive. Empty answers: not there.
class IAnalysisHost {
 public:
  virtual std::u16string MapPath(const std::u16string& path) = 0;
  virtual std::u16string GetHiveFile(const std::u16string& hive_path) = 0;
  // The host keeps the resolver until it is destroyed.
  virtual void SetProfileResolver(IProfileResolver* resolver) = 0;
  virtual ~IAnalysisHost() = default;
};

// Called for every entry the analysis meets: its text and the percent done.
using EntryCallback = std::function<void(const std::u16string& text, int32_t percent)>;
// Fills the map (the live system when host is null); true when it ran.
using Analyzer = std::function<bool(AreaMap* map, IAnalysisHost* host, const EntryCallback& entry)>;

// Null removes it. Any thread.
void SetAnalyzer(Analyzer analyzer);
// Runs the installed analyzer; without one the map is left as it is and
// the answer is true.
bool Analyze(AreaMap* map, IAnalysisHost* host, const EntryCallback& entry);

}  // namespace StartupAreas
