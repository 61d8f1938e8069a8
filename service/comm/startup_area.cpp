#include "service/comm/startup_area.h"

#include "service/comm/xml_report.h"
#include "service/frame/parsers/xml_node.h"

using vyk::xml_report::AddElement;
using vyk::xml_report::Cdata;
using vyk::xml_report::Int;
using vyk::xml_report::Raw;

namespace StartupAreas {

std::u16string RootName(int32_t root) {
  switch (root) {
    case kRootCurrentUser:
      return u"HKEY_CURRENT_USER";
    case kRootLocalMachine:
      return u"HKEY_LOCAL_MACHINE";
    case kRootUsers:
      return u"HKEY_USERS";
    case kRootCurrentConfig:
      return u"HKEY_CURRENT_CONFIG";
    default:
      return u"Conversion error";
  }
}

int32_t RootFromName(std::u16string_view name) {
  for (int32_t r : {kRootLocalMachine, kRootCurrentUser, kRootUsers, kRootCurrentConfig})
    if (name == RootName(r)) return r;
  return -1;
}

void Area::WriteXml(XmlNode* location) const { AddElement(location, u"Area", Int(GetKind())); }

int Area::Compare(const Area& o) const {
  const bool same = GetKind() == o.GetKind() && GetRootKey() == o.GetRootKey() &&
                    GetKeyPath() == o.GetKeyPath() && GetValueName() == o.GetValueName() &&
                    GetFileName() == o.GetFileName() && GetTaskFolder() == o.GetTaskFolder() &&
                    GetTaskName() == o.GetTaskName();
  return same ? 0 : -1;
}

void FileArea::WriteXml(XmlNode* location) const {
  Area::WriteXml(location);
  AddElement(location, u"FileName", Cdata(file_));
}

std::u16string RegistryKeyArea::GetDisplayText() const {
  return RootName(root_) + u"\\" + key_ + u"\\";
}

void RegistryKeyArea::WriteXml(XmlNode* location) const {
  Area::WriteXml(location);
  AddElement(location, u"HKEYRoot", Raw(RootName(root_)));
  AddElement(location, u"SubKey", Cdata(key_));
}

std::u16string RegistryValueArea::GetDisplayText() const {
  return RootName(root_) + u"\\" + key_ + u"\\" + value_;
}

void RegistryValueArea::WriteXml(XmlNode* location) const {
  Area::WriteXml(location);
  AddElement(location, u"HKEYRoot", Raw(RootName(root_)));
  AddElement(location, u"SubKey", Cdata(key_));
  AddElement(location, u"ValueName", Cdata(value_));
}

void TaskArea::WriteXml(XmlNode* location) const {
  Area::WriteXml(location);
  AddElement(location, u"TFolder", Cdata(folder_));
  AddElement(location, u"TName", Cdata(name_));
}

}  // namespace StartupAreas
