// Start-up area items: where a detected file was found (a file, a registry
// key or value, a scheduled task). Detection reports carry a list of them
// and write each as one "Location" element. The analyzer that finds them
// belongs to the monitoring engine; these are its result records.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class XmlNode;

namespace StartupAreas {

// Predefined registry roots as the item stores them (the HKEY values).
constexpr int32_t kRootCurrentUser = int32_t(0x80000001u);
constexpr int32_t kRootLocalMachine = int32_t(0x80000002u);
constexpr int32_t kRootUsers = int32_t(0x80000003u);
constexpr int32_t kRootCurrentConfig = int32_t(0x80000005u);

// "HKEY_LOCAL_MACHINE" and the like; "Conversion error" for another root.
std::u16string RootName(int32_t root);
// The root of an exact root name; -1 for any other text.
int32_t RootFromName(std::u16string_view name);

// An item. Getters answer copies; the item stays owned by its list.
class Area {
 public:
  static constexpr int32_t kBaseKind = 100;

  virtual ~Area() = default;
  virtual int32_t GetKind() const { return kBaseKind; }
  virtual int32_t GetRootKey() const { return 0; }
  virtual std::u16string GetKeyPath() const { return {}; }
  virtual std::u16string GetValueName() const { return {}; }
  // Registry value: root\key\value; registry key: root\key\; else empty.
  virtual std::u16string GetDisplayText() const { return {}; }
  virtual std::u16string GetFileName() const { return {}; }
  virtual std::u16string GetTaskFolder() const { return {}; }
  virtual std::u16string GetTaskName() const { return {}; }
  virtual std::unique_ptr<Area> Clone() const = 0;
  // Adds "Area" (the kind) and the item's own elements under a report's
  // "Location" element.
  virtual void WriteXml(XmlNode* location) const;
  // 0 when other has the same kind and identifying texts (exact), else -1.
  virtual int Compare(const Area& other) const;
};

class FileArea final : public Area {
 public:
  explicit FileArea(std::u16string file) : file_(std::move(file)) {}
  int32_t GetKind() const override { return 0; }
  std::u16string GetFileName() const override { return file_; }
  std::unique_ptr<Area> Clone() const override { return std::make_unique<FileArea>(*this); }
  void WriteXml(XmlNode* location) const override;

 private:
  std::u16string file_;
};

class RegistryKeyArea final : public Area {
 public:
  // view64: found in the 64-bit view of a 64-bit system (kind 6, else 2).
  RegistryKeyArea(int32_t root, std::u16string key, bool view64)
      : root_(root), key_(std::move(key)), view64_(view64) {}
  int32_t GetKind() const override { return view64_ ? 6 : 2; }
  int32_t GetRootKey() const override { return root_; }
  std::u16string GetKeyPath() const override { return key_; }
  std::u16string GetDisplayText() const override;
  std::unique_ptr<Area> Clone() const override { return std::make_unique<RegistryKeyArea>(*this); }
  void WriteXml(XmlNode* location) const override;

 private:
  int32_t root_;
  std::u16string key_;
  bool view64_;
};

class RegistryValueArea final : public Area {
 public:
  RegistryValueArea(int32_t root, std::u16string key, std::u16string value, bool view64)
      : root_(root), key_(std::move(key)), value_(std::move(value)), view64_(view64) {}
  int32_t GetKind() const override { return view64_ ? 7 : 3; }
  int32_t GetRootKey() const override { return root_; }
  std::u16string GetKeyPath() const override { return key_; }
  std::u16string GetValueName() const override { return value_; }
  std::u16string GetDisplayText() const override;
  std::unique_ptr<Area> Clone() const override {
    return std::make_unique<RegistryValueArea>(*this);
  }
  void WriteXml(XmlNode* location) const override;

 private:
  int32_t root_;
  std::u16string key_;
  std::u16string value_;
  bool view64_;
};

class TaskArea final : public Area {
 public:
  TaskArea(std::u16string folder, std::u16string name)
      : folder_(std::move(folder)), name_(std::move(name)) {}
  int32_t GetKind() const override { return 4; }
  std::u16string GetTaskFolder() const override { return folder_; }
  std::u16string GetTaskName() const override { return name_; }
  std::unique_ptr<Area> Clone() const override { return std::make_unique<TaskArea>(*this); }
  void WriteXml(XmlNode* location) const override;

 private:
  std::u16string folder_;
  std::u16string name_;
};

}  // namespace StartupAreas
