#include "gui/frame/copy_files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QMessageBox>
#include <QPushButton>
#include <climits>
#include <cstdlib>
#include <set>

#include "gui/frame/globals.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "platform/win/files.h"

namespace gui {

namespace {

std::u16string Upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

std::u16string TrimSlash(std::u16string p) {
  while (p.size() > 3 && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  return p;
}

// A symbolic link at the source (or a junction, which the mounted volume
// shows the same way) is copied as a link to the path it resolves to.
DWORD CopyLink(const std::string& sourceHost, const std::u16string& target) {
  char resolved[PATH_MAX];
  if (!::realpath(sourceHost.c_str(), resolved)) return ERROR_PATH_NOT_FOUND;
  struct ::stat st {};
  if (::stat(resolved, &st) != 0) return ERROR_PATH_NOT_FOUND;
  DWORD e = ERROR_SUCCESS;
  std::string host = vyk::win::host_file_path(target, &e);
  if (e) return e;
  const bool folder = S_ISDIR(st.st_mode);
  struct ::stat old {};
  const bool exists = ::lstat(host.c_str(), &old) == 0;
  if (folder && exists && S_ISDIR(old.st_mode) && ::rmdir(host.c_str()) != 0)
    return ERROR_DIR_NOT_EMPTY;
  // A file link is made aside and renamed over the old name.
  const std::string temp = host + ".~vykcopy";
  ::unlink(temp.c_str());
  if (::symlink(resolved, temp.c_str()) != 0) return ERROR_ACCESS_DENIED;
  if (::rename(temp.c_str(), host.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

DWORD LastError() {
  DWORD e = GetLastError();
  return e ? e : ERROR_GEN_FAILURE;
}

}  // namespace

unsigned copyItemToRealSystem(const std::u16string& source, const std::u16string& target,
                              std::vector<std::u16string>* existingFolders) {
  DWORD e = ERROR_SUCCESS;
  std::string sourceHost = vyk::win::host_file_path(source, &e);
  if (e) return e;
  struct ::stat st {};
  if (::lstat(sourceHost.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (S_ISLNK(st.st_mode)) return CopyLink(sourceHost, target);
  const DWORD from = GetFileAttributesW(source.c_str());
  if (from == INVALID_FILE_ATTRIBUTES) return LastError();
  const DWORD to = GetFileAttributesW(target.c_str());
  if (from & FILE_ATTRIBUTE_DIRECTORY) {
    if (to != INVALID_FILE_ATTRIBUTES && (to & FILE_ATTRIBUTE_DIRECTORY)) {
      if (existingFolders) existingFolders->push_back(TrimSlash(target));
      return ERROR_SUCCESS;
    }
    return CreateDirectoryW(TrimSlash(target).c_str(), nullptr) ? ERROR_SUCCESS : LastError();
  }
  if (to != INVALID_FILE_ATTRIBUTES && !(to & FILE_ATTRIBUTE_DIRECTORY))
    SetFileAttributesW(target.c_str(), to & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                              FILE_ATTRIBUTE_SYSTEM));
  // Written aside and renamed at the end: the real file is the old one or
  // the whole new one, never a part.
  const std::u16string temp = target + u".~vykcopy";
  if (!CopyFileW(source.c_str(), temp.c_str(), FALSE)) {
    DWORD err = LastError();
    DeleteFileW(temp.c_str());
    return err;
  }
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD err = LastError();
    DeleteFileW(temp.c_str());
    return err;
  }
  return ERROR_SUCCESS;
}

void CopyFilesWorker::run() {
  if (!realRoot.empty() && !entries.empty()) {
    std::vector<std::u16string> folders;
    std::set<std::u16string> copied;  // upper-case targets of the files
    bool ok = true;
    for (const CopyEntry& entry : entries) {
      const std::u16string source = toReal ? entry.first : realRoot + u"\\" + entry.first;
      const std::u16string target = toReal ? realRoot + u"\\" + entry.second : entry.second;
      const unsigned e = copyItemToRealSystem(source, target, &folders);
      if (e != ERROR_SUCCESS) {
        errorText = u"Copy file: [RealSystem]\\" + (toReal ? entry.second : entry.first) + u"\n" +
                    systemErrorText(static_cast<int>(e));
        ok = false;
        break;
      }
      copied.insert(Upper(TrimSlash(target)));
    }
    // Every entry is on the real disk: the existing folders lose the files
    // the list no longer holds.
    for (const std::u16string& folder : ok ? folders : std::vector<std::u16string>{}) {
      WIN32_FIND_DATAW data{};
      HANDLE find = FindFirstFileW((folder + u"\\*.*").c_str(), &data);
      if (find == INVALID_HANDLE_VALUE) continue;
      std::vector<std::u16string> stale;
      do {
        std::u16string name(data.cFileName);
        if (name == u"." || name == u"..") continue;
        const std::u16string path = folder + u"\\" + name;
        DWORD a = GetFileAttributesW(path.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (!copied.count(Upper(path))) stale.push_back(path);
      } while (FindNextFileW(find, &data));
      FindClose(find);
      for (const std::u16string& path : stale) {
        DWORD a = GetFileAttributesW(path.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
          SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
        DeleteFileW(path.c_str());
      }
    }
  }
  emit endCopyFiles();
}

CopyFilesHolder::CopyFilesHolder()
    : worker_(new CopyFilesWorker(this)), loop_(new QEventLoop(this)) {
  connect(worker_, &CopyFilesWorker::endCopyFiles, this, &CopyFilesHolder::handleEndCopyFiles,
          Qt::QueuedConnection);
}

CopyFilesHolder::~CopyFilesHolder() { worker_->disconnect(this); }

void CopyFilesHolder::handleEndCopyFiles() {
  if (loop_->isRunning()) loop_->exit(0);
}

bool copyFilesToRealSystem(HostApiMediator* mediator, const std::vector<CopyEntry>& entries,
                           int direction, bool quiet) {
  if (entries.empty() || !mediator) return false;
  std::u16string root;
  if (!mediator->acquireRealPartition(root, true)) return false;
  std::u16string error;
  {
    CopyFilesHolder holder;
    CopyFilesWorker* worker = holder.worker();
    worker->entries = entries;
    worker->toReal = direction == 1;
    worker->realRoot = root;
    worker->start(QThread::InheritPriority);
    // The end is queued, so it cannot come before the loop runs.
    holder.loop()->exec();
    worker->wait();
    error = worker->errorText;
  }
  mediator->releaseRealPartition();
  if (error.empty()) return true;
  if (!quiet) {
    QMessageBox box(QMessageBox::Critical, productName(), QString::fromStdU16String(error),
                    QMessageBox::Ok, frameContext() ? frameContext()->mainWindow() : nullptr);
    adjustMessageBoxText(&box);
    execModal(&box);
  }
  return false;
}

}  // namespace gui
