#include "service/frame/messages/local_texts.h"

#include <array>
#include <cstddef>

namespace {

// Indexed by id; gaps stay null.
constexpr std::array<const char*, kLocalMessageTextCount> kTexts = [] {
  std::array<const char*, kLocalMessageTextCount> t{};
  t[3] = "Rebooting local machine...";
  t[4] =
      "Internal product configuration has been corrupted. All the settings have been reset to "
      "their defaults. The system will attempt to restore the settings and licensing information "
      "from %1 servers.";
  t[5] = "Downloading product updates";
  t[6] = "Product was successfully updated";
  t[7] = "Failed to update product";
  t[8] = "Initializing Quick Scan";
  t[9] = "Analyzing";
  t[10] = "Scanning";
  t[11] = "Finishing Quick Scan";
  t[12] = "Quick Scan aborted";
  t[13] = "Quick Scan was canceled by user";
  t[14] = "Error has occurred during the scan";
  t[15] = "AV scanning engine is not available";
  t[16] = "Backing up autorun entries";
  t[17] = "Cleaning infected autorun entries";
  t[18] = "Starting Virtual Mode";
  t[19] = "Virtual Mode started successfully";
  t[20] = "Failed to start Virtual Mode!";
  t[21] = "Creating Virtual Disk";
  t[22] = "Virtual Disk created successfully";
  t[23] = "Failed to create Virtual Disk!";
  t[24] = "Formatting disk drive";
  t[25] = "Formatting succeeded";
  t[26] = "Failed to format";
  t[27] =
      "Virtual Mode is nearing its capacity to track changes in files and documents. Please save "
      "your current work and restart your computer. If this warning occurs too frequently, please "
      "consider increasing the percentage of free disk space allowed for the Virtual Mode (Virtual "
      "Mode > Settings > Advanced section).";
  t[28] = "Trojan";
  t[29] = "Virus";
  t[30] = "Boot-sector virus";
  t[31] = "Mass mailer worm";
  t[32] = "Clean application pretending to be malware";
  t[33] = "Backdoor";
  t[34] = "Spyware";
  t[35] = "Exploit";
  t[36] = "Security risk";
  t[37] = "Dialer";
  t[38] = "Malware creation tool";
  t[39] = "Potentially an \"unwanted\" application";
  t[40] = "Downloader";
  t[41] = "Password stealer";
  t[42] = "Adware";
  t[43] = "Damaged malware";
  t[44] = "Network worm";
  t[45] = "Proxy";
  t[46] = "Archive bomb";
  t[47] = "Peer-to-peer network worm";
  t[48] = "DoS or DDoS tool";
  t[49] = "Office document with remote template";
  t[50] = "Office document with macros";
  t[51] = "Office document that has been partially disinfected";
  t[52] = "Packer";
  t[53] = "Heuristically identified";
  t[54] = "New or modified variant";
  t[55] = "Identified by matching";
  t[56] = "Exactly identified";
  t[57] = "Mounting of Virtual Disk";
  t[58] = "Mounting of Virtual Disk succeeded";
  t[59] = "Mounting of Virtual Disk failed";
  t[60] = "Dismounting of Virtual Disk";
  t[61] = "Dismounting of Virtual Disk succeeded";
  t[62] = "Dismounting of Virtual Disk failed";
  t[63] = "Generic malware";
  t[64] = "Snapshot is clean";
  t[65] = "Snapshot has malware";
  t[66] =
      "Malware protection is temporarily disabled due to errors. Please see application logs for "
      "more details about the failure, or try to reenable the feature again. If it does not help, "
      "please contact customer support.";
  t[67] =
      "Previous installation of newer version of the product has detected. Internal configuration "
      "settings have been reset to their defaults because of significant differences between the "
      "previous and the current installation.";
  t[68] =
      "Re-configuration of product installation has been detected. Connections settings have been "
      "reset to their defaults.";
  t[70] =
      "A corruption has been detected in internal product configuration. Most of the settings have "
      "been successfully restored from local backup. Please  verify product settings to ensure "
      "that the settings have been restored properly.";
  t[71] =
      "A request has been received from %1 Zentrova to start Virtual Mode when you start Windows. "
      "As this option is already started, the request was ignored.";
  t[72] =
      "A request has been received from %1 Zentrova to start Virtual Mode. As this option is "
      "already started, the request was ignored.";
  t[73] =
      "A request has been received from %1 Zentrova to disable Virtual Mode when you start "
      "Windows. As this option is already disabled, the request was ignored.";
  t[74] =
      "Completion of the Full Restore operation of your system has been detected. Now you are able "
      "to recover your individual files from the snapshot that contains your data before you have "
      "started the restore process. If you would like to recover certain files, please start the "
      "File Recovery tool while the information about your previous system state is still present.";
  t[75] = "Pending repair operations have been successfully completed on your system.";
  t[76] =
      "Virtual Mode has been activated with certain limitations. Any changes to real disk are not "
      "permitted and will be blocked. Any changes in product configuration will be reverted back "
      "after system restart.";
  t[77] =
      "Malware protection has been enabled. Product has been recovered from previous errors "
      "automatically.";
  t[78] = "Save Files Queue has been changed";
  t[79] = "Commit file operation done";
  t[80] = "Commit file operation failed";
  t[81] =
      "Size of internal queue for auto saving User Files has reached a critical size. It is highly "
      "recommended for you to navigate to <a href=\"savefilequeuecommit\">File Manager</a> and run "
      "saving files now.";
  t[82] =
      "Auto saving of User Files was ignored since it is incompatible with current Virtual Mode. "
      "Please, turn on Virtual Mode -> Drop all changes option to continue saving of User Files";
  t[83] =
      "Virtual Mode option \"Save all changes\" was rejected, because it is incompatible with use "
      "of File Auto Saving feature.";
  t[84] =
      "Current date/time on local computer is out of sync with world clock. Licensing, remote "
      "control, and other operations may be unavailable. Please correct your local time with world "
      "time. Use \"Date and Time\" in Control Panel to correct the problem.";
  return t;
}();

}  // namespace

const char* GetLocalMessageText(int32_t id) {
  if (id < 0 || id >= kLocalMessageTextCount) return nullptr;
  return kTexts[static_cast<std::size_t>(id)];
}
