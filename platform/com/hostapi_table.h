// The automation object's interface as both ends see it: the identifiers,
// and every method of IHostAPI and IHostAPIVYK and every event of
// _IGuiEvents with its dispid and argument shapes. The service registers
// its methods from this table; test services and tools read it too.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/com/server.h"

namespace hostapi {

inline constexpr char kLibId[] = "{C3011EE0-B997-11CF-A6BB-0080C7B2D682}";
inline constexpr char kClsid[] = "{739F8F3D-F91E-4E49-B032-BD21AB39D15A}";
inline constexpr char kIidHostApi[] = "{EF843370-EFC2-49C9-9491-FC0C403B0E71}";
inline constexpr char kIidHostApiVyk[] = "{BF843370-EFC2-49C9-9491-FC0C403B0E71}";
inline constexpr char kDiidGuiEvents[] = "{13D878FC-DEAA-4971-B321-5D5046F2B38D}";
inline constexpr char kProgramAppId[] = "{6245B0F3-41FA-478E-8DEA-86177F139478}";
inline constexpr char kProgId[] = "Karvesto.HostAPI.1";
inline constexpr char kVersionIndependentProgId[] = "Karvesto.HostAPI";
// The company name in the maker's code-signing certificate: the signer the
// trust list names for the product's own programs.
inline constexpr char16_t kMakerSignerName[] = u"Karvesto Software Ltd";

// _IGuiEvents dispids.
enum : vyk::com::DISPID {
  DISPID_CONFIGURATION_CHANGED = 1,
  DISPID_NEW_MESSAGES_AVAILABLE = 2,
  DISPID_SERVICE_SHUTS_DOWN = 3,
  DISPID_PROGRESS_CALLBACK = 4,
  DISPID_MESSAGES_UNAVAILABLE = 5,
};

// One method or event. `decl` is its IDL parameter list
// ("[in] BSTR Name, [out] VARIANT* X"); MethodParams reads it.
struct MethodEntry {
  const char* name;
  vyk::com::DISPID id;
  const char* decl;
  bool logs;  // the service writes "STARTED THREAD" for it
};

// The methods in interface order (IHostAPI, then IHostAPIVYK); dispids
// count from 1 in that order.
std::span<const MethodEntry> Methods();
// The events in dispid order.
std::span<const MethodEntry> Events();

// Methods that change the machine's security in ways the interface's user
// never needs (the server state, the client seed, restarts, settings the
// drivers judge by): only root and
// the admin group call them. Part of what some other methods do is for
// them too (AdministratorFeature, and protection at boot).
bool ForAdministratorsOnly(std::string_view name);
// Product state an administrator alone changes: the interface password and
// its switches, self-protection.
bool AdministratorFeature(uint32_t id);

// By name without regard to ASCII case; null when there is none.
const MethodEntry* FindMethod(std::string_view name);
const MethodEntry* FindMethod(vyk::com::DISPID id);

// The parameters of a declaration. Enumerations and BOOL are 32-bit
// integers.
std::vector<vyk::com::Param> MethodParams(const MethodEntry& entry);
std::vector<vyk::com::Param> ParseParams(std::string_view decl);

}  // namespace hostapi
