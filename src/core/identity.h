// The configured `userid`: taken on for good once the server has done what
// needs root (binding privileged ports, the pid file).
#pragma once

#include <string>

namespace quib {

enum class IdentityChange { Switched, Unchanged, Failed };

// Started as root: supplementary groups, group and user of `name`, in that
// order, each checked, and checked again that root cannot be regained.
// Started as another user the identity stays (Unchanged, with `why` saying
// so).  Failed leaves the reason in `why`.
IdentityChange become_user(const std::string &name, std::string &why);

}  // namespace quib
