// The start-up areas analyzer: every program file that Windows would start
// or load from a start-up area (the Run keys, services, shell and browser
// extensions, logon scripts and similar keys of the machine and of every
// user profile, the Startup folders, the scheduled tasks), each with the
// places that name it. The quick scan runs it on its thread, on the live
// system or, through an analysis host, on an offline image (a snapshot)
// whose files and hives the host maps.
//
// Enumerators walk one area each and yield items (a place and a command
// text); the command resolver turns a command text into the existing files
// it names, as lower-case native paths. Hives of the image and of user
// profiles not loaded are loaded for the analysis and unloaded at its end,
// in the service's own context; hive copies live in a folder made for the
// one analysis, which goes at the end.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/win/registry/registry.h"
#include "service/comm/startup_area.h"
#include "service/protection/scans/startup_analysis.h"

namespace StartupAreas {

// The registry root a record keeps, as a handle.
HKEY RootHandle(int32_t root);

// ---- items ----

class AreaItem {
 public:
  virtual ~AreaItem() = default;
  // A new copy of the item's place, owned by the caller.
  virtual std::unique_ptr<Area> CreateArea() const = 0;
  virtual std::u16string GetCommandText() const = 0;
};

class RegistryValueItem final : public AreaItem {
 public:
  RegistryValueItem(RegistryValueArea area, std::u16string data)
      : area_(std::move(area)), data_(std::move(data)) {}
  std::unique_ptr<Area> CreateArea() const override { return area_.Clone(); }
  std::u16string GetCommandText() const override { return data_; }

 private:
  RegistryValueArea area_;
  std::u16string data_;
};

class RegistryKeyItem final : public AreaItem {
 public:
  RegistryKeyItem(RegistryKeyArea area, std::u16string name)
      : area_(std::move(area)), name_(std::move(name)) {}
  std::unique_ptr<Area> CreateArea() const override { return area_.Clone(); }
  std::u16string GetCommandText() const override { return name_; }

 private:
  RegistryKeyArea area_;
  std::u16string name_;
};

class FileItem final : public AreaItem {
 public:
  FileItem(std::u16string file, std::u16string command)
      : area_(std::move(file)), command_(std::move(command)) {}
  std::unique_ptr<Area> CreateArea() const override { return area_.Clone(); }
  std::u16string GetCommandText() const override { return command_; }

 private:
  FileArea area_;
  std::u16string command_;
};

// ---- enumerators ----

class AreaEnumerator {
 public:
  virtual ~AreaEnumerator() = default;
  // A new item; null when there is none left or the walk failed.
  virtual std::unique_ptr<AreaItem> Next() = 0;
  virtual bool IsDone() const = 0;
  // Registry: root name, "\" and key path; a folder: its path; tasks:
  // "Scheduled Tasks".
  virtual std::u16string GetName() const = 0;
};

// Whether the service sees two registry views: the 32-bit service runs
// under WOW64 on a system with 64-bit drivers, as on this machine.
bool RegistryHasTwoViews();

// One item per string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) of the
// key; with two views the 64-bit view first (kinds 7), then the 32-bit one
// (kinds 3). A key that does not open ends the walk.
class RegistryValuesEnumerator final : public AreaEnumerator {
 public:
  RegistryValuesEnumerator(int32_t root, std::u16string key,
                           bool two_views = RegistryHasTwoViews());
  ~RegistryValuesEnumerator() override;
  std::unique_ptr<AreaItem> Next() override;
  bool IsDone() const override { return done_; }
  std::u16string GetName() const override;

 private:
  bool Open();

  struct Value {
    std::u16string name, data;
  };

  int32_t root_;
  std::u16string key_;
  int passes_;
  int pass_ = 0;
  HKEY handle_ = nullptr;
  bool opened_ = false;
  DWORD index_ = 0;
  bool done_ = false;
  std::vector<char16_t> name_;
  std::vector<uint8_t> data_;
  // A key both views share is read once: the first pass keeps its values
  // and the second gives them again.
  std::vector<Value> first_pass_;
  bool replay_ = false;
  int64_t first_key_ = -1;
};

// Per subkey (32-bit view): a key item with the subkey's name, then the
// items of a child enumerator on the subkey (values, or for a tree the
// subkeys' walk).
class RegistrySubkeysEnumerator : public AreaEnumerator {
 public:
  RegistrySubkeysEnumerator(int32_t root, std::u16string key,
                            bool two_views = RegistryHasTwoViews());
  ~RegistrySubkeysEnumerator() override;
  std::unique_ptr<AreaItem> Next() override;
  bool IsDone() const override { return done_; }
  std::u16string GetName() const override;

