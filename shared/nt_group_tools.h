#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/user_directory.h"

namespace kavu {

// What GetDomainControllerName gives when this computer has no domain controller.
inline constexpr std::string_view kNoDomainController = "No Domain Controller";

// The security group every user belongs to; callers add it themselves.
inline constexpr std::string_view kEveryoneGroup = "Everyone";

// "BUILTIN-" and the group: a local group of a server.
std::string BuiltinGroupName(std::string_view group);
// The domain in upper case, "-" and the group: a global group of a domain.
std::string DomainGroupName(std::string_view domain, std::string_view group);

// Fills `list` with the groups of `user`. Local mode: the local groups of this computer (the
// domain is not used). Domain mode: the global groups of `domain`, then the local groups of
// its controller. A lookup that fails adds nothing and the other still runs; nothing throws.
void GetUserGroups(const platform::UserDirectory& directory, const std::string& user,
                   const std::string& domain, bool local_mode, std::vector<std::string>& list);

// The controller of this computer's domain as the directory names it ("\\DC1"), or
// kNoDomainController.
std::string GetDomainControllerName(const platform::UserDirectory& directory);

// The same over the machine named by KAVU_ROOT (no groups and kNoDomainController without one).
void GetUserGroups(const std::string& user, const std::string& domain, bool local_mode,
                   std::vector<std::string>& list);
std::string GetDomainControllerName();

}  // namespace kavu
