#include "platform/hosts/peer.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace vyk::hosts {

std::optional<gid_t> admin_group() {
  const char* name = std::getenv("VYK_ADMIN_GROUP");
  std::string g = name && *name ? name : "vykadmin";
  if (group* gr = getgrnam(g.c_str())) return gr->gr_gid;
  return std::nullopt;
}

bool peer_is_admin(int fd, const std::optional<gid_t>& admin_gid, uid_t* uid, pid_t* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (uid) *uid = cred.uid;
  if (pid) *pid = cred.pid;
  if (cred.uid == 0) return true;
  if (!admin_gid) return false;
  if (cred.gid == *admin_gid) return true;
  std::vector<gid_t> groups(256);
  len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
  groups.resize(len / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), *admin_gid) != groups.end();
}

std::string log_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace vyk::hosts