 protected:
  virtual std::unique_ptr<AreaEnumerator> MakeChild(const std::u16string& key) const;
  int32_t root_;
  std::u16string key_;
  bool two_views_;

 private:
  HKEY handle_ = nullptr;
  bool opened_ = false;
  DWORD index_ = 0;
  bool done_ = false;
  std::unique_ptr<AreaEnumerator> child_;
};

class RegistryTreeEnumerator final : public RegistrySubkeysEnumerator {
 public:
  using RegistrySubkeysEnumerator::RegistrySubkeysEnumerator;

 protected:
  std::unique_ptr<AreaEnumerator> MakeChild(const std::u16string& key) const override;
};

// One file item per non-empty file of the folder (folders skipped).
class FolderFilesEnumerator final : public AreaEnumerator {
 public:
  explicit FolderFilesEnumerator(std::u16string folder) : folder_(std::move(folder)) {}
  ~FolderFilesEnumerator() override;
  std::unique_ptr<AreaItem> Next() override;
  bool IsDone() const override { return done_; }
  std::u16string GetName() const override { return folder_; }

 private:
  std::u16string folder_;
  HANDLE find_ = nullptr;
  bool done_ = false;
};

// The Task Scheduler 1.0 work items of the Windows folder's Tasks folder;
// created in-process, so without the class it yields nothing.
class TaskFolderEnumerator final : public AreaEnumerator {
 public:
  TaskFolderEnumerator() = default;
  std::unique_ptr<AreaItem> Next() override;
  bool IsDone() const override { return done_; }
  std::u16string GetName() const override { return u"Scheduled Tasks"; }

 private:
  bool done_ = false;
};

// The Task Scheduler 2.0 folders from a folder path. Created in-process;
// without the class (REGDB_E_CLASSNOTREG here) it yields nothing, and its
// folders' tasks are counted, never yielded.
class TaskServiceEnumerator final : public AreaEnumerator {
 public:
  explicit TaskServiceEnumerator(std::u16string folder) : folder_(std::move(folder)) {}
  std::unique_ptr<AreaItem> Next() override;
  bool IsDone() const override { return done_; }
  std::u16string GetName() const override { return u"Scheduled Tasks"; }

 private:
  std::u16string folder_;
  bool done_ = false;
};

// ---- user profiles and the resolver ----

class CommandResolver;

// User id (SID text) -> (account name, profile folder), from the profile
// list key and the three service accounts. Also the host's profile
// resolver: the host owns the copy it is given (Release(1) destroys it).
class UserProfiles final : public IProfileResolver {
 public:
  struct Profile {
    std::u16string account, folder;
  };
  // Reads the key (root HKLM, the path as the analysis maps it) through
  // the resolver.
  UserProfiles(const std::u16string& list_key, CommandResolver& resolver);
  UserProfiles(const UserProfiles&) = default;
  ~UserProfiles() override = default;

  void ListUsers(std::vector<std::u16string>* out) const;
  size_t GetCount() const { return profiles_.size(); }
  std::u16string FindUserByName(const std::u16string& account) const;
  std::u16string GetProfilePath(const std::u16string& sid) const;
  // The stored name, else the account of the SID (stored when the SID is
  // listed); empty when there is none.
  std::u16string GetAccountName(const std::u16string& sid);
  std::unique_ptr<UserProfiles> Clone() const { return std::make_unique<UserProfiles>(*this); }

  std::u16string ProfileFolder(const std::u16string& sid) override { return GetProfilePath(sid); }
  void Release(int32_t flag) override;

 private:
  std::map<std::u16string, Profile> profiles_;
  std::u16string list_key_;
};

// Command texts into existing program files. Holds the host (may be null).
class CommandResolver {
 public:
  explicit CommandResolver(IAnalysisHost* host) : host_(host) {}
  virtual ~CommandResolver() = default;

