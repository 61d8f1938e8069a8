#include "service/frame/hostapi/launch_permission.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/casefold.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/identity/identity.h"
#include "platform/win/sync/handle.h"
#include "service/frame/lifecycle/os_version.h"

namespace {

// Self-relative descriptor: revision, pad, control, then the offsets of
// owner, group, SACL and DACL (0 when absent).
constexpr size_t kSdHeader = 20;
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
constexpr uint16_t SE_SACL_PRESENT = 0x0010;
constexpr uint16_t SE_SELF_RELATIVE = 0x8000;
constexpr size_t kAclHeader = 8;
constexpr uint8_t ACL_REVISION = 2;
constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR_CODE = 1338;

using Bytes = std::vector<uint8_t>;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Binary SID of "S-1-<authority>-<sub>...".
Bytes SidFromText(const char* text) {
  std::vector<uint64_t> parts;
  const char* p = text + 2;  // after "S-"
  while (*p) {
    char* end = nullptr;
    parts.push_back(std::strtoull(p, &end, 10));
    p = *end == '-' ? end + 1 : end;
  }
  Bytes sid(8 + 4 * (parts.size() - 2));
  sid[0] = static_cast<uint8_t>(parts[0]);
  sid[1] = static_cast<uint8_t>(parts.size() - 2);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<uint8_t>(parts[1] >> (8 * (5 - i)));
  for (size_t i = 2; i < parts.size(); ++i)
    Put32(&sid[8 + 4 * (i - 2)], static_cast<uint32_t>(parts[i]));
  return sid;
}

size_t SidLength(const uint8_t* p, size_t avail) {
  if (avail < 8 || p[0] != 1) return 0;
  size_t n = 8 + 4 * static_cast<size_t>(p[1]);
  return n <= avail ? n : 0;
}

// Name to SID: the well-known names here, any other through the accounts.
DWORD PrincipalSid(const char16_t* principal, Bytes* sid) {
  static const std::pair<const char16_t*, const char*> kWellKnown[] = {
      {u"Administrators", "S-1-5-32-544"},
      {u"Power Users", "S-1-5-32-547"},
      {u"Everyone", "S-1-1-0"},
      {u"System", "S-1-5-18"},
      {u"Self", "S-1-5-10"},
      {u"Anonymous", "S-1-5-7"},
      {u"Interactive", "S-1-5-4"}};
  for (const auto& [name, text] : kWellKnown) {
    if (vyk::u16_iequal(principal, name)) {
      *sid = SidFromText(text);
      return ERROR_SUCCESS;
    }
  }
  DWORD sid_size = 0, domain_chars = 255;
  char16_t domain[256];
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, principal, nullptr, &sid_size, domain, &domain_chars, &use)) {
    DWORD err = GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || sid_size == 0) return err;
  }
  sid->assign(sid_size, 0);
  domain_chars = 255;
  if (!LookupAccountNameW(nullptr, principal, sid->data(), &sid_size, domain, &domain_chars, &use))
    return GetLastError();
  sid->resize(sid_size);
  return ERROR_SUCCESS;
}

struct Ace {
  uint8_t type;
  uint8_t flags;
  Bytes body;  // after the 4-byte header
};

struct Descriptor {
  uint16_t control = 0;
  Bytes owner, group, sacl;
  std::vector<Ace> dacl;
  bool has_dacl = false;
};

