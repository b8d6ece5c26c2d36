/*
 * Looks up the account, gives up root in an order where each step still has the right to run, then
 * tests the result. A process whose effective id isn't 0 gets Unchanged for any known name. Failed
 * can come after the groups have already changed, so the caller must not go on serving;
 * take_on_userid ends the process.
 */
#include "core/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quib {

namespace {

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

IdentityChange become_user(const std::string &name, std::string &why) {
    passwd pw{};
    passwd *found = nullptr;
    // The strings in pw, such as the pw_name handed to initgroups, point into this buffer, so it
    // must live as long as pw is used.
    std::vector<char> buf(16384);
    const int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) {
        why = "unknown user " + name;
        return IdentityChange::Failed;
    }
    if (geteuid() != 0) {
        if (geteuid() == pw.pw_uid) return IdentityChange::Unchanged;
        why = "not started as root, userid " + name + " ignored";
        return IdentityChange::Unchanged;
    }
    // Groups come before the user: once setuid has dropped root, initgroups and setgid would be
    // refused.
    if (initgroups(pw.pw_name, pw.pw_gid) != 0) {
        why = "initgroups(" + name + "): " + error_text(errno);
        return IdentityChange::Failed;
    }
    if (setgid(pw.pw_gid) != 0) {
        why = "setgid(" + std::to_string(pw.pw_gid) + "): " + error_text(errno);
        return IdentityChange::Failed;
    }
    if (setuid(pw.pw_uid) != 0) {
        why = "setuid(" + std::to_string(pw.pw_uid) + "): " + error_text(errno);
        return IdentityChange::Failed;
    }
    // A user id of 0 (or a kernel that let the change half happen) would
    // leave root within reach.
    if (pw.pw_uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        why = "root could be regained after switching to " + name;
        return IdentityChange::Failed;
    }
    if (getuid() != pw.pw_uid || geteuid() != pw.pw_uid || getgid() != pw.pw_gid ||
        getegid() != pw.pw_gid) {
        why = "the identity of " + name + " did not take";
        return IdentityChange::Failed;
    }
    return IdentityChange::Switched;
}

}  // namespace quib
