// Who is on the other end of a local socket, for the machine's access rule:
// root and members of the machine's admin group (the host group named by
// VYK_ADMIN_GROUP, "vykadmin" when unset) are administrators.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace vyk::hosts {

// The gid of the machine's admin group; nullopt when the group does not
// exist on this host.
std::optional<gid_t> admin_group();

// True for root or a member (primary or supplementary) of admin_gid, from the
// peer credentials of the connected socket fd (SO_PEERCRED, SO_PEERGROUPS).
// *uid and *pid (either may be null) get the peer's ids.
bool peer_is_admin(int fd, const std::optional<gid_t>& admin_gid, uid_t* uid = nullptr,
                   pid_t* pid = nullptr);

// "YYYY-MM-DD HH:MM:SS" in local time, as the service log stamps its lines:
// the host programs' logs begin each line with it.
std::string log_timestamp();

}  // namespace vyk::hosts