// The parts of a self-relative descriptor; false when it does not hold
// together.
bool Parse(const Bytes& sd, Descriptor* out, bool* entries_ok) {
  *entries_ok = true;
  if (sd.size() < kSdHeader || sd[0] != 1) return false;
  out->control = Get16(&sd[2]);
  if (!(out->control & SE_SELF_RELATIVE)) return false;
  auto sid_at = [&](uint32_t off, Bytes* sid) {
    if (off == 0) return true;
    if (off >= sd.size()) return false;
    size_t n = SidLength(&sd[off], sd.size() - off);
    if (!n) return false;
    sid->assign(sd.begin() + off, sd.begin() + off + n);
    return true;
  };
  if (!sid_at(Get32(&sd[4]), &out->owner) || !sid_at(Get32(&sd[8]), &out->group)) return false;
  auto acl_at = [&](uint32_t off, size_t* size) {
    if (off == 0 || off + kAclHeader > sd.size()) return false;
    *size = Get16(&sd[off + 2]);
    return *size >= kAclHeader && off + *size <= sd.size();
  };
  uint32_t sacl_off = Get32(&sd[12]);
  if ((out->control & SE_SACL_PRESENT) && sacl_off) {
    size_t size = 0;
    if (!acl_at(sacl_off, &size)) return false;
    out->sacl.assign(sd.begin() + sacl_off, sd.begin() + sacl_off + size);
  }
  uint32_t dacl_off = Get32(&sd[16]);
  if ((out->control & SE_DACL_PRESENT) && dacl_off) {
    size_t size = 0;
    if (!acl_at(dacl_off, &size)) return false;
    out->has_dacl = true;
    uint16_t count = Get16(&sd[dacl_off + 4]);
    size_t pos = dacl_off + kAclHeader, end = dacl_off + size;
    for (uint16_t i = 0; i < count; ++i) {
      if (pos + 4 > end || Get16(&sd[pos + 2]) < 8 || pos + Get16(&sd[pos + 2]) > end) {
        *entries_ok = false;  // an entry outside its list
        break;
      }
      uint16_t ace_size = Get16(&sd[pos + 2]);
      out->dacl.push_back(
          {sd[pos], sd[pos + 1], Bytes(sd.begin() + pos + 4, sd.begin() + pos + ace_size)});
      pos += ace_size;
    }
  }
  return true;
}

Bytes Serialize(const Descriptor& d) {
  Bytes acl(kAclHeader);
  for (const Ace& a : d.dacl) {
    size_t at = acl.size();
    acl.resize(at + 4 + a.body.size());
    acl[at] = a.type;
    acl[at + 1] = a.flags;
    Put16(&acl[at + 2], static_cast<uint16_t>(4 + a.body.size()));
    std::memcpy(&acl[at + 4], a.body.data(), a.body.size());
  }
  acl[0] = ACL_REVISION;
  Put16(&acl[2], static_cast<uint16_t>(acl.size()));
  Put16(&acl[4], static_cast<uint16_t>(d.dacl.size()));

  Bytes sd(kSdHeader);
  sd[0] = 1;
  uint16_t control =
      static_cast<uint16_t>((d.control & ~SE_DACL_DEFAULTED) | SE_SELF_RELATIVE | SE_DACL_PRESENT);
  if (d.sacl.empty()) control = static_cast<uint16_t>(control & ~SE_SACL_PRESENT);
  Put16(&sd[2], control);
  auto append = [&sd](const Bytes& part, size_t field) {
    if (part.empty()) return;
    Put32(&sd[field], static_cast<uint32_t>(sd.size()));
    sd.insert(sd.end(), part.begin(), part.end());
  };
  append(d.sacl, 12);
  append(acl, 16);
  append(d.owner, 4);
  append(d.group, 8);
  return sd;
}

Ace AllowedAce(const Bytes& sid, DWORD mask) {
  Ace a{ACCESS_ALLOWED_ACE_TYPE, 0, Bytes(4)};
  Put32(a.body.data(), mask);
  a.body.insert(a.body.end(), sid.begin(), sid.end());
  return a;
}

DWORD NormalisedMask(DWORD mask) {
  constexpr DWORD kOthers = 0x1E;
  if (!(mask & COM_RIGHTS_EXECUTE)) return mask & ~kOthers;
  if (!(mask & kOthers)) return mask | kOthers;
  return mask;
}