  // Found, not a folder, and the low 32 bits of its size not 0.
  virtual bool FileExists(const std::u16string& path) const;
  // Empty when the expansion fails.
  virtual std::u16string ExpandEnvironment(const std::u16string& text) const;
  virtual std::u16string ResolveExecutable(const std::u16string& text, bool whole) const;
  virtual std::u16string ResolvePath(const std::u16string& text) const;
  // Shell links have no stand-in here: empty.
  virtual std::u16string ResolveShortcut(const std::u16string& link) const;
  virtual std::u16string ResolveClsid(const std::u16string& clsid,
                                      const std::u16string& subkey) const;
  // The special folder's path below the current user's profile folder.
  virtual std::u16string GetProfileRelativeFolder(int csidl) const;
  virtual std::u16string GetSpecialFolder(int csidl) const;
  // The lower-case native paths of the files the text names.
  virtual std::vector<std::u16string> ResolveCommandLine(const std::u16string& text) const;
  // The host's path of the file (kept only when it exists there); without
  // a host the path itself.
  std::u16string MapFile(const std::u16string& path) const;

 private:
  IAnalysisHost* host_;
};

// ---- the analyzer ----

using ProgressCallback = std::function<void(const std::u16string& area, int32_t percent)>;

class StartupAreasAnalyzer {
 public:
  // Loads the hives (with a host), builds the user profiles and hands the
  // host its copy.
  explicit StartupAreasAnalyzer(IAnalysisHost* host);
  // Unloads what it loaded, then deletes its copies and their folder.
  virtual ~StartupAreasAnalyzer();
  StartupAreasAnalyzer(const StartupAreasAnalyzer&) = delete;
  StartupAreasAnalyzer& operator=(const StartupAreasAnalyzer&) = delete;

  virtual void SetCallback(ProgressCallback callback) { callback_ = std::move(callback); }
  // Builds the enumerators and walks them into the map. True.
  virtual bool Run(AreaMap* result);

  // What the walk is built from (tests).
  std::vector<std::unique_ptr<AreaEnumerator>> BuildEnumerators();
  void Walk(std::vector<std::unique_ptr<AreaEnumerator>>& enumerators, AreaMap* result);
  std::u16string MapMachineKey(const std::u16string& key) const;
  std::u16string MapUserKey(const std::u16string& key) const;
  const std::u16string& hive_prefix() const { return prefix_; }
  UserProfiles& profiles() { return *profiles_; }

 private:
  void ReportProgress(const std::u16string& area);
  void LoadHives();
  bool LoadHive(HKEY root, const std::u16string& subkey, const std::u16string& file);
  void UnloadHive(HKEY root, const std::u16string& subkey);
  std::u16string MapHiveFile(const std::u16string& file) const;
  // A copy of the file in the analysis's own folder; empty (logged) when it
  // cannot be made.
  std::u16string CopyHive(const char* who, const std::u16string& file, const std::u16string& name);
  void PrepareEnumeratorsForUsers(const std::vector<std::u16string>& users,
                                  std::vector<std::unique_ptr<AreaEnumerator>>& out);

  IAnalysisHost* host_;
  CommandResolver resolver_;
  std::unique_ptr<UserProfiles> profiles_;
  ProgressCallback callback_;
  std::u16string prefix_;
  std::u16string system_key_ = u"system", software_key_ = u"software";
  bool machine_loaded_[2] = {false, false};  // system, software
  size_t count_ = 0, started_ = 0;
  std::set<std::u16string> live_users_;
  std::vector<std::u16string> user_hives_;  // loaded under HKU
  std::u16string copy_folder_;              // made for this analysis, or empty
  std::vector<std::u16string> copies_;
};

// Removes what earlier analyses of an image could not, having died: their
// copy folders in the temporary folder, and their hives still loaded under
// a prefix (HKLM\\<uuid>software, HKU\\<uuid><sid>).
void RemoveLeftoverCopies();
void RemoveLeftoverHives();

}  // namespace StartupAreas

// Installs the analyzer as the quick scan's start-up areas analysis.
void InstallStartupAreasAnalyzer();
