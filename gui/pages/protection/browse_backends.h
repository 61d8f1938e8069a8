// What the real and virtual system browser shows: the back ends behind
// gui::IBrowseCallBack. The file-system one serves the protected volume,
// its real side through the real volume's device path and its virtual side
// through the protected drive letter; the registry one serves
// HKLM\SOFTWARE, its virtual side the live key and its real side the real
// volume's SOFTWARE hive, loaded under HKLM\VIRTUAL while it is open. A
// back end only reads, on the user interface thread.
#pragma once
#include <QString>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/wintypes.h"

namespace gui {

class HostApiMediator;
class IErrorCallBack;

struct BrowseItem {
  std::u16string path;  // a folder's ends with '\'
  std::u16string name;
  std::map<std::u16string, std::u16string> attributes;  // "size", "changed"; "type", "data"
  int folder = 0;                                       // 1 root, folder or key
};
using BrowseContents =
    std::pair<std::vector<BrowseItem>, std::vector<BrowseItem>>;  // folders, items
using BrowseRoots = std::pair<BrowseItem, BrowseItem>;            // real, virtual

class IBrowseCallBack {
 public:
  virtual void open() = 0;
  virtual void close() = 0;
  virtual BrowseRoots roots() = 0;
  virtual BrowseContents enumerate(const std::u16string& path) = 0;
  virtual int kind() = 0;  // 1 file system, 2 registry
  virtual void release() = 0;
  virtual ~IBrowseCallBack() = default;

  // Not owned; set before open and cleared after close.
  void setErrorCallBack(IErrorCallBack* e) { error_ = e; }
  IErrorCallBack* errorCallBack() const { return error_; }

 protected:
  IErrorCallBack* error_ = nullptr;
};

class BrowseFileSytem : public IBrowseCallBack {
 public:
  // Not owned; outlives the back end.
  explicit BrowseFileSytem(HostApiMediator* mediator) : mediator_(mediator) {}
  void open() override;
  void close() override;
  BrowseRoots roots() override;
  BrowseContents enumerate(const std::u16string& path) override;
  int kind() override { return 1; }
  void release() override { delete this; }

 private:
  HostApiMediator* mediator_;
  std::u16string real_volume_;
  std::u16string drive_letter_;
  bool acquired_ = false;
};

class BrowseRegistry : public IBrowseCallBack {
 public:
  // Not owned; outlives the back end.
  explicit BrowseRegistry(HostApiMediator* mediator) : mediator_(mediator) {}
  void open() override;
  void close() override;
  BrowseRoots roots() override;
  BrowseContents enumerate(const std::u16string& path) override;
  int kind() override { return 2; }
  void release() override { delete this; }
  bool isLoaded() const { return loaded_ != 0; }
  const std::u16string& hiveFilePath() const { return hive_file_; }

 private:
  HostApiMediator* mediator_;
  std::u16string real_volume_;
  std::u16string drive_letter_;
  std::u16string hive_file_;
  std::u16string mount_key_;
  int loaded_ = 0;
  bool acquired_ = false;
};

// 1 the file system, 2 the registry, null for anything else. The mediator
// is not owned and outlives the back end.
IBrowseCallBack* createBrowseCallBack(int type, HostApiMediator* mediator);

// The type name of a registry value type; empty for a type without one.
std::u16string registryTypeName(DWORD type);
// The data text the registry browser shows, built from exactly `size`
// bytes (strings need no terminating NUL and may have an odd size).
std::u16string registryDataText(DWORD type, const BYTE* data, DWORD size);

}  // namespace gui
