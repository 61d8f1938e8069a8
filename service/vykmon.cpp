// vykmon: the core service program (both identities).
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "service/comm/container_calls.h"
#include "service/comm/scheduler_handler.h"
#include "service/comm/web_server.h"
#include "service/frame/core/file_saver.h"
#include "service/frame/core/host_formatter.h"
#include "service/frame/hostapi/com_server.h"
#include "service/frame/lifecycle/service_generic.h"
#include "service/monitoring/monitoring.h"
#include "service/monitoring/monitoring_pieces.h"
#include "service/monitoring/path_areas.h"
#include "service/monitoring/startup_areas.h"
#include "service/protection/channel/core_driver.h"
#include "service/protection/engine/engine_client.h"
#include "service/protection/quarantine/restoration.h"
#include "service/protection/saving/save_files.h"
#include "service/protection/scans/quick_scan.h"
#include "service/protection/virtualization/virtualization.h"

int main(int argc, char** argv) {
  // Asked for help, the program answers as the other tools do; any other
  // command line is the service's own (its usage errors end with -1).
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(UsageText(argv[0]).c_str(), stdout);
    return 2;
  }
  // The service's database, salt, logs and folders are its own (files
  // 0640, folders 0750), whoever started it.
  ::umask(027);
  // Each automation connection's threads take a heap of their own and keep
  // what they touched: a burst of connections would leave the service large
  // long after they closed. Few heaps, and large blocks (frames of up to
  // 16 MiB) mapped for themselves and unmapped when freed.
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The automation server is the real COM handler of the core table.
  InstallHostAPIHandler();
  // Virtual mode is controlled through the engine's functions.
  InstallVirtualizationHandler();
  // File saving out of the virtual session; the virtualization control asks
  // it through the file saver's one object.
  InstallSaveFilesHandler();
  // Restoration analysis and the snapshot questions.
  InstallRestorationHandler();
  // All traffic with the servers: the session and the web thread.
  InstallWebServerHandler();
  // Server jobs as scheduled tasks under the service's own account.
  InstallSchedulerHandler();
  // Uploads: the upload handler's work, the automation methods' uploads.
  InstallUploads();
  // The quick, update and snapshot scans and the full scan's mode.
  InstallScanHandlers();
  // The frame's calls into the core monitoring driver: native paths, and the
  // group a refused automation caller leaves there.
  InstallCoreDriverSeams();
  // The monitoring engine keeps the core driver in step with the product.
  InstallMonitoringHandler();
  InstallMonitoringPieces();
  // The user policy's well-known areas of the calling user, and the quick
  // scan's start-up areas.
  InstallPathAreas();
  InstallStartupAreasAnalyzer();
  SetFileSaverCalls(
      {[](int32_t list) { WithFileSaver([list](FileSaver& s) { s.FileListChanged(list); }); },
       [] {
         bool saved = false;
         WithFileSaver([&](FileSaver& s) { saved = s.HasSavedFile(); });
         return saved;
       }});
  // Update files are checked against the built-in master key.
  SetSignedContainerCalls(ServiceSignedContainerCalls());
  // Volumes are formatted by the machine's kernel host.
  SetVolumeFormatter(KernelHostFormatter());
  std::vector<std::u16string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(vyk::u16(argv[i]));
  std::vector<char16_t*> wargv;
  for (auto& a : args) wargv.push_back(a.data());
  wargv.push_back(nullptr);
  const int rc = ServiceMain(argc, wargv.data());
  // A pending wait for cache overflow ends with the service.
  TheEngineClient().CancelOverflowWait();
  return rc;
}
