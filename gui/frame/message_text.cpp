#include "gui/frame/message_text.h"

#include <QCoreApplication>

namespace {

// The service's local texts that the interface shows, in the service's
// order (the number is the service's text id). The first that occurs in
// a text decides, and only as its start: so "Mounting of Virtual Disk"
// also serves the longer texts that begin with it.
struct KnownText {
  int id;
  const char* text;
};
const KnownText kKnownTexts[] = {
    {3, QT_TRANSLATE_NOOP("ServiceMessage", "Rebooting local machine...")},
    {5, QT_TRANSLATE_NOOP("ServiceMessage", "Downloading product updates")},
    {6, QT_TRANSLATE_NOOP("ServiceMessage", "Product was successfully updated")},
    {7, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to update product")},
    {8, QT_TRANSLATE_NOOP("ServiceMessage", "Initializing Quick Scan")},
    {9, QT_TRANSLATE_NOOP("ServiceMessage", "Analyzing")},
    {10, QT_TRANSLATE_NOOP("ServiceMessage", "Scanning")},
    {11, QT_TRANSLATE_NOOP("ServiceMessage", "Finishing Quick Scan")},
    {12, QT_TRANSLATE_NOOP("ServiceMessage", "Quick Scan aborted")},
    {13, QT_TRANSLATE_NOOP("ServiceMessage", "Quick Scan was canceled by user")},
    {14, QT_TRANSLATE_NOOP("ServiceMessage", "Error has occurred during the scan")},
    {15, QT_TRANSLATE_NOOP("ServiceMessage", "AV scanning engine is not available")},
    {16, QT_TRANSLATE_NOOP("ServiceMessage", "Backing up autorun entries")},
    {17, QT_TRANSLATE_NOOP("ServiceMessage", "Cleaning infected autorun entries")},
    {18, QT_TRANSLATE_NOOP("ServiceMessage", "Starting Virtual Mode")},
    {19, QT_TRANSLATE_NOOP("ServiceMessage", "Virtual Mode started successfully")},
    {20, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to start Virtual Mode!")},
    {21, QT_TRANSLATE_NOOP("ServiceMessage", "Creating Virtual Disk")},
    {22, QT_TRANSLATE_NOOP("ServiceMessage", "Virtual Disk created successfully")},
    {23, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to create Virtual Disk!")},
    {24, QT_TRANSLATE_NOOP("ServiceMessage", "Formatting disk drive")},
    {25, QT_TRANSLATE_NOOP("ServiceMessage", "Formatting succeeded")},
    {26, QT_TRANSLATE_NOOP("ServiceMessage", "Failed to format")},
    {27, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "Virtual Mode is nearing its capacity to track changes in files and documents. Please "
             "save your current work and restart your computer. If this warning occurs too "
             "frequently, please consider increasing the percentage of free disk space allowed for "
             "the Virtual Mode (Virtual Mode > Settings > Advanced section).")},
    {28, QT_TRANSLATE_NOOP("ServiceMessage", "Trojan")},
    {29, QT_TRANSLATE_NOOP("ServiceMessage", "Virus")},
    {30, QT_TRANSLATE_NOOP("ServiceMessage", "Boot-sector virus")},
    {31, QT_TRANSLATE_NOOP("ServiceMessage", "Mass mailer worm")},
    {32, QT_TRANSLATE_NOOP("ServiceMessage", "Clean application pretending to be malware")},
    {33, QT_TRANSLATE_NOOP("ServiceMessage", "Backdoor")},
    {34, QT_TRANSLATE_NOOP("ServiceMessage", "Spyware")},
    {35, QT_TRANSLATE_NOOP("ServiceMessage", "Exploit")},
    {36, QT_TRANSLATE_NOOP("ServiceMessage", "Security risk")},
    {37, QT_TRANSLATE_NOOP("ServiceMessage", "Dialer")},
    {38, QT_TRANSLATE_NOOP("ServiceMessage", "Malware creation tool")},
    {39, QT_TRANSLATE_NOOP("ServiceMessage", "Potentially an \"unwanted\" application")},
    {40, QT_TRANSLATE_NOOP("ServiceMessage", "Downloader")},
    {41, QT_TRANSLATE_NOOP("ServiceMessage", "Password stealer")},
    {42, QT_TRANSLATE_NOOP("ServiceMessage", "Adware")},
    {43, QT_TRANSLATE_NOOP("ServiceMessage", "Damaged malware")},
    {44, QT_TRANSLATE_NOOP("ServiceMessage", "Network worm")},
    {45, QT_TRANSLATE_NOOP("ServiceMessage", "Proxy")},
    {46, QT_TRANSLATE_NOOP("ServiceMessage", "Archive bomb")},
    {47, QT_TRANSLATE_NOOP("ServiceMessage", "Peer-to-peer network worm")},
    {48, QT_TRANSLATE_NOOP("ServiceMessage", "DoS or DDoS tool")},
    {49, QT_TRANSLATE_NOOP("ServiceMessage", "Office document with remote template")},
    {50, QT_TRANSLATE_NOOP("ServiceMessage", "Office document with macros")},
    {51,
     QT_TRANSLATE_NOOP("ServiceMessage", "Office document that has been partially disinfected")},
    {52, QT_TRANSLATE_NOOP("ServiceMessage", "Packer")},
    {53, QT_TRANSLATE_NOOP("ServiceMessage", "Heuristically identified")},
    {54, QT_TRANSLATE_NOOP("ServiceMessage", "New or modified variant")},
    {55, QT_TRANSLATE_NOOP("ServiceMessage", "Identified by matching")},
    {56, QT_TRANSLATE_NOOP("ServiceMessage", "Exactly identified")},
    {57, QT_TRANSLATE_NOOP("ServiceMessage", "Mounting of Virtual Disk")},
    {58, QT_TRANSLATE_NOOP("ServiceMessage", "Mounting of Virtual Disk succeeded")},
    {59, QT_TRANSLATE_NOOP("ServiceMessage", "Mounting of Virtual Disk failed")},
    {60, QT_TRANSLATE_NOOP("ServiceMessage", "Dismounting of Virtual Disk")},
    {61, QT_TRANSLATE_NOOP("ServiceMessage", "Dismounting of Virtual Disk succeeded")},
    {62, QT_TRANSLATE_NOOP("ServiceMessage", "Dismounting of Virtual Disk failed")},
    {63, QT_TRANSLATE_NOOP("ServiceMessage", "Generic malware")},
    {64, QT_TRANSLATE_NOOP("ServiceMessage", "Snapshot is clean")},
    {65, QT_TRANSLATE_NOOP("ServiceMessage", "Snapshot has malware")},
    {66,
     QT_TRANSLATE_NOOP("ServiceMessage",
                       "Malware protection is temporarily disabled due to errors. Please see "
                       "application logs for more details about the failure, or try to reenable "
                       "the feature again. If it does not help, please contact customer support.")},
    {67, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "Previous installation of newer version of the product has detected. Internal "
             "configuration settings have been reset to their defaults because of significant "
             "differences between the previous and the current installation.")},
    {68, QT_TRANSLATE_NOOP("ServiceMessage",
                           "Re-configuration of product installation has been detected. "
                           "Connections settings have been reset to their defaults.")},
    {70, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "A corruption has been detected in internal product configuration. Most of the "
             "settings have been successfully restored from local backup. Please  verify product "
             "settings to ensure that the settings have been restored properly.")},
    {71, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "A request has been received from %1 Zentrova to start Virtual Mode when you start "
             "Windows. As this option is already started, the request was ignored.")},
    {72, QT_TRANSLATE_NOOP("ServiceMessage",
                           "A request has been received from %1 Zentrova to start Virtual Mode. As "
                           "this option is already started, the request was ignored.")},
    {73, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "A request has been received from %1 Zentrova to disable Virtual Mode when you start "
             "Windows. As this option is already disabled, the request was ignored.")},
    {74,
     QT_TRANSLATE_NOOP("ServiceMessage",
                       "Completion of the Full Restore operation of your system has been detected. "
                       "Now you are able to recover your individual files from the snapshot that "
                       "contains your data before you have started the restore process. If you "
                       "would like to recover certain files, please start the File Recovery tool "
                       "while the information about your previous system state is still present.")},
    {75, QT_TRANSLATE_NOOP(
             "ServiceMessage",
             "Pending repair operations have been successfully completed on your system.")},
    {76, QT_TRANSLATE_NOOP("ServiceMessage",
                           "Virtual Mode has been activated with certain limitations. Any changes "
                           "to real disk are not permitted and will be blocked. Any changes in "
                           "product configuration will be reverted back after system restart.")},
    {77, QT_TRANSLATE_NOOP("ServiceMessage",
                           "Malware protection has been enabled. Product has been recovered from "
                           "previous errors automatically.")},
};

}  // namespace

QString ServiceMessage::translateMessage(const QString& text) const {
  QString result = text;
  for (const KnownText& k : kKnownTexts) {
    const char* known = k.text;
    const QString row = QString::fromUtf8(known);
    if (!text.contains(row)) continue;
    if (text.size() != row.size()) {
      if (text.left(row.size()) == row)
        result = QCoreApplication::translate("ServiceMessage", known) + text.mid(row.size());
    } else if (text == row) {
      result = QCoreApplication::translate("ServiceMessage", known);
    }
    break;
  }
  if (result.contains(QLatin1String("%1"))) result = result.arg(QStringLiteral("Karvesto"));
  return result;
}

QString ServiceMessage::knownText(int serviceTextId) {
  for (const KnownText& k : kKnownTexts)
    if (k.id == serviceTextId) return QString::fromUtf8(k.text);
  return QString();
}

MessageTextBuilder::~MessageTextBuilder() { delete translator_; }

void MessageTextBuilder::init() {
  application_ = QCoreApplication::instance();
  delete translator_;
  translator_ = new ServiceMessage();
}

QString securityMessageDetailHtml(const gui::MessageRecord&, MessageTextBuilder&) {
  return QString();
}