// Systems before XP SP2 and Server 2003 SP1 know only the execute bit.
bool KnowsLocalRights() {
  OsVersion v = GetOsVersion();
  int sp = 0;
  const std::u16string& t = v.service_pack;
  size_t digit = t.find_first_of(u"0123456789");
  if (digit != std::u16string::npos) sp = t[digit] - u'0';
  if (v.major < 5) return false;
  if (v.major == 5 && v.minor == 0) return false;
  if (v.major == 5 && v.minor == 1 && sp < 2) return false;
  if (v.major == 5 && v.minor == 2 && sp == 0) return false;
  return true;
}

std::optional<Bytes> ReadValue(HKEY root, const char16_t* key, const char16_t* name, DWORD* error) {
  *error = ERROR_SUCCESS;
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, key, 0, KEY_ALL_ACCESS, &k);
  if (rc != ERROR_SUCCESS) {
    if (rc != ERROR_FILE_NOT_FOUND) *error = rc;
    return std::nullopt;
  }
  DWORD type = 0, size = 0;
  std::optional<Bytes> out;
  if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
    Bytes data(size);
    if (RegQueryValueExW(k, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      data.resize(size);
      out = std::move(data);
    }
  }
  RegCloseKey(k);
  return out;
}

}  // namespace

DWORD ChangeNamedValueSecurity(HKEY root, const char16_t* key, const char16_t* value_name,
                               const char16_t* principal, bool permit, DWORD mask,
                               DWORD default_kind) {
  if (default_kind != kLaunchPermissionDefault) return ERROR_BAD_ARGUMENTS;
  DWORD error = ERROR_SUCCESS;
  std::optional<Bytes> stored = ReadValue(root, key, value_name, &error);
  if (error != ERROR_SUCCESS) return error;

  Descriptor d;
  if (stored) {
    bool entries_ok = true;
    if (!Parse(*stored, &d, &entries_ok)) return ERROR_INVALID_SECURITY_DESCR_CODE;
    if (!entries_ok) return ERROR_INVALID_PARAMETER;
  } else {
    d.owner = SidFromText("S-1-5-32-544");
    d.group = d.owner;
    for (const char* sid : {"S-1-5-18", "S-1-5-32-544", "S-1-5-4"})
      d.dacl.push_back(AllowedAce(SidFromText(sid), 0x1F));
  }

  bool normalise = KnowsLocalRights();
  if (permit) {
    Bytes sid;
    if (!principal) return ERROR_INVALID_PARAMETER;
    DWORD rc = PrincipalSid(principal, &sid);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD effective = normalise ? NormalisedMask(mask) : mask;
    bool present = false;
    for (const Ace& a : d.dacl) {
      if (a.type != ACCESS_ALLOWED_ACE_TYPE || a.body.size() != 4 + sid.size()) continue;
      DWORD m = Get32(a.body.data());
      if (normalise) m = NormalisedMask(m);
      present = present ||
                (m == effective && std::memcmp(a.body.data() + 4, sid.data(), sid.size()) == 0);
    }
    // The grant is repeated at every synchronisation; one entry is enough.
    if (!present) d.dacl.push_back(AllowedAce(sid, mask));
  }
  if (normalise) {
    for (Ace& a : d.dacl) {
      if (a.body.size() < 4) return ERROR_INVALID_PARAMETER;
      Put32(a.body.data(), NormalisedMask(Get32(a.body.data())));
    }
  }

  Bytes sd = Serialize(d);
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(k, value_name, 0, REG_BINARY, sd.data(), static_cast<DWORD>(sd.size()));
  RegCloseKey(k);
  return rc;
}

DWORD ChangeAppIdLaunchPermission(const char16_t* appid, const char16_t* principal, bool permit,
                                  DWORD mask) {
  if (!appid) return ERROR_INVALID_PARAMETER;
  std::u16string key = appid[0] == u'{' ? u"APPID\\" + std::u16string(appid)
                                        : u"APPID\\{" + std::u16string(appid) + u"}";
  return ChangeNamedValueSecurity(HKEY_CLASSES_ROOT, key.c_str(), u"LaunchPermission", principal,
                                  permit, mask, kLaunchPermissionDefault);
}
