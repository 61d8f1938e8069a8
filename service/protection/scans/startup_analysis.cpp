#include "service/protection/scans/startup_analysis.h"

#include <mutex>

namespace StartupAreas {
namespace {

std::mutex g_mu;
Analyzer g_analyzer;  // guarded by g_mu

}  // namespace

void SetAnalyzer(Analyzer analyzer) {
  std::lock_guard<std::mutex> g(g_mu);
  g_analyzer = std::move(analyzer);
}

bool Analyze(AreaMap* map, IAnalysisHost* host, const EntryCallback& entry) {
  Analyzer a;
  {
    std::lock_guard<std::mutex> g(g_mu);
    a = g_analyzer;
  }
  return a ? a(map, host, entry) : true;
}

}  // namespace StartupAreas
