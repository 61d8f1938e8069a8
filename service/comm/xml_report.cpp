#include "service/comm/xml_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>

#include "common/applog.h"
#include "platform/base/utf.h"
#include "service/frame/parsers/xml_node.h"

namespace vyk::xml_report {

std::u16string Cdata(std::u16string_view value) {
  std::u16string out = u"<![CDATA[";
  size_t at = 0;
  for (size_t hit; (hit = value.find(u"]]>", at)) != std::u16string_view::npos; at = hit + 2) {
    // "]]" ends this section, ">" opens the next one.
    out.append(value.substr(at, hit + 2 - at));
    out += u"]]><![CDATA[";
  }
  out.append(value.substr(at));
  out += u"]]>";
  return out;
}

std::u16string Raw(std::u16string_view value) {
  std::u16string out;
  out.reserve(value.size());
  for (char16_t c : value) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

XmlNode* AddElement(XmlNode* parent, std::u16string_view tag, std::u16string text) {
  auto node = std::make_unique<XmlNode>(std::u16string(tag), parent);
  node->SetValue(std::move(text));
  return parent->AddChild(std::move(node));
}

namespace {

void Write(const XmlNode& n, std::u16string* out) {
  *out += u'<';
  *out += n.tag();
  for (const auto& [name, item] : n.attributes()) {
    *out += u' ';
    *out += name;
    *out += u"=\"";
    *out += item->value();
    *out += u'"';
  }
  *out += u">\n";
  *out += n.value();
  *out += u'\n';
  for (const auto& [tag, child] : n.children()) {
    Write(*child, out);
    *out += u'\n';
  }
  *out += u"</";
  *out += n.tag();
  *out += u'>';
}

template <typename T>
T ToNumber(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || (s[i] >= u'\t' && s[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  // Accumulate as unsigned and wrap, as the C library's conversion of an
  // out-of-range text does not matter here but overflow must not trap.
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) v = v * 10 + uint64_t(s[i] - u'0');
  if (negative) v = ~v + 1;
  return static_cast<T>(v);
}

// Parses UTF-16 text as UTF-8 in one final piece. A parse error keeps what
// was read before it.
void Parse(XmlDocument& doc, std::u16string_view text) { doc.Parse(vyk::u8(text), true); }

void Log(const char* func, const std::exception& e) { applog_write(2, func, "%s", e.what()); }

const std::u16string* Text(const XmlNode* node, std::u16string_view tag) {
  XmlNode* c = Child(node, tag);
  return c ? &c->value() : nullptr;
}

void ReadText(const XmlNode* node, std::u16string_view tag, std::u16string* field) {
  if (const std::u16string* t = Text(node, tag)) *field = *t;
}

void ReadFlag(const XmlNode* node, std::u16string_view tag, bool* field) {
  if (Child(node, tag)) *field = true;
}

}  // namespace

std::u16string WriteElement(const XmlNode& node) {
  std::u16string out;
  Write(node, &out);
  return out;
}

XmlNode* Child(const XmlNode* node, std::u16string_view tag) {
  if (!node) return nullptr;
  auto it = node->children().find(tag);
  return it == node->children().end() ? nullptr : it->second.get();
}

int32_t ToInt32(std::u16string_view text) { return ToNumber<int32_t>(text); }
int64_t ToInt64(std::u16string_view text) { return ToNumber<int64_t>(text); }

std::u16string Int(int32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%" PRId32, v);
  return vyk::u16(b);
}

std::u16string Int64(int64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%" PRId64, v);
  return vyk::u16(b);
}

constexpr int64_t kEpochTicks = 116444736000000000;

int64_t MsFromFiletime(int64_t ft) { return ft == 0 ? 0 : (ft - kEpochTicks) / 10000; }
int64_t FiletimeFromMs(int64_t ms) { return ms == 0 ? 0 : (ms + 11644473600000) * 10000; }

}  // namespace vyk::xml_report

using namespace vyk::xml_report;

// ---- restore analysis ----

void RestoreAnalysisResult::to_xml(XmlNode* parent) const {
  XmlNode* a = AddElement(parent, u"Analyzed");
  if (critical) AddElement(a, u"Critical");
  if (state == 1) return;
  XmlNode* l = AddElement(a, u"Latest");
  AddElement(l, u"Provider", Raw(latest.provider));
  AddElement(l, u"Snapshot", Cdata(latest.snapshot));
  AddElement(l, u"Uid", Cdata(latest.uid));
  AddElement(l, u"Name", Cdata(latest.name));
  AddElement(l, u"Created", Int64(MsFromFiletime(latest.created)));
  if (!latest.path.empty()) AddElement(l, u"Path", Cdata(latest.path));
}

void RestoreAnalysisResult::load_xml(const XmlNode* element) {
  const XmlNode* a = Child(element, u"Analyzed");
  if (!a) return;
  ReadFlag(a, u"Critical", &critical);
  const XmlNode* l = Child(a, u"Latest");
  if (!l) return;
  state = 0;
  ReadText(l, u"Provider", &latest.provider);
  ReadText(l, u"Uid", &latest.uid);
  ReadText(l, u"Snapshot", &latest.snapshot);
  ReadText(l, u"Name", &latest.name);
  ReadText(l, u"Path", &latest.path);
  if (const std::u16string* t = Text(l, u"Created")) latest.created = FiletimeFromMs(ToInt64(*t));
}

// ---- quarantine purpose ----

std::u16string QuarantinePurposeReport::to_xml() {
  XmlDocument doc("UTF-8");
  XmlNode* root = doc.AddNode(u"QuarantinePurpose");
  try {
    AddElement(root, u"Type", Raw(type));
    AddElement(root, u"Id", Raw(id));
    AddElement(root, u"Accuracy", Raw(accuracy));
    AddElement(root, u"StorageGuid", Raw(storage_guid));
  } catch (const std::exception& e) {
    Log("QuarantinePurposeReport::to_xml", e);
  }
  return WriteElement(*root);
}

bool QuarantinePurposeReport::load_xml(std::u16string_view text) {
  try {
    XmlDocument doc("UTF-8");
    Parse(doc, text);
    const XmlNode* root = doc.FindNode(u"QuarantinePurpose");
    if (!root) return true;
    ReadText(root, u"Type", &type);
    ReadText(root, u"Id", &id);
    ReadText(root, u"Accuracy", &accuracy);
    ReadText(root, u"StorageGuid", &storage_guid);
    return true;
  } catch (const std::exception& e) {
    Log("QuarantinePurposeReport::load_xml", e);
    return false;
  }
}

// ---- detection report ----

AVDetectReport::AVDetectReport(const AVDetectReport& o) : QuarantinePurposeReport(o) { *this = o; }

AVDetectReport& AVDetectReport::operator=(const AVDetectReport& o) {
  if (this == &o) return *this;
  QuarantinePurposeReport::operator=(o);
  restore_analysis = o.restore_analysis;
  file = o.file;
  snapshot_provider = o.snapshot_provider;
  snapshot = o.snapshot;
  quick_scan = o.quick_scan;
  full_scan = o.full_scan;
  realtime_scan = o.realtime_scan;
  object = o.object;
  fid = o.fid;
  scan_descriptors = o.scan_descriptors;
  locations.clear();
  for (const auto& a : o.locations) locations.push_back(a->Clone());
  fixed = o.fixed;
  quarantine_state = o.quarantine_state;
  quarantine_code = o.quarantine_code;
  restore_state = o.restore_state;
  restore_code = o.restore_code;
  locked = o.locked;
  on_snapshot = o.on_snapshot;
  failed = o.failed;
  failure_code = o.failure_code;
  failure_details = o.failure_details;
  first_accessing_process_image = o.first_accessing_process_image;
  last_accessing_process_image = o.last_accessing_process_image;
  exclusion_reason = o.exclusion_reason;
  exclusion_comment = o.exclusion_comment;
  monitoring_flag = o.monitoring_flag;
  message_id = o.message_id;
  suppress = o.suppress;
  return *this;
}

namespace {

constexpr char16_t kScanLetters[] = u"rqmds";

// "Quarantine" and "Restore": Fixed for state 2, Failed/Code for 3.
void WriteOutcome(XmlNode* parent, std::u16string_view tag, int32_t state, int32_t code) {
  if (state == 0) return;
  XmlNode* e = AddElement(parent, tag);
  if (state == 2) AddElement(e, u"Fixed");
  if (state == 3) AddElement(AddElement(e, u"Failed"), u"Code", Int(code));
}

void ReadOutcome(const XmlNode* parent, std::u16string_view tag, int32_t* state, int32_t* code) {
  const XmlNode* e = Child(parent, tag);
  if (!e) return;
  if (const XmlNode* f = Child(e, u"Failed")) {
    *state = 3;
    if (const std::u16string* c = Text(f, u"Code")) *code = ToInt32(*c);
  } else {
    *state = Child(e, u"Fixed") ? 2 : 1;
  }
}

std::unique_ptr<StartupAreas::Area> ReadLocation(const XmlNode* loc) {
  using namespace StartupAreas;
  const std::u16string* area = Text(loc, u"Area");
  if (!area) return nullptr;
  const int32_t kind = ToInt32(*area);
  const std::u16string* root = Text(loc, u"HKEYRoot");
  const std::u16string* key = Text(loc, u"SubKey");
  switch (kind) {
    case 0:
      if (const std::u16string* f = Text(loc, u"FileName")) return std::make_unique<FileArea>(*f);
      return nullptr;
    case 2:
    case 6:
      if (!root || !key) return nullptr;
      return std::make_unique<RegistryKeyArea>(RootFromName(*root), *key, kind == 6);
    case 3:
    case 7: {
      const std::u16string* value = Text(loc, u"ValueName");
      if (!root || !key || !value) return nullptr;
      return std::make_unique<RegistryValueArea>(RootFromName(*root), *key, *value, kind == 7);
    }
    case 4: {
      const std::u16string* folder = Text(loc, u"TFolder");
      const std::u16string* name = Text(loc, u"TName");
      if (!folder || !name) return nullptr;
      return std::make_unique<TaskArea>(*folder, *name);
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::u16string AVDetectReport::to_xml() {
  XmlDocument doc("UTF-8");
  XmlNode* root = doc.AddNode(u"AvDetectReport");
  try {
    XmlNode* d = AddElement(root, u"AvDetect");
    XmlNode* where = AddElement(root, u"Locations");
    AddElement(d, u"File", Cdata(file));
    AddElement(d, u"Object", Cdata(object));
    AddElement(d, u"Fid", Cdata(fid));
    AddElement(d, u"ExclusionReason", Cdata(Int(exclusion_reason)));
    AddElement(d, u"ExclusionComment", Cdata(exclusion_comment));
    if (!first_accessing_process_image.empty())
      AddElement(d, u"FirstAccessingProcessImage", Cdata(first_accessing_process_image));
    if (!last_accessing_process_image.empty())
      AddElement(d, u"LastAccessingProcessImage", Cdata(last_accessing_process_image));
    XmlNode* scans = AddElement(d, u"ScanDescriptors");
    for (const ScanDescriptor& s : scan_descriptors) {
      XmlNode* n = AddElement(scans, u"Scan");
      const char16_t letter = s.kind >= 0 && s.kind < 5 ? kScanLetters[s.kind] : u'r';
      n->AddAttribute(u"Type", std::u16string(1, letter));
      n->AddAttribute(u"Level", Int(s.level));
      n->AddAttribute(u"Start", Int64(s.start));
      n->AddAttribute(u"On", Int64(s.on));
      if (s.black_list) n->AddAttribute(u"BlackList", u"true");
    }
    AddElement(d, u"Type", Raw(type));
    AddElement(d, u"Id", Raw(id));
    AddElement(d, u"Accuracy", Raw(accuracy));
    AddElement(d, u"StorageGuid", Raw(storage_guid));
    restore_analysis.to_xml(d);
    if (fixed) AddElement(d, u"Fixed");
    if (on_snapshot) {
      XmlNode* s = AddElement(d, u"OnSnapshot");
      AddElement(s, u"Snapshot", Raw(snapshot));
      AddElement(s, u"Provider", Raw(snapshot_provider));
    }
    if (full_scan) AddElement(d, u"FullScan");
    if (realtime_scan) AddElement(d, u"RealtimeScan");
    if (quick_scan) AddElement(d, u"QuickScan");
    WriteOutcome(d, u"Quarantine", quarantine_state, quarantine_code);
    WriteOutcome(d, u"Restore", restore_state, restore_code);
    if (locked) AddElement(d, u"Locked");
    if (failed) {
      XmlNode* f = AddElement(d, u"Failed");
      AddElement(f, u"Code", Int(failure_code));
      AddElement(f, u"Details", Raw(failure_details));
    }
    for (const auto& area : locations) area->WriteXml(AddElement(where, u"Location"));
  } catch (const std::exception& e) {
    Log("AVDetectReport::to_xml", e);
  }
  return WriteElement(*root);
}

bool AVDetectReport::load_xml(std::u16string_view text) {
  try {
    XmlDocument doc("UTF-8");
    Parse(doc, text);
    const XmlNode* root = doc.FindNode(u"AvDetectReport");
    if (!root) {
      // The older form has AvDetect at the top; the wrapped text always has
      // the root, so this recurses once.
      std::u16string wrapped = u"<AvDetectReport>";
      wrapped += text;
      wrapped += u"</AvDetectReport>";
      return load_xml(wrapped);
    }
    const XmlNode* d = Child(root, u"AvDetect");
    if (!d) return true;
    ReadText(d, u"File", &file);
    ReadText(d, u"Object", &object);
    ReadText(d, u"Fid", &fid);
    ReadText(d, u"ExclusionComment", &exclusion_comment);
    ReadText(d, u"FirstAccessingProcessImage", &first_accessing_process_image);
    ReadText(d, u"LastAccessingProcessImage", &last_accessing_process_image);
    if (const std::u16string* t = Text(d, u"ExclusionReason")) exclusion_reason = ToInt32(*t);
    ReadText(d, u"Type", &type);
    ReadText(d, u"Id", &id);
    ReadText(d, u"Accuracy", &accuracy);
    ReadText(d, u"StorageGuid", &storage_guid);
    restore_analysis.load_xml(d);
    ReadFlag(d, u"Fixed", &fixed);
    ReadFlag(d, u"FullScan", &full_scan);
    ReadFlag(d, u"RealtimeScan", &realtime_scan);
    ReadFlag(d, u"QuickScan", &quick_scan);
    ReadFlag(d, u"Locked", &locked);
    if (const XmlNode* scans = Child(d, u"ScanDescriptors")) {
      for (const XmlNode* n : scans->GetChildren(u"Scan")) {
        ScanDescriptor s;
        if (const XmlItem* a = n->GetAttribute(u"Type"); a && a->value().size() == 1) {
          const char16_t* at = std::char_traits<char16_t>::find(kScanLetters, 5, a->value()[0]);
          s.kind = at ? int32_t(at - kScanLetters) : 0;
        }
        if (const XmlItem* a = n->GetAttribute(u"Level")) s.level = ToInt32(a->value());
        if (const XmlItem* a = n->GetAttribute(u"Start")) s.start = ToInt64(a->value());
        if (const XmlItem* a = n->GetAttribute(u"On")) s.on = ToInt64(a->value());
        s.black_list = n->GetAttribute(u"BlackList") != nullptr;
        scan_descriptors.push_back(s);
      }
    }
    if (const XmlNode* s = Child(d, u"OnSnapshot")) {
      on_snapshot = true;
      const std::u16string* snap = Text(s, u"Snapshot");
      const std::u16string* prov = Text(s, u"Provider");
      if (snap && prov) {
        snapshot = *snap;
        snapshot_provider = *prov;
      }
    }
    ReadOutcome(d, u"Quarantine", &quarantine_state, &quarantine_code);
    ReadOutcome(d, u"Restore", &restore_state, &restore_code);
    if (const XmlNode* f = Child(d, u"Failed")) {
      failed = true;
      if (const std::u16string* c = Text(f, u"Code")) failure_code = ToInt32(*c);
      ReadText(f, u"Details", &failure_details);
    }
    if (const XmlNode* where = Child(root, u"Locations")) {
      for (const XmlNode* loc : where->GetChildren(u"Location"))
        if (auto area = ReadLocation(loc)) locations.push_back(std::move(area));
    }
    return true;
  } catch (const std::exception& e) {
    Log("AVDetectReport::load_xml", e);
    return false;
  }
}

void AVDetectReport::AddScanDescriptor(const ScanDescriptor& d) {
  scan_descriptors.push_back(d);
  const auto same = std::count_if(scan_descriptors.begin(), scan_descriptors.end(),
                                  [&](const ScanDescriptor& s) { return s.kind == d.kind; });
  if (size_t(same) <= kMaxDescriptorsOfKind) return;
  std::stable_sort(
      scan_descriptors.begin(), scan_descriptors.end(),
      [](const ScanDescriptor& a, const ScanDescriptor& b) { return a.start < b.start; });
  scan_descriptors.erase(scan_descriptors.begin(),
                         scan_descriptors.end() - ptrdiff_t(kMaxDescriptorsOfKind));
}

// ---- not-trusted programs ----

std::u16string NotTrustedProcessReport::to_xml() {
  XmlDocument doc("UTF-8");
  XmlNode* root = doc.AddNode(u"NotTrusted");
  try {
    for (const auto& f : files) AddElement(root, u"File", Cdata(f));
  } catch (const std::exception& e) {
    Log("NotTrustedProcessReport::to_xml", e);
  }
  return WriteElement(*root);
}

bool NotTrustedProcessReport::load_xml(std::u16string_view text) {
  try {
    XmlDocument doc("UTF-8");
    Parse(doc, text);
    const XmlNode* root = doc.FindNode(u"NotTrusted");
    if (!root) return true;
    for (const XmlNode* f : root->GetChildren(u"File"))
      if (!f->value().empty()) files.push_back(f->value());
    return true;
  } catch (const std::exception& e) {
    Log("NotTrustedProcessReport::load_xml", e);
    return false;
  }
}

// ---- network threat ----

std::u16string NetworkReport::to_xml() {
  XmlDocument doc("UTF-8");
  XmlNode* root = doc.AddNode(u"NetworkThreat");
  try {
    AddElement(root, u"RemoteIP", Raw(remote_ip));
    AddElement(root, u"Fid", Cdata(fid));
    XmlNode* list = AddElement(root, u"Events");
    for (const NetworkEvent& ev : events) {
      XmlNode* e = AddElement(list, u"Event");
      AddElement(e, u"FirstAccessingProcessImage", Cdata(ev.first_accessing_process_image));
      AddElement(e, u"On", Int64(ev.on));
      AddElement(e, u"RemotePort", Int(ev.remote_port));
      AddElement(e, u"Direction", Int(ev.direction != 0 ? 1 : 0));
    }
  } catch (const std::exception& e) {
    Log("NetworkReport::to_xml", e);
  }
  return WriteElement(*root);
}

bool NetworkReport::load_xml(std::u16string_view text) {
  try {
    XmlDocument doc("UTF-8");
    Parse(doc, text);
    const XmlNode* root = doc.FindNode(u"NetworkThreat");
    if (!root) return true;
    ReadText(root, u"RemoteIP", &remote_ip);
    ReadText(root, u"Fid", &fid);
    if (const XmlNode* list = Child(root, u"Events")) {
      for (const XmlNode* e : list->GetChildren(u"Event")) {
        NetworkEvent ev;
        ReadText(e, u"FirstAccessingProcessImage", &ev.first_accessing_process_image);
        if (const std::u16string* t = Text(e, u"RemotePort")) ev.remote_port = ToInt32(*t);
        if (const std::u16string* t = Text(e, u"On")) ev.on = ToInt64(*t);
        if (const std::u16string* t = Text(e, u"Direction"))
          ev.direction = ToInt64(*t) == 1 ? 1 : 0;
        events.push_back(std::move(ev));
      }
    }
    return true;
  } catch (const std::exception& e) {
    Log("NetworkReport::load_xml", e);
    return false;
  }
}

// ---- snapshot list ----

std::u16string RestoreSnapshotsReport::to_xml() {
  XmlDocument doc("UTF-8");
  XmlNode* root = doc.AddNode(u"RestoreSnapshotsReport");
  try {
    for (const SnapshotLocation& s : snapshots) {
      XmlNode* n = AddElement(root, u"RestoreSnapshot");
      AddElement(n, u"Provider", Raw(s.provider));
      AddElement(n, u"Snapshot", Raw(s.snapshot));
      AddElement(n, u"Name", Raw(s.name));
      AddElement(n, u"Created", Int64(MsFromFiletime(s.created)));
    }
  } catch (const std::exception& e) {
    Log("RestoreSnapshotsReport::to_xml", e);
  }
  return WriteElement(*root);
}

bool RestoreSnapshotsReport::load_xml(std::u16string_view) { return false; }
