// vykvssgui: the restore provider's GUI commands, without a window of its
// own. /RESTORE n restores a System Restore point after the user confirms
// it, /CONFIGURE opens the system's protection settings (both after the
// product's unlock step), /ABOUT shows the system's About box once.
#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QMessageBox>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/tool_messages.h"
#include "platform/base/utf.h"
#include "platform/win/environment.h"
#include "platform/win/locale.h"
#include "platform/win/process/process.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/section.h"
#include "platform/win/sync/sync.h"
#include "platform/win/windows.h"
#include "tools/vss/privileges.h"
#include "tools/vss/shadow_copies.h"
#include "tools/vss/system_restore.h"

namespace {

constexpr char16_t kRestoreKey[] = u"SOFTWARE\\Karvesto\\Restore";
constexpr DWORD kUnlockBufferBytes = 520;
constexpr int kLocked = 5;  // ERROR_ACCESS_DENIED

int g_argc = 0;
char** g_argv = nullptr;
std::unique_ptr<QApplication> g_app;

// Boxes need the toolkit; the other commands run without a display.
void EnsureApplication() {
  if (!g_app) g_app = std::make_unique<QApplication>(g_argc, g_argv);
}

QString Q(const std::u16string& s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

class BoxDialogs : public vss::RestoreDialogs {
 public:
  bool Confirm(const std::u16string& caption, const std::u16string& text) override {
    EnsureApplication();
    QMessageBox box(QMessageBox::Information, Q(caption), Q(text),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    return box.exec() == QMessageBox::Yes;
  }
  void Error(const std::u16string& caption, const std::u16string& text) override {
    EnsureApplication();
    QMessageBox box(QMessageBox::Critical, Q(caption), Q(text), QMessageBox::Ok);
    box.exec();
  }
  std::pair<std::u16string, std::u16string> DateTime(int year, int month, int day, int hour,
                                                     int minute, int second,
                                                     uint32_t language) override {
    const QDateTime utc(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
    if (!utc.isValid()) return {};
    const QDateTime local = utc.toLocalTime();
    const std::string_view name = vyk::win::locale_name_from_lcid(language);
    const QLocale locale(name.empty() ? QString("en_US")
                                      : QString::fromLatin1(name.data(), name.size()));
    return {locale.toString(local.date(), QLocale::LongFormat).toStdU16String(),
            locale.toString(local.time(), QLocale::ShortFormat).toStdU16String()};
  }
};

// Runs a command line and waits for it: its exit code (1359 when it cannot
// be read), or nullopt with the start error in *error.
std::optional<DWORD> RunAndWait(const std::u16string& command_line, DWORD* error) {
  std::u16string line = command_line;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    *error = GetLastError();
    return std::nullopt;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = vss::kInternalError;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// The product's interface lock: unlocked without a "GUI.Unlock" command, or
// when the command ran and answered 0.
bool Unlocked() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRestoreKey, 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  char16_t command[kUnlockBufferBytes / 2] = {};
  DWORD type = 0, size = kUnlockBufferBytes;
  rc =
      RegQueryValueExW(key, u"GUI.Unlock", nullptr, &type, reinterpret_cast<BYTE*>(command), &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  std::u16string line(command, size / 2);
  while (!line.empty() && line.back() == u'\0') line.pop_back();
  DWORD error = 0;
  auto code = RunAndWait(line, &error);
  return code && *code == 0;
}

std::u16string SystemFolder() {
  char16_t folder[MAX_PATH] = {};
  GetSystemDirectoryW(folder, MAX_PATH);
  return folder;
}

int Configure() {
  DWORD error = 0;
  auto code = RunAndWait(
      u"\"" + SystemFolder() + u"\\rundll32.exe\" Shell32.dll,Control_RunDLL sysdm.cpl,,4", &error);
  return code ? static_cast<int>(*code) : static_cast<int>(error);
}

// One About box at a time: the first instance starts winver and tells the
// others its thread through the section; they raise its window.
int About() {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\VykVSSMutex");
  if (!mutex) return static_cast<int>(GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) WaitForSingleObject(mutex, INFINITE);
  auto finish = [&](int code) {
    ReleaseMutex(mutex);
    return code;
  };
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                      u"Local\\VykVSSSection");
  if (!section) return finish(static_cast<int>(GetLastError()));
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  auto* thread_id = static_cast<DWORD*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 4));
  if (!thread_id) return finish(static_cast<int>(GetLastError()));
  if (existed) {
    if (HWND window = vyk::win::first_window_of_thread(*thread_id)) {
      SetForegroundWindow(window);
      BringWindowToTop(window);
    }
    return finish(0);
  }
  std::u16string line = u"\"" + SystemFolder() + u"\\winver.exe\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return finish(static_cast<int>(GetLastError()));
  *thread_id = pi.dwThreadId;
  finish(0);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = vss::kInternalError;
  return static_cast<int>(code);
}

void AboutBox() {
  EnsureApplication();
  const QString name = QString::fromLatin1(vss::kProgramName);
  QMessageBox box(QMessageBox::Information, name,
                  name + " v" + vss::kVersion + "\n" + vss::kOwner + "\n\n" + vss::kInternalUse,
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace

namespace {

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  const int code = Run(argc, argv);
  // The toolkit goes before the statics it relies on.
  g_app.reset();
  return code;
}

namespace {

int Run(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  const auto args = vss::WideArguments(argc, argv);
  if (args.empty()) {
    AboutBox();
    return vss::kBadCommandLine;
  }
  enum { kRestore, kConfigure, kAbout } action;
  if (args[0] == u"/RESTORE" && args.size() == 2)
    action = kRestore;
  else if (args[0] == u"/CONFIGURE" && args.size() == 1)
    action = kConfigure;
  else if (args[0] == u"/ABOUT" && args.size() == 1)
    action = kAbout;
  else
    return vss::kBadCommandLine;

  vss::EnableTokenPrivileges();
  setProgramMessageTable(providerMessageTable());
  const uint32_t language = loadInterfaceLanguage();
  switch (action) {
    case kRestore: {
      if (!Unlocked()) return kLocked;
      const uint32_t sequence =
          static_cast<uint32_t>(std::strtoul(vyk::u8(args[1]).c_str(), nullptr, 10));
      BoxDialogs dialogs;
      return vss::runSystemRestore(sequence, nullptr, language, &dialogs);
    }
    case kConfigure:
      if (!Unlocked()) return kLocked;
      return Configure();
    case kAbout:
      return About();
  }
  return vss::kBadCommandLine;
}

}  // namespace
