// What the interface needs of the system beyond Qt: starting programs
// (elevated through a helper program), the restart of the machine, drive
// letters, file types and icons, named streams, the user's notification
// state, shutdown blocking, the interface-unlocked mark and small formats.
#pragma once
#include <QDateTime>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

class QAbstractButton;
class QWidget;

class QProcess;

namespace gui {

class Settings;

// The folder of this user's private files for this machine (instance
// sockets, temporary files, the unlocked mark): under XDG_RUNTIME_DIR, else
// a 0700 folder in /tmp whose owner and mode are checked; created when
// missing. Empty when no safe folder is found.
std::string instance_folder();

// Win32 errors the helpers answer.
inline constexpr int kErrorCancelled = 1223;  // ERROR_CANCELLED
inline constexpr int kErrorAccessDenied = 5;

// The program with its arguments, no shell. Elevated: runElevated.
void runProgram(QWidget* parent, const QString& program, const QStringList& arguments,
                bool elevated);
// Through the elevation helper ("Preference"/"Elevator", default pkexec):
// true once the helper started the program. A dismissed prompt (the
// helper's exit 126) is silent; any other failure shows its text.
bool runElevated(QWidget* parent, const QString& program, const QStringList& arguments);
// The helper's exit code as a Win32 error (0 started).
int elevationError(int exitCode);
bool needsElevation();
// The store's "EnableLUA" of the system policies key, a 4-byte number.
bool isUacEnabled();
// Root or a member of the machine's admin group.
bool isUserAdmin();
bool setElevationShield(QAbstractButton* button);
// Asks the machine to restart (planned, application maintenance).
bool rebootSystem(std::u16string& errorText);

void flashWindow(QWidget* dialog);
// Raises a shown window and gives it the keyboard focus, as
// SetForegroundWindow does for a process the sender allowed to.
void bringToForeground(QWidget* window);
// A message duration v (0: none): below 180 seconds, else milliseconds;
// without one 10 times the hover time; never below 5000.
int popupDisplayTime(int messageDuration, int hoverTime);
int popupDisplayTime();
int screenDpiY();
// Index of the nearest entry, the first on ties; -1 without a table.
int findNearestIndex(int value, const int* table, int count);
QString formatFileSize(int64_t value, bool exact);
QString formatDateTime(const QDateTime& t);
QString formatDate(const QDateTime& t);
QString formatTime(const QDateTime& t);
std::u16string toUpper(const std::u16string& text);
bool fileExists(const std::u16string& path);
// Directory and reparse point; a path that cannot be read counts too.
bool isJunction(const std::u16string& path);
std::u16string commonDocumentsFolder();
// The type name and icon of a file name (the file need not exist).
void fileTypeIcon(const QString& path, QPixmap& pixmap, QString& typeName);
// Opens the folder of the file (a Windows path) with the settings' opener.
void showInExplorer(const std::u16string& path);
// Shows the file selected in the desktop's file manager
// (org.freedesktop.FileManager1 on the session bus), else its folder as
// showInExplorer does.
void showFileInExplorer(const std::u16string& path);
void allowWindowMessage(unsigned message);
// Opens an http or https address with the desktop's handler (the settings'
// opener); false, and nothing started, for any other address. Addresses
// come from messages and settings, and another scheme would start
// whatever program handles it.
bool openUrl(const QString& url);
// Hands a link or a file to the settings' opener (xdg-open). When it cannot
// start, or ends with a failure (nothing here opens such a thing), a box
// says that `shown` could not be opened. The opener may last as long as
// what it opened, so this does not wait; the process object goes (deleted
// later) once it ended and any box was answered.
QProcess* openWithOpener(const QString& target, const QString& shown);
// The product web site's redirect for a link id (device_paths.cpp).
QString webLink(const QString& linkId);
// A new file of our own, "Kar{GUID}.dat" in the user's private runtime
// folder, created exclusively with mode 0600; its path, empty on failure.
QString tempFileName();
void registerCrashReportId(const std::u16string& id);
const char* crashReportId();

bool freeDriveLetterFromTop(char16_t* letter);
std::vector<std::u16string> freeDriveLetters();
// The unit mask of a volume broadcast for the letter.
uint32_t volumeUnitMask(char16_t letter);
void broadcastVolumeChange(char16_t letter, bool removed);

// The interface-unlocked mark of this user.
void createInterfaceLockMutex();
void closeInterfaceLockMutex();
bool interfaceLockMutexExists();

class IUserNotificationState {
 public:
  virtual bool acceptsNotifications() = 0;
  virtual ~IUserNotificationState() = default;
};
class IShutdownBlockReason {
 public:
  virtual bool isSupported() = 0;
  virtual bool create(QWidget* window, const QString& reason) = 0;
  virtual bool destroy(QWidget* window) = 0;
  virtual ~IShutdownBlockReason() = default;
};
class IQueryStreams {
 public:
  virtual void enableBackupPrivilege() = 0;
  // The named streams of an open file, each with its leading ':'.
  virtual QStringList streams(int fd) = 0;
  virtual ~IQueryStreams() = default;
};

IUserNotificationState* userNotificationState();
void releaseUserNotificationState();
IShutdownBlockReason* shutdownBlockReason();
void releaseShutdownBlockReason();
IQueryStreams* queryStreams();
void releaseQueryStreams();

}  // namespace gui
