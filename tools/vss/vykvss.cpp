// vykvss: the restore provider of the machine's shadow copies and System
// Restore points. One switch per run; records on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "common/tool_messages.h"
#include "platform/base/casefold.h"
#include "platform/win/files.h"
#include "tools/vss/privileges.h"
#include "tools/vss/shadow_copies.h"
#include "tools/vss/system_restore.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("\n%s v%s\n%s\n\n%s\n", vss::kProgramName, vss::kVersion, vss::kOwner,
                vss::kInternalUse);
    return vss::kBadCommandLine;
  }
  const auto command = vss::ParseCommandLine(vss::WideArguments(argc, argv));
  if (!command) return vss::kBadCommandLine;
  vss::EnableTokenPrivileges();
  setProgramMessageTable(providerMessageTable());
  const uint32_t language = loadInterfaceLanguage();

  std::string out;
  switch (command->letter) {
    case 'L':
      return vss::kNotImplemented;
    case 'K':
    case 'S':
      return 0;
    case 'Q': {
      const std::u16string path = vyk::u16_upcase(command->argument);
      const auto copies = vss::DiscoverShadowCopies(&path, language);
      out = vss::QueryFileRecords(copies, path, [](const std::u16string& p) {
        return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
      });
      break;
    }
    case 'F': {
      std::vector<uint32_t> points;
      vss::runSystemRestore(0xFFFFFFFFu, &points, language);
      out = vss::RestorePointRecords(vss::DiscoverShadowCopies(nullptr, language), points);
      break;
    }
    case 'R':
      out = vss::UndoPointRecords(vss::DiscoverShadowCopies(nullptr, language));
      break;
    case 'M':
      out = vss::MountRecords(vss::DiscoverShadowCopies(nullptr, language), command->argument);
      break;
    default:
      return vss::kBadCommandLine;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : vss::kInternalError;
}
