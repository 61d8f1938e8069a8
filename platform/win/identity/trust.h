// Who is calling, and who signed a program.
//
// Callers of the automation server are known from their socket's peer
// credentials (the kernel's, not the caller's word). Their SID text is the
// one mapping of host accounts used everywhere (identity.h, the registry's
// HKCU): "S-1-22-1-<uid>".
//
// Programs carry no signatures here. Installation instead records the
// SHA-256 of each of the product's own programs in the trust list
// VYK_ROOT/trust.list, one "<sha256 hex> <signer name>" a line ('#' starts a
// comment); a program's signer is the name on the line of its digest. The
// list counts only when it is a regular file owned by root that neither its
// group nor others may write; any other list vouches for nobody.
//
// All functions are thread-safe.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyk::win {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary (SO_PEERGROUPS)
};
// SO_PEERCRED and SO_PEERGROUPS of a connected UNIX socket; nullopt when it
// has none.
std::optional<PeerCredentials> peer_credentials(int socket_fd);

// "S-1-22-1-<uid>", as identity.h maps host accounts.
std::u16string caller_sid_text(uid_t uid);
// The host account's name; the decimal uid when the host has no entry.
std::u16string caller_user_name(uid_t uid);
// The program a process runs (/proc/<pid>/exe); empty when the process is
// gone or cannot be read.
std::string process_executable(pid_t pid);
// Whether tid is a live thread of process pid.
bool thread_exists(pid_t pid, pid_t tid);

// ---- trust list ----

struct TrustEntry {
  std::string sha256;  // 64 lower-case hex digits
  std::u16string signer;
};

std::filesystem::path trust_list_path();  // VYK_ROOT/trust.list
// Lower-case hex SHA-256 of a file's content; nullopt when unreadable.
std::optional<std::string> file_sha256(const std::filesystem::path& file);
// The entries of a list. ERROR_FILE_NOT_FOUND when missing,
// ERROR_ACCESS_DENIED when it is not a root-owned regular file closed to
// writers other than root; lines that are not "<64 hex> <name>" are skipped.
uint32_t load_trust_list(const std::filesystem::path& list, std::vector<TrustEntry>* out);
// The signer of a program file (a host path, or "X:\..." under
// VYK_ROOT/mnt/X); nullopt when the file is unreadable, not on the list, or
// the list does not count.
std::optional<std::u16string> signer_of_program(std::string_view path);
// The same for an open program file: the content judged is the content of
// that descriptor, whatever its name points to meanwhile.
std::optional<std::u16string> signer_of_program_fd(int fd);
// Records a program under a signer name (replacing an entry for the same
// digest). Installation runs it as root: another user gets
// ERROR_ACCESS_DENIED, since the list it wrote would not count.
uint32_t trust_program(const std::filesystem::path& program, std::u16string_view signer,
                       const std::filesystem::path& list = trust_list_path());

}  // namespace vyk::win
